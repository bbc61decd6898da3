#pragma once

#include "devices/CoreAudioInputDeviceRecord.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <optional>
#include <vector>

namespace corvale::detail
{

// One capture PCM that could be described: its record (UID = ALSA PCM name), the name
// under which the framework's ALSA type lists it, and its sound card (-1 for virtual
// PCMs such as plug-in or JACK devices).
struct AlsaInputDevice
{
    CoreAudioInputDeviceRecord record;
    juce::String juceDeviceName;
    int cardIndex = -1;
};

// The one enumeration behind both the adapter device type and the identity provider, so
// that their lists always join by position: only PCMs that can be probed are listed, in
// the order the framework's ALSA type lists them. A device that cannot be probed is
// left out, except a busy one that was described before (typically the one we have
// open), which keeps its last description.
//
// One thread at a time (the device controller's worker).
class AlsaInputDeviceCatalogue
{
public:
    AlsaInputDeviceCatalogue();
    ~AlsaInputDeviceCatalogue();

    void scan();
    bool hasScanned() const noexcept { return scanned; }

    const std::vector<AlsaInputDevice>& getDevices() const noexcept { return devices; }
    const AlsaInputDevice* findByUid (const juce::String& uid) const;
    const AlsaInputDevice* findByJuceName (const juce::String& juceDeviceName) const;

    // A capture device for a listed name, or null.
    std::unique_ptr<juce::AudioIODevice> createCaptureDevice (const juce::String& juceDeviceName);

    // Opens the PCM for capture without blocking and reads what it offers. Empty when it
    // cannot be opened or offers no channels or rates; busy set when it was in use.
    static std::optional<AlsaInputDevice> probe (const juce::String& pcmName, const juce::String& name, bool& busy);

    // Whether the PCM, or one it stacks on, is a sound server's client (the jack, pulse and
    // pipewire types), read from the ALSA configuration without opening anything. Such
    // PCMs are never listed, so never opened.
    static bool isSoundServerClient (const juce::String& pcmName);

private:
    std::vector<AlsaInputDevice> devices;
    bool scanned = false;
};

} // namespace corvale::detail
