#include "bridge/FeasibilityAdaptiveClock.h"

#include <algorithm>
#include <cmath>

namespace corvale
{

void FeasibilityAdaptiveClock::reset (double deviceRate, double hostRate, int bridgeMarginFrames,
                                      int deviceBufferSize) noexcept
{
    nominalRatio = (deviceRate > 0.0 && hostRate > 0.0) ? deviceRate / hostRate : 1.0;
    marginFrames = bridgeMarginFrames >= 2 ? static_cast<double> (bridgeMarginFrames) : 1.0;
    smoothedCorrection = 0.0;
    deviceBufferFrames = static_cast<double> (std::max (deviceBufferSize, 0));
    deviceBufferWeight = 1.0;
    integral = 0.0;
    lastFeedForward = 0.0;
    lastRawCorrection = 0.0;
    lastClampedCorrection = 0.0;
}

double FeasibilityAdaptiveClock::ratioForFill (double fill, double baseTarget, double blockSamples,
                                               double blockSeconds, double feedForward) noexcept
{
    double error = fill - getSetPoint (baseTarget);

    // Within +-2 frames the fill is as good as it gets; outside, only the excess counts.
    if (std::abs (error) <= kDeadbandFrames)
        error = 0.0;
    else
        error += error > 0.0 ? -kDeadbandFrames : kDeadbandFrames;

    const double scale = std::max ({ kMinimumScale, blockSamples * nominalRatio, deviceBufferFrames, marginFrames });
    integral = std::clamp (integral + error * blockSeconds, -scale, scale);

    const double raw = (error * kProportionalGain + integral * kIntegralGain) / scale;
    lastFeedForward = feedForward;
    lastRawCorrection = raw;

    const double clamped = std::clamp (raw + feedForward, -kCorrectionLimit, kCorrectionLimit);
    lastClampedCorrection = clamped;

    const double a = std::exp (-std::max (blockSeconds, 0.0) / kSmoothingSeconds);
    smoothedCorrection += (clamped - smoothedCorrection) * (1.0 - a);

    return (1.0 + smoothedCorrection) * nominalRatio;
}

} // namespace corvale
