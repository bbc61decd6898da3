#pragma once

#include "devices/AudioInputPermissionState.h"

#include <functional>

namespace corvale
{

// Reads and asks for the user's consent to audio capture. Stateless: every call asks
// the platform.
class AudioInputPermission
{
public:
    virtual ~AudioInputPermission() = default;

    virtual AudioInputPermissionState currentState() const = 0;

    // The callback runs exactly once: before request returns when the answer is already
    // known, otherwise later on whatever thread the platform completes on. The receiver
    // moves the answer to the message thread itself.
    virtual void request (std::function<void (AudioInputPermissionState)> callback) = 0;
};

} // namespace corvale
