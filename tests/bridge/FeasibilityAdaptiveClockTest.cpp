/*
 * Drives FeasibilityAdaptiveClock through ratioForFill one host block at a time and checks the
 * correction it learns: a deadband around the set point, an integral clamped to one block's worth
 * of device frames, a one-pole smoother, and feed-forward added before the final limit. The
 * returned ratio is (1 + correction) times the nominal device-to-host ratio. SetUp resets the
 * clock before each test, so integral and smoother state carry only across the steps inside one
 * test.
 */
#include "bridge/FeasibilityAdaptiveClock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvale
{
namespace
{

// 48000 device into a 44100 host, 256-frame device buffer, 96-frame margin, 512-sample blocks.
class AdaptiveClock : public ::testing::Test
{
protected:
    void SetUp() override { reset(); }

    // Reset clears learned state and sets the set-point offset to margin plus device buffer, 96 +
    // 256 = 352 frames, as the first test checks.
    void reset() { clock.reset (48000.0, 44100.0, 96, 256, 0.0); }

    // With these settings the clock aims for about 748.28 + 352 = 1100.28 device frames of fill.
    double setPoint() const { return baseTarget + clock.getSetPointOffset(); }
    double step (double fill, double seconds = blockSeconds)
    {
        return stepWith (fill, seconds, 0.0);
    }
    double stepWith (double fill, double seconds, double feedForward)
    {
        // Every step passes kCorrectionLimit, so all tests here run at the clock's own bound.
        return clock.ratioForFill (fill, baseTarget, blockSamples, seconds, feedForward,
                                   FeasibilityAdaptiveClock::kCorrectionLimit, false);
    }

    FeasibilityAdaptiveClock clock;
    // One host block in device frames, 512 × 48000 / 44100 ≈ 557.28, plus 191 fixed frames, gives
    // about 748.28.
    static constexpr double baseTarget = 512.0 * 48000.0 / 44100.0 + 95 + 96;
    static constexpr double blockSamples = 512.0;
    static constexpr double blockSeconds = 512.0 / 44100.0;
};

TEST_F (AdaptiveClock, ResetTakesRatesMarginAndBuffer)
{
    EXPECT_DOUBLE_EQ (clock.getNominalRatio(), 48000.0 / 44100.0);
    EXPECT_DOUBLE_EQ (clock.getSetPointOffset(), 96.0 + 256.0);

    // No rate: a ratio of 1; a margin below 2 counts as 1; a negative buffer as none.
    FeasibilityAdaptiveClock degenerate;
    degenerate.reset (0.0, 44100.0, 1, -5, 0.0);
    EXPECT_DOUBLE_EQ (degenerate.getNominalRatio(), 1.0);
    EXPECT_DOUBLE_EQ (degenerate.getSetPointOffset(), 1.0);
}

TEST_F (AdaptiveClock, ErrorsWithinTheDeadbandLeaveOnlyTheIntegral)
{
    // Beyond the band only the excess counts.
    step (setPoint() + 5.0);
    // The deadband is 2 frames, so an error of 5 adds only its excess of 3 frames, scaled by the
    // block length: 3 × 512 / 44100 ≈ 0.0348.
    const double learned = 3.0 * blockSeconds;
    EXPECT_DOUBLE_EQ (clock.getIntegral(), learned);

    for (double offset : { -2.0, 0.0, 2.0 })
    {
        step (setPoint() + offset);
        const double scale = 512.0 * clock.getNominalRatio();
        EXPECT_DOUBLE_EQ (clock.getIntegral(), learned) << offset;
        // Inside the band the proportional part is zero, so the raw correction is the integral
        // alone, times kIntegralGain, divided by one block of device frames (≈ 557.28).
        EXPECT_DOUBLE_EQ (clock.getLastRawCorrection(), learned * FeasibilityAdaptiveClock::kIntegralGain / scale) << offset;
    }
}

TEST_F (AdaptiveClock, FillAboveSetPointSpeedsReadingUpAndBelowSlowsItDown)
{
    EXPECT_GT (step (setPoint() + 100.0), clock.getNominalRatio());
    reset();
    EXPECT_LT (step (setPoint() - 100.0), clock.getNominalRatio());
}

TEST_F (AdaptiveClock, IntegralIsClampedToTheScale)
{
    // The integral saturates at ±557.28 here; 10000 blocks of 1000-frame error drive it far past
    // that in each direction.
    const double scale = 512.0 * clock.getNominalRatio();
    for (int i = 0; i < 10000; ++i)
        step (setPoint() + 1000.0);
    EXPECT_DOUBLE_EQ (clock.getIntegral(), scale);
    for (int i = 0; i < 10000; ++i)
        step (setPoint() - 1000.0);
    EXPECT_DOUBLE_EQ (clock.getIntegral(), -scale);
}

TEST_F (AdaptiveClock, LargeErrorSaturatesThroughTheSmoother)
{
    // This is the smoother's per-block pole; the loop replays the same one-pole recurrence toward
    // kCorrectionLimit to predict the smoothed value block by block.
    const double a = std::exp (-blockSeconds / FeasibilityAdaptiveClock::kSmoothingSeconds);
    double expected = 0.0;
    double ratio = 0.0;
    for (int i = 0; i < 200; ++i)
    {
        ratio = step (setPoint() + 1e6);
        expected += (FeasibilityAdaptiveClock::kCorrectionLimit - expected) * (1.0 - a);
        ASSERT_NEAR (clock.getSmoothedCorrection(), expected, 1e-15) << i;
        // Even while the smoother is still rising, no block may return more than 1.0004 times the
        // nominal ratio.
        ASSERT_LE (ratio, clock.getNominalRatio() * 1.0004 * (1 + 1e-15));
    }
    EXPECT_DOUBLE_EQ (clock.getLastClampedCorrection(), 0.0004);
    EXPECT_NEAR (ratio, clock.getNominalRatio() * 1.0004, 1e-12);

    reset();
    for (int i = 0; i < 200; ++i)
        ratio = step (setPoint() - 1e6);
    EXPECT_NEAR (ratio, clock.getNominalRatio() * 0.9996, 1e-12);
}

TEST_F (AdaptiveClock, ZeroLengthBlockLeavesTheSmoothedCorrectionUnchanged)
{
    for (int i = 0; i < 5; ++i)
        step (setPoint() + 500.0);
    const double before = clock.getSmoothedCorrection();
    ASSERT_NE (before, 0.0);
    // A zero-second block with a large opposite error must not move the smoother, so the ratio
    // comes from the stored smoothed value alone.
    const double ratio = step (setPoint() - 5000.0, 0.0);
    EXPECT_EQ (clock.getSmoothedCorrection(), before);
    EXPECT_DOUBLE_EQ (ratio, (1.0 + before) * clock.getNominalRatio());
}

TEST_F (AdaptiveClock, FeedForwardIsAddedBeforeTheClamp)
{
    step (setPoint(), blockSeconds);
    EXPECT_EQ (clock.getLastRawCorrection(), 0.0);
    // At the set point the error term is zero, so the 0.001 feed-forward alone exceeds the limit
    // and is clamped to 0.0004.
    stepWith (setPoint(), blockSeconds, 0.001);
    EXPECT_DOUBLE_EQ (clock.getLastFeedForward(), 0.001);
    EXPECT_DOUBLE_EQ (clock.getLastClampedCorrection(), 0.0004);
}

} // namespace
} // namespace corvale
