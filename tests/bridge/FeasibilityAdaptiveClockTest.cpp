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
    void SetUp() override { clock.reset (48000.0, 44100.0, 96, 256); }

    double setPoint() const { return clock.getSetPoint (baseTarget); }
    double step (double fill, double seconds = blockSeconds)
    {
        return clock.ratioForFill (fill, baseTarget, blockSamples, seconds, 0.0);
    }

    FeasibilityAdaptiveClock clock;
    static constexpr double baseTarget = 512.0 * 48000.0 / 44100.0 + 95 + 96;
    static constexpr double blockSamples = 512.0;
    static constexpr double blockSeconds = 512.0 / 44100.0;
};

TEST_F (AdaptiveClock, ResetTakesRatesMarginAndBuffer)
{
    EXPECT_DOUBLE_EQ (clock.nominalRatio, 48000.0 / 44100.0);
    EXPECT_DOUBLE_EQ (clock.marginFrames, 96.0);
    EXPECT_DOUBLE_EQ (clock.deviceBufferFrames, 256.0);
    EXPECT_DOUBLE_EQ (setPoint(), baseTarget + 96.0 + 256.0);

    FeasibilityAdaptiveClock degenerate;
    degenerate.reset (0.0, 44100.0, 1, -5);
    EXPECT_DOUBLE_EQ (degenerate.nominalRatio, 1.0);
    EXPECT_DOUBLE_EQ (degenerate.marginFrames, 1.0);
    EXPECT_DOUBLE_EQ (degenerate.deviceBufferFrames, 0.0);
}

TEST_F (AdaptiveClock, ErrorsWithinTheDeadbandLeaveOnlyTheIntegral)
{
    for (double offset : { -2.0, 0.0, 2.0 })
    {
        clock.reset (48000.0, 44100.0, 96, 256);
        clock.integral = 10.0;
        step (setPoint() + offset);
        const double scale = 512.0 * clock.nominalRatio;
        EXPECT_DOUBLE_EQ (clock.integral, 10.0) << offset;
        EXPECT_DOUBLE_EQ (clock.lastRawCorrection, 10.0 * FeasibilityAdaptiveClock::kIntegralGain / scale) << offset;
    }

    // Beyond the band only the excess counts.
    clock.reset (48000.0, 44100.0, 96, 256);
    step (setPoint() + 5.0);
    EXPECT_DOUBLE_EQ (clock.integral, 3.0 * blockSeconds);
}

TEST_F (AdaptiveClock, FillAboveSetPointSpeedsReadingUpAndBelowSlowsItDown)
{
    EXPECT_GT (step (setPoint() + 100.0), clock.nominalRatio);
    clock.reset (48000.0, 44100.0, 96, 256);
    EXPECT_LT (step (setPoint() - 100.0), clock.nominalRatio);
}

TEST_F (AdaptiveClock, IntegralIsClampedToTheScale)
{
    const double scale = 512.0 * clock.nominalRatio;
    for (int i = 0; i < 10000; ++i)
        step (setPoint() + 1000.0);
    EXPECT_DOUBLE_EQ (clock.integral, scale);
    for (int i = 0; i < 10000; ++i)
        step (setPoint() - 1000.0);
    EXPECT_DOUBLE_EQ (clock.integral, -scale);
}

TEST_F (AdaptiveClock, LargeErrorSaturatesThroughTheSmoother)
{
    const double a = std::exp (-blockSeconds / FeasibilityAdaptiveClock::kSmoothingSeconds);
    double expected = 0.0;
    double ratio = 0.0;
    for (int i = 0; i < 200; ++i)
    {
        ratio = step (setPoint() + 1e6);
        expected += (FeasibilityAdaptiveClock::kCorrectionLimit - expected) * (1.0 - a);
        ASSERT_NEAR (clock.smoothedCorrection, expected, 1e-15) << i;
        ASSERT_LE (ratio, clock.nominalRatio * 1.0004 * (1 + 1e-15));
    }
    EXPECT_DOUBLE_EQ (clock.lastClampedCorrection, 0.0004);
    EXPECT_NEAR (ratio, clock.nominalRatio * 1.0004, 1e-12);

    clock.reset (48000.0, 44100.0, 96, 256);
    for (int i = 0; i < 200; ++i)
        ratio = step (setPoint() - 1e6);
    EXPECT_NEAR (ratio, clock.nominalRatio * 0.9996, 1e-12);
}

TEST_F (AdaptiveClock, ZeroLengthBlockLeavesTheSmoothedCorrectionUnchanged)
{
    for (int i = 0; i < 5; ++i)
        step (setPoint() + 500.0);
    const double before = clock.smoothedCorrection;
    ASSERT_NE (before, 0.0);
    const double ratio = step (setPoint() - 5000.0, 0.0);
    EXPECT_EQ (clock.smoothedCorrection, before);
    EXPECT_DOUBLE_EQ (ratio, (1.0 + before) * clock.nominalRatio);
}

TEST_F (AdaptiveClock, FeedForwardIsAddedBeforeTheClamp)
{
    step (setPoint(), blockSeconds);
    EXPECT_EQ (clock.lastRawCorrection, 0.0);
    clock.ratioForFill (setPoint(), baseTarget, blockSamples, blockSeconds, 0.001);
    EXPECT_DOUBLE_EQ (clock.lastFeedForward, 0.001);
    EXPECT_DOUBLE_EQ (clock.lastClampedCorrection, 0.0004);
}

} // namespace
} // namespace corvale
