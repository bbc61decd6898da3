#pragma once

namespace corvale::detail
{

// Measures a clock from a stream of (position, time) stamps. A woken thread is only ever
// late, so the stamps' lower edge lies on the clock while their mean lies behind it by about
// half their jitter: the clock's rate and phase come from a line through the lower edge (the
// earliest stamp of each run of stamps, runs lengthening with the stream's age, each weighted
// by how many stamps it held), which pins the clock down far sooner than the stamps' mean can.
// A least-squares line through all stamps, with the same exponential forgetting (a window of
// about two minutes), judges which stamps are off the line.
//
// A stamp that sits well off the line is held back until stamps spanning kConfirmSeconds agree
// on the same offset: the line has then stepped (frames were lost, or the stream stalled) and
// its intercept moves by the step while the rate it learned stays. A stamp back on the line
// first shows the held ones were outliers (a thread that woke late and caught up), and they
// are dropped. Real-time safe: no allocation, no calls beyond arithmetic.
class StampRateEstimator
{
public:
    static constexpr double kWindowSeconds = 120.0;
    // Before the rate is offered at all: this many stamps spanning this long.
    static constexpr int kMinimumStamps = 4;
    static constexpr double kMinimumSpanSeconds = 0.25;
    static constexpr int kMinimumRuns = 4;
    static constexpr double kConfirmSeconds = 0.1;
    // Stamps that stay off the line this long, without agreeing on a step, are not a clock
    // at the nominal rate (a host whose stamps are not its sample clock's, one running far
    // from its nominal rate): the line is lost until the next reset.
    static constexpr double kLostSeconds = 0.5;

    // Forgets everything. nanosecondsPerUnit is the nominal slope (1e9 / nominal rate). A new
    // clock needs this; a position that goes back is taken for a count restarted on the same
    // clock.
    void reset (double nanosecondsPerUnit) noexcept;

    // Feeds one stamp. Returns the step the line took at this stamp in nanoseconds (positive:
    // the stamps came later than the line said, as when frames were lost), or 0.
    double add (double position, double timeNanoseconds) noexcept;

    bool hasRate() const noexcept;
    // True while stamps off the line wait to be confirmed as a step or dropped.
    bool isHoldingStep() const noexcept { return holding; }
    bool hasLostTheLine() const noexcept { return lost; }

    // The measured rate against the nominal one, as a fraction (+1e-4: 100 ppm fast), and its
    // standard error in the same unit.
    double getRateOffset() const noexcept;
    double getRateStandardError() const noexcept;

    // Nanoseconds per unit, as measured (the nominal slope until a rate is known).
    double getSlope() const noexcept;
    int getStampCount() const noexcept { return stamps; }

    // The clock's phase: the time at which it reached `position`, and its inverse.
    double timeAt (double position) const noexcept;
    double positionAt (double timeNanoseconds) const noexcept;

private:
    static constexpr double kMinimumStepNanoseconds = 1.0e6;
    static constexpr double kStepDeviations = 6.0;
    static constexpr int kStampsBeforeFittedSlope = 8;
    // A run lasts this share of the stream's age, within these bounds: short runs give the
    // edge early, long ones precisely.
    static constexpr double kRunShareOfAge = 0.125;
    static constexpr double kShortestRunSeconds = 0.0625;
    static constexpr double kLongestRunSeconds = 2.0;

    double fittedSlopeOffset() const noexcept; // nanoseconds per unit beyond the nominal slope
    double slopeOffsetForPrediction() const noexcept;
    double residualDeviation() const noexcept;
    double lineAt (double x) const noexcept; // y of the fitted line (the stamps' mean)
    double edgeSlopeOffset() const noexcept;
    double edgeAt (double x) const noexcept; // y of the lower edge
    void include (double x, double y, double lambda) noexcept;
    void noteEdge (double x, double y, double timeNanoseconds) noexcept;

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

    // Stamps off the line wait here: the first one's offset, their sum, since when, and how many.
    bool holding = false;
    bool lost = false;
    double holdingSince = 0.0;
    double heldResidual = 0.0;
    double heldSum = 0.0;
    double heldSince = 0.0;
    int heldCount = 0;

    // The lower edge: the current run's earliest stamp, and weighted sums over the runs'
    // earliest stamps (weights: the square of the run's stamp count, forgotten like the rest).
    double runStart = 0.0;
    double runX = 0.0;
    double runY = 0.0;
    int runCount = 0;
    int runs = 0;
    double edgeRuns = 0.0; // forgetting-weighted count of runs
    double edgeWeight = 0.0;
    double edgeMeanX = 0.0;
    double edgeMeanY = 0.0;
    double edgeSxx = 0.0;
    double edgeSxy = 0.0;
    double edgeSyy = 0.0;
    double edgeTime = 0.0; // the newest run's end
};

} // namespace corvale::detail
