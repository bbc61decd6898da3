#pragma once

#include "devices/PhysicalFormatRules.h"

#include <cstdint>
#include <vector>

namespace corvale
{

// The closed set of physical buffer sizes and rates the plug-in accepts at all (the choices,
// defaults and rate comparison come from the device layer's rules). Every request is checked
// against it before a device is touched, and the editor's menus are built from it. All
// functions are pure and allocate only their result vectors; they may be called from any
// thread that is not real-time.

bool isSupportedPhysicalSampleRate (double rate) noexcept;

// The product rates the device offers, as the canonical product values in product order.
std::vector<double> supportedPhysicalSampleRatesForDevice (const std::vector<double>& advertisedRates);

// The product buffer sizes the device offers, in product order.
std::vector<std::int32_t>
supportedPhysicalBufferSizesForDevice (const std::vector<std::int32_t>& advertisedSizes);

} // namespace corvale
