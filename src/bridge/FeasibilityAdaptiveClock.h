#pragma once

namespace corvale
{

// Turns the ring's fill into the resampling ratio (device frames per host sample): a PI
// controller with a deadband, normalised by the block's scale, clamped to +-400 ppm around
// the nominal ratio and smoothed with a 60 ms time constant.
//
// Where the two clocks' rates are measured (the bridge fits lines through their stamps), the
// measured drift is fed forward and a proportional term alone holds the phase, within a few
// ppm (wider only for a phase error beyond a millisecond). Its time constant lengthens as the
// measurement firms up, from a few seconds while acquiring to tens of seconds once the rate is
// known, so what noise is left on the phase moves the ratio by hundredths of a ppm instead of
// whole ppm.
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
    // With the rate measured, the phase term keeps kHoldAuthority from the first block, and
    // widens only for a phase error beyond this many frames (a millisecond at 48 kHz): the
    // phase it builds up while the measurement is still shrunk towards 0 is unwound slowly, as
    // a wider authority turned that phase into tens of ppm of overshoot.
    static constexpr double kMeasuredRecoveryFrames = 48.0;
    // The phase loop's time constant with a measured rate: kAcquireSeconds while the
    // authority is wide, growing in proportion as it narrows, up to kHoldSeconds once it is
    // kHoldAuthority.
    static constexpr double kAcquireSeconds = 4.0;
    static constexpr double kHoldSeconds = 40.0;
    static constexpr double kHoldAuthority = 3.0e-6;
    // With a measured rate the correction is low-passed over this fraction of the phase loop's
    // time constant before the smoother: the rate estimate moves a little with every stamp, and
    // a ratio that moves within a fraction of a second is heard as phase noise on high tones.
    static constexpr double kMeasuredSmoothingShare = 0.125;

    // Called whenever the bridge anchors or resynchronises. initialCorrection is the drift
    // already learned (0 when nothing is known): the correction resumes from it.
    void reset (double deviceRate, double hostRate, int bridgeMarginFrames, int deviceBufferSize,
                double initialCorrection) noexcept;

    // The ratio for the next host block. The set point is baseTarget + getSetPointOffset().
    // feedForward is the measured drift (a fraction); phaseAuthority is the most the PI may add
    // to it, or, with a measured rate, the rate's remaining uncertainty, which sets the phase
    // term's time constant. Host real-time thread only: one exp, no allocation.
    double ratioForFill (double fill, double baseTarget, double blockSamples, double blockSeconds,
                         double feedForward, double phaseAuthority, bool measuredRate) noexcept;

    // How far the set point sits above the caller's base target: the margin and the device's
    // buffer.
    double getSetPointOffset() const noexcept { return marginFrames + deviceBufferFrames * deviceBufferWeight; }

    double getNominalRatio() const noexcept { return nominalRatio; }
    double getSmoothedCorrection() const noexcept { return smoothedCorrection; }
    double getIntegral() const noexcept { return integral; }
    double getLastFeedForward() const noexcept { return lastFeedForward; }
    double getLastRawCorrection() const noexcept { return lastRawCorrection; }
    double getLastClampedCorrection() const noexcept { return lastClampedCorrection; }

private:
    double nominalRatio = 1.0;
    double marginFrames = 1.0;
    double smoothedCorrection = 0.0;
    double deviceBufferFrames = 0.0;
    double deviceBufferWeight = 1.0;
    double integral = 0.0;
    double lastFeedForward = 0.0;
    double lastRawCorrection = 0.0;
    double lastClampedCorrection = 0.0;
    double measuredCorrection = 0.0; // the low-passed feed-forward and phase term
};

} // namespace corvale
