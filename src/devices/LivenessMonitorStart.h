#pragma once

#include "devices/CoreAudioDeviceLivenessMonitor.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace corvale
{

// The outcome of installing a liveness monitor: the monitor is present only on success.
struct LivenessMonitorStart
{
    juce::Result status = juce::Result::ok();
    std::unique_ptr<CoreAudioDeviceLivenessMonitor> monitor;
};

} // namespace corvale
