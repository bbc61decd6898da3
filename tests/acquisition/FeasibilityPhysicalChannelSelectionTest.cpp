/*
 * Checks how a physical channel selection, an all-channels flag plus a list of indices, becomes an
 * input channel mask for a device, or is refused as nullopt. The table of cases shows the rules.
 * The flag and a list cannot both be given. An explicit list must be non-empty, strictly
 * ascending, non-negative and below the device's channel count. Asking for all channels of a
 * zero-channel device gives an empty mask rather than a refusal. A second test ties equality to
 * both the flag and the exact index list.
 */
#include "acquisition/FeasibilityPhysicalChannelSelection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvale
{
namespace
{

// Only inputChannelCount differs between cases; uid and name are the same fixed values for every
// device built here.
FeasibilityInputDevice deviceWithChannels (std::int32_t count)
{
    FeasibilityInputDevice device;
    device.uid = "hw:CARD=Test,DEV=0";
    device.name = "Test";
    device.inputChannelCount = count;
    return device;
}

// Sets one bit per listed index, so maskOf ({ 2, 5 }) has bits 2 and 5 set and no others.
juce::BigInteger maskOf (std::initializer_list<int> bits)
{
    juce::BigInteger mask;
    for (auto bit : bits)
        mask.setBit (bit);
    return mask;
}

TEST (MakeRequestedInputChannels, MapsIntentToMaskOrRefuses)
{
    struct Case
    {
        const char* name;
        std::int32_t deviceChannels;
        FeasibilityPhysicalChannelSelection selection;
        std::optional<juce::BigInteger> expected;
    };
    const Case cases[] = {
        { "all channels of an 8-channel device", 8, { true, {} }, maskOf ({ 0, 1, 2, 3, 4, 5, 6, 7 }) },
        { "all channels with a list", 8, { true, { 0 } }, std::nullopt },
        { "all channels of a device without channels", 0, { true, {} }, juce::BigInteger() },
        { "explicit empty list", 8, { false, {} }, std::nullopt },
        { "mono", 2, { false, { 1 } }, maskOf ({ 1 }) },
        { "stereo pair", 2, { false, { 0, 1 } }, maskOf ({ 0, 1 }) },
        { "sparse stereo pair", 8, { false, { 2, 5 } }, maskOf ({ 2, 5 }) },
        { "index at the channel count", 2, { false, { 2 } }, std::nullopt },
        { "descending pair", 2, { false, { 1, 0 } }, std::nullopt },
        { "repeated index", 2, { false, { 1, 1 } }, std::nullopt },
        { "negative index", 2, { false, { -1 } }, std::nullopt },
        { "negative then valid", 2, { false, { -1, 0 } }, std::nullopt },
        { "second index past the device", 4, { false, { 0, 4 } }, std::nullopt },
        { "three ascending", 4, { false, { 0, 2, 3 } }, maskOf ({ 0, 2, 3 }) },
        { "explicit index on a device without channels", 0, { false, { 0 } }, std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto mask = makeRequestedInputChannels (deviceWithChannels (c.deviceChannels), c.selection);
        // ASSERT rather than EXPECT: a mismatch ends the test before the next lines could
        // dereference an empty optional.
        ASSERT_EQ (mask.has_value(), c.expected.has_value());
        if (mask.has_value())
        {
            // Both masks are compared as binary strings, so bits 2 and 5 show as "100100" in any
            // failure.
            EXPECT_EQ (mask->toString (2), c.expected->toString (2));
        }
    }
}

TEST (FeasibilityPhysicalChannelSelection, EqualityComparesFlagAndIndices)
{
    const FeasibilityPhysicalChannelSelection stereo { false, { 0, 1 } };
    EXPECT_EQ (stereo, (FeasibilityPhysicalChannelSelection { false, { 0, 1 } }));
    EXPECT_NE (stereo, (FeasibilityPhysicalChannelSelection { false, { 0, 2 } }));
    EXPECT_NE (stereo, (FeasibilityPhysicalChannelSelection { false, { 0 } }));
    EXPECT_NE (stereo, (FeasibilityPhysicalChannelSelection { true, { 0, 1 } }));
    // A default-constructed selection equals all channels with an empty list.
    EXPECT_EQ (FeasibilityPhysicalChannelSelection {}, (FeasibilityPhysicalChannelSelection { true, {} }));
}

} // namespace
} // namespace corvale
