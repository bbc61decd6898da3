/*
 * Filters rates and buffer sizes down to the product's fixed choices. The results come out in
 * product order, not in the order the device advertised them, because each loop walks the product
 * list and keeps each choice the device offers once.
 */
#include "acquisition/FeasibilityProductSet.h"

#include <algorithm>

namespace corvale
{

bool isSupportedPhysicalSampleRate (double rate) noexcept
{
    // Compared through sampleRateMatches rather than ==, so the device layer's rule decides how
    // close a rate must be to count.
    return std::any_of (physicalSampleRateChoices.begin(), physicalSampleRateChoices.end(),
                        [rate] (double choice) { return sampleRateMatches (rate, choice); });
}

std::vector<double> supportedPhysicalSampleRatesForDevice (const std::vector<double>& advertisedRates)
{
    std::vector<double> supported;
    for (const auto choice : physicalSampleRateChoices)
        if (advertisesSampleRate (advertisedRates, choice))
            supported.push_back (choice);
    return supported;
}

std::vector<std::int32_t>
supportedPhysicalBufferSizesForDevice (const std::vector<std::int32_t>& advertisedSizes)
{
    std::vector<std::int32_t> supported;
    for (const auto choice : physicalBufferSizeChoices)
        if (advertisesBufferSize (advertisedSizes, choice))
            supported.push_back (choice);
    return supported;
}

} // namespace corvale
