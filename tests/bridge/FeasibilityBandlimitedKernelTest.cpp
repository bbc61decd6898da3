#include "bridge/FeasibilityBandlimitedKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace corvale
{
namespace
{

constexpr double kPi = 3.14159265358979323846;

struct ShapeCase
{
    const char* name;
    double ratio;
    int taps;
    int lookBehind;
    int lookAhead;
    bool legacy;
    double cutoff;
};

class KernelShape : public ::testing::TestWithParam<ShapeCase>
{
};

TEST_P (KernelShape, RatioSelectsShapeAndCutoff)
{
    const auto& c = GetParam();
    FeasibilityBandlimitedKernel kernel;
    kernel.configure (c.ratio);

    EXPECT_TRUE (kernel.built);
    EXPECT_EQ (kernel.tapCount, c.taps);
    EXPECT_EQ (kernel.lookBehind, c.lookBehind);
    EXPECT_EQ (kernel.lookAhead, c.lookAhead);
    EXPECT_EQ (kernel.tapCount, kernel.lookBehind + kernel.lookAhead + 1);
    EXPECT_EQ (kernel.legacyShape, c.legacy);
    EXPECT_NEAR (kernel.cutoff, c.cutoff, 1e-15);
}

INSTANTIATE_TEST_SUITE_P (
    Ratios, KernelShape,
    ::testing::Values (ShapeCase { "unity", 1.0, 20, 14, 5, false, 0.995 },
                       ShapeCase { "justInsideAbove", 1.0 + 1e-10, 20, 14, 5, false, 0.995 },
                       ShapeCase { "justInsideBelow", 1.0 - 1e-10, 20, 14, 5, false, 0.995 },
                       ShapeCase { "justOutside", 1.0 + 1e-8, 192, 95, 96, true, 0.9 / (1.0 + 1e-8) },
                       ShapeCase { "downsampleByTwo", 2.0, 192, 95, 96, true, 0.45 },
                       ShapeCase { "upsampleByTwo", 0.5, 192, 95, 96, true, 0.9 },
                       ShapeCase { "fortyEightIntoFortyFour", 48000.0 / 44100.0, 192, 95, 96, true,
                                   0.9 * 44100.0 / 48000.0 },
                       ShapeCase { "zero", 0.0, 192, 95, 96, true, 0.9 },
                       ShapeCase { "negative", -1.0, 192, 95, 96, true, 0.9 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (FeasibilityBandlimitedKernel, FreshKernelHasLegacyShapeUnbuilt)
{
    FeasibilityBandlimitedKernel kernel;
    EXPECT_FALSE (kernel.built);
    EXPECT_EQ (kernel.tapCount, 192);
    EXPECT_EQ (kernel.lookBehind, 95);
    EXPECT_EQ (kernel.lookAhead, 96);
    EXPECT_TRUE (kernel.legacyShape);
    EXPECT_EQ (kernel.cutoff, 0.0);
    EXPECT_EQ (kernel.table.size(), 8192u * 192u);
}

TEST (FeasibilityBandlimitedKernel, BesselSeriesMatchesKnownValues)
{
    EXPECT_DOUBLE_EQ (FeasibilityBandlimitedKernel::besselI0 (0.0), 1.0);
    EXPECT_NEAR (FeasibilityBandlimitedKernel::besselI0 (1.0), 1.2660658777520082, 1e-15);
    EXPECT_NEAR (FeasibilityBandlimitedKernel::besselI0 (7.5), 268.16131151518937, 1e-9);
}

// Each phase must pass DC at exactly unit gain, or the output level would wobble with the
// fractional position.
TEST (FeasibilityBandlimitedKernel, EveryRowHasUnitDcGainAndUnusedTapsAreZero)
{
    for (double ratio : { 1.0, 48000.0 / 44100.0, 44100.0 / 96000.0 })
    {
        FeasibilityBandlimitedKernel kernel;
        kernel.configure (ratio);
        for (int p = 0; p < FeasibilityBandlimitedKernel::kPhaseCount; ++p)
        {
            const float* row = kernel.row (p);
            double sum = 0.0;
            for (int k = 0; k < kernel.tapCount; ++k)
                sum += row[k];
            ASSERT_NEAR (sum, 1.0, 2e-6) << "ratio " << ratio << " phase " << p;
            for (int k = kernel.tapCount; k < FeasibilityBandlimitedKernel::kMaxTaps; ++k)
                ASSERT_EQ (row[k], 0.0f);
        }
    }
}

TEST (FeasibilityBandlimitedKernel, NearUnityPeakSitsAtTapFourteen)
{
    FeasibilityBandlimitedKernel kernel;
    kernel.configure (1.0);
    const float* row0 = kernel.row (0);
    EXPECT_NEAR (row0[14], 1.0f, 0.01f);
    for (int k = 0; k < 20; ++k)
    {
        if (k != 14)
        {
            EXPECT_LT (std::abs (row0[k]), 0.02f) << k;
        }
    }
}

TEST (FeasibilityBandlimitedKernel, ConfiguringTheSameRatioAgainDoesNotRebuild)
{
    FeasibilityBandlimitedKernel kernel;
    kernel.configure (48000.0 / 44100.0);
    const float original = kernel.table[4096 * 192 + 95];
    kernel.table[4096 * 192 + 95] = 42.0f; // a marker a rebuild would overwrite

    kernel.configure (48000.0 / 44100.0);
    EXPECT_EQ (kernel.table[4096 * 192 + 95], 42.0f);

    kernel.configure (48000.0 / 44100.0 * (1.0 + 1e-6)); // new cutoff: must rebuild
    EXPECT_NEAR (kernel.table[4096 * 192 + 95], original, 1e-5f);

    kernel.configure (1.0); // new shape
    kernel.configure (48000.0 / 44100.0);
    EXPECT_NEAR (kernel.table[4096 * 192 + 95], original, 1e-9f);
}

// Interpolating a band-limited sine between its samples must reproduce the sine. The phase
// is rounded down to the nearest of 8192, so against the exact position the error is
// bounded by the slope times 1/8192 of a frame; against the rounded position only the
// kernel's own ripple and float rounding remain.
struct InterpolationCase
{
    const char* name;
    double ratio;
    double frequencyOverRate; // cycles per device frame
    double roundedPhaseTolerance;
};

class KernelInterpolation : public ::testing::TestWithParam<InterpolationCase>
{
};

TEST_P (KernelInterpolation, ReproducesSineToPhaseResolution)
{
    const auto& c = GetParam();
    FeasibilityBandlimitedKernel kernel;
    kernel.configure (c.ratio);

    const int length = 4096;
    std::vector<float> x (length);
    const double w = 2.0 * kPi * c.frequencyOverRate;
    for (int n = 0; n < length; ++n)
        x[static_cast<std::size_t> (n)] = static_cast<float> (0.5 * std::sin (w * n));

    std::mt19937 rng (7);
    std::uniform_real_distribution<double> position (300.0, length - 300.0);
    double worstExact = 0.0, worstRounded = 0.0;
    for (int i = 0; i < 2000; ++i)
    {
        const double c0 = position (rng);
        const double base = std::floor (c0);
        const int phase = FeasibilityBandlimitedKernel::phaseForFraction (c0 - base);
        const auto* samples = x.data() + static_cast<std::ptrdiff_t> (base) - kernel.lookBehind;
        const double y = FeasibilityBandlimitedKernel::dotProduct (kernel.row (phase), samples, kernel.tapCount);

        const double rounded = base + static_cast<double> (phase) / FeasibilityBandlimitedKernel::kPhaseCount;
        worstExact = std::max (worstExact, std::abs (y - 0.5 * std::sin (w * c0)));
        worstRounded = std::max (worstRounded, std::abs (y - 0.5 * std::sin (w * rounded)));
    }

    const double slopeBound = 0.5 * w / FeasibilityBandlimitedKernel::kPhaseCount;
    EXPECT_LT (worstExact, slopeBound + c.roundedPhaseTolerance);
    EXPECT_LT (worstRounded, c.roundedPhaseTolerance);
}

INSTANTIATE_TEST_SUITE_P (
    Signals, KernelInterpolation,
    ::testing::Values (InterpolationCase { "legacy1k", 48000.0 / 44100.0, 1000.0 / 48000.0, 2e-5 },
                       InterpolationCase { "legacy10k", 48000.0 / 44100.0, 10000.0 / 48000.0, 2e-5 },
                       InterpolationCase { "legacy18k", 48000.0 / 44100.0, 18000.0 / 48000.0, 5e-5 },
                       InterpolationCase { "nearUnity1k", 1.0, 1000.0 / 48000.0, 5e-4 },
                       InterpolationCase { "nearUnity10k", 1.0, 10000.0 / 48000.0, 5e-3 }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace corvale
