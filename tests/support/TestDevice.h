#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace corvale::card
{
struct CardControlBlock;
class CardControlMapping;
} // namespace corvale::card

namespace corvale::test
{

// A real, clocked ALSA capture device on a machine without a sound card: our virtual sound card
// (libasound_module_pcm_corvale.so, built next to the tools) behind a private ALSA configuration
// that defines the PCM "corvale_test_tone" ("Corvale test tone"). Like hardware it keeps time on
// its own crystal: frames wait for a late reader and only a full buffer loses any. It plays one
// sine per channel (440 Hz on channel 0, 1000 Hz on channel 1, amplitude 0.5), or an impulse
// train whose capture times it records.
//
// start() points this process at the private configuration (it sets ALSA_CONFIG_PATH, the
// system configuration first), so every ALSA client opened afterwards in this process, and
// every child started with getEnvironment(), sees the device; stop() puts the variable back.
// The fault commands act on every open PCM of the card, in any process, within a period.
class TestDevice
{
public:
    static constexpr const char* uid = "corvale_test_tone";
    static constexpr const char* description = "Corvale test tone";
    static constexpr int channelCount = 2;
    static constexpr double toneAmplitude = 0.5;
    static constexpr double toneFrequenciesHz[channelCount] = { 440.0, 1000.0 };
    // The tone of any of the card's channels (it has up to eight), the first two as above.
    static double toneFrequencyHz (int channel);

    // What the card is: each field is a configuration choice of a real interface.
    struct Options
    {
        int sampleRateHz = 48000;
        int periodFrames = 128;
        double skewPpm = 0.0; // how far the crystal runs off the nominal rate
        int channels = channelCount;
        std::string format = "FLOAT_LE";    // or S32_LE, S24_LE, S24_3LE, S16_LE
        std::string access = "interleaved"; // or noninterleaved, both
        bool impulses = false;              // an impulse every impulseIntervalFrames instead of the tones
        int impulseIntervalFrames = 24000;
        int wakeJitterMicroseconds = 0;
    };

    // A capture time the card recorded for one impulse.
    struct Impulse
    {
        std::uint64_t frameIndex = 0; // of the signal, counted from the stream's start
        std::int64_t monotonicNs = 0;
    };

    TestDevice();
    ~TestDevice();

    TestDevice (const TestDevice&) = delete;
    TestDevice& operator= (const TestDevice&) = delete;

    // Writes the configuration and the control channel. False with getLastError() when the card's
    // library is missing or the private folder cannot be made.
    bool start (int sampleRateHz = 48000, int periodFrames = 128);
    bool start (const Options& options);

    // Harmless when nothing runs; releases the card if this object occupies it.
    void stop();

    // Faults, on every open stream of the card, from the next period on.
    void stall (int milliseconds, bool framesOwed); // the pointer stops, then resumes
    void loseFrames (int frames);                   // a burst that never reaches the buffer
    void setSkewPpm (double ppm);                   // the crystal drifts to a new error
    void mute (bool silent);                        // the input hears silence
    void unplug();                                  // every call and every open: -ENODEV
    void failWithIoError();                         // every call: -EIO
    void clearFaults();                             // plugged in and healthy again

    // The card admits one opener at a time (as hw devices do) and this process holds it, so
    // every other open is refused with -EBUSY until release().
    bool occupy();
    void release();
    // The card admits one opener at a time without this process holding it: the first of
    // several clients wins and the others are refused with -EBUSY.
    void admitOneOpener (bool one);

    // What the card reported, in every process that opened it.
    std::uint64_t getOverrunCount() const;
    int getOpenStreamCount() const;
    std::uint64_t getBusyRefusalCount() const;
    // The longest any reader took to come after the card woke it: how long the machine held it up.
    double getLongestWakeDelayMilliseconds() const;
    void resetLongestWakeDelay();
    std::vector<Impulse> readImpulses() const;

    const std::string& getLastError() const { return lastError; }
    const std::string& getControlFolder() const { return directory; }

    // The variables a separate process needs to see the same device.
    std::vector<std::pair<std::string, std::string>> getEnvironment() const;

    // The card's library in the build tree, or empty when it is not built.
    static std::string findCardLibrary();

private:
    bool fail (const std::string& message);
    card::CardControlBlock* block() const;

    std::string lastError;
    std::string directory;
    std::string alsaConfigPath;
    std::vector<std::pair<std::string, std::string>> savedEnvironment; // name, value ("\0" = unset)
    std::unique_ptr<card::CardControlMapping> control;
    snd_pcm_t* occupied = nullptr;
};

} // namespace corvale::test
