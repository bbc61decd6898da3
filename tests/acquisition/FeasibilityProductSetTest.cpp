/*
 * Pins the product's fixed set of physical settings: exactly six buffer sizes from 16 to 512, and
 * four sample rates that match within strictly less than half a hertz. The device helpers take the
 * values a device advertises and keep only supported ones. Rates are snapped to their canonical
 * value, duplicates are dropped, and results come out in product order whatever the input order.
 * The defaults must lie in the set. For out-of-range enum values, the display-name helpers fall
 * back to Stereo and Sum L+R.
 */
#include "acquisition/FeasibilityProductSet.h"
#include "acquisition/AcquisitionMode.h"
#include "acquisition/StereoToMonoPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace corvale
{
namespace
{

// Non-finite inputs, used below to show each helper refuses infinity and NaN instead of letting a
// comparison slip through.
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST (FeasibilityProductSet, BufferSizesAreExactlyTheSix)
{
    // Neighbours of the set (15, 17), sizes beyond it (1024), zero and negatives down to the int32
    // minimum must all be refused.
    const std::pair<std::int32_t, bool> cases[] = {
        { 16, true },
        { 32, true },
        { 64, true },
        { 128, true },
        { 256, true },
        { 512, true },
        { 0, false },
        { 15, false },
        { 17, false },
        { 48, false },
        { 96, false },
        { 1024, false },
        { -16, false },
        { -1, false },
        { std::numeric_limits<std::int32_t>::min(), false },
    };
    for (const auto& [frames, expected] : cases)
        EXPECT_EQ (isSupportedPhysicalBufferSize (frames), expected) << frames;
}

TEST (FeasibilityProductSet, RateMatchingIsStrictlyWithinHalfAHertz)
{
    struct Case
    {
        double rate, reference;
        bool matches;
    };
    // The bound is strict: 48000.4 and 47999.51 match 48000, but exactly 0.5 off on either side
    // does not. NaN matches nothing, and 0 against 0 still matches.
    const Case cases[] = {
        { 48000.0, 48000.0, true },
        { 48000.4, 48000.0, true },
        { 47999.51, 48000.0, true },
        { 48000.5, 48000.0, false },
        { 47999.5, 48000.0, false },
        { 48001.0, 48000.0, false },
        { infinity, 48000.0, false },
        { -infinity, 48000.0, false },
        { nan, 48000.0, false },
        { 0.0, 0.0, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (sampleRateMatches (c.rate, c.reference), c.matches) << c.rate << " vs " << c.reference;
}

TEST (FeasibilityProductSet, SampleRatesAreTheFourWithinTolerance)
{
    // 44099.6 and 96000.49 are accepted as near a supported rate, while 44099.5 and 96000.5 sit
    // exactly half a hertz away and are refused.
    const std::pair<double, bool> cases[] = {
        { 44100.0, true },
        { 48000.0, true },
        { 88200.0, true },
        { 96000.0, true },
        { 44099.6, true },
        { 96000.49, true },
        { 88199.51, true },
        { 44099.5, false },
        { 96000.5, false },
        { 22050.0, false },
        { 192000.0, false },
        { 0.0, false },
        { -48000.0, false },
        { infinity, false },
        { -infinity, false },
        { nan, false },
    };
    for (const auto& [rate, expected] : cases)
        EXPECT_EQ (isSupportedPhysicalSampleRate (rate), expected) << rate;
}

TEST (FeasibilityProductSet, DeviceRatesBecomeCanonicalProductRatesInProductOrder)
{
    struct Case
    {
        std::vector<double> advertised;
        std::vector<double> expected;
    };
    // 48000.2 and 47999.9 both snap to 48000.0, which appears once before 96000.0. Unsupported,
    // half-hertz-off and non-finite rates vanish, leaving an empty list rather than a failure.
    const Case cases[] = {
        { { 48000.2, 47999.9, 96000.0 }, { 48000.0, 96000.0 } },
        { {}, {} },
        { { 96000.0, 44100.0, 88200.0, 48000.0 }, { 44100.0, 48000.0, 88200.0, 96000.0 } },
        { { 8000.0, 22050.0, 192000.0, 48000.5, nan, infinity }, {} },
        { { 44100.3, 44099.8, 44100.0 }, { 44100.0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (supportedPhysicalSampleRatesForDevice (c.advertised), c.expected);
}

TEST (FeasibilityProductSet, DeviceBufferSizesAreTheExactProductSizesInProductOrder)
{
    struct Case
    {
        std::vector<std::int32_t> advertised;
        std::vector<std::int32_t> expected;
    };
    // Sizes match exactly, with no tolerance: 100 is dropped, the repeated 64 appears once, and
    // the result is sorted as 16, 64, 512.
    const Case cases[] = {
        { { 512, 16, 100, 64, 64 }, { 16, 64, 512 } },
        { {}, {} },
        { { 15, 17, 1024, -128, 0 }, {} },
        { { 256, 128, 64, 32, 16, 512 }, { 16, 32, 64, 128, 256, 512 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (supportedPhysicalBufferSizesForDevice (c.advertised), c.expected);
}

TEST (FeasibilityProductSet, DefaultsAreInTheSet)
{
    EXPECT_TRUE (isSupportedPhysicalBufferSize (defaultPhysicalBufferSize));
    EXPECT_TRUE (isSupportedPhysicalSampleRate (defaultPhysicalSampleRate));
}

// Values cast from outside the enums, such as 7 or -1, still get a name instead of an empty or
// undefined result.
TEST (AcquisitionEnums, DisplayNamesFallBackForUnknownValues)
{
    EXPECT_EQ (toString (AcquisitionMode::Mono), "Mono");
    EXPECT_EQ (toString (AcquisitionMode::Stereo), "Stereo");
    EXPECT_EQ (toString (static_cast<AcquisitionMode> (7)), "Stereo");
    EXPECT_EQ (toString (static_cast<AcquisitionMode> (-1)), "Stereo");

    EXPECT_EQ (toString (StereoToMonoPolicy::Left), "Left");
    EXPECT_EQ (toString (StereoToMonoPolicy::Right), "Right");
    EXPECT_EQ (toString (StereoToMonoPolicy::SumLR), "Sum L+R");
    EXPECT_EQ (toString (static_cast<StereoToMonoPolicy> (5)), "Sum L+R");
    EXPECT_EQ (toString (static_cast<StereoToMonoPolicy> (-1)), "Sum L+R");
}

} // namespace
} // namespace corvale
