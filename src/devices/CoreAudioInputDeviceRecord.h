#pragma once

// On Linux: filled by LinuxAlsaDeviceIdentityProviderImpl (devices/linux/LinuxAlsaDeviceIdentityProvider.cpp).

#include "devices/DeviceIdentity.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace corvale
{

// One input device as the platform's own scan describes it. Begins with its identity, so
// that a record can be checked with isValid. Fields a platform cannot read keep these
// defaults.
struct CoreAudioInputDeviceRecord : DeviceIdentity
{
    juce::StringArray inputChannelNames;      // "Input n" where the device names none
    std::vector<double> availableSampleRates; // ascending, no duplicates
    std::vector<std::int32_t> availableBufferSizes;
    double nominalSampleRate = 0.0;
    std::int32_t inputChannelCount = 0;
    std::int32_t bufferFrameSize = 0;
    std::uint32_t inputLatencyFrames = 0;          // macOS only
    std::uint32_t inputSafetyOffsetFrames = 0;     // macOS only
    std::uint32_t maxInputStreamLatencyFrames = 0; // macOS only
    std::int32_t hogModeOwner = -1;                // macOS only
    bool runningSomewhere = false;                 // macOS only
};

// False for the private aggregate devices that the framework creates for itself: they
// never appear in its own device list.
bool isJuceVisibleCoreAudioInputDevice (const CoreAudioInputDeviceRecord& record);

} // namespace corvale
