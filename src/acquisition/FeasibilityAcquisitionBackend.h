#pragma once

#include "acquisition/FeasibilityBackendMetrics.h"
#include "acquisition/FeasibilityEnumerationResult.h"
#include "acquisition/FeasibilityInputDevice.h"
#include "acquisition/FeasibilityOpenResult.h"
#include "devices/AudioInputPermissionState.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace corvale
{

class AudioInputStreamLifecycle;

// Devices and consent as the acquisition controller sees them. The controller owns exactly
// one backend; the product's backend sits on the device layer and tests substitute a double.
// Every operation is called on the message thread.
class FeasibilityAcquisitionBackend
{
public:
    using PermissionCallback = std::function<void (AudioInputPermissionState)>;

    virtual ~FeasibilityAcquisitionBackend() = default;

    // Called once by the controller's constructor, before anything else. Not owned: the
    // controller's bridge outlives the backend's use of it.
    virtual void setInputStreamLifecycle (AudioInputStreamLifecycle* lifecycle) = 0;

    virtual FeasibilityEnumerationResult enumerateInputDevices() = 0;

    // Never prompts. Unknown when there is no consent service.
    virtual AudioInputPermissionState currentPermissionState() const = 0;

    // The callback runs at most once, on any thread, possibly before this returns; without a
    // consent service it runs at once with Unknown.
    virtual void requestPermission (PermissionCallback onResult) = 0;

    // Opens and starts the device. It does not refuse a rate or buffer size that differs from
    // the request: the returned format says what the device runs at and the caller decides.
    virtual FeasibilityOpenResult openInputDevice (const FeasibilityInputDevice& device,
                                                   const juce::BigInteger& requestedChannels,
                                                   double requestedSampleRate,
                                                   std::int32_t requestedBufferSize) = 0;

    // Harmless when nothing is open.
    virtual void closeInputDevice() = 0;

    // Consumes the one-shot flags. Default values before the device layer exists.
    virtual FeasibilityBackendMetrics pollMetrics() = 0;
};

} // namespace corvale
