#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvale
{

// The closed set of physical buffer sizes and rates the plug-in accepts at all. Every
// request is checked against it before a device is touched, and the editor's menus are
// built from it. All functions are pure and allocate only their result vectors; they may be
// called from any thread that is not real-time.

inline constexpr std::array<std::int32_t, 6> physicalBufferSizeChoices{16, 32, 64, 128, 256, 512};
inline constexpr std::array<double, 4> physicalSampleRateChoices{44100.0, 48000.0, 88200.0, 96000.0};

inline constexpr std::int32_t defaultPhysicalBufferSize = 128;
inline constexpr double defaultPhysicalSampleRate = 48000.0;

// Devices and the framework report rates with rounding noise (47999.9 for 48000), so rates are
// never compared exactly: a rate matches a reference when it is finite and strictly less than
// 0.5 Hz away from it.
inline constexpr double sampleRateMatchTolerance = 0.5;
bool sampleRateMatches (double rate, double reference) noexcept;

bool isSupportedPhysicalBufferSize (std::int32_t frames) noexcept;
bool isSupportedPhysicalSampleRate (double rate) noexcept;

// The product rates the device offers, as the canonical product values in product order.
std::vector<double> supportedPhysicalSampleRatesForDevice (const std::vector<double>& advertisedRates);

// The product buffer sizes the device offers, in product order.
std::vector<std::int32_t>
supportedPhysicalBufferSizesForDevice (const std::vector<std::int32_t>& advertisedSizes);

} // namespace corvale
