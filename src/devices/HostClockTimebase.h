#pragma once

#include <cstdint>

namespace corvale::detail
{

// The ratio that turns the device layer's host-clock ticks into nanoseconds. False when
// the platform cannot tell; the caller then uses 1/1.
bool readHostClockTimebase (std::uint64_t& numerator, std::uint64_t& denominator) noexcept;

} // namespace corvale::detail
