#pragma once

// On Linux: told by AlsaCaptureAudioIODevice; implemented by AudioInputEngine.

namespace corvale
{

// A device callback that can hear from the device itself that the device no longer exists (its
// driver said so: the device was unplugged). The device says it before it reports its error, so
// the loss is already confirmed when the error is seen, whether or not a removal watch has
// reported it by then: the same unplug always ends with the same reason.
class InputDeviceRemovalListener
{
public:
    virtual ~InputDeviceRemovalListener() = default;

    // Called on the device's own thread, outside its per-period path; must be thread-safe.
    virtual void inputDeviceRemoved() noexcept = 0;
};

} // namespace corvale
