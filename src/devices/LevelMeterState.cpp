/*
 * Holds one meter slot per physical input channel: publish writes it and read takes it without a
 * lock. Each slot has a sequence that is odd while a write runs and even after it. A reader that
 * sees the same even value before and after loading peak and RMS therefore holds a pair from a
 * single write.
 */
#include "devices/LevelMeterState.h"

#include <algorithm>

namespace corvale
{

LevelMeterState::LevelMeterState (int count, const juce::BigInteger& activeChannelMask)
    : physicalChannelCount (std::max (count, 0))
{
    // A count of zero or less leaves no entries, and every index is then rejected.
    if (physicalChannelCount > 0)
    {
        entries.reset (new Entry[(size_t) physicalChannelCount]);
        for (int i = 0; i < physicalChannelCount; ++i)
            entries[(size_t) i].active = activeChannelMask[i];
    }
}

LevelMeterState::~LevelMeterState() = default;

void LevelMeterState::publish (int physicalChannelIndex, float peak, float rms) noexcept
{
    // The unsigned cast rejects negative indices with the same comparison.
    if ((unsigned int) physicalChannelIndex >= (unsigned int) physicalChannelCount)
        return;

    auto& entry = entries[(size_t) physicalChannelIndex];
    // Makes the sequence odd; storing before + 2 below makes it even again and releases the new
    // levels.
    const auto before = entry.sequence.fetch_add (1, std::memory_order_acq_rel);
    entry.peak.store (peak, std::memory_order_relaxed);
    entry.rms.store (rms, std::memory_order_relaxed);
    entry.sequence.store (before + 2, std::memory_order_release);
}

MeterReading LevelMeterState::read (int physicalChannelIndex) const noexcept
{
    if ((unsigned int) physicalChannelIndex >= (unsigned int) physicalChannelCount)
        return {};

    const auto& entry = entries[(size_t) physicalChannelIndex];
    MeterReading reading;
    reading.active = entry.active;

    // Two attempts and no more: the message thread must never spin on the device thread.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const auto s1 = entry.sequence.load (std::memory_order_acquire);
        if ((s1 & 1u) != 0)
            continue;

        const auto peak = entry.peak.load (std::memory_order_relaxed);
        const auto rms = entry.rms.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        const auto s2 = entry.sequence.load (std::memory_order_relaxed);

        if (s2 == s1)
        {
            reading.peak = peak;
            reading.rms = rms;
            // Each publication adds 2, so a sequence of 6 means 3 publications.
            reading.publicationCount = s1 / 2;
            return reading;
        }
    }

    // When both attempts collide with a write, the reading carries the active flag with zero
    // levels and count.
    return reading;
}

} // namespace corvale
