/*
 * A plain record of an input device's runtime state: its open and playing flags, last error, xrun
 * count, liveness monitoring and the engine's events.
 */
#pragma once

#include "devices/AudioInputEngineEvents.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

struct RuntimeDeviceMetrics
{
    bool deviceOpen = false;
    bool devicePlaying = false;
    juce::String lastError;
    bool xrunCountAvailable = false;
    std::int32_t xrunCount = 0; // 0 when unavailable
    bool nativeLivenessMonitoringActive = false;
    juce::String livenessStatus;
    AudioInputEngineEvents engineEvents;
};

} // namespace corvale
