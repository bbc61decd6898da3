#pragma once

// On Linux: AlsaCardRemovalMonitorImpl (devices/linux/AlsaCardRemovalMonitor.cpp).

#include <juce_core/juce_core.h>

namespace corvale
{

// Watches one open device for disappearance and reports it once to its listener.
// Destroying a monitor stops it.
class CoreAudioDeviceLivenessMonitor
{
public:
    virtual ~CoreAudioDeviceLivenessMonitor() = default;

    // After this returns no report is running and none can start.
    virtual juce::Result stopMonitoring() = 0;
};

} // namespace corvale
