#pragma once

#include <cstdint>

namespace corvale
{

// What switching to Live would save for the current stream, as the editor explains it.
enum class LatencyComparisonVerdict : std::uint8_t
{
    Unavailable = 0,
    NoReduction = 1,
    Reduction = 2,
    NegligibleReduction = 3,      // Live saves less than 1 ms
    LargerHostBlocksObserved = 4, // the host already sent blocks Live cannot serve
    AutomaticFallback = 5         // this activation already asked to return to Protected
};

// Both policies' delays for the current stream. A record that is not available is all zeros.
struct LatencyComparison
{
    bool available = false;
    std::int32_t protectedTargetFrames = 0;
    std::int32_t liveTargetFrames = 0;
    std::int32_t protectedDelaySamples = 0;
    std::int32_t liveDelaySamples = 0;
    std::int32_t savingSamples = 0;
    double protectedDelayMs = 0.0;
    double liveDelayMs = 0.0;
    double savingMs = 0.0;
    LatencyComparisonVerdict verdict = LatencyComparisonVerdict::Unavailable;
};

} // namespace corvale
