#include "bridge/FeasibilityAdaptiveClock.h"

#include <algorithm>
#include <cmath>

namespace corvale
{

void FeasibilityAdaptiveClock::reset (double deviceRate, double hostRate, int bridgeMarginFrames,
                                      int deviceBufferSize, double initialCorrection) noexcept
{
    nominalRatio = (deviceRate > 0.0 && hostRate > 0.0) ? deviceRate / hostRate : 1.0;
    marginFrames = bridgeMarginFrames >= 2 ? static_cast<double> (bridgeMarginFrames) : 1.0;
    smoothedCorrection = std::clamp (initialCorrection, -kCorrectionLimit, kCorrectionLimit);
    deviceBufferFrames = static_cast<double> (std::max (deviceBufferSize, 0));
    deviceBufferWeight = 1.0;
    integral = 0.0;
    lastFeedForward = 0.0;
    lastRawCorrection = 0.0;
    lastClampedCorrection = 0.0;
}

double FeasibilityAdaptiveClock::ratioForFill (double fill, double baseTarget, double blockSamples,
                                               double blockSeconds, double feedForward,
                                               double phaseAuthority, bool measuredRate) noexcept
{
    double error = fill - getSetPoint (baseTarget);

    // Within +-2 frames the fill is as good as it gets; outside, only the excess counts.
    if (std::abs (error) <= kDeadbandFrames)
        error = 0.0;
    else
        error += error > 0.0 ? -kDeadbandFrames : kDeadbandFrames;

    const double scale = std::max ({ kMinimumScale, blockSamples * nominalRatio, deviceBufferFrames, marginFrames });
    // A phase error well beyond what jitter explains (the fill has walked towards an edge)
    // widens the authority again, so the fill never has to wait minutes to come back.
    const double recovery = (std::abs (error) - kRecoveryFrames) * kRecoveryPerFrame;
    const double authority = std::clamp (std::max (phaseAuthority, recovery), 0.0, kCorrectionLimit);
    // With the rate measured and fed forward there is no rate left for the integral to learn:
    // it rests, and the proportional term alone holds the phase (an integral here only winds
    // up on a phase error and then overshoots it).
    if (measuredRate)
        integral = 0.0;
    else
        integral = std::clamp (integral + error * blockSeconds, -scale, scale);

    const double raw = std::clamp ((error * kProportionalGain + integral * kIntegralGain) / scale, -authority, authority);
    lastFeedForward = feedForward;
    lastRawCorrection = raw;

    const double clamped = std::clamp (raw + feedForward, -kCorrectionLimit, kCorrectionLimit);
    lastClampedCorrection = clamped;

    const double a = std::exp (-std::max (blockSeconds, 0.0) / kSmoothingSeconds);
    smoothedCorrection += (clamped - smoothedCorrection) * (1.0 - a);

    return (1.0 + smoothedCorrection) * nominalRatio;
}

} // namespace corvale
