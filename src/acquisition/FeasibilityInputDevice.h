#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace corvale
{

// One input device of the acquisition inventory. The uid is the device's identity
// everywhere and is compared exactly: case-sensitive, whole string.
struct FeasibilityInputDevice
{
    juce::String uid;
    juce::String name;
    std::int32_t inputChannelCount = 0;
    double defaultSampleRate = 0.0;        // Hz, at enumeration
    std::int32_t defaultBufferSize = 0;    // frames at enumeration; 0 when the device reported none
    std::vector<double> sampleRates;       // Hz, as advertised
    std::vector<std::int32_t> bufferSizes; // frames, as advertised
};

} // namespace corvale
