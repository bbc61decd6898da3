#pragma once

#include "bridge/AudioInputBlockConsumer.h"
#include "bridge/AudioInputStreamLifecycle.h"
#include "bridge/AudioTransportPolicy.h"
#include "bridge/DelayLockedLoop.h"
#include "bridge/FeasibilityAdaptiveClock.h"
#include "bridge/StampRateEstimator.h"
#include "bridge/FeasibilityBandlimitedKernel.h"
#include "bridge/FeasibilityBridgeDiagnostics.h"
#include "bridge/FeasibilityTransportDelay.h"
#include "bridge/LatencyComparison.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace corvale
{

// Carries audio from the input device's callback (the producer) to the host's processing
// callback (the consumer) across two clock domains: a bounded lock-free ring of device
// frames, a read cursor anchored a fixed distance behind the producer, an adaptive ratio that
// holds that distance, and band-limited interpolation of every host sample. When it cannot
// deliver correct audio it delivers silence and counts why.
//
// Threads: stream preparation, release, policy requests and diagnostics on the message
// thread; prepareHost / releaseHost on the host's preparation thread (never concurrent with
// processHostBlock); processInputBlock on the device thread; processHostBlock on the host's
// audio thread; stop and loss notices on device notification threads.
class FeasibilityAudioBridge : public AudioInputStreamLifecycle, public AudioInputBlockConsumer
{
public:
    static constexpr int kBankCount = 2;
    static constexpr int kMaxChannels = 32;
    static constexpr int kRingFrames = 65536;
    static constexpr int kLiveBlockSize = 128;
    static constexpr int kMaxHostBlockSize = 8192;
    static constexpr int kMaxDeviceBufferSize = 16384;
    static constexpr int kUnderrunResetStreak = 9;
    // The measured drift is trusted to within this many standard errors, and the phase
    // controller keeps at least this much authority around it.
    static constexpr double kRateConfidence = 3.0;
    static constexpr double kMinimumPhaseAuthority = 3.0e-6;

    FeasibilityAudioBridge();
    ~FeasibilityAudioBridge() override;

    FeasibilityAudioBridge (const FeasibilityAudioBridge&) = delete;
    FeasibilityAudioBridge& operator= (const FeasibilityAudioBridge&) = delete;

    //==============================================================================
    // Host side (the host's preparation thread, never concurrent with processHostBlock).
    bool prepareHost (double sampleRate, int maximumBlockSize, int hostChannelCount);
    void releaseHost();

    //==============================================================================
    // AudioInputStreamLifecycle
    AudioInputStreamPreparationResult prepareForStream (const AudioInputStreamFacts& facts) override;
    // Called on the message thread or the host's audio thread: never blocks or allocates.
    void beginStreamTransition (AudioInputStreamTransitionReason reason) noexcept override;
    // Called on a device notification thread: never blocks or allocates.
    void noteProducerStopped (std::uint64_t streamGeneration) noexcept override;
    // Called on a device notification thread: never blocks or allocates.
    void confirmProducerDeviceLoss (std::uint64_t streamGeneration) noexcept override;
    void releaseFromStream() override;
    AudioInputBlockConsumer* getRealtimeInputConsumer() noexcept override;

    //==============================================================================
    // Called on the device's audio thread: never blocks or allocates.
    void processInputBlock (const float* const* channels, int numChannels, int numFrames,
                            const AudioInputBlockContext& context) noexcept override;

    // Called on the host's audio thread: never blocks or allocates. hostPosition 0 means
    // "use the bridge's own running position"; hostTimeNs is the callback's time on the
    // clock of currentHostTimeNanoseconds (0 when unknown). The buffer is left holding audio
    // with its clear flag reset, or cleared with the flag set.
    void processHostBlock (juce::AudioBuffer<float>& buffer, bool nonRealtime, std::uint64_t hostPosition,
                           std::uint64_t hostTimeNs) noexcept;

    // Called on the host's audio thread: never blocks or allocates.
    void reportHostBlockContractViolation() noexcept;

    // The monotonic clock in nanoseconds that device stamps and host times share.
    static std::uint64_t currentHostTimeNanoseconds() noexcept;

    //==============================================================================
    // Delay, policy and latency.
    static FeasibilityTransportDelay calculateTransportDelay (double deviceRate, double hostRate,
                                                              int deviceBuffer, int designBlock,
                                                              int lookAhead) noexcept;
    // The delay `policy` asks for and the block it is designed for; invalid (target 0) when
    // the target is out of range.
    static FeasibilityTransportDelay delayForPolicy (AudioTransportPolicy policy, double deviceRate, double hostRate,
                                                     int deviceBuffer, int hostMaximumBlock, int lookAhead,
                                                     int& designBlock) noexcept;
    static LatencyComparison calculateLatencyComparison (double deviceRate, double hostRate, int deviceBuffer,
                                                         int hostMaximumBlock, int lookAhead, bool available,
                                                         std::uint64_t blocksAbove128, int largestHostBlock,
                                                         bool fallbackRequested) noexcept;

    void setDeviceInputLatencySamples (int samples) noexcept;
    int getReportedLatencySamples() const noexcept;

    // Message thread. Takes effect on the next host block that may render, or at the next
    // stream or host preparation.
    void requestTransportPolicy (AudioTransportPolicy policy, AudioInputStreamTransitionReason reason) noexcept;

    // Message thread: true once per raised request (the request is cleared).
    bool consumeAutomaticProtectedFallbackRequest() noexcept;
    void markAutomaticProtectedFallbackPerformed() noexcept;

    //==============================================================================
    // Health accounting.
    FeasibilityBridgeDiagnostics getDiagnostics() const noexcept;

    // A tagged activation counter: (stamp << 32) + count. Counts only while the stamp is odd
    // and equals the tag, saturating at 2^32 - 1.
    static bool incrementActivationCounter (std::atomic<std::uint64_t>& counter, std::uint64_t stamp) noexcept;

    // Called on either audio thread: never blocks or allocates.
    void recordWork (std::int64_t startTicks, int frames, double rate) noexcept;
    // Called on the device's audio thread: never blocks or allocates.
    void completeProducerCallback (std::uint64_t activationStamp) noexcept;

private:
    struct Bank;
    struct Anchor
    {
        std::uint64_t writePosition = 0;
        std::uint64_t frames = 0;
        std::uint64_t deviceFramePosition = 0;
        std::uint64_t hostTimeNanoseconds = 0;
        bool valid = false;
    };

    // Message / preparation thread helpers.
    void publishTransportDelay (const FeasibilityTransportDelay& delay, AudioTransportPolicy policy,
                                int designBlock) noexcept;
    void reconfigureActiveStreamForHost (double hostRate, int hostMaximumBlock);
    void recomputeReportedLatency() noexcept;
    void resetActivationHealthCounters (std::uint64_t newStamp) noexcept;
    static int backlogLimitFor (int deviceBuffer, int hostMaximumBlock, double deviceRate, double hostRate,
                                int marginFrames) noexcept;

    // Transitions (any thread, lock-free).
    std::uint64_t openTransition (AudioInputStreamTransitionReason reason) noexcept;
    void closeTransition (std::uint64_t openedValue) noexcept;
    void storeTransitionRecord (std::uint64_t sequenceValue, AudioInputStreamTransitionReason reason) noexcept;

    // Consumer helpers (host audio thread).
    bool applyPendingTransportPolicyOnConsumer() noexcept;
    void handleOversizedLiveRender (int blockSize, std::uint64_t hostPosition, double hostRate,
                                    std::uint64_t activationStamp) noexcept;
    void performConsumerReset() noexcept;
    void resetConsumerTo (std::uint64_t position) noexcept;
    void forgetTiming() noexcept;
    void recordSteadyUnderrunProvenance (std::uint64_t tail, std::uint64_t activationStamp) noexcept;
    void recoverFromExcessiveBacklog (std::uint64_t writePosition, std::uint64_t fill,
                                      std::uint64_t activationStamp) noexcept;
    bool readAnchor (Anchor& out) const noexcept;
    // Feeds both rate estimates with this block's stamps and returns the measured drift to
    // feed forward and the authority left to the phase controller. Consumer only.
    struct DriftMeasure
    {
        double feedForward = 0.0;
        double phaseAuthority = FeasibilityAdaptiveClock::kCorrectionLimit;
        bool measured = false;
    };
    DriftMeasure measureDrift (const Anchor& anchor, bool haveAnchor, std::uint64_t hostPosition,
                               std::uint64_t hostTimeNs, double hostRate, bool ratesValid) noexcept;
    // Renders from `cursor` on; returns the cursor after the block.
    double renderBlock (juce::AudioBuffer<float>& buffer, int numOutputChannels, int numSamples, double cursor,
                        double ratio) noexcept;
    void publishReadCursor (double cursor) noexcept;

    // Notification helpers.
    void freezeAndReclassifyProducerTail (std::uint64_t activationStamp) noexcept;

    static std::int64_t readTicks() noexcept;

    //==============================================================================
    std::unique_ptr<Bank[]> banks;
    std::unique_ptr<FeasibilityBandlimitedKernel[]> kernels;

    // Stream side.
    std::atomic<std::int32_t> activeBank { 0 };
    std::atomic<std::uint64_t> streamEpoch { 0 };
    std::atomic<std::uint64_t> resyncEpoch { 0 };
    std::atomic<std::uint64_t> streamGeneration { 0 };
    std::atomic<double> deviceSampleRate { 0.0 };
    std::atomic<std::int32_t> channelCount { 0 };
    std::atomic<std::int32_t> deviceBufferSize { 0 };
    std::atomic<bool> streamActive { false };
    std::atomic<bool> legacyKernelActive { true };

    // Host side.
    std::atomic<double> hostSampleRate { 0.0 };
    std::atomic<std::int32_t> hostMaximumBlockSize { 0 };
    std::atomic<std::int32_t> hostChannelCount { 0 };
    std::atomic<bool> hostPrepared { false };

    // Delay and policy.
    std::atomic<double> maxRatio { 0.0 };
    std::atomic<std::int32_t> minimumFrames { 0 };
    std::atomic<std::int32_t> blockConsumptionFrames { 0 };
    std::atomic<std::int32_t> targetFrames { 0 };
    std::atomic<std::int32_t> marginFrames { 0 };
    std::atomic<std::int32_t> policyBlockSize { 0 };
    std::atomic<std::int32_t> backlogLimitFrames { 0 };
    std::atomic<std::int32_t> deviceInputLatencySamples { 0 };
    std::atomic<std::int32_t> reportedLatencySamples { 0 };
    std::atomic<AudioTransportPolicy> requestedPolicy { AudioTransportPolicy::Protected };
    std::atomic<AudioInputStreamTransitionReason> pendingTransitionReason {
        AudioInputStreamTransitionReason::TransportPolicyChange
    };
    std::atomic<std::uint64_t> policyRequestCount { 1 };
    std::atomic<std::uint64_t> appliedRequestNumber { 1 };
    std::atomic<AudioTransportPolicy> appliedPolicy { AudioTransportPolicy::Protected };
    std::int32_t oversizeStreak = 0;          // consumer only
    std::uint64_t oversizeStreakStart = 0;    // consumer only
    std::atomic<bool> automaticFallbackRequested { false };

    // Producer anchor, published under a sequence count so the consumer reads one block's
    // values together.
    std::atomic<std::uint64_t> anchorSequence { 0 };
    std::atomic<std::uint64_t> anchorWritePosition { 0 };
    std::atomic<std::uint64_t> anchorFrames { 0 };
    std::atomic<std::uint64_t> anchorDeviceFramePosition { 0 };
    std::atomic<std::uint64_t> anchorHostTimeNanoseconds { 0 };
    std::atomic<bool> anchorValid { false };

    // Consumer-private state (host audio thread), with published copies for diagnostics.
    std::uint64_t seenStreamEpoch = 0;
    std::uint64_t seenResyncEpoch = 0;
    std::int32_t consumerBank = 0;
    double readCursor = 0.0;
    std::atomic<double> publishedReadCursor { 0.0 };
    bool anchored = false;
    std::atomic<bool> anchorEstablished { false };
    std::atomic<bool> renderStarted { false };
    bool clockResetPending = true;
    std::uint64_t underrunStreak = 0;
    bool inUnderrun = false;
    std::uint64_t ownHostPosition = 0;
    std::atomic<double> currentRatio { 1.0 };
    std::atomic<double> correctionPpm { 0.0 };
    FeasibilityAdaptiveClock clock;
    detail::DelayLockedLoop producerLine; // device block ends against their stamps
    detail::DelayLockedLoop hostLine;     // host positions against their callback times
    // The two clocks' rates, measured from the same stamps over a long window. They survive
    // resynchronisations (the device count runs on within a stream), so the clock resumes
    // from the learned drift; a new stream or a new host rate starts them afresh.
    detail::StampRateEstimator producerRateEstimate; // device frames against their stamps
    detail::StampRateEstimator hostRateEstimate;    // host samples against their callback times
    double hostRateEstimateNominal = 0.0;
    std::int64_t ticksPerSecond = 0;

    // Transitions.
    std::atomic<std::uint64_t> transitionSequence { 1 };
    std::atomic<std::uint64_t> transitionRecord { 0 };
    std::atomic<std::uint64_t> hostReleaseTransition { 0 };
    std::atomic<std::uint64_t> hostOwnedTransition { 0 };
    std::atomic<std::uint64_t> policyTransition { 0 };

    // Activations.
    std::atomic<std::uint64_t> activationStamp { 0 };
    std::atomic<std::uint64_t> steadyUnderruns { 0 };
    std::atomic<std::uint64_t> transitionUnderruns { 0 };
    std::atomic<std::uint64_t> steadyOverruns { 0 };
    std::atomic<std::uint64_t> transitionOverruns { 0 };
    std::atomic<std::uint64_t> blocksAbove128 { 0 };
    std::atomic<std::uint64_t> largestHostBlock { 0 };
    std::atomic<std::uint64_t> fallbackRequestedThisActivation { 0 };
    std::atomic<std::uint64_t> producerTail { 0 };
    std::atomic<std::uint64_t> stopNotedGeneration { 0 };
    std::atomic<std::uint64_t> lossNotedGeneration { 0 };

    // Monotonic counters.
    std::atomic<std::uint64_t> framesWritten { 0 };
    std::atomic<std::uint64_t> framesConsumed { 0 };
    std::atomic<std::uint64_t> producerCallbacks { 0 };
    std::atomic<std::uint64_t> hostBlocks { 0 };
    std::atomic<std::uint64_t> hostSamples { 0 };
    std::atomic<std::uint64_t> prefillWaitBlocks { 0 };
    std::atomic<std::uint64_t> confirmedDeviceLosses { 0 };
    std::atomic<std::uint64_t> unexplainedProducerCessations { 0 };
    std::atomic<std::uint64_t> droppedFrames { 0 };
    std::atomic<std::uint64_t> backlogRecoveries { 0 };
    std::atomic<std::uint64_t> backlogDiscardedFrames { 0 };
    std::atomic<std::uint64_t> underrunBlocks { 0 };
    std::atomic<std::uint64_t> silentBlocks { 0 };
    std::atomic<std::uint64_t> underrunRecoveries { 0 };
    std::atomic<std::uint64_t> readResets { 0 };
    std::atomic<std::uint64_t> anchorResets { 0 };
    std::atomic<std::uint64_t> lowSlackBlocks { 0 };
    std::atomic<std::uint64_t> excessFillBlocks { 0 };
    std::atomic<std::uint64_t> correctionLimitBlocks { 0 };
    std::atomic<std::uint64_t> streamsPrepared { 0 };
    std::atomic<std::uint64_t> staleGenerationBlocks { 0 };
    std::atomic<std::uint64_t> invalidBlocks { 0 };
    std::atomic<std::uint64_t> hostBlockContractViolations { 0 };
    std::atomic<std::uint64_t> oversizedLiveRenders { 0 };
    std::atomic<std::uint64_t> automaticFallbackRequests { 0 };
    std::atomic<std::uint64_t> automaticFallbacksPerformed { 0 };
    std::atomic<std::int32_t> largestOversizedBlock { 0 };
    std::atomic<std::uint64_t> lastHostPosition { 0 };
    std::atomic<std::uint64_t> deadlineMisses { 0 };

    // Load statistics.
    std::atomic<std::uint64_t> workTicks { 0 };
    std::atomic<std::uint64_t> budgetTicks { 0 };
    std::atomic<std::uint64_t> maxWorkTicks { 0 };
    std::array<std::atomic<std::uint64_t>, 101> loadHistogram {};
};

} // namespace corvale
