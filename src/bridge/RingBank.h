#pragma once

#include "bridge/FeasibilityBandlimitedKernel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvale
{

// One bank of the bridge's ring: a planar ring of kFrames frames per channel, each followed by
// a mirror of its first frames so that the interpolation window of any position is one
// contiguous run of memory, wrap or not. The producer (the device thread) writes at
// writePosition and publishes it; the consumer (the host thread) reads up to it and publishes
// readPosition. Both count frames since the bank was last prepared and never wrap.
//
// The positions are plain atomics: each caller states its own memory order, where the
// hand-off it orders is written.
class RingBank
{
public:
    static constexpr int kFrames = 65536;
    static constexpr std::uint32_t kMask = kFrames - 1;
    static constexpr std::size_t kMirrorFrames = FeasibilityBandlimitedKernel::kMaxTaps;
    static constexpr int kMaxChannels = 32;

    // Allocates the ring: not on a real-time thread.
    RingBank();

    // Device thread: never blocks or allocates. Copies numFrames frames of each of numChannels
    // channels to the ring from `position` on, wrapping, and keeps the mirror current. The
    // caller has checked that they fit without overwriting unread frames.
    void write (const float* const* channels, int numChannels, std::uint64_t position, int numFrames) noexcept;

    // Channel c's ring, followed by its mirror.
    const float* channel (int c) const noexcept { return samples.data() + kChannelStride * static_cast<std::size_t> (c); }

    std::atomic<std::uint64_t> writePosition { 0 };
    std::atomic<std::uint64_t> readPosition { 0 };

private:
    static constexpr std::size_t kChannelStride = kFrames + kMirrorFrames;

    std::vector<float> samples;
};

} // namespace corvale
