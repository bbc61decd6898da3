#pragma once

namespace corvale::detail
{

// A second-order delay-locked loop that smooths a stream of (position, time) pairs, such as
// a device's block ends and the times its callbacks ran, into a straight line. Callback
// scheduling jitter then no longer reaches anything computed from the line. Positions may
// advance by any amount between updates; the loop's gains follow the elapsed time so its
// bandwidth stays the same whatever the block size. Real-time safe: no allocation, no calls.
class DelayLockedLoop
{
public:
    static constexpr double bandwidthHz = 0.1;

    // Starts the line at one raw pair. nanosecondsPerUnit is the nominal slope (1e9 / rate).
    void reset (double position, double timeNanoseconds, double nanosecondsPerUnit) noexcept;

    // Feeds one pair. A position that does not advance is ignored; an error beyond
    // resetThresholdNanoseconds (a stall, a jump) restarts the line at the new pair.
    void update (double position, double timeNanoseconds) noexcept;

    double timeAt (double position) const noexcept { return lineTime + (position - linePosition) * slope; }
    double positionAt (double timeNanoseconds) const noexcept
    {
        return linePosition + (timeNanoseconds - lineTime) / slope;
    }
private:
    static constexpr double resetThresholdNanoseconds = 50.0e6;

    double linePosition = 0.0;
    double lineTime = 0.0;
    double slope = 1.0;
    double nominalSlope = 1.0;
    bool valid = false; // updates before the first reset are ignored
};

} // namespace corvale::detail
