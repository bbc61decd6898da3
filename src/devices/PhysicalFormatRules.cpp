/*
 * Buffer sizes are looked up and must match exactly, while sample rates match within the
 * half-hertz tolerance, so an advertised 47999.9 counts as offering 48000.
 */
#include "devices/PhysicalFormatRules.h"

#include <algorithm>
#include <cmath>

namespace corvale
{

bool sampleRateMatches (double rate, double reference) noexcept
{
    // A NaN or infinite rate never matches, because isfinite rejects it before the subtraction is
    // compared.
    return std::isfinite (rate) && std::abs (rate - reference) < sampleRateMatchTolerance;
}

bool isSupportedPhysicalBufferSize (std::int32_t frames) noexcept
{
    return std::find (physicalBufferSizeChoices.begin(), physicalBufferSizeChoices.end(), frames) != physicalBufferSizeChoices.end();
}

bool advertisesSampleRate (const std::vector<double>& advertisedRates, double rate) noexcept
{
    return std::any_of (advertisedRates.begin(), advertisedRates.end(),
                        [rate] (double advertised) { return sampleRateMatches (advertised, rate); });
}

bool advertisesBufferSize (const std::vector<std::int32_t>& advertisedSizes, std::int32_t frames) noexcept
{
    return std::find (advertisedSizes.begin(), advertisedSizes.end(), frames) != advertisedSizes.end();
}

} // namespace corvale
