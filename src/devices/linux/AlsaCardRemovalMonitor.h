#pragma once

#include "devices/CoreAudioDeviceLivenessListener.h"
#include "devices/LivenessMonitorStart.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale::detail
{

// The Linux stand-in for a device-alive listener: a sound card's control node (for
// example /dev/snd/controlC1) disappears when the card is unplugged. Watches the node's
// directory with inotify on a thread of its own and reports the removal once to the
// listener; stopping waits for a report in flight. The directory is a parameter so that
// tests can remove a node of their own.
LivenessMonitorStart startAlsaCardRemovalMonitor (const juce::File& watchedDirectory, const juce::String& nodeName,
                                                  std::uint64_t streamGeneration,
                                                  CoreAudioDeviceLivenessListener& listener);

} // namespace corvale::detail
