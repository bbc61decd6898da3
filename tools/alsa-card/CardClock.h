#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvale::card
{

// The card's converter and the hardware pointer it drives, as functions of CLOCK_MONOTONIC.
//
// The converter produces rate x (1 + skew) frames per second of monotonic time, whoever reads
// them and whenever: a reader that comes late finds more frames, none lost. Its frame count is
// also the signal's frame index, so the tones stay phase continuous across late reads.
//
// The ring pointer counts frames that reached the buffer: the converter's count less the frames
// that faults lost. It never moves backwards. A stall freezes it; at the end of the stall it
// either jumps to where the converter is (the frames were owed) or carries on from where it
// stood (they were lost, and the signal skips them). Lost frames hold the pointer until the
// converter has made up the gap, so the buffer receives nothing for that long, and the signal
// skips as many frames.
//
// Times are nanoseconds; one PCM uses one clock from one thread at a time.
class CardClock
{
public:
    void configure (unsigned int rateHz, std::uint64_t periodFrames);

    // Frame zero now; nothing owed, lost or stalled.
    void start (std::int64_t nowNs, std::int64_t skewPartsPerBillion);

    // Frames produced from now on come at the new rate; those produced so far stay.
    void setSkew (std::int64_t nowNs, std::int64_t skewPartsPerBillion);

    void stall (std::int64_t nowNs, std::int64_t durationNs, bool owed);
    void loseFrames (std::int64_t nowNs, std::uint64_t frames);

    // Frames that have reached the buffer by now (ends a stall that is over).
    std::uint64_t ringFramesAt (std::int64_t nowNs);

    // Frames the converter has produced by now, lost ones included.
    std::uint64_t converterFramesAt (std::int64_t nowNs) const;

    // The converter frame (and signal index) that the given buffer frame holds.
    std::uint64_t signalIndexOf (std::uint64_t ringFrame) const;

    // When the converter produced the given frame.
    std::int64_t timeOfConverterFrame (std::uint64_t frame) const;

    // When the pointer next crosses a period boundary (or, while stalled, when to look again).
    std::int64_t nextPeriodBoundaryNs (std::int64_t nowNs) const;

private:
    long double converterPositionAt (std::int64_t nowNs) const;
    void finishStallIfOver (std::int64_t nowNs);
    void recordLoss();

    unsigned int rate = 48000;
    std::uint64_t period = 128;

    // The current stretch of constant rate: where the converter stood when it began.
    std::int64_t originNs = 0;
    long double originFrames = 0.0L;
    long double framesPerNanosecond = 48000.0e-9L;

    std::uint64_t lastRing = 0;
    std::uint64_t lost = 0;

    bool stalled = false, stallOwed = false;
    std::int64_t stallStartNs = 0, stallEndNs = 0;

    // Where the signal skips: from buffer frame firstRingFrame on, the signal index is the
    // buffer frame plus lostBefore. The newest losses matter; older ones are long read.
    struct Skip
    {
        std::uint64_t firstRingFrame = 0;
        std::uint64_t lostBefore = 0;
    };
    static constexpr std::size_t skipCapacity = 32;
    std::array<Skip, skipCapacity> skips {};
    std::size_t skipCount = 0;
};

} // namespace corvale::card
