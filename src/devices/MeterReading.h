#pragma once

#include <cstdint>

namespace corvale
{

// One channel's last published levels, as a reader sees them.
struct MeterReading
{
    float peak = 0.0f; // linear amplitude
    float rms = 0.0f;  // linear amplitude
    std::uint64_t publicationCount = 0;
    bool active = false;
};

} // namespace corvale
