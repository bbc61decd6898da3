#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

// One physical input channel of a device in the inventory.
struct InputChannelDescriptor
{
    juce::String deviceUid;
    juce::String deviceName;
    std::int32_t channelIndex = 0; // zero-based physical index
    juce::String channelName;
    double sampleRate = 0.0; // the device's nominal rate at scan time
    std::int32_t deviceChannelCount = 0;
};

} // namespace corvale
