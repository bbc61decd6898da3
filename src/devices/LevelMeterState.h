#pragma once

#include "devices/MeterReading.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvale
{

// Per-channel input levels handed from the device thread to the message thread. One
// writer (the device thread) and any number of readers; nobody ever waits: a reader
// that twice meets a publication in progress reports zero levels for that read.
class LevelMeterState
{
public:
    // A negative count gives no entries; mask bits at or beyond the count are ignored.
    LevelMeterState (int physicalChannelCount, const juce::BigInteger& activeChannelMask);
    ~LevelMeterState();

    LevelMeterState (const LevelMeterState&) = delete;
    LevelMeterState& operator= (const LevelMeterState&) = delete;

    // Called on the device thread: never blocks or allocates. Out-of-range indices are ignored.
    void publish (int physicalChannelIndex, float peak, float rms) noexcept;

    MeterReading read (int physicalChannelIndex) const noexcept;

    int getPhysicalChannelCount() const noexcept { return physicalChannelCount; }

private:
    // Each channel in a cache line of its own, so that a reader polling one channel never
    // makes the writer of another one miss its cache.
    struct alignas (64) Entry
    {
        std::atomic<float> peak { 0.0f };
        std::atomic<float> rms { 0.0f };
        std::atomic<std::uint64_t> sequence { 0 }; // odd while a publication is in progress
        bool active = false;
    };

    const int physicalChannelCount;
    std::unique_ptr<Entry[]> entries;
};

} // namespace corvale
