#pragma once

#include <cstdint>

namespace corvale
{

// Filled by the input engine for every device block.
struct AudioInputBlockContext
{
    std::uint64_t streamGeneration = 0;
    std::uint64_t deviceFramePosition = 0; // frames delivered earlier in this stream
    double sampleRate = 0.0;
    // Time of the device I/O cycle that delivered this block, on the monotonic clock the
    // host side reads; 0 when the device gave none.
    std::uint64_t hostTimeNanoseconds = 0;
    bool hostTimeValid = false;
};

} // namespace corvale
