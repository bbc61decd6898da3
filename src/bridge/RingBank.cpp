/*
 * Storage and copy-in for one ring bank. A single vector holds every channel's ring and mirror
 * back to back, and write splits each block at the ring's end, then refreshes whatever part of the
 * mirror the block touched.
 */
#include "bridge/RingBank.h"

#include <algorithm>
#include <cstring>

namespace corvale
{

RingBank::RingBank() : samples (kChannelStride * static_cast<std::size_t> (kMaxChannels), 0.0f) {}

void RingBank::write (const float* const* channels, int numChannels, std::uint64_t position, int numFrames) noexcept
{
    const auto slot = static_cast<std::size_t> (position & kMask);
    // Example: slot 65530 and 10 frames give a first run of 6 at the ring's end and a second of 4
    // at its start.
    const auto firstRun = std::min (static_cast<std::size_t> (numFrames), static_cast<std::size_t> (kFrames) - slot);
    const auto secondRun = static_cast<std::size_t> (numFrames) - firstRun;
    for (int c = 0; c < numChannels; ++c)
    {
        float* ring = samples.data() + kChannelStride * static_cast<std::size_t> (c);
        std::memcpy (ring + slot, channels[c], firstRun * sizeof (float));
        if (secondRun > 0)
            std::memcpy (ring, channels[c] + firstRun, secondRun * sizeof (float));

        // Keep the mirror of the ring's first frames current.
        if (slot < kMirrorFrames)
        {
            // Only frames landing in the first kMirrorFrames slots are mirrored, each copied to
            // kFrames past its slot.
            const auto end = std::min (slot + firstRun, kMirrorFrames);
            std::memcpy (ring + kFrames + slot, ring + slot, (end - slot) * sizeof (float));
        }
        // A second run always begins at slot 0, so its first frames refresh the mirror's start.
        if (secondRun > 0)
            std::memcpy (ring + kFrames, ring, std::min (secondRun, kMirrorFrames) * sizeof (float));
    }
}

} // namespace corvale
