#include "bridge/StampRateEstimator.h"

#include <algorithm>
#include <cmath>

namespace corvale::detail
{

void StampRateEstimator::reset (double nanosecondsPerUnit) noexcept
{
    *this = StampRateEstimator();
    nominalSlope = nanosecondsPerUnit > 0.0 ? nanosecondsPerUnit : 1.0;
}

double StampRateEstimator::add (double position, double timeNanoseconds) noexcept
{
    if (started && position < lastPosition)
        reset (nominalSlope); // a new count: nothing learned from the old one applies
    if (! started)
    {
        started = true;
        originPosition = position;
        originTime = timeNanoseconds;
        lastPosition = position;
        lastTime = timeNanoseconds;
        include (0.0, 0.0, 1.0);
        stamps = 1;
        return 0.0;
    }
    if (! (position > lastPosition))
        return 0.0;

    const double x = position - originPosition;
    const double y = (timeNanoseconds - originTime) - x * nominalSlope;
    const double elapsedSeconds = std::max (0.0, timeNanoseconds - lastTime) * 1.0e-9;
    const double lambda = std::exp (-elapsedSeconds / kWindowSeconds);
    lastPosition = position;
    lastTime = timeNanoseconds;

    double step = 0.0;
    if (stamps >= kStampsBeforeStepDetection)
    {
        const double residual = y - (meanY + fittedSlopeOffset() * (x - meanX));
        const double threshold = std::max (kMinimumStepNanoseconds, kStepDeviations * residualDeviation());
        if (std::abs (residual) > threshold)
        {
            const bool confirms = holding && (residual > 0.0) == (heldResidual > 0.0)
                                  && std::abs (residual - heldResidual) <= threshold;
            if (! confirms)
            {
                holding = true;
                heldResidual = residual;
                return 0.0;
            }
            // Scheduling only ever makes a stamp late, so the smaller of the two offsets is
            // the nearer to the true step.
            step = std::abs (residual) < std::abs (heldResidual) ? residual : heldResidual;
            meanY += step;
        }
        holding = false;
    }

    include (x, y, lambda);
    ++stamps;
    return step;
}

void StampRateEstimator::include (double x, double y, double lambda) noexcept
{
    // Weighted running means and co-moments (West's update), stable over hours of stamps.
    weight = lambda * weight + 1.0;
    const double dx = x - meanX;
    const double dy = y - meanY;
    meanX += dx / weight;
    meanY += dy / weight;
    sxx = lambda * sxx + dx * (x - meanX);
    sxy = lambda * sxy + dx * (y - meanY);
    syy = lambda * syy + dy * (y - meanY);
}

double StampRateEstimator::fittedSlopeOffset() const noexcept
{
    return sxx > 0.0 ? sxy / sxx : 0.0;
}

double StampRateEstimator::residualDeviation() const noexcept
{
    if (weight <= 2.0 || sxx <= 0.0)
        return 0.0;
    const double residualSquares = std::max (0.0, syy - sxy * sxy / sxx);
    return std::sqrt (residualSquares / (weight - 2.0));
}

double StampRateEstimator::getSlope() const noexcept
{
    return hasRate() ? nominalSlope + fittedSlopeOffset() : nominalSlope;
}

double StampRateEstimator::getRateOffset() const noexcept
{
    return hasRate() ? nominalSlope / getSlope() - 1.0 : 0.0;
}

double StampRateEstimator::getRateStandardError() const noexcept
{
    if (! hasRate() || sxx <= 0.0)
        return 1.0;
    return residualDeviation() / std::sqrt (sxx) / nominalSlope;
}

} // namespace corvale::detail
