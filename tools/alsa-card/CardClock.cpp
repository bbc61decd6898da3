/*
 * Models the converter position as a line in monotonic time: originFrames plus elapsed nanoseconds
 * times framesPerNanosecond. The line is restarted at every skew change, so frames already
 * produced keep their count. The ring pointer is derived from it only when asked: ringFramesAt
 * subtracts lost frames, holds lastRing during a stall and never lets it go back. Each loss adds a
 * Skip record, which signalIndexOf uses to map buffer frames to signal indices, and
 * nextPeriodBoundaryNs inverts the line to time wake-ups. configure has to come before start,
 * which derives the slope from rate.
 */
#include "CardClock.h"

#include <algorithm>
#include <cmath>

namespace corvale::card
{

namespace
{
constexpr long double nanosecondsPerSecond = 1.0e9L;
constexpr long double partsPerBillion = 1.0e-9L;
} // namespace

void CardClock::configure (unsigned int rateHz, std::uint64_t periodFrames)
{
    rate = rateHz;
    // Clamped to at least 1 because nextPeriodBoundaryNs divides by period.
    period = std::max<std::uint64_t> (periodFrames, 1);
}

void CardClock::start (std::int64_t nowNs, std::int64_t skewPartsPerBillion)
{
    originNs = nowNs;
    originFrames = 0.0L;
    // For example, 48000 Hz with a skew of +100 ppb gives 48000 × 1.0000001 / 1e9 ≈ 4.80000048e-5
    // frames per nanosecond.
    framesPerNanosecond = (long double) rate * (1.0L + (long double) skewPartsPerBillion * partsPerBillion) / nanosecondsPerSecond;
    lastRing = 0;
    lost = 0;
    stalled = false;
    skipCount = 0;
}

void CardClock::setSkew (std::int64_t nowNs, std::int64_t skewPartsPerBillion)
{
    // A stall that is already over is settled first, while the old slope still describes the
    // interval it spanned.
    finishStallIfOver (nowNs);
    // The position now becomes the new origin, so the count stays continuous and only later frames
    // follow the new rate.
    originFrames = converterPositionAt (nowNs);
    originNs = nowNs;
    framesPerNanosecond = (long double) rate * (1.0L + (long double) skewPartsPerBillion * partsPerBillion) / nanosecondsPerSecond;
}

long double CardClock::converterPositionAt (std::int64_t nowNs) const
{
    return originFrames + (long double) (nowNs - originNs) * framesPerNanosecond;
}

std::uint64_t CardClock::converterFramesAt (std::int64_t nowNs) const
{
    // Clamped at zero for times before the origin.
    return (std::uint64_t) std::max (0.0L, std::floor (converterPositionAt (nowNs)));
}

void CardClock::stall (std::int64_t nowNs, std::int64_t durationNs, bool owed)
{
    ringFramesAt (nowNs); // freezes the pointer where it is now
    finishStallIfOver (nowNs);
    if (stalled)
    {
        // A stall that overlaps an open one only extends it; its start and its owed flag stay
        // those of the first.
        stallEndNs = std::max (stallEndNs, nowNs + durationNs); // one longer stall
        return;
    }
    stalled = true;
    stallOwed = owed;
    stallStartNs = nowNs;
    stallEndNs = nowNs + durationNs;
}

void CardClock::loseFrames (std::int64_t nowNs, std::uint64_t frames)
{
    ringFramesAt (nowNs);
    // The pointer now holds until the converter has advanced by frames. For example, losing 256
    // frames with lastRing at 1000 leaves ring at 1000 until the converter has produced 256 more.
    lost += frames;
    recordLoss();
}

void CardClock::finishStallIfOver (std::int64_t nowNs)
{
    if (! stalled || nowNs < stallEndNs)
        return;
    stalled = false;
    if (stallOwed)
        return;
    // Frames the converter produced during a stall that is not owed become lost. For example, 100
    // ms at 48 kHz adds 4800, and the pointer carries on from where it froze.
    lost += converterFramesAt (stallEndNs) - converterFramesAt (stallStartNs);
    recordLoss();
}

void CardClock::recordLoss()
{
    // When the array is full, the oldest record is dropped by shifting the rest down one place.
    if (skipCount == skipCapacity)
    {
        std::copy (skips.begin() + 1, skips.end(), skips.begin());
        --skipCount;
    }
    skips[skipCount++] = { lastRing, lost };
}

std::uint64_t CardClock::ringFramesAt (std::int64_t nowNs)
{
    finishStallIfOver (nowNs);
    if (stalled)
        return lastRing;

    const auto converter = converterFramesAt (nowNs);
    // Guards the unsigned subtraction when lost exceeds what the converter has produced.
    if (converter > lost)
        lastRing = std::max (lastRing, converter - lost);
    return lastRing;
}

std::uint64_t CardClock::signalIndexOf (std::uint64_t ringFrame) const
{
    // Records are searched from the newest, and the first one at or below the frame applies. With
    // a single record {1000, 256}, ring frame 999 maps to 999 and ring frame 1000 maps to 1256.
    for (auto i = skipCount; i > 0; --i)
        if (skips[i - 1].firstRingFrame <= ringFrame)
            return ringFrame + skips[i - 1].lostBefore;
    return ringFrame;
}

std::int64_t CardClock::timeOfConverterFrame (std::uint64_t frame) const
{
    return originNs + (std::int64_t) std::ceil (((long double) frame - originFrames) / framesPerNanosecond);
}

std::int64_t CardClock::nextPeriodBoundaryNs (std::int64_t nowNs) const
{
    const auto periodNs = (std::int64_t) ((long double) period / framesPerNanosecond);
    if (stalled && nowNs < stallEndNs)
        return std::min (stallEndNs, nowNs + periodNs);

    // This is the next multiple of period above lastRing, and the converter must reach it plus
    // lost. For example, period 128 with lastRing 300 gives 384, and with 256 lost that means
    // converter frame 640; a boundary already passed yields nowNs.
    const auto boundary = (lastRing / period + 1) * period;
    return std::max (nowNs, timeOfConverterFrame (boundary + lost));
}

} // namespace corvale::card
