/*
 * Supplies the Linux permission object, which reports Granted and answers every request
 * synchronously with Granted.
 */
#include "devices/linux/LinuxAudioInputPermission.h"

namespace corvale
{

namespace
{
class LinuxAudioInputPermissionImpl final : public AudioInputPermission
{
public:
    AudioInputPermissionState currentState() const override { return AudioInputPermissionState::Granted; }

    void request (std::function<void (AudioInputPermissionState)> callback) override
    {
        // An empty std::function is skipped, because calling it would throw.
        if (callback)
            callback (AudioInputPermissionState::Granted);
    }
};
} // namespace

std::unique_ptr<AudioInputPermission> makeLinuxAudioInputPermission()
{
    return std::make_unique<LinuxAudioInputPermissionImpl>();
}

} // namespace corvale
