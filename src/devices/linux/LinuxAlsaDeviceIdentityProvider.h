#pragma once

#include "devices/CoreAudioDeviceIdentityProvider.h"
#include "devices/linux/AlsaInputDeviceCatalogue.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace corvale
{

// The identity provider over ALSA: the records of the shared catalogue (UID = the ALSA
// PCM name, stable across reboots where the card number is not), buffer sizes that an
// open will honour, and a card-removal monitor for PCMs backed by a sound card whose
// control nodes live in soundDeviceDirectory (normally /dev/snd).
std::unique_ptr<CoreAudioDeviceIdentityProvider>
makeLinuxAlsaDeviceIdentityProvider (std::shared_ptr<detail::AlsaInputDeviceCatalogue> catalogue,
                                     const juce::File& soundDeviceDirectory = juce::File ("/dev/snd"));

} // namespace corvale
