#include "bridge/FeasibilityBandlimitedKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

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

    EXPECT_TRUE (kernel.isBuilt());
    EXPECT_EQ (kernel.getTapCount(), c.taps);
    EXPECT_EQ (kernel.getLookBehind(), c.lookBehind);
    EXPECT_EQ (kernel.getLookAhead(), c.lookAhead);
    EXPECT_EQ (kernel.getTapCount(), kernel.getLookBehind() + kernel.getLookAhead() + 1);
    EXPECT_EQ (kernel.isLegacyShape(), c.legacy);
    EXPECT_NEAR (kernel.getCutoff(), c.cutoff, 1e-15);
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
    EXPECT_FALSE (kernel.isBuilt());
    EXPECT_EQ (kernel.getTapCount(), 192);
    EXPECT_EQ (kernel.getLookBehind(), 95);
    EXPECT_EQ (kernel.getLookAhead(), 96);
    EXPECT_TRUE (kernel.isLegacyShape());
    EXPECT_EQ (kernel.getCutoff(), 0.0);
    // Already whole, and silent: the last tap of the last row is there to read.
    EXPECT_EQ (kernel.row (FeasibilityBandlimitedKernel::kPhaseCount - 1)[FeasibilityBandlimitedKernel::kMaxTaps - 1], 0.0f);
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
            for (int k = 0; k < kernel.getTapCount(); ++k)
                sum += row[k];
            ASSERT_NEAR (sum, 1.0, 2e-6) << "ratio " << ratio << " phase " << p;
            for (int k = kernel.getTapCount(); k < FeasibilityBandlimitedKernel::kMaxTaps; ++k)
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
    const float original = kernel.row (4096)[95];
    ASSERT_EQ (kernel.getBuildCount(), 1);

    kernel.configure (48000.0 / 44100.0);
    EXPECT_EQ (kernel.getBuildCount(), 1);

    kernel.configure (48000.0 / 44100.0 * (1.0 + 1e-6)); // new cutoff: must rebuild
    EXPECT_EQ (kernel.getBuildCount(), 2);
    EXPECT_NEAR (kernel.row (4096)[95], original, 1e-5f);

    kernel.configure (1.0); // new shape
    kernel.configure (48000.0 / 44100.0);
    EXPECT_EQ (kernel.getBuildCount(), 4);
    EXPECT_NEAR (kernel.row (4096)[95], original, 1e-9f);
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
        const auto* samples = x.data() + static_cast<std::ptrdiff_t> (base) - kernel.getLookBehind();
        const double y = FeasibilityBandlimitedKernel::dotProduct (kernel.row (phase), samples, kernel.getTapCount());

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


// Every path the processor has must render what the portable path renders. The vector paths
// take the coefficients from the cubic table (within about a float rounding step of the
// table's) and sum in float, so they differ by about 1e-7; 2e-6 leaves room for that and is
// still 25 times smaller than the typical change from reading the neighbouring phase's row
// (5e-5 on this noise), the smallest mistake a path could make. A wrong lane, a lost group of
// taps or a window read from the wrong frame is far larger again.
struct PathCase
{
    const char* name;
    double ratio;
    int channels;
};

class KernelPaths : public ::testing::TestWithParam<PathCase>
{
};

TEST_P (KernelPaths, EveryVectorPathRendersThePortableOutput)
{
    using Path = FeasibilityBandlimitedKernel::Path;
    const auto& c = GetParam();
    FeasibilityBandlimitedKernel kernel;
    kernel.configure (c.ratio);

    // A small ring of noise with its mirror; the block starts near the ring's end, so its
    // windows run over the wrap into the mirror.
    constexpr std::uint32_t mask = 1023;
    constexpr int ringFrames = static_cast<int> (mask) + 1 + FeasibilityBandlimitedKernel::kMaxTaps;
    constexpr int numSamples = 300;
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    std::vector<std::vector<float>> rings (static_cast<std::size_t> (c.channels), std::vector<float> (ringFrames));
    std::vector<const float*> history;
    for (auto& ring : rings)
    {
        std::generate (ring.begin(), ring.begin() + mask + 1, [&] { return noise (rng); });
        std::copy (ring.begin(), ring.begin() + FeasibilityBandlimitedKernel::kMaxTaps, ring.begin() + mask + 1);
        history.push_back (ring.data());
    }

    auto render = [&] (Path path, std::vector<std::vector<float>>& out) {
        out.assign (rings.size(), std::vector<float> (numSamples));
        std::vector<float*> outputs;
        for (auto& o : out)
            outputs.push_back (o.data());
        return kernel.interpolateWith (path, history.data(), mask, outputs.data(), c.channels, numSamples,
                                       3.0 * (mask + 1) + 900.37, c.ratio);
    };

    std::vector<std::vector<float>> portable;
    const double portableEnd = render (Path::portable, portable);
    constexpr double tolerance = 2e-6;

    for (auto path : { Path::avx2, Path::avx512 })
    {
        if (! FeasibilityBandlimitedKernel::isAvailable (path))
            continue;
        SCOPED_TRACE (FeasibilityBandlimitedKernel::getPathName (path));
        std::vector<std::vector<float>> vector;
        EXPECT_EQ (render (path, vector), portableEnd);
        for (int ch = 0; ch < c.channels; ++ch)
        {
            for (int i = 0; i < numSamples; ++i)
            {
                const float p = portable[static_cast<std::size_t> (ch)][static_cast<std::size_t> (i)];
                const float v = vector[static_cast<std::size_t> (ch)][static_cast<std::size_t> (i)];
                ASSERT_NEAR (v, p, tolerance) << "channel " << ch << " sample " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P (
    Shapes, KernelPaths,
    ::testing::Values (PathCase { "legacyMono", 48000.0 / 44100.0, 1 }, PathCase { "legacyStereo", 48000.0 / 44100.0, 2 },
                       PathCase { "legacyThreeChannels", 48000.0 / 44100.0, 3 },
                       PathCase { "legacyUpsampling", 44100.0 / 96000.0, 2 },
                       PathCase { "nearUnityStereo", 1.0, 2 }, PathCase { "nearUnityThreeChannels", 1.0, 3 }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace corvale
