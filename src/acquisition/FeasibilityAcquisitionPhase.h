#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

// Where the acquisition controller stands. RequestingPermission to Active are the engaged
// phases: a device is being opened or runs.
enum class FeasibilityAcquisitionPhase : std::int32_t
{
    Inactive = 0,
    DevicesAvailable = 1,
    SelectedDeviceUnavailable = 2,
    RequestingPermission = 3,
    Opening = 4,
    AwaitingCallbacks = 5,
    Active = 6,
    Stopping = 7,
    Suspended = 8,
    DeviceLost = 9,
    Busy = 10,
    Error = 11
};

// The display name; "unknown" for values outside the enumeration.
juce::String toString (FeasibilityAcquisitionPhase phase);

bool isEngagedPhase (FeasibilityAcquisitionPhase phase) noexcept;

} // namespace corvale
