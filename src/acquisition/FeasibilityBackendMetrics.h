#pragma once

#include "devices/RealtimeDiagnosticSnapshot.h"

#include <juce_core/juce_core.h>

namespace corvale
{

// One backend poll. The event flags are one-shot: each device-list change, stop, error or
// loss is reported by exactly one poll.
struct FeasibilityBackendMetrics
{
    bool deviceOpen = false;
    bool devicePlaying = false;
    bool deviceListChanged = false; // since the previous poll
    juce::String lastError;         // the device's last error text
    bool stopped = false;           // the input engine's events since the previous poll
    bool errored = false;
    bool deviceUnavailable = false;
    RealtimeDiagnosticSnapshot realtime; // carried through from the engine unchanged
};

} // namespace corvale
