#pragma once

#include "devices/DeviceIdentity.h"
#include "devices/InputChannelDescriptor.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace corvale
{

// One input device of the inventory: the platform's identity joined with the name under
// which the framework's device type creates it.
struct AudioDeviceSnapshot
{
    DeviceIdentity identity;
    juce::String juceDeviceName;
    std::vector<InputChannelDescriptor> inputChannels; // in channel order
    std::vector<double> sampleRates;
    std::vector<std::int32_t> bufferSizes;
    double defaultSampleRate = 0.0;
    std::int32_t defaultBufferSize = 0;
};

} // namespace corvale
