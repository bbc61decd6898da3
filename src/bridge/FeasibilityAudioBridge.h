#pragma once

#include "bridge/AudioInputBlockConsumer.h"
#include "bridge/AudioInputStreamLifecycle.h"
#include "bridge/AudioTransportPolicy.h"
#include "bridge/BridgeHealthAccounting.h"
#include "bridge/FeasibilityAdaptiveClock.h"
#include "bridge/FeasibilityBandlimitedKernel.h"
#include "bridge/FeasibilityBridgeDiagnostics.h"
#include "bridge/FeasibilityTransportDelay.h"
#include "bridge/LatencyComparison.h"
#include "bridge/ProducerAnchor.h"
#include "bridge/RingBank.h"
#include "bridge/StampRateEstimator.h"
#include "bridge/TransportDelayCalculator.h"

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
    static constexpr int kMaxChannels = RingBank::kMaxChannels;
    static constexpr int kRingFrames = RingBank::kFrames;
    static constexpr int kLiveBlockSize = TransportDelayCalculator::kLiveBlockSize;
    static constexpr int kMaxHostBlockSize = 8192;
    static constexpr int kMaxDeviceBufferSize = 16384;
    static constexpr int kUnderrunResetStreak = 9;
    // The measured drift is trusted to within this many standard errors, and the phase
    // controller keeps at least this much authority around it.
    static constexpr double kRateConfidence = 3.0;
    static constexpr double kMinimumPhaseAuthority = FeasibilityAdaptiveClock::kHoldAuthority;
    // Frames lost upstream (seen as a step in the device's stamps) up to this many are made
    // up by moving the cursor back; more resynchronise.
    static constexpr int kMaximumStepFrames = 16384;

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
    // Delay, policy and latency (the arithmetic is TransportDelayCalculator's).
    static FeasibilityTransportDelay calculateTransportDelay (double deviceRate, double hostRate,
                                                              int deviceBuffer, int designBlock,
                                                              int lookAhead) noexcept
    {
        return TransportDelayCalculator::calculate (deviceRate, hostRate, deviceBuffer, designBlock, lookAhead);
    }
    static FeasibilityTransportDelay delayForPolicy (AudioTransportPolicy policy, double deviceRate, double hostRate,
                                                     int deviceBuffer, int hostMaximumBlock, int lookAhead,
                                                     int& designBlock) noexcept
    {
        return TransportDelayCalculator::forPolicy (policy, deviceRate, hostRate, deviceBuffer, hostMaximumBlock,
                                                    lookAhead, designBlock);
    }
    static LatencyComparison calculateLatencyComparison (double deviceRate, double hostRate, int deviceBuffer,
                                                         int hostMaximumBlock, int lookAhead, bool available,
                                                         std::uint64_t blocksAbove128, int largestHostBlock,
                                                         bool fallbackRequested) noexcept
    {
        return TransportDelayCalculator::compare (deviceRate, hostRate, deviceBuffer, hostMaximumBlock, lookAhead,
                                                  available, blocksAbove128, largestHostBlock, fallbackRequested);
    }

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
    static bool incrementActivationCounter (std::atomic<std::uint64_t>& counter, std::uint64_t stamp) noexcept
    {
        return BridgeHealthAccounting::incrementActivationCounter (counter, stamp);
    }

    // Called on either audio thread: never blocks or allocates.
    void recordWork (std::int64_t startTicks, int frames, double rate) noexcept
    {
        health.recordWork (startTicks, frames, rate);
    }
    // Called on the device's audio thread: never blocks or allocates.
    void completeProducerCallback (std::uint64_t activationStamp) noexcept
    {
        health.completeProducerCallback (activationStamp);
    }

