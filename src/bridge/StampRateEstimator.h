#pragma once

namespace corvale::detail
{

// Measures a clock's true rate from a stream of (position, time) stamps: a least-squares line
// of time against position with exponential forgetting (a window of about two minutes), so the
// rate is known to a few ppm within seconds even when each stamp carries a millisecond of
// scheduling jitter, and to a fraction of a ppm once the window is full.
//
// A stamp that sits well off the line is held back: if the next one confirms the same offset,
// the line has stepped (frames were lost, or the stream stalled) and its intercept moves by the
// step while the rate it learned stays; if not, the held stamp was an outlier and is dropped.
// Real-time safe: no allocation, no calls beyond arithmetic.
class StampRateEstimator
{
public:
    static constexpr double kWindowSeconds = 120.0;
    // Stamps needed before the rate is offered at all.
    static constexpr int kMinimumStamps = 32;

    // Forgets everything. nanosecondsPerUnit is the nominal slope (1e9 / nominal rate).
    void reset (double nanosecondsPerUnit) noexcept;

    // Feeds one stamp. Returns the step the line took at this stamp in nanoseconds (positive:
    // the stamp came later than the line said, as when frames were lost), or 0.
    double add (double position, double timeNanoseconds) noexcept;

    bool hasRate() const noexcept { return stamps >= kMinimumStamps; }

    // The measured rate against the nominal one, as a fraction (+1e-4: 100 ppm fast), and its
    // standard error in the same unit.
    double getRateOffset() const noexcept;
    double getRateStandardError() const noexcept;

    // Nanoseconds per unit, as measured (the nominal slope until a rate is known).
    double getSlope() const noexcept;
    int getStampCount() const noexcept { return stamps; }

private:
    static constexpr double kMinimumStepNanoseconds = 1.0e6;
    static constexpr double kStepDeviations = 6.0;
    static constexpr int kStampsBeforeStepDetection = 8;

    double fittedSlopeOffset() const noexcept; // nanoseconds per unit beyond the nominal slope
    double residualDeviation() const noexcept;
    void include (double x, double y, double lambda) noexcept;

    double nominalSlope = 1.0;
    double originPosition = 0.0;
    double originTime = 0.0;
    double lastTime = 0.0;
    double lastPosition = 0.0;
    bool started = false;
    int stamps = 0;

    // Exponentially weighted sums over x = position - origin and y = time - origin - x * nominal.
    double weight = 0.0;
    double meanX = 0.0;
    double meanY = 0.0;
    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;

    bool holding = false; // a stamp off the line waits for the next one to confirm it
    double heldResidual = 0.0;
};

} // namespace corvale::detail
