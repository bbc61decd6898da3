#pragma once

#include "bridge/AudioInputStreamLifecycle.h"
#include "devices/AudioDeviceController.h"
#include "devices/AudioInputEngine.h"
#include "devices/AudioInputPermission.h"
#include "devices/CoreAudioDeviceIdentityProvider.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace corvale
{

// The platform's device type and identity provider, made together: they share one
// enumeration so that their lists always join by position.
struct PlatformInputDeviceLayer
{
    std::unique_ptr<juce::AudioIODeviceType> deviceType;
    std::unique_ptr<CoreAudioDeviceIdentityProvider> identityProvider;
};

PlatformInputDeviceLayer makePlatformInputDeviceLayer();

// A device controller over the platform's device layer.
std::unique_ptr<AudioDeviceController> makePlatformAudioDeviceController (AudioInputEngine& engine,
                                                                          AudioInputStreamLifecycle* lifecycle);

// The platform's audio-capture consent service.
std::unique_ptr<AudioInputPermission> makePlatformAudioInputPermission();

} // namespace corvale
