#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace corvale::test
{

// A real, clocked ALSA capture device on a machine without a sound card: a private jackd
// with the dummy driver (its clock is the system timer), the tone client playing one sine
// per channel (440 Hz on channel 0, 1000 Hz on channel 1, amplitude 0.5), and a private
// ALSA configuration defining the PCM "corvale_test_tone" ("Corvale test tone") over the
// tone's two ports.
//
// start() points this process at the private server and configuration (it sets
// JACK_DEFAULT_SERVER and ALSA_CONFIG_PATH), so every ALSA client opened afterwards in
// this process sees the device; stop() puts the variables back as they were. Everything
// started is stopped by its process id when the object goes, and the children are also
// told to die with the thread that started them.
class TestDevice
{
public:
    static constexpr const char* uid = "corvale_test_tone";
    static constexpr const char* description = "Corvale test tone";
    static constexpr int channelCount = 2;
    static constexpr double toneAmplitude = 0.5;
    static constexpr double toneFrequenciesHz[channelCount] = { 440.0, 1000.0 };

    TestDevice();
    ~TestDevice();

    TestDevice (const TestDevice&) = delete;
    TestDevice& operator= (const TestDevice&) = delete;

    // Server at the given rate and period, then the tone client, then the configuration.
    // False with getLastError() when any part did not come up; whatever did is stopped.
    bool start (int sampleRateHz = 48000, int periodFrames = 128);

    // Stops everything (tone first); harmless when nothing runs.
    void stop();

    bool startTone();
    void stopTone();
    void stopServer(); // also ends the tone client, which cannot outlive its server

    bool isServerRunning();

    const std::string& getLastError() const { return lastError; }
    const std::string& getAlsaConfigPath() const { return alsaConfigPath; }

    // The variables a separate process needs to see the same device.
    std::vector<std::pair<std::string, std::string>> getEnvironment() const;

private:
    bool fail (const std::string& message);
    std::string makePrivateDirectory();

    std::string lastError;
    std::string directory;
    std::string serverName;
    std::string alsaConfigPath;
    std::string toneExecutable;
    std::vector<std::pair<std::string, std::string>> savedEnvironment; // name, value ("\0" = unset)
    pid_t serverPid = -1;
    pid_t tonePid = -1;
};

} // namespace corvale::test
