#pragma once

namespace corvale
{

// Turns the ring's fill into the resampling ratio (device frames per host sample): a PI
// controller with a deadband, normalised by the block's scale, clamped to +-400 ppm around
// the nominal ratio and smoothed with a 60 ms time constant.
//
// Where the two clocks' rates are measured (the bridge fits lines through their stamps), the
// measured drift is fed forward and the PI only holds the phase, within an authority that
// narrows as the measurement firms up: wide while the rate is still unknown, a few ppm once it
// is known. Fill noise from scheduling jitter then cannot move the ratio by more than that.
class FeasibilityAdaptiveClock
{
public:
    static constexpr double kProportionalGain = 0.005;
    static constexpr double kIntegralGain = 0.0012;
    static constexpr double kDeadbandFrames = 2.0;
    static constexpr double kMinimumScale = 16.0;
    static constexpr double kCorrectionLimit = 0.0004;
    static constexpr double kSmoothingSeconds = 0.06;
    static constexpr double kRecoveryFrames = 16.0;
    static constexpr double kRecoveryPerFrame = 4.0e-6;

    // Called whenever the bridge anchors or resynchronises. initialCorrection is the drift
    // already learned (0 when nothing is known): the correction resumes from it.
    void reset (double deviceRate, double hostRate, int bridgeMarginFrames, int deviceBufferSize,
                double initialCorrection = 0.0) noexcept;

    // The ratio for the next host block. feedForward is the measured drift (a fraction),
    // phaseAuthority the most the PI may add to it. Host real-time thread only: one exp, no
    // allocation.
    double ratioForFill (double fill, double baseTarget, double blockSamples, double blockSeconds,
                         double feedForward, double phaseAuthority = kCorrectionLimit,
                         bool measuredRate = false) noexcept;

    double getSetPoint (double baseTarget) const noexcept
    {
        return baseTarget + marginFrames + deviceBufferFrames * deviceBufferWeight;
    }

    double nominalRatio = 1.0;
    double marginFrames = 1.0;
    double smoothedCorrection = 0.0;
    double deviceBufferFrames = 0.0;
    double deviceBufferWeight = 1.0;
    double integral = 0.0;
    double lastFeedForward = 0.0;
    double lastRawCorrection = 0.0;
    double lastClampedCorrection = 0.0;
};

} // namespace corvale
