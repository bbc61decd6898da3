#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

// The operating system's answer about audio capture consent for this process.
enum class AudioInputPermissionState : std::int32_t
{
    Unknown = 0,
    NotDetermined = 1,
    Denied = 2,
    Restricted = 3,
    Granted = 4
};

// "unknown" for Unknown and for any value outside the known range.
juce::String toString (AudioInputPermissionState state);

} // namespace corvale
