#include "bridge/RingBank.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvale
{
namespace
{

// Each frame's value names its position and channel, so a frame in the wrong place or in the
// wrong channel's ring shows.
float valueAt (std::uint64_t position, int channel)
{
    return static_cast<float> (position & 0xfffff) + static_cast<float> (channel) * 1048576.0f;
}

// A block written anywhere lands frame by frame where its positions say, wrapping at the
// ring's end, and the mirror after each ring always repeats the ring's first frames: the
// interpolation windows that run over the wrap read them from there.
TEST (RingBank, BlocksLandAtTheirPositionsAndTheMirrorFollowsTheRingsStart)
{
    constexpr std::uint64_t kFrames = RingBank::kFrames;
    constexpr auto kMirror = RingBank::kMirrorFrames;
    struct Case
    {
        const char* name;
        std::uint64_t start;
        int frames;
    };
    const Case cases[] = {
        { "from the start, past the mirrored frames", 0, 256 },
        { "within the mirrored frames", 100, 50 },
        { "over the wrap, ending within the mirrored frames", kFrames - 100, 250 },
        { "over the wrap, ending past the mirrored frames", kFrames - 10, 1000 },
        { "a later lap, ending past the mirrored frames", 2 * kFrames + 150, 100 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RingBank bank;
        constexpr int kChannels = 2;
        std::vector<float> data[kChannels];
        const float* channels[kChannels];
        for (int ch = 0; ch < kChannels; ++ch)
        {
            for (int i = 0; i < c.frames; ++i)
                data[ch].push_back (valueAt (c.start + static_cast<std::uint64_t> (i), ch));
            channels[ch] = data[ch].data();
        }

        bank.write (channels, kChannels, c.start, c.frames);

        for (int ch = 0; ch < kChannels; ++ch)
        {
            const float* ring = bank.channel (ch);
            for (int i = 0; i < c.frames; ++i)
            {
                const auto position = c.start + static_cast<std::uint64_t> (i);
                ASSERT_EQ (ring[position & RingBank::kMask], valueAt (position, ch)) << "frame " << i;
            }
            for (std::size_t i = 0; i < kMirror; ++i)
                ASSERT_EQ (ring[kFrames + i], ring[i]) << "mirrored frame " << i;
        }
    }
}

} // namespace
} // namespace corvale
