#pragma once

#include "bridge/AudioInputStreamLifecycle.h"
#include "devices/AudioDeviceOpenRequest.h"
#include "devices/AudioDeviceOpenResult.h"
#include "devices/AudioDeviceSnapshot.h"
#include "devices/AudioInputEngine.h"
#include "devices/CoreAudioDeviceIdentityProvider.h"
#include "devices/CoreAudioDeviceLivenessListener.h"
#include "devices/CoreAudioDeviceLivenessMonitor.h"
#include "devices/DeviceCallWorker.h"
#include "devices/LevelMeterState.h"
#include "devices/RuntimeDeviceMetrics.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvale
{

// Message-thread owner of the physical input device. Keeps the inventory that joins the
// framework's device names with the platform's identity records by position, opens one
// device by its exact UID at an exact format (refusing every silent substitution), hands
// the stream to the engine and the bridge, watches it for loss and reports its metrics.
//
// Everything runs on the message thread except coreAudioDeviceBecameUnavailable, which
// only compares generations and sets atomics. The calls that can block in the platform
// (listing, opening, closing) run on a worker and are waited for at most kDeviceCallTimeoutMs:
// a device that does not answer in time is one that could not be listed or opened, and
// one that does not close in time is closed by the worker when it answers. Starting and
// stopping only hand the device its callback, on the calling thread.
class AudioDeviceController : public juce::AudioIODeviceType::Listener, public CoreAudioDeviceLivenessListener
{
public:
    static constexpr int kDeviceCallTimeoutMs = 2000;

    // The engine and the lifecycle (may be null) must outlive the controller.
    AudioDeviceController (std::unique_ptr<juce::AudioIODeviceType> deviceType,
                           std::unique_ptr<CoreAudioDeviceIdentityProvider> identityProvider,
                           AudioInputEngine& engine, AudioInputStreamLifecycle* lifecycle,
                           int deviceCallTimeoutMs = kDeviceCallTimeoutMs);
    ~AudioDeviceController() override;

    AudioDeviceController (const AudioDeviceController&) = delete;
    AudioDeviceController& operator= (const AudioDeviceController&) = delete;

    juce::Result refreshDeviceList();

    // The list of the last successful refresh; empty after a failed one.
    const std::vector<AudioDeviceSnapshot>& getDeviceList() const noexcept { return devices; }

    // Closes whatever was open first; a failure leaves nothing open.
    AudioDeviceOpenResult open (const AudioDeviceOpenRequest& request);

    void close();

    juce::Result releaseDeviceLivenessMonitor();

    bool consumeDeviceListChangeRequest() noexcept;

    // True while a device call that overran its bound has not returned; calls are refused
    // meanwhile.
    bool isWaitingForDevice() const { return worker.isBusy(); }

    // Consumes the engine's sticky flags.
    RuntimeDeviceMetrics pollRuntimeMetrics();

    void audioDeviceListChanged() override;

    // Called on a liveness notification thread: compares generations and sets atomics only.
    void coreAudioDeviceBecameUnavailable (std::uint64_t streamGeneration) noexcept override;

private:
    void stopAndForgetDevice();
    void closeOnWorker (std::shared_ptr<juce::AudioIODevice> closing);
    juce::String deviceDidNotAnswer (DeviceCallWorker::Outcome outcome) const;

    // Shared with calls on the worker, which may outlive this object when a call hangs.
    std::shared_ptr<juce::AudioIODeviceType> deviceType;
    std::shared_ptr<CoreAudioDeviceIdentityProvider> identityProvider;
    AudioInputEngine& engine;
    AudioInputStreamLifecycle* lifecycle = nullptr;
    std::shared_ptr<juce::AudioIODevice> device;
    DeviceCallWorker worker;
    const std::chrono::milliseconds deviceCallTimeout;
    std::unique_ptr<CoreAudioDeviceLivenessMonitor> livenessMonitor;
    std::vector<AudioDeviceSnapshot> devices;
    std::shared_ptr<LevelMeterState> meters;
    std::atomic<bool> deviceListChangeRequested { false };
    std::atomic<std::uint64_t> monitoredGeneration { 0 };
    std::atomic<std::uint64_t> unavailableGeneration { 0 };
    juce::String livenessStatus;
    std::uint64_t generationCounter = 0;
};

} // namespace corvale
