#include "bridge/StampRateEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace corvale::detail
{
namespace
{

// A 48000 Hz card delivering 256-frame blocks whose stamps are its true times plus scheduling
// lateness (never early, as a woken thread is never early).
struct StampSource
{
    double skewPpm = 0.0;
    double lateness = 0.0; // seconds, uniform in [0, lateness)
    std::mt19937 random { 7 };
    double position = 0.0;

    double trueTime (double frames) const { return frames / (48000.0 * (1.0 + skewPpm * 1.0e-6)) * 1.0e9; }

    // Feeds `seconds` of blocks; returns the largest step the estimator reported.
    double feed (StampRateEstimator& estimator, double seconds, double extraLatenessSeconds = 0.0)
    {
        std::uniform_real_distribution<double> late (0.0, lateness);
        double largestStep = 0.0;
        for (double end = position + seconds * 48000.0; position < end;)
        {
            position += 256.0;
            const double stamp = trueTime (position) + (late (random) + extraLatenessSeconds) * 1.0e9;
            largestStep = std::max (largestStep, estimator.add (position, stamp));
        }
        return largestStep;
    }
};

class StampRateEstimatorTest : public ::testing::Test
{
protected:
    void SetUp() override { estimator.reset (1.0e9 / 48000.0); }
    StampRateEstimator estimator;
};

TEST_F (StampRateEstimatorTest, MeasuresTheRateWithinItsStandardErrorUnderJitter)
{
    struct Case
    {
        double skewPpm;
        double latenessSeconds;
        double seconds;
        double largestStandardErrorPpm;
    };
    const Case cases[] = {
        { 0.0, 0.0, 1.0, 0.01 },
        { +104.0, 0.0, 1.0, 0.01 },
        { -350.0, 0.0, 1.0, 0.01 },
        { +104.0, 0.001, 10.0, 5.0 },
        { -350.0, 0.001, 10.0, 5.0 },
        { +350.0, 0.002, 30.0, 3.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.skewPpm) + " ppm, " + std::to_string (c.latenessSeconds * 1000.0) + " ms late");
        estimator.reset (1.0e9 / 48000.0);
        StampSource card { c.skewPpm, c.latenessSeconds };
        EXPECT_FALSE (estimator.hasRate());
        EXPECT_EQ (card.feed (estimator, c.seconds), 0.0) << "jitter taken for a step";
        ASSERT_TRUE (estimator.hasRate());
        const double errorPpm = estimator.getRateOffset() * 1.0e6 - c.skewPpm;
        const double standardErrorPpm = estimator.getRateStandardError() * 1.0e6;
        EXPECT_LT (standardErrorPpm, c.largestStandardErrorPpm);
        EXPECT_LT (std::abs (errorPpm), std::max (0.01, 4.0 * standardErrorPpm)) << "error " << errorPpm << " ppm";
    }
}

TEST_F (StampRateEstimatorTest, AStepKeepsTheRateAndALoneOutlierIsDropped)
{
    StampSource card { +104.0, 0.0002 };
    card.feed (estimator, 5.0);
    const double before = estimator.getRateOffset();

    // One stamp 8 ms late, the next on time: an outlier, not a step.
    card.position += 256.0;
    EXPECT_EQ (estimator.add (card.position, card.trueTime (card.position) + 8.0e6), 0.0);
    card.feed (estimator, 1.0);
    EXPECT_NEAR (estimator.getRateOffset(), before, 2.0e-6);

    // From here on every stamp is 5 ms later (the card lost 240 frames): a step of about
    // 5 ms, and the rate it learned stands.
    const double step = card.feed (estimator, 5.0, 0.005);
    EXPECT_NEAR (step, 5.0e6, 0.3e6);
    EXPECT_NEAR (estimator.getRateOffset() * 1.0e6, 104.0, 2.0);
    EXPECT_FALSE (estimator.hasLostTheLine());
}

// Stamps from a clock far off its nominal rate never agree on a step: within a second the
// line is given up for lost (and stays so until the next reset), where holding them back
// forever would leave the caller without a clock.
TEST_F (StampRateEstimatorTest, StampsFarOffTheNominalRateLoseTheLine)
{
    StampSource slow { -80000.0, 0.0005 };
    slow.feed (estimator, 1.0);
    EXPECT_TRUE (estimator.hasLostTheLine());
    slow.feed (estimator, 1.0);
    EXPECT_TRUE (estimator.hasLostTheLine());
    estimator.reset (1.0e9 / 48000.0);
    EXPECT_FALSE (estimator.hasLostTheLine());
}

// A host that prepares again at the same rate counts from 0 again on the same clock: the
// rate and the phase it learned stand, and the new count is placed on the clock's line.
TEST_F (StampRateEstimatorTest, ACountThatRestartsOnTheSameClockKeepsTheRateAndThePhase)
{
    StampSource card { +104.0 };
    card.feed (estimator, 2.0);
    ASSERT_TRUE (estimator.hasRate());
    const double learned = estimator.getRateOffset();

    const double restartTime = card.trueTime (card.position + 256.0);
    EXPECT_EQ (estimator.add (256.0, restartTime), 0.0);
    EXPECT_TRUE (estimator.hasRate());
    EXPECT_EQ (estimator.getRateOffset(), learned);
    EXPECT_NEAR (estimator.timeAt (256.0), restartTime, 1000.0);
    EXPECT_NEAR (estimator.timeAt (256.0 + 48000.0), restartTime + card.trueTime (48000.0), 1000.0);
}

} // namespace
} // namespace corvale::detail
