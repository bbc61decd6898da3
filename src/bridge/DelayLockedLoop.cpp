#include "bridge/DelayLockedLoop.h"

#include <algorithm>
#include <cmath>

namespace corvale::detail
{

namespace
{
constexpr double kTwoPi = 6.283185307179586476925;
constexpr double kSqrtTwo = 1.414213562373095048802;
// A slope estimate more than 2000 ppm away from nominal is not drift but a bad stamp.
constexpr double kMaximumSlopeDeviation = 0.002;
} // namespace

void DelayLockedLoop::reset (double position, double timeNanoseconds, double nanosecondsPerUnit) noexcept
{
    linePosition = position;
    lineTime = timeNanoseconds;
    nominalSlope = nanosecondsPerUnit > 0.0 ? nanosecondsPerUnit : 1.0;
    slope = nominalSlope;
    valid = true;
}

void DelayLockedLoop::update (double position, double timeNanoseconds) noexcept
{
    if (! valid)
        return;

    const double advance = position - linePosition;
    if (! (advance > 0.0))
        return;

    const double predicted = lineTime + advance * slope;
    const double error = timeNanoseconds - predicted;
    if (! (std::abs (error) <= resetThresholdNanoseconds))
    {
        reset (position, timeNanoseconds, nominalSlope);
        return;
    }

    // Loop gains for this update's interval: omega = 2 pi B T, critically damped pair.
    const double omega = std::min (0.5, kTwoPi * bandwidthHz * advance * nominalSlope * 1.0e-9);
    lineTime = predicted + kSqrtTwo * omega * error;
    slope += omega * omega * error / advance;
    slope = std::clamp (slope, nominalSlope * (1.0 - kMaximumSlopeDeviation),
                        nominalSlope * (1.0 + kMaximumSlopeDeviation));
    linePosition = position;
}

} // namespace corvale::detail
