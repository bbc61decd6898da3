#pragma once

#include "devices/linux/AlsaInputDeviceCatalogue.h"
#include "devices/linux/DirectoryWatcher.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace corvale::detail
{

// The device type the controller uses on Linux: lists exactly the capture PCMs that the
// shared catalogue could describe, in its order, and creates our own capture devices, whose
// callbacks carry a CLOCK_MONOTONIC host time. Input only.
// A sound card arriving or leaving (nodes appearing or vanishing in soundDeviceDirectory)
// is announced to the listeners on the message thread; a burst of changes may come as one
// announcement.
class LinuxAlsaInputDeviceType final : public juce::AudioIODeviceType,
                                       private juce::AsyncUpdater
{
public:
    LinuxAlsaInputDeviceType (std::shared_ptr<AlsaInputDeviceCatalogue> catalogue,
                              const juce::File& soundDeviceDirectory = juce::File ("/dev/snd"));
    ~LinuxAlsaInputDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

private:
    void handleAsyncUpdate() override;

    std::shared_ptr<AlsaInputDeviceCatalogue> catalogue;
    DirectoryWatcher soundDeviceWatcher;
};

} // namespace corvale::detail
