/*
 * Builds the Linux input layer around one ALSA catalogue that is shared by the device type and the
 * identity provider, so both read the same scan. The controller factory passes that pair to
 * AudioDeviceController, and the permission factory returns the Linux permission object.
 */
#include "devices/PlatformInputDevices.h"

#if defined(__linux__)

#include "devices/linux/LinuxAlsaDeviceIdentityProvider.h"
#include "devices/linux/LinuxAlsaInputDeviceType.h"
#include "devices/linux/LinuxAudioInputPermission.h"

namespace corvale
{

PlatformInputDeviceLayer makePlatformInputDeviceLayer()
{
    // The catalogue is held through shared_ptr rather than copied, so a scan started through the
    // device type updates the records that the identity provider reads.
    auto catalogue = std::make_shared<detail::AlsaInputDeviceCatalogue>();
    PlatformInputDeviceLayer layer;
    layer.deviceType = std::make_unique<detail::LinuxAlsaInputDeviceType> (catalogue);
    layer.identityProvider = makeLinuxAlsaDeviceIdentityProvider (catalogue);
    return layer;
}

std::unique_ptr<AudioDeviceController> makePlatformAudioDeviceController (AudioInputEngine& engine,
                                                                          AudioInputStreamLifecycle* lifecycle)
{
    auto layer = makePlatformInputDeviceLayer();
    return std::make_unique<AudioDeviceController> (std::move (layer.deviceType), std::move (layer.identityProvider),
                                                    engine, lifecycle);
}

std::unique_ptr<AudioInputPermission> makePlatformAudioInputPermission()
{
    return makeLinuxAudioInputPermission();
}

} // namespace corvale

#endif
