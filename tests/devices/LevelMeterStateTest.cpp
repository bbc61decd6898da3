/*
 * Checks that LevelMeterState keeps, for each physical channel, the levels of its latest publish
 * together with a running publication count. It also checks that channels are marked active from
 * the mask only up to the channel count, and that publishes and reads outside that count change
 * nothing.
 */
#include "devices/LevelMeterState.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

TEST (LevelMeterStateTest, ChannelsReadWhatWasLastPublishedUnderTheirPhysicalIndex)
{
    LevelMeterState meters (3, juce::BigInteger (0b1010)); // bit 3 lies beyond the count
    meters.publish (1, 0.1f, 0.05f);
    meters.publish (1, 0.2f, 0.1f);
    // Three publishes leave a count of 3, and only the last peak and rms pair survives as the
    // channel's levels.
    meters.publish (1, 0.9f, 0.4f);

    const auto one = meters.read (1);
    EXPECT_EQ (one.peak, 0.9f);
    EXPECT_EQ (one.rms, 0.4f);
    EXPECT_EQ (one.publicationCount, 3u);
    EXPECT_TRUE (one.active);

    const auto zero = meters.read (0);
    EXPECT_EQ (zero.peak, 0.0f);
    EXPECT_EQ (zero.publicationCount, 0u);
    EXPECT_FALSE (zero.active);
    EXPECT_EQ (meters.getPhysicalChannelCount(), 3);
}

TEST (LevelMeterStateTest, IndicesOutsideTheChannelsAreIgnored)
{
    LevelMeterState meters (2, juce::BigInteger (0b11));
    // Negative indices, indices at or past the count, and a huge index are all expected to be
    // dropped, so no channel gains a publication.
    for (int index : { -1, 2, 3, 1 << 30 })
        meters.publish (index, 1.0f, 1.0f);
    for (int index : { -1, 0, 1, 2, 3 })
    {
        const auto reading = meters.read (index);
        EXPECT_EQ (reading.peak, 0.0f) << index;
        EXPECT_EQ (reading.publicationCount, 0u) << index;
        EXPECT_EQ (reading.active, index == 0 || index == 1) << index;
    }

    // A negative channel count is expected to give zero channels, so even bit 0 of the mask yields
    // no active channel and the publish to 0 is ignored.
    LevelMeterState none (-2, juce::BigInteger (0b1));
    none.publish (0, 1.0f, 1.0f);
    EXPECT_EQ (none.getPhysicalChannelCount(), 0);
    EXPECT_FALSE (none.read (0).active);
}

} // namespace
} // namespace corvale
