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

    bool listDevices = false;
    bool showHelp = false;
    juce::String deviceUid{defaultDeviceUid};
    std::optional<AcquisitionMode> mode;      // empty: stereo when the device has two channels
    std::optional<std::int32_t> firstChannel; // zero-based physical channels
    std::optional<std::int32_t> secondChannel;
    double deviceRate = defaultPhysicalSampleRate;
    std::int32_t deviceBuffer = defaultPhysicalBufferSize;
    double hostRate = 44100.0;
    std::int32_t blockSize = 512;
    AudioTransportPolicy policy = AudioTransportPolicy::Protected;
    double seconds = 10.0;
    juce::String outputPath{"corvale-host.wav"};
    juce::String plotPath; // empty: no plot

    // The options, or nothing with the reason in error.
    static std::optional<HostOptions> parse (const juce::StringArray& arguments, juce::String& error);
    static juce::String usage();
};

} // namespace corvale
