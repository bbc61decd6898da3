#pragma once

#include "acquisition/FeasibilityAcquisitionController.h"
#include "acquisition/FeasibilityPhysicalChannelSelection.h"
#include "plugin/FeasibilityLifecycleMonitor.h"
#include "plugin/PluginProjectState.h"
#include "plugin/ProductionPluginRuntimeSnapshot.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace corvale
{

class FeasibilityAudioBridge;

// The object the host talks to. It writes the acquired device audio (or silence) to its
// output bus in the host's callback, keeps the user's intent in the project, offers the
// window its ...FromUser operations, and supervises acquisition on a 10 Hz timer.
//
// The host's input bus exists for layout compatibility and is never read.
//
// Threads. The message thread owns the acquisition controller and, through it, the device
// layer: only code running there calls them (the timer, queued restores, the window's
// operations). In a plug-in on Linux that is the wrapper's own JUCE message thread, while
// hosts call us on threads of their own, so every other entry point either stays off the
// controller or hands its work over without waiting:
// - setStateInformation (any thread) decodes, records the intent under stateLock at once
//   (so getStateInformation returns it straight away) and queues the restore for the
//   message thread; called on the message thread it restores at once;
// - getStateInformation (any thread) only copies the intent under stateLock;
// - prepareToPlay and releaseResources (the host's preparation thread) touch the bridge's
//   host side and atomics only, and leave the latency report to the message thread;
// - processBlock, processBlockBypassed and parameterValueChanged (any thread, the audio
//   thread included) never block or allocate and reach the controller only through its
//   real-time stop request;
// - the destructor (any thread) holds the message thread still while it stops supervision
//   and shuts acquisition down, so no timer tick or queued restore outlives us.
// Nothing here waits for the message thread while holding a lock, and nothing calls the
// host while holding stateLock, so a host that holds its own locks while it calls us
// cannot deadlock with us. Device calls that could hang are bounded in the device layer.
class FeasibilityPluginProcessor : public juce::AudioProcessor,
                                   public juce::Timer,
                                   private juce::AsyncUpdater,
                                   public juce::AudioProcessorParameter::Listener
{
public:
    static constexpr int kTimerIntervalMs = 100;

    explicit FeasibilityPluginProcessor (std::shared_ptr<FeasibilityAcquisitionController> controller = {},
                                         std::shared_ptr<FeasibilityLifecycleMonitor> monitor = {});
    ~FeasibilityPluginProcessor() override;

    const juce::String getName() const override { return "Corvale"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    // Called on the host's audio thread: never blocks or allocates.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // Called on the host's audio thread: never blocks or allocates.
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    // Any thread.
    void getStateInformation (juce::MemoryBlock& destData) override;
    // Any thread; the controller hears of it on the message thread.
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    // The window's operations; message thread only.
    PluginProjectState getProjectState() const;
    FeasibilityPhysicalChannelSelection currentSelection() const;
    FeasibilityAcquisitionSnapshot getAcquisitionSnapshot() const;
    ProductionPluginRuntimeSnapshot getProductionRuntimeSnapshot() const;
    bool refreshAcquisitionDevices();
    bool selectAcquisitionDeviceFromUser (const juce::String& uid);
    bool setAcquisitionModeFromUser (AcquisitionMode mode);
    bool setPhysicalChannelsFromUser (std::int32_t first, std::int32_t second);
    bool setStereoToMonoPolicyFromUser (StereoToMonoPolicy policy);
    bool setRequestedBufferSizeFromUser (std::int32_t frames);
    bool setRequestedPhysicalSampleRateFromUser (double hz);
    bool setTransportPolicyFromUser (AudioTransportPolicy policy);
    bool requestAcquisitionEnabledFromUser (bool enabled);
    bool setProjectStateIntent (PluginProjectState newState);

    std::shared_ptr<FeasibilityAudioBridge> getAudioBridge() const { return bridge; }

    static BusesProperties makeBusesProperties();

    // Supervision, every 100 ms on the message thread (public so a host without a message
    // loop, or a test, can drive it).
    void timerCallback() override;
    // May be called on any thread, the audio thread included: never blocks or allocates.
    void parameterValueChanged (int parameterIndex, float newValue) override;
    void parameterGestureChanged (int, bool) override {}

private:
    void handleAsyncUpdate() override;
    bool isOnMessageThread() const;
    // Hands the restored intent to the controller if a restore is queued. Message thread.
    void applyQueuedRestore();
    void processAcquiredAudio (juce::AudioBuffer<float>& buffer) noexcept;
    void publishLatency();
    void notifyHost();
    void setIntentEnabled (bool enabled);
    // Hands the project's buffer size and rate to the controller and refreshes its devices
    // with the project's device selected.
    void passDeviceRequestsToController (const PluginProjectState& state);
    void storeRealtimeCopies (const PluginProjectState& state) noexcept;
    // Ends a user change that stopped acquisition and recorded `recorded`: starts again if it
    // was running (withdrawing the intent if that fails) and tells the host.
    bool restartAfterUserChange (const PluginProjectState& recorded, bool wasEnabled);
    static FeasibilityPhysicalChannelSelection selectionFor (const PluginProjectState& state);
    void bump (std::atomic<std::int32_t> FeasibilityLifecycleMonitor::*counter) noexcept;

    std::shared_ptr<FeasibilityAcquisitionController> controller;
    std::shared_ptr<FeasibilityAudioBridge> bridge;
    std::shared_ptr<FeasibilityLifecycleMonitor> lifecycleMonitor;
    juce::AudioParameterBool* bypassParameter = nullptr;
    juce::AudioBuffer<float> acquiredScratch;
    // Written by the host's preparation thread; read by the audio thread (never at the same
    // time, the host promises) and by the message thread's snapshot.
    std::atomic<std::int32_t> preparedHostBlockSize { 0 };
    std::atomic<bool> hostPrepared { false };
    std::uint64_t hostSamplePosition = 0;
    std::int32_t reportedLatencySamples = 0; // message thread
    std::atomic<AcquisitionMode> realtimeAcquisitionMode { AcquisitionMode::Mono };
    std::atomic<StereoToMonoPolicy> realtimeStereoToMonoPolicy { StereoToMonoPolicy::SumLR };
    // Guards the intent and the restore bookkeeping, which host threads write.
    mutable std::mutex stateLock;
    PluginProjectState projectState;
    std::uint64_t projectStateRestoreSuccesses = 0;
    std::uint64_t projectStateRestoreFailures = 0;
    bool lastRestoreRejected = false;
    bool lastRestoreMigrated = false;
    juce::String lastRestoreMessage { "No project-state restore has been attempted." };
    bool automaticFallbackPending = false;
    // A restore recorded on a host thread that the message thread has yet to hand to the
    // controller. Under stateLock.
    bool restoreQueued = false;
    // A restored project that was saved running, restored before the host prepared us: the
    // bridge cannot accept a stream yet, so the start waits for the first tick after the
    // host's preparation instead of failing and withdrawing the saved intent. Message thread.
    bool restoreEnablePending = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FeasibilityPluginProcessor)
};

} // namespace corvale
