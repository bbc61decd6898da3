#pragma once

// On Linux: implemented by AudioDeviceController, which hears AlsaCardRemovalMonitorImpl.

#include <cstdint>

namespace corvale
{

// Hears, at most once per monitored stream, that the open device is gone.
class CoreAudioDeviceLivenessListener
{
public:
    virtual ~CoreAudioDeviceLivenessListener() = default;

    // Called on a platform notification thread (or the message thread while a monitor is
    // being established); must be thread-safe.
    virtual void coreAudioDeviceBecameUnavailable (std::uint64_t streamGeneration) noexcept = 0;
};

} // namespace corvale