private:
    using Anchor = ProducerAnchor::Values;

    // Message / preparation thread helpers.
    void publishTransportDelay (const FeasibilityTransportDelay& delay, AudioTransportPolicy policy,
                                int designBlock) noexcept;
    void reconfigureActiveStreamForHost (double hostRate, int hostMaximumBlock);
    void recomputeReportedLatency() noexcept;
    bool waitUntilNoBlockReads (int bank) const noexcept;
    void publishKernelShape (const FeasibilityBandlimitedKernel& kernel) noexcept;

    // Transitions (any thread, lock-free).
    std::uint64_t openTransition (AudioInputStreamTransitionReason reason) noexcept;
    void closeTransition (std::uint64_t openedValue) noexcept;
    void storeTransitionRecord (std::uint64_t sequenceValue, AudioInputStreamTransitionReason reason) noexcept;

    // Consumer helpers (host audio thread).
    bool applyPendingTransportPolicyOnConsumer (int bank) noexcept;
    int claimActiveBank() noexcept;
    void handleOversizedLiveRender (int blockSize, std::uint64_t hostPosition, double hostRate,
                                    std::uint64_t activationStamp) noexcept;
    void performConsumerReset() noexcept;
    void resetConsumerTo (std::uint64_t position) noexcept;
    void forgetTiming() noexcept;
    void recoverFromExcessiveBacklog (std::uint64_t writePosition, std::uint64_t fill,
                                      std::uint64_t activationStamp) noexcept;
    // Feeds both rate estimates with this block's stamps and returns the measured drift to
    // feed forward, the authority left to the phase controller and any step the device's
    // stamps took. Consumer only.
    struct DriftMeasure
    {
        double feedForward = 0.0;
        double phaseAuthority = FeasibilityAdaptiveClock::kCorrectionLimit;
        bool measured = false;
        double producerStepNanoseconds = 0.0;
    };
    DriftMeasure measureDrift (const Anchor& anchor, bool haveAnchor, std::uint64_t hostPosition,
                               std::uint64_t hostTimeNs, double hostRate, bool ratesValid) noexcept;
    // What one host block has learned so far, handed from each step of processHostBlock to
    // the next.
    struct HostBlock
    {
        std::int64_t startTicks = 0;
        std::uint64_t stamp = 0;           // the activation it counts for
        std::uint64_t sequenceAtStart = 0; // the transition sequence when it began
        int n = 0;
        std::uint64_t samples = 0;
        double hostRate = 0.0;
        std::uint64_t position = 0; // host samples
        std::uint64_t hostTimeNs = 0;
        int claimedBank = 0;
        std::uint64_t epoch = 0; // the stream epoch it synchronised to
        int bankAtSync = 0;
        // The ring positions it reads between, and the frames between them.
        std::uint64_t r = 0;
        std::uint64_t w = 0;
        std::uint64_t fill = 0;
        // The stream's shape as this block sees it.
        double deviceRate = 0.0;
        int lookBehind = 0;
        int lookAhead = 0;
        int target = 0;
        int margin = 0;
        int deviceBuffer = 0;
        bool ratesValid = false;
        // Where the time lines put the producer at this block's time.
        DriftMeasure drift;
        bool linesReady = false;
        double producerPosition = 0.0;
    };

    // The steps of processHostBlock, in order; each but the last returns false when the block
    // ends there, silent.
    // Checks the block against the host's contract and the stream, counts its size, claims
    // the bank it reads and applies a pending policy or refuses an oversized block under Live.
    bool admitHostBlock (HostBlock& block, bool nonRealtime) noexcept;
    // Follows a new stream, a new bank or a request to drop timing.
    bool resynchronise (HostBlock& block) noexcept;
    // Reads the ring's positions and keeps the fill within what the ring and the backlog
    // limit allow.
    bool guardFill (HostBlock& block) noexcept;
    // Feeds both stamp lines, reads the producer's position off them, anchors the cursor or
    // follows a step in the device's stamps.
    bool advanceTimeLines (HostBlock& block) noexcept;
    // The ratio the clock chooses for this block, published for diagnostics.
    double chooseRatio (const HostBlock& block) noexcept;
    // Renders the block, or waits for the prefill, or counts an underrun.
    void renderOrUnderrun (juce::AudioBuffer<float>& buffer, const HostBlock& block, double ratio) noexcept;
    // True while no preparation has replaced the stream or the bank this block synchronised to.
    bool isStillSynchronised (const HostBlock& block) const noexcept;

    // Renders from `cursor` on; returns the cursor after the block.
    double renderBlock (juce::AudioBuffer<float>& buffer, int numOutputChannels, int numSamples, double cursor,
                        double ratio) noexcept;
    void publishReadCursor (double cursor) noexcept;

    //==============================================================================
    std::unique_ptr<RingBank[]> banks;
    std::unique_ptr<FeasibilityBandlimitedKernel[]> kernels;

    // Stream side.
    std::atomic<std::int32_t> activeBank { 0 };
    // Counters that look alike:
    // - streamEpoch counts stream preparations and releases: the consumer starts afresh (new
    //   bank, new stamp lines) when it moves.
    // - resyncEpoch counts requests to drop timing and re-anchor: host preparations and
    //   releases, stream changes, overruns, ring faults, policy changes. The consumer follows it
    //   with seenResyncEpoch; a resynchronisation it makes itself it marks as seen.
    // - streamGeneration is the device side's number for the running stream (not ours): blocks
    //   and stop or loss notices of another generation are stale.
    // - transitionSequence is odd while a transition is open. Opening sets it to an odd value
    //   above every earlier one (replacing a transition still open); closing clears the low bit
    //   if it still holds the value that was opened. transitionRecord holds the latest
    //   transition's number (sequence / 2) and reason for diagnostics; the *Transition fields
    //   hold the opened value of a transition someone else must close.
    // - policyRequestCount numbers the policy requests; appliedRequestNumber is the request whose
    //   policy is in force, and the consumer applies a newer one.
    // - The producer anchor's sequence (ProducerAnchor) and the activation stamp that tags the
    //   health counters (BridgeHealthAccounting) are documented where they live.
    std::atomic<std::uint64_t> streamEpoch { 0 };
    std::atomic<std::uint64_t> resyncEpoch { 0 };
    std::atomic<std::uint64_t> streamGeneration { 0 };
    std::atomic<double> deviceSampleRate { 0.0 };
    std::atomic<std::int32_t> channelCount { 0 };
    std::atomic<std::int32_t> deviceBufferSize { 0 };
    std::atomic<bool> streamActive { false };
    std::atomic<bool> legacyKernelActive { true };
    // The active kernel's shape as diagnostics read it: the kernel itself may be rebuilt while
    // they run.
    std::atomic<std::int32_t> activeKernelTapCount { 0 };
    std::atomic<std::int32_t> activeKernelLookAhead { 0 };
    // The bank whose ring and kernel the host block in progress reads, or -1 between blocks.
    // A stream preparation rebuilds a bank's kernel only while no block reads it: two
    // preparations between two host blocks would otherwise rebuild the bank a block still reads.
    std::atomic<std::int32_t> bankInUse { -1 };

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
    std::int32_t oversizeStreak = 0;       // consumer only
    std::uint64_t oversizeStreakStart = 0; // consumer only
    std::atomic<bool> automaticFallbackRequested { false };

    // Where the producer's newest block landed: published on the device thread, read on the
    // host thread.
    ProducerAnchor producerAnchor;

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
    // The two clocks' rates and phases, measured from their stamps over a long window: the
    // anchor and the clock's fill are taken from these lines, not from single stamps. They
    // survive resynchronisations (the device count runs on within a stream), so the clock
    // resumes from the learned drift; a new stream or a new host rate starts them afresh.
    detail::StampRateEstimator producerRateEstimate; // device block ends against their stamps
    detail::StampRateEstimator hostRateEstimate;     // host samples against their callback times
    // Ring position minus the device's frame count, from the newest anchor (the two differ by
    // the frames the ring dropped and by where the stream's count started).
    double deviceToRing = 0.0;
    double hostRateEstimateNominal = 0.0;

    // Transitions.
    std::atomic<std::uint64_t> transitionSequence { 1 };
    std::atomic<std::uint64_t> transitionRecord { 0 };
    std::atomic<std::uint64_t> hostReleaseTransition { 0 };
    std::atomic<std::uint64_t> hostOwnedTransition { 0 };
    std::atomic<std::uint64_t> policyTransition { 0 };

    // The stream generation whose stop or loss notice was already taken: each counts once.
    std::atomic<std::uint64_t> stopNotedGeneration { 0 };
    std::atomic<std::uint64_t> lossNotedGeneration { 0 };

    BridgeHealthAccounting health;
};

} // namespace corvale
