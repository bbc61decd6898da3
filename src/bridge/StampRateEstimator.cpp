/*
 * The estimator's two fits. add checks each stamp against a least-squares line in offset
 * coordinates, holds off-line stamps until a step is confirmed or they are dropped, and passes
 * accepted stamps to include (the mean line) and noteEdge (runs whose earliest stamps form the
 * lower-edge line). Rate, error and phase queries read the edge line, which borrows the mean
 * line's slope until two runs exist. Both slopes are clamped to 2000 ppm of nominal.
 */
#include "bridge/StampRateEstimator.h"

#include <algorithm>
#include <cmath>

namespace corvale::detail
{

namespace
{
// A slope more than 2000 ppm away from nominal is not drift but too few stamps.
constexpr double kMaximumSlopeDeviation = 0.002;
} // namespace

void StampRateEstimator::reset (double nanosecondsPerUnit) noexcept
{
    *this = StampRateEstimator();
    // A non-positive slope becomes 1, so later divisions by nominalSlope and slope sums stay
    // finite.
    nominalSlope = nanosecondsPerUnit > 0.0 ? nanosecondsPerUnit : 1.0;
}

double StampRateEstimator::add (double position, double timeNanoseconds) noexcept
{
    if (started && position < lastPosition)
    {
        // The count restarted on the same clock (a host prepared again at the same rate): the
        // position is moved to where the stamps' mean line puts this time (the stamp is as late
        // as any), and all that was learned about the clock stands.
        const double s = slopeOffsetForPrediction();
        // Solves originTime + x * nominalSlope + lineAt(x) = time for x, the inverse of the mean
        // line.
        const double x = (timeNanoseconds - originTime - meanY + s * meanX) / (nominalSlope + s);
        // Moving the origin, rather than the sums, keeps every accumulated mean and co-moment
        // valid.
        originPosition = position - x;
        lastPosition = position;
        lastTime = timeNanoseconds;
        holding = false;
        runCount = 0;
        return 0.0;
    }
    if (! started)
    {
        started = true;
        originPosition = position;
        originTime = timeNanoseconds;
        lastPosition = position;
        lastTime = timeNanoseconds;
        include (0.0, 0.0, 1.0);
        noteEdge (0.0, 0.0, timeNanoseconds);
        stamps = 1;
        return 0.0;
    }
    // A repeated position adds nothing.
    if (! (position > lastPosition))
        return 0.0;

    const double x = position - originPosition;
    // Example: at 48 kHz nominal (about 20833.3 ns per frame), a stamp 4800 frames and 100.01 ms
    // after the origin gives y = 10,000 ns.
    const double y = (timeNanoseconds - originTime) - x * nominalSlope;
    const double elapsedSeconds = std::max (0.0, timeNanoseconds - lastTime) * 1.0e-9;
    // Forgetting follows elapsed time, not stamp count: 1.2 s between stamps scales old sums by
    // exp(-0.01), about 0.990.
    const double lambda = std::exp (-elapsedSeconds / kWindowSeconds);
    lastPosition = position;
    lastTime = timeNanoseconds;

    double step = 0.0;
    double residual = y - lineAt (x);
    // At least 1 ms; until the fit has a spread, residualDeviation is 0 and this floor alone
    // applies.
    const double threshold = std::max (kMinimumStepNanoseconds, kStepDeviations * residualDeviation());
    if (std::abs (residual) > threshold)
    {
        const bool agrees = holding && (residual > 0.0) == (heldResidual > 0.0)
                         && std::abs (residual - heldResidual) <= threshold;
        if (! holding)
            holdingSince = timeNanoseconds;
        else if (timeNanoseconds - holdingSince >= kLostSeconds * 1.0e9)
            lost = true;
        if (! agrees)
        {
            holding = true;
            heldResidual = residual;
            heldSum = residual;
            heldSince = timeNanoseconds;
            heldCount = 1;
            return 0.0;
        }
        heldSum += residual;
        ++heldCount;
        // heldSince restarts on each disagreement, so only agreeing stamps spanning
        // kConfirmSeconds confirm a step.
        if (timeNanoseconds - heldSince < kConfirmSeconds * 1.0e9)
            return 0.0;
        // The line runs through the stamps' mean, so the step is the held stamps' mean offset.
        step = heldSum / heldCount;
        // Shifting both means moves both lines by the step while the co-moments, and so the
        // learned slopes, stay.
        meanY += step;
        edgeMeanY += step;
        runCount = 0; // the run began on the old line
    }
    // Reached by a stamp back on the line, which drops any held ones, or by a confirmed step.
    holding = false;

    include (x, y, lambda);
    noteEdge (x, y, timeNanoseconds);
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
    // West's form: the deviation before the mean update times the deviation after it.
    sxx = lambda * sxx + dx * (x - meanX);
    sxy = lambda * sxy + dx * (y - meanY);
    syy = lambda * syy + dy * (y - meanY);
}

void StampRateEstimator::noteEdge (double x, double y, double timeNanoseconds) noexcept
{
    // Keeps the run's lowest stamp measured against the tilted edge, that is, its earliest
    // relative to the clock.
    if (runCount == 0 || y - x * edgeSlopeOffset() < runY - runX * edgeSlopeOffset())
    {
        runX = x;
        runY = y;
    }
    if (runCount == 0)
        runStart = timeNanoseconds;
    ++runCount;

    const double ageSeconds = (timeNanoseconds - originTime) * 1.0e-9;
    const double runSeconds = (timeNanoseconds - runStart) * 1.0e-9;
    // Example: at 8 s of age a run lasts 1 s; at 0.2 s it is floored to 0.0625 s, and past 16 s it
    // is capped at 2 s.
    const double length = std::clamp (ageSeconds * kRunShareOfAge, kShortestRunSeconds, kLongestRunSeconds);
    if (runSeconds < length || runCount < 2)
        return;

    // The earliest of k stamps lies above the edge by about 1 / (k + 1) of the jitter.
    const double lambda = std::exp (-(timeNanoseconds - edgeTime) * 1.0e-9 / kWindowSeconds);
    // A run of 10 stamps weighs 100, since its earliest stamp lies closer to the edge.
    const double w = static_cast<double> (runCount) * runCount;
    edgeRuns = lambda * edgeRuns + 1.0;
    edgeWeight = lambda * edgeWeight + w;
    const double dx = runX - edgeMeanX;
    const double dy = runY - edgeMeanY;
    edgeMeanX += dx * w / edgeWeight;
    edgeMeanY += dy * w / edgeWeight;
    edgeSxx = lambda * edgeSxx + w * dx * (runX - edgeMeanX);
    edgeSxy = lambda * edgeSxy + w * dx * (runY - edgeMeanY);
    edgeSyy = lambda * edgeSyy + w * dy * (runY - edgeMeanY);
    edgeTime = timeNanoseconds;
    ++runs;
    runCount = 0;
}

double StampRateEstimator::edgeSlopeOffset() const noexcept
{
    // Until two runs with spread exist, the edge borrows the mean line's slope.
    if (runs < 2 || ! (edgeSxx > 0.0))
        return fittedSlopeOffset();
    const double limit = nominalSlope * kMaximumSlopeDeviation;
    return std::clamp (edgeSxy / edgeSxx, -limit, limit);
}

double StampRateEstimator::edgeAt (double x) const noexcept
{
    return edgeMeanY + edgeSlopeOffset() * (x - edgeMeanX);
}

double StampRateEstimator::fittedSlopeOffset() const noexcept
{
    if (! (sxx > 0.0))
        return 0.0;
    const double limit = nominalSlope * kMaximumSlopeDeviation;
    return std::clamp (sxy / sxx, -limit, limit);
}

double StampRateEstimator::slopeOffsetForPrediction() const noexcept
{
    // Before eight stamps the mean line uses the nominal slope alone.
    return stamps >= kStampsBeforeFittedSlope ? fittedSlopeOffset() : 0.0;
}

double StampRateEstimator::lineAt (double x) const noexcept
{
    return meanY + slopeOffsetForPrediction() * (x - meanX);
}

double StampRateEstimator::residualDeviation() const noexcept
{
    // With two or fewer effective stamps no spread can be estimated.
    if (weight <= 2.0 || sxx <= 0.0)
        return 0.0;
    const double residualSquares = std::max (0.0, syy - sxy * sxy / sxx);
    return std::sqrt (residualSquares / (weight - 2.0));
}

bool StampRateEstimator::hasRate() const noexcept
{
    return stamps >= kMinimumStamps && runs >= kMinimumRuns && (lastTime - originTime) >= kMinimumSpanSeconds * 1.0e9;
}

double StampRateEstimator::getSlope() const noexcept
{
    return hasRate() ? nominalSlope + edgeSlopeOffset() : nominalSlope;
}

double StampRateEstimator::getRateOffset() const noexcept
{
    // Example: a slope of 20831.25 ns against a nominal 20833.33 gives about +1e-4, 100 ppm fast.
    return hasRate() ? nominalSlope / getSlope() - 1.0 : 0.0;
}

double StampRateEstimator::getRateStandardError() const noexcept
{
    // 1.0, a 100% error, signals that no usable estimate exists.
    if (! hasRate() || ! (edgeSxx > 0.0) || edgeRuns <= 2.0)
        return 1.0;
    // Each run's deviation from the edge scaled by its weight: residual variance per unit weight.
    const double perWeight = std::max (0.0, edgeSyy - edgeSxy * edgeSxy / edgeSxx) / (edgeRuns - 2.0);
    // The slope error in nanoseconds per unit, divided by the nominal slope, becomes a fraction.
    return std::sqrt (perWeight / edgeSxx) / nominalSlope;
}

double StampRateEstimator::timeAt (double position) const noexcept
{
    const double x = position - originPosition;
    // Phase comes from the lower edge, not the mean, which lies late by about half the jitter.
    return originTime + x * nominalSlope + edgeAt (x);
}

double StampRateEstimator::positionAt (double timeNanoseconds) const noexcept
{
    const double s = edgeSlopeOffset();
    // The inverse of timeAt, solved for x with the same edge slope.
    const double x = (timeNanoseconds - originTime - edgeMeanY + s * edgeMeanX) / (nominalSlope + s);
    return originPosition + x;
}

} // namespace corvale::detail
