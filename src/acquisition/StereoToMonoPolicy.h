#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

// How a stereo acquisition feeds a mono output bus. Stored in projects as its integer value,
// so the values never change.
enum class StereoToMonoPolicy : std::int32_t
{
    Left = 0,
    Right = 1,
    SumLR = 2
};

// "Left", "Right" or "Sum L+R"; any value other than Left and Right reads as "Sum L+R".
juce::String toString (StereoToMonoPolicy policy);

} // namespace corvale
