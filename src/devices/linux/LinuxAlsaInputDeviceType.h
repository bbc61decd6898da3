#pragma once

#include "devices/linux/AlsaInputDeviceCatalogue.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace corvale::detail
{

// The device type the controller uses on Linux: lists exactly the capture PCMs that the
// shared catalogue could describe, in its order, and creates the framework's ALSA devices
// wrapped so that every callback carries a CLOCK_MONOTONIC host time. Input only.
class LinuxAlsaInputDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit LinuxAlsaInputDeviceType (std::shared_ptr<AlsaInputDeviceCatalogue> catalogue);
    ~LinuxAlsaInputDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

private:
    std::shared_ptr<AlsaInputDeviceCatalogue> catalogue;
};

} // namespace corvale::detail
