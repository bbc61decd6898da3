#pragma once

#include "acquisition/FeasibilityInputDevice.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvale
{

// The user's physical-channel intent: either every input channel of the device, or an
// explicit, strictly ascending list of zero-based channel indices.
struct FeasibilityPhysicalChannelSelection
{
    bool allDeviceChannels = true; // when set, channels must be empty
    std::vector<std::int32_t> channels;

    bool operator== (const FeasibilityPhysicalChannelSelection& other) const
    {
        return allDeviceChannels == other.allDeviceChannels && channels == other.channels;
    }

    bool operator!= (const FeasibilityPhysicalChannelSelection& other) const { return ! (*this == other); }
};

// The channel mask to hand to the device layer, or nothing when the intent cannot be met on
// this device (indices not strictly ascending, out of the device's range, or a flag and list
// that contradict each other). A device without channels gives an all-zero mask, which
// callers treat as nothing.
std::optional<juce::BigInteger>
makeRequestedInputChannels (const FeasibilityInputDevice& device,
                            const FeasibilityPhysicalChannelSelection& selection);

} // namespace corvale
