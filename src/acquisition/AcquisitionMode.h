#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

// How many physical channels the user acquires. Stored in projects as its integer value,
// so the values never change.
enum class AcquisitionMode : std::int32_t
{
    Mono = 0,
    Stereo = 1
};

// "Mono" or "Stereo"; any value other than Mono reads as "Stereo".
juce::String toString (AcquisitionMode mode);

} // namespace corvale
