#pragma once

#include "acquisition/FeasibilityAcquisitionBackend.h"
#include "acquisition/FeasibilityAcquisitionSnapshot.h"
#include "acquisition/FeasibilityRealtimeStopRequest.h"
#include "bridge/AudioInputStreamTransitionReason.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvale
{

class FeasibilityAudioBridge;
class LevelMeterState;

// Turns the user's intent (exact device UID, physical channels, rate, buffer size) into one
// open, running, supervised input device feeding the bridge. Acquisition is explicit:
// nothing opens without enable, only the exact UID is used, the format must match exactly,
// and nothing reopens by itself after any stop.
//
// Every operation runs on the message thread, except requestStopFromRealtime (host audio
// thread) and the consent answer, which is moved to the message thread.
class FeasibilityAcquisitionController : public std::enable_shared_from_this<FeasibilityAcquisitionController>
{
public:
    static constexpr double kProductionActivationTimeoutMs = 2000.0;
    static constexpr int kStatusMessageLimit = 512;
    static constexpr int kStalledPollLimit = 20;
    static constexpr std::size_t kInventoryLimit = 256;
    static constexpr std::int32_t kChannelLimit = 256;

    static std::shared_ptr<FeasibilityAcquisitionController> createProduction();

    FeasibilityAcquisitionController (std::unique_ptr<FeasibilityAcquisitionBackend> backend,
                                      double activationTimeoutMs);
    ~FeasibilityAcquisitionController();

    FeasibilityAcquisitionController (const FeasibilityAcquisitionController&) = delete;
    FeasibilityAcquisitionController& operator= (const FeasibilityAcquisitionController&) = delete;

    void shutdown();
    bool refreshDevices (const juce::String& selectedUid);
    bool selectDevice (const juce::String& uid);
    bool enable (const juce::String& uid, const FeasibilityPhysicalChannelSelection& selection);
    void disable (AudioInputStreamTransitionReason reason);
    void suspend (AudioInputStreamTransitionReason reason);

    // Called on the host's audio thread: never blocks or allocates.
    void requestStopFromRealtime (FeasibilityRealtimeStopRequest request) noexcept;

    void poll();
    FeasibilityAcquisitionSnapshot getSnapshot() const;
    std::shared_ptr<FeasibilityAudioBridge> getAudioBridge() const { return bridge; }

    bool setDevelopmentRequestedBufferSize (std::int32_t frames);
    void restoreDevelopmentRequestedBufferSize (std::int32_t frames);
    bool setRequestedPhysicalSampleRate (double hz);
    void restoreRequestedPhysicalSampleRate (double hz);

    static bool isInventoryWithinBounds (const std::vector<FeasibilityInputDevice>& devices);

private:
    std::optional<FeasibilityInputDevice> findSelectedDevice() const;
    void openSelectedDevice();
    void closeForTerminalState (FeasibilityAcquisitionPhase phase, const juce::String& message,
                                AudioInputStreamTransitionReason reason);
    bool acquireProcessLocalActivation();
    void releaseProcessLocalActivation();

    void setStatus (const juce::String& message);
    void setPhaseAndStatus (FeasibilityAcquisitionPhase phase, const juce::String& message);
    void enterStopping();
    void resetRuntime();
    void handlePermissionAnswer (std::uint64_t generation, AudioInputPermissionState answer);
    bool changeRequestRestartingStream (const std::function<void()>& apply, const std::function<void()>& undo);
    bool isOperational() const noexcept { return ! isShutDown && backend != nullptr; }

    std::unique_ptr<FeasibilityAcquisitionBackend> backend;
    std::shared_ptr<FeasibilityAudioBridge> bridge;
    FeasibilityAcquisitionSnapshot state;
    std::shared_ptr<LevelMeterState> meterState;
    double activationDeadlineMs = 0.0;
    double activationTimeoutMs = 0.0;
    std::uint64_t activationGeneration = 0;
    std::uint64_t lastCallbackCount = 0;
    std::int32_t stalledPolls = 0;
    std::atomic<std::int32_t> pendingRealtimeStop { 0 };
    bool holdsProcessActivation = false;
    bool isShutDown = false;
    std::int32_t requestedBufferSize = 128;
};

} // namespace corvale
