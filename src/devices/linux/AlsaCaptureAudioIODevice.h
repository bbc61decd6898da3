#pragma once

#include "devices/CoreAudioInputDeviceRecord.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_pcm_hw_params snd_pcm_hw_params_t;
struct pollfd;

namespace corvale::detail
{

// An input-only ALSA device with a capture thread that can always be stopped.
//
// The framework's own ALSA device reads in blocking mode; when a device stops delivering
// without reporting an error (a stalled clock, a JACK-backed PCM whose server went away)
// its thread stays blocked inside the read, and closing the device then closes the PCM
// under that read. Here the PCM is opened non-blocking and the thread waits in poll()
// on the PCM's descriptors together with an eventfd of its own, so close() wakes it,
// joins it and only then closes the PCM. The thread asks for real-time scheduling and
// keeps running when the system refuses it.
//
// The framework's Linux devices give their callbacks no host time; this one stamps every
// period with CLOCK_MONOTONIC nanoseconds: the time of the I/O cycle that delivered it
// (read as it is handed on, less the time of any frames already waiting behind it).
// Without a stamp the bridge never anchors its read cursor and stays silent; the capture
// time of the period's first frame would be one buffer earlier and would anchor the cursor
// past the newest delivered frame.
//
// Open, close, start and stop are called one at a time (the device controller opens and
// closes on its worker, and starts and stops on the message thread). The capture thread
// hands each period to the callback without allocating or waiting. An error it cannot
// recover from (the device unplugged) ends it and reaches the callback's
// audioDeviceError, now or at the next start(); isPlaying() is false from then on.
class AlsaCaptureAudioIODevice final : public juce::AudioIODevice
{
public:
    // record: the device as probed (its UID is the ALSA PCM name); name: the listed name.
    // Interleaved access is tried first; preferNonInterleaved reverses the order (for a PCM
    // that offers both, so that both reading paths can be exercised).
    AlsaCaptureAudioIODevice (const CoreAudioInputDeviceRecord& record, const juce::String& name,
                              bool preferNonInterleaved = false);
    ~AlsaCaptureAudioIODevice() override;

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override { return channelNames; }
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;
    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate,
                       int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return pcm != nullptr; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return currentCallback != nullptr && ! failed.load(); }
    juce::String getLastError() override { return failed.load() ? failureMessage : lastError; }
    int getCurrentBufferSizeSamples() override { return periodFrames; }
    // The nominal rate it was opened at, as the device reports it; its crystal may run a little
    // off it, and the bridge follows the real clock.
    double getCurrentSampleRate() override { return currentRate; }
    int getCurrentBitDepth() override { return bitDepth; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    // Nothing on top of the stamps: a frame's wait in ALSA's buffer is already inside the stamp
    // of the period that delivers it, and ALSA tells nothing of the converter before it.
    // Reporting the buffered periods here too made hosts compensate that wait twice.
    int getInputLatencyInSamples() override { return 0; }
    int getXRunCount() const noexcept override { return xruns.load (std::memory_order_relaxed); }

    // One sample of an ALSA sample format (an snd_pcm_format_t) as a float in [-1, 1):
    // float, signed 32-bit, 24-bit packed, 24-bit in 32 and signed 16-bit, little-endian.
    static float decodeSample (const unsigned char* sample, int format) noexcept;

    // The read access and sample format chooseAccessAndFormat set.
    struct AccessAndFormat
    {
        bool nonInterleaved = false;
        int sampleFormat = 0; // an snd_pcm_format_t
        int bitDepth = 0;
    };

    // Restricts hw to the read access this device uses on the PCM (interleaved first unless
    // preferNonInterleaved) and to the first sample format it decodes that the PCM offers, as
    // open() does: the buffer sizes a device lists are probed under the same choice, so that
    // an open honours them. Returns an empty string and fills chosen, or says what is missing.
    static juce::String chooseAccessAndFormat (snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, bool preferNonInterleaved,
                                               AccessAndFormat& chosen);

private:
    juce::String configure (unsigned int rate, int channelsToOpen, int bufferSizeSamples);
    void run();
    bool readAvailable();
    bool checkState();
    bool recover (long error);
    void reportFailure (juce::AudioIODeviceCallback& target);
    void deliverPeriod (std::uint64_t hostTimeNanoseconds);
    void wake();

    juce::String pcmName;
    juce::StringArray channelNames;
    std::vector<double> sampleRates;
    std::vector<std::int32_t> bufferSizes;
    int preferredBufferSize = 0;
    double preferredSampleRate = 0.0;
    bool nonInterleavedFirst = false;

    snd_pcm_t* pcm = nullptr;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> threadShouldExit { false };
    std::atomic<bool> failed { false };
    std::atomic<bool> removed { false }; // the failure was the device going away
    bool pcmWasRemoved = false;          // the capture thread's own: a call answered -ENODEV
    std::atomic<int> xruns { 0 };

    // Sized by open(); the capture thread only reads and writes within them.
    std::vector<pollfd> pollDescriptors;
    std::vector<char> interleaved; // one period; channel after channel when non-interleaved
    std::vector<void*> channelPointers;
    bool nonInterleaved = false;
    juce::AudioBuffer<float> planar;
    std::vector<const float*> callbackInputs;
    std::vector<int> activeChannelIndices;
    std::uint64_t periodsDelivered = 0;
    const juce::String failureMessage { "The input device reported an error it cannot recover from." };

    // Set by open().
    int pcmChannels = 0, frameBytes = 0, periodFrames = 0, filledFrames = 0, bitDepth = 0;
    int sampleFormat = 0;
    double currentRate = 0.0;
    juce::BigInteger activeInputs;
    juce::String lastError;

    // Held by the capture thread around each callback (it only ever tries it, and skips a
    // period rather than wait) and by start()/stop() while they swap the callback.
    std::mutex callbackMutex;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::AudioIODeviceCallback* currentCallback = nullptr; // message thread's copy
};

} // namespace corvale::detail
