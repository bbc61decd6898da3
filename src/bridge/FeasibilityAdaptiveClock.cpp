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
    measuredCorrection = smoothedCorrection;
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
    double error = fill - (baseTarget + getSetPointOffset());

    // Within +-2 frames the fill is as good as it gets; outside, only the excess counts.
    if (std::abs (error) <= kDeadbandFrames)
        error = 0.0;
    else
        error += error > 0.0 ? -kDeadbandFrames : kDeadbandFrames;

    const double scale = std::max ({ kMinimumScale, blockSamples * nominalRatio, deviceBufferFrames, marginFrames });
    // A phase error well beyond what jitter explains (the fill has walked towards an edge)
    // widens the authority again, so the fill never has to wait minutes to come back.
    const double recovery = (std::abs (error) - (measuredRate ? kMeasuredRecoveryFrames : kRecoveryFrames)) * kRecoveryPerFrame;
    const double authority = std::clamp (std::max (measuredRate ? kHoldAuthority : phaseAuthority, recovery), 0.0, kCorrectionLimit);
    double raw = 0.0;
    if (measuredRate)
    {
        // With the rate measured and fed forward there is no rate left for an integral to
        // learn (it would only wind up on a phase error and then overshoot it): a proportional
        // term alone pulls the phase back, over the time constant the authority allows.
        integral = 0.0;
        const double framesPerSecond = blockSeconds > 0.0 ? nominalRatio * blockSamples / blockSeconds : 0.0;
        const double timeConstant = std::clamp (kHoldSeconds * kHoldAuthority / std::max (phaseAuthority, kHoldAuthority),
                                                kAcquireSeconds, kHoldSeconds);
        if (framesPerSecond > 0.0)
            raw = std::clamp (error / (timeConstant * framesPerSecond), -authority, authority);
        // A change well beyond the authority is the measurement moving, not noise: it is
        // followed that much sooner.
        const double change = raw + feedForward - measuredCorrection;
        const double smoothing = timeConstant * kMeasuredSmoothingShare
                               * std::min (1.0, std::max (phaseAuthority, kHoldAuthority) / std::max (std::abs (change), 1.0e-12));
        const double b = std::exp (-std::max (blockSeconds, 0.0) / smoothing);
        measuredCorrection += change * (1.0 - b);
    }
    else
    {
        integral = std::clamp (integral + error * blockSeconds, -scale, scale);
        raw = std::clamp ((error * kProportionalGain + integral * kIntegralGain) / scale, -authority, authority);
        measuredCorrection = raw + feedForward;
    }
    lastFeedForward = feedForward;
    lastRawCorrection = raw;

    const double clamped = std::clamp (measuredCorrection, -kCorrectionLimit, kCorrectionLimit);
    lastClampedCorrection = clamped;

    const double a = std::exp (-std::max (blockSeconds, 0.0) / kSmoothingSeconds);
    smoothedCorrection += (clamped - smoothedCorrection) * (1.0 - a);

    return (1.0 + smoothedCorrection) * nominalRatio;
}

} // namespace corvale
