#include "devices/PhysicalFormatRules.h"

#include <algorithm>
#include <cmath>

namespace corvale
{

bool sampleRateMatches (double rate, double reference) noexcept
{
    return std::isfinite (rate) && std::abs (rate - reference) < sampleRateMatchTolerance;
}

bool isSupportedPhysicalBufferSize (std::int32_t frames) noexcept
{
    return std::find (physicalBufferSizeChoices.begin(), physicalBufferSizeChoices.end(), frames) !=
           physicalBufferSizeChoices.end();
}

} // namespace corvale
