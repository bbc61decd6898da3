/*
 * Adapts the shared ALSA catalogue to JUCE's device-type interface. Scanning, naming and device
 * creation all go through the catalogue, so the listed names and the devices created from them
 * come from one source. A directory watcher started in the constructor turns sound-card node
 * changes into an async update, and handleAsyncUpdate delivers it to the listeners on the message
 * thread.
 */
#include "devices/linux/LinuxAlsaInputDeviceType.h"

#if defined(__linux__)

namespace corvale::detail
{

LinuxAlsaInputDeviceType::LinuxAlsaInputDeviceType (std::shared_ptr<AlsaInputDeviceCatalogue> sharedCatalogue,
                                                    const juce::File& soundDeviceDirectory)
    : juce::AudioIODeviceType ("ALSA"),
      catalogue (std::move (sharedCatalogue))
{
    // Without sound cards (virtual PCMs only) there is nothing to watch.
    if (soundDeviceDirectory.isDirectory())
        soundDeviceWatcher.start (soundDeviceDirectory, [this] { triggerAsyncUpdate(); });
}

LinuxAlsaInputDeviceType::~LinuxAlsaInputDeviceType()
{
    // The watcher's thread is joined first, so no announcement is queued after the cancel.
    soundDeviceWatcher.stop();
    cancelPendingUpdate();
}

void LinuxAlsaInputDeviceType::handleAsyncUpdate()
{
    callDeviceChangeListeners();
}

void LinuxAlsaInputDeviceType::scanForDevices()
{
    catalogue->scan();
}

juce::StringArray LinuxAlsaInputDeviceType::getDeviceNames (bool wantInputNames) const
{
    juce::StringArray names;
    if (wantInputNames)
        for (const auto& device : catalogue->getDevices())
            names.add (device.juceDeviceName);
    return names;
}

int LinuxAlsaInputDeviceType::getDefaultDeviceIndex (bool) const
{
    // Index 0 is whatever device the catalogue lists first.
    return 0;
}

int LinuxAlsaInputDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (device == nullptr || ! asInput)
        return -1;
    // Matches by name against the same list that getDeviceNames builds, so a device the catalogue
    // no longer lists gives -1.
    return getDeviceNames (true).indexOf (device->getName());
}

juce::AudioIODevice* LinuxAlsaInputDeviceType::createDevice (const juce::String&, const juce::String& inputDeviceName)
{
    // release hands ownership to JUCE, and a null catalogue result becomes a null device.
    return catalogue->createCaptureDevice (inputDeviceName).release();
}

} // namespace corvale::detail

#endif
