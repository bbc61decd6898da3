#pragma once

#include "acquisition/FeasibilityAcquisitionPhase.h"
#include "acquisition/FeasibilityDeviceOpenFacts.h"
#include "acquisition/FeasibilityInputDevice.h"
#include "acquisition/FeasibilityPhysicalChannelSelection.h"
#include "bridge/FeasibilityBridgeDiagnostics.h"
#include "devices/ActiveInputFormat.h"
#include "devices/AudioInputPermissionState.h"
#include "devices/MeterReading.h"
#include "devices/RealtimeDiagnosticSnapshot.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvale
{

// Everything the acquisition controller shows: a copyable value for the message thread.
struct FeasibilityAcquisitionSnapshot
{
    FeasibilityAcquisitionPhase phase = FeasibilityAcquisitionPhase::Inactive;
    AudioInputPermissionState permissionState = AudioInputPermissionState::Unknown;
    juce::String statusMessage; // at most 512 characters
    std::vector<FeasibilityInputDevice> devices;
    juce::String selectedDeviceUid;
    double requestedSampleRate = 48000.0;
    FeasibilityPhysicalChannelSelection channelSelection;
    juce::BigInteger requestedInputChannels;
    std::optional<ActiveInputFormat> activeFormat;
    std::vector<MeterReading> meterReadings; // one per physical channel of the running device
    RealtimeDiagnosticSnapshot realtime;
    FeasibilityBridgeDiagnostics bridgeDiagnostics;
    FeasibilityDeviceOpenFacts openFacts;
    // Bumped when the phase, message, consent, inventory or activation changes; not for the
    // meters or counters that change at every poll.
    std::uint64_t revision = 0;
    std::int64_t processId = 0;
    std::uint64_t ownerGeneration = 0;
    bool activationPending = false;
    bool processHasOwner = false;
    bool isProcessOwner = false;
};

} // namespace corvale
