#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvale
{

// The physical buffer sizes and rates the plug-in accepts at all, and how a device's rate is
// compared with a requested one. The device layer opens nothing outside these, and the
// acquisition layer checks every request against them before a device is touched. The
// functions are pure and may be called from any thread.

inline constexpr std::array<std::int32_t, 6> physicalBufferSizeChoices { 16, 32, 64, 128, 256, 512 };
inline constexpr std::array<double, 4> physicalSampleRateChoices { 44100.0, 48000.0, 88200.0, 96000.0 };

inline constexpr std::int32_t defaultPhysicalBufferSize = 128;
inline constexpr double defaultPhysicalSampleRate = 48000.0;

// Devices and the framework report rates with rounding noise (47999.9 for 48000), so rates are
// never compared exactly: a rate matches a reference when it is finite and strictly less than
// 0.5 Hz away from it.
inline constexpr double sampleRateMatchTolerance = 0.5;
bool sampleRateMatches (double rate, double reference) noexcept;

bool isSupportedPhysicalBufferSize (std::int32_t frames) noexcept;

// Whether a device advertising these rates offers one that matches rate.
bool advertisesSampleRate (const std::vector<double>& advertisedRates, double rate) noexcept;

// Whether a device advertising these buffer sizes offers exactly frames.
bool advertisesBufferSize (const std::vector<std::int32_t>& advertisedSizes, std::int32_t frames) noexcept;

} // namespace corvale
