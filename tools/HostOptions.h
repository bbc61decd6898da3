#pragma once

#include "acquisition/AcquisitionMode.h"
#include "acquisition/FeasibilityProductSet.h"
#include "bridge/AudioTransportPolicy.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace corvale
{

// What corvale-host was asked to do, read from its command line. Values the user did not
// give stay empty where the right default depends on the device (mode and channels).
struct HostOptions
{
    static constexpr const char* defaultDeviceUid = "corvale_test_tone";
    // The host's thread sleeps until each block is due; blocks shorter than this come faster
    // than it can be woken, and it falls behind the device (one-sample blocks lose a third of
    // the device's frames).
    static constexpr std::int32_t minimumBlockSize = 16;

    bool listDevices = false;
    bool showHelp = false;
    juce::String deviceUid { defaultDeviceUid };
    std::optional<AcquisitionMode> mode;      // empty: stereo when the device has two channels
    std::optional<std::int32_t> firstChannel; // zero-based physical channels
    std::optional<std::int32_t> secondChannel;
    double deviceRate = defaultPhysicalSampleRate;
    std::int32_t deviceBuffer = defaultPhysicalBufferSize;
    double hostRate = 44100.0;
    std::int32_t blockSize = 512;
    AudioTransportPolicy policy = AudioTransportPolicy::Protected;
    double seconds = 10.0;
    juce::String outputPath { "corvale-host.wav" };
    juce::String plotPath; // empty: no plot

    // The options, or nothing with the reason in error.
    static std::optional<HostOptions> parse (const juce::StringArray& arguments, juce::String& error);

    // Whether the WAV and the plot can be written where they were asked for, checked before
    // anything runs: empty, or what is wrong. A folder is never taken for a file, and the two
    // never name the same file.
    juce::String checkOutputFiles (const juce::File& workingDirectory) const;
    static juce::String usage();
};

} // namespace corvale
