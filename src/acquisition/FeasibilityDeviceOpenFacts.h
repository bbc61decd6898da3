#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace corvale
{

// What one open attempt requested and what it obtained. The controller keeps the latest in
// its snapshot and the diagnostics report shows it, so a support request says exactly what
// the device was asked for and what it ran at.
struct FeasibilityDeviceOpenFacts
{
    std::vector<std::int32_t> advertisedBufferSizes; // recorded when enable starts an activation
    std::int32_t bufferSizeBeforeOpen = 0;           // the device's enumerated default buffer size
    std::int32_t requestedBufferSize = 0;            // frames handed to the device layer
    std::int32_t requestedCallbackSize = 0;          // frames per callback expected from the device
    std::int32_t effectiveBufferSize = 0;            // of the active format; 0 without one
    double requestedSampleRate = 0.0;
    double effectiveSampleRate = 0.0; // of the active format; 0 without one
    double effectiveCallbackSampleRate = 0.0;
    std::int32_t effectiveInputLatencySamples = 0;
    juce::String bufferRequestNote;
    juce::String sampleRateNote;
    std::int32_t hogProcessIdBefore = -1; // -1: not determined
    std::int32_t hogProcessIdAfter = -1;
    bool physicalRunningBefore = false;
    bool physicalRunningAfter = false;
    bool bufferSizeRequested = false;
    bool sampleRateMismatch = false;
    bool bufferSizeMismatch = false;
    bool openAccepted = false;                   // the device opened and the bridge accepted its format
    bool nativeLivenessMonitoringActive = false; // else the stream is only polled
    juce::String ownershipNote;
    juce::String livenessStatus;
    juce::String openNote; // the open's failure message, or its confirmation
};

} // namespace corvale
