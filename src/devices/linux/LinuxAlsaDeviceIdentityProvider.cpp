/*
 * Serves device identity on Linux from an AlsaInputDeviceCatalogue shared with the device type.
 * Records come from the catalogue's scan, and buffer sizes are checked against each record's
 * listed periods. Liveness is watched through the card's control node, named controlC followed by
 * the card index, inside the given sound-device directory. Every lookup goes by UID through
 * findByUid, so a UID missing from the last scan fails each call.
 */
#include "devices/linux/LinuxAlsaDeviceIdentityProvider.h"

#if defined(__linux__)

#include "devices/linux/AlsaCardRemovalMonitor.h"

namespace corvale
{

namespace
{
class LinuxAlsaDeviceIdentityProviderImpl final : public CoreAudioDeviceIdentityProvider
{
public:
    // The catalogue is shared with the device type. The directory is where card control nodes are
    // looked for.
    LinuxAlsaDeviceIdentityProviderImpl (std::shared_ptr<detail::AlsaInputDeviceCatalogue> sharedCatalogue,
                                         const juce::File& directory)
        : catalogue (std::move (sharedCatalogue)),
          soundDeviceDirectory (directory)
    {
    }

    // The list of the device type's last scan, so that the two always join exactly.
    std::vector<CoreAudioInputDeviceRecord> scanInputDevices() override
    {
        // A scan runs only the first time; later calls return the catalogue's current list
        // unchanged.
        if (! catalogue->hasScanned())
            catalogue->scan();

        std::vector<CoreAudioInputDeviceRecord> records;
        for (const auto& device : catalogue->getDevices())
            records.push_back (device.record);
        return records;
    }

    // Diagnostics get the same list. PCMs that the catalogue skips, such as sound-server clients
    // or ones that fail to probe, are absent here too.
    std::vector<CoreAudioInputDeviceRecord> scanAllInputDevicesForDiagnostics() override
    {
        return scanInputDevices();
    }

    // ALSA sets the period at open; here it is only checked against what the device
    // accepts, so that an open never settles on a nearby size.
    juce::Result configureBufferFrameSize (const juce::String& uid, int frames) override
    {
        // Frame counts of zero or less, and empty UIDs, fail before any lookup.
        if (frames <= 0 || uid.isEmpty())
            return juce::Result::fail ("The native ALSA buffer request was invalid.");

        const auto* device = catalogue->findByUid (uid);
        if (device == nullptr)
            return juce::Result::fail ("The selected ALSA device was not found by UID.");

        const auto& sizes = device->record.availableBufferSizes;
        // Only an exact match passes. With sizes {64, 128, 256}, a request for 100 fails rather
        // than settling on 128.
        if (std::find (sizes.begin(), sizes.end(), frames) == sizes.end())
            return juce::Result::fail ("The selected device does not accept a period of " + juce::String (frames)
                                       + " frames.");

        return juce::Result::ok();
    }

    LivenessMonitorStart monitorDeviceLiveness (const juce::String& uid, std::uint64_t generation,
                                                CoreAudioDeviceLivenessListener& listener) override
    {
        LivenessMonitorStart start;
        // A generation of zero is refused, as is an empty UID.
        if (generation == 0 || uid.isEmpty())
        {
            start.status = juce::Result::fail ("The ALSA device-alive monitor request was invalid.");
            return start;
        }

        const auto* device = catalogue->findByUid (uid);
        if (device == nullptr)
        {
            start.status = juce::Result::fail (
                "The selected ALSA device was not found by UID while establishing its device-alive monitor.");
            return start;
        }

        // A negative card index means no sound card, and so no control node to watch.
        if (device->cardIndex < 0)
        {
            start.status = juce::Result::fail ("The selected device is not backed by a sound card, so its removal "
                                               "cannot be watched.");
            return start;
        }

        // A card index of 1 gives the node controlC1 inside soundDeviceDirectory. The returned
        // start holds a monitor only when it was established.
        return detail::startAlsaCardRemovalMonitor (soundDeviceDirectory, "controlC" + juce::String (device->cardIndex),
                                                    generation, listener);
    }

private:
    std::shared_ptr<detail::AlsaInputDeviceCatalogue> catalogue;
    const juce::File soundDeviceDirectory;
};
} // namespace

// Takes shared ownership of the catalogue, so it stays alive as long as this provider does.
std::unique_ptr<CoreAudioDeviceIdentityProvider>
makeLinuxAlsaDeviceIdentityProvider (std::shared_ptr<detail::AlsaInputDeviceCatalogue> catalogue,
                                     const juce::File& soundDeviceDirectory)
{
    return std::make_unique<LinuxAlsaDeviceIdentityProviderImpl> (std::move (catalogue), soundDeviceDirectory);
}

} // namespace corvale

#endif
