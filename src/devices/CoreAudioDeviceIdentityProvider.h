#pragma once

// On Linux: LinuxAlsaDeviceIdentityProviderImpl (devices/linux/LinuxAlsaDeviceIdentityProvider.cpp).

#include "devices/CoreAudioDeviceLivenessListener.h"
#include "devices/CoreAudioInputDeviceRecord.h"
#include "devices/LivenessMonitorStart.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace corvale
{

// The system's own view of the input devices, next to the framework's device type:
// persistent UIDs, channel metadata, offered formats, native buffer size and the
// device-alive monitor. Its records must list the same devices in the same order as the
// device type's input names, because the two are joined by position.
class CoreAudioDeviceIdentityProvider
{
public:
    virtual ~CoreAudioDeviceIdentityProvider() = default;

    // Leaves out the framework's private aggregate devices.
    virtual std::vector<CoreAudioInputDeviceRecord> scanInputDevices() = 0;

    // Includes them.
    virtual std::vector<CoreAudioInputDeviceRecord> scanAllInputDevicesForDiagnostics() = 0;

    virtual juce::Result configureBufferFrameSize (const juce::String& uid, int frames) = 0;

    virtual LivenessMonitorStart monitorDeviceLiveness (const juce::String& uid, std::uint64_t streamGeneration,
                                                        CoreAudioDeviceLivenessListener& listener) = 0;
};

} // namespace corvale
