/*
 * Turns a physical-channel selection into a bit mask over the device's input channels, and refuses
 * any selection the device cannot satisfy.
 */
#include "acquisition/FeasibilityPhysicalChannelSelection.h"

#include <algorithm>

namespace corvale
{

std::optional<juce::BigInteger>
makeRequestedInputChannels (const FeasibilityInputDevice& device,
                            const FeasibilityPhysicalChannelSelection& selection)
{
    juce::BigInteger mask;

    if (selection.allDeviceChannels)
    {
        if (! selection.channels.empty())
            return std::nullopt;

        // A negative channel count is clamped to 0, which gives an empty mask. A 4-channel device
        // sets bits 0 to 3.
        mask.setRange (0, std::max (0, device.inputChannelCount), true);
        return mask;
    }

    // An explicit list must name at least one channel.
    if (selection.channels.empty())
        return std::nullopt;

    std::int32_t previous = -1;
    for (const auto channel : selection.channels)
    {
        // Starting from -1 makes "greater than the previous one" also reject negative indices.
        if (channel <= previous || channel >= device.inputChannelCount)
            return std::nullopt;

        // Example on a 4-channel device: {1, 3} sets bits 1 and 3, while {3, 1}, {1, 1} and {1, 4}
        // all return nothing.
        mask.setBit (channel);
        previous = channel;
    }

    return mask;
}

} // namespace corvale
