#pragma once

#include "acquisition/FeasibilityAcquisitionBackend.h"
#include "devices/AudioDeviceController.h"
#include "devices/AudioInputEngine.h"
#include "devices/AudioInputPermission.h"

#include <functional>
#include <memory>

namespace corvale
{

// The backend the product runs on: the platform's device layer (consent, one input engine
// for the backend's whole life, and the device controller made at the first enumeration),
// with one acceptance test of its own: a stream the bridge does not accept is closed again.
class ProductionFeasibilityAcquisitionBackend : public FeasibilityAcquisitionBackend
{
public:
    using DeviceControllerFactory = std::function<std::unique_ptr<AudioDeviceController> (AudioInputEngine&, AudioInputStreamLifecycle*)>;

    // Without arguments, the platform's consent service and device layer.
    ProductionFeasibilityAcquisitionBackend();
    ProductionFeasibilityAcquisitionBackend (std::unique_ptr<AudioInputPermission> permission,
                                             DeviceControllerFactory makeDeviceController);
    ~ProductionFeasibilityAcquisitionBackend() override;

    void setInputStreamLifecycle (AudioInputStreamLifecycle* lifecycle) override;
    FeasibilityEnumerationResult enumerateInputDevices() override;
    AudioInputPermissionState currentPermissionState() const override;
    void requestPermission (PermissionCallback onResult) override;
    FeasibilityOpenResult openInputDevice (const FeasibilityInputDevice& device, const juce::BigInteger& requestedChannels,
                                           double requestedSampleRate, std::int32_t requestedBufferSize) override;
    void closeInputDevice() override;
    FeasibilityBackendMetrics pollMetrics() override;

private:
    std::unique_ptr<AudioInputPermission> permission;
    AudioInputEngine engine;
    std::unique_ptr<AudioDeviceController> deviceController;
    AudioInputStreamLifecycle* lifecycle = nullptr;
    DeviceControllerFactory makeDeviceController;
};

std::unique_ptr<FeasibilityAcquisitionBackend> makeProductionFeasibilityAcquisitionBackend();

} // namespace corvale
