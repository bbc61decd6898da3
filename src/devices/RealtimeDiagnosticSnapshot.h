#pragma once

#include <cstdint>

namespace corvale
{

// The input engine's cumulative health record for the prepared stream.
struct RealtimeDiagnosticSnapshot
{
    bool callbackTimingAvailable = false; // overruns are being measured
    bool hostTimestampsObserved = false;
    std::uint64_t callbackCount = 0;
    std::uint64_t frameCount = 0;
    std::uint64_t callbackOverruns = 0;
    std::uint64_t timestampDiscontinuities = 0;
    std::uint64_t configurationMismatches = 0;
    std::int32_t bufferSizeSamples = 0;
};

} // namespace corvale
