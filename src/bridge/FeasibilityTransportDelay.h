#pragma once

#include <cstdint>

namespace corvale
{

// The bridge's delay calculation. All fields zero means the inputs were invalid.
struct FeasibilityTransportDelay
{
    double maxRatio = 0.0;                   // (device rate / host rate) x 1.0004
    std::int32_t marginFrames = 0;           // ceil(0.002 x device rate), at least 1
    std::int32_t minimumFrames = 0;          // device buffer + margin + look-ahead
    std::int32_t blockConsumptionFrames = 0; // frames one design block reads at maxRatio, + look-ahead + 1
    std::int32_t targetFrames = 0;           // the distance the read cursor is anchored behind the producer

    bool isValid() const noexcept { return targetFrames > 0; }
};

} // namespace corvale
