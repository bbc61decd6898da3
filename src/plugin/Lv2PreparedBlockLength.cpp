/*
 * Reduces the two optional LV2 block sizes to one prepared int length, checking each bound in
 * 64-bit before narrowing.
 */
#include "plugin/Lv2PreparedBlockLength.h"

#include <limits>

namespace corvale
{

int lv2PreparedBlockLength (std::optional<std::int64_t> maxBlockLength, std::optional<std::int64_t> nominalBlockLength)
{
    constexpr std::int64_t largest = std::numeric_limits<int>::max();
    const bool maximumUsable = maxBlockLength.has_value() && *maxBlockLength >= 1 && *maxBlockLength <= largest;
    const bool nominalUsable = nominalBlockLength.has_value() && *nominalBlockLength >= 1
                            && *nominalBlockLength <= (maximumUsable ? *maxBlockLength : largest);
    // Max 512 with nominal 1024 returns 512; no max with nominal 256 returns 256.
    if (nominalUsable)
        return static_cast<int> (*nominalBlockLength);
    return maximumUsable ? static_cast<int> (*maxBlockLength) : 0;
}

} // namespace corvale
