/*
 * The record of counters, stream geometry, delay figures, anchor stamps and policy state that the
 * bridge publishes for the message thread. Every field has a default, so a record that was never
 * filled reads as no stream, with a unity ratio, a 128-frame Live block, the Protected policy on
 * both sides, the legacy kernel and an unavailable latency comparison.
 */
#pragma once

#include "bridge/AudioInputStreamTransitionReason.h"
#include "bridge/AudioTransportPolicy.h"
#include "bridge/LatencyComparison.h"

#include <cstdint>

namespace corvale
{

// Everything the bridge counts and publishes, read field by field without locks on the
// message thread. It is not a consistent snapshot across fields. Activation fields read 0
// unless they belong to the current, fully prepared stream.
struct FeasibilityBridgeDiagnostics
{
    std::uint64_t framesWritten = 0;
    std::uint64_t framesConsumed = 0;
    std::uint64_t producerCallbacks = 0;
    std::uint64_t hostBlocks = 0;
    std::uint64_t hostSamples = 0;
    std::uint64_t prefillWaitBlocks = 0;
    std::uint64_t steadyUnderruns = 0;     // activation
    std::uint64_t transitionUnderruns = 0; // activation
    std::uint64_t steadyOverruns = 0;      // activation
    std::uint64_t transitionOverruns = 0;  // activation
    std::uint64_t transitionNumber = 0;
    std::uint64_t confirmedDeviceLosses = 0;
    std::uint64_t unexplainedProducerCessations = 0;
    std::uint64_t droppedFrames = 0;
    std::uint64_t backlogRecoveries = 0;
    std::uint64_t backlogDiscardedFrames = 0;
    std::uint64_t underrunBlocks = 0;
    std::uint64_t silentBlocks = 0;
    std::uint64_t underrunRecoveries = 0;
    std::uint64_t readResets = 0;
    std::uint64_t anchorResets = 0;
    std::uint64_t lowSlackBlocks = 0;
    std::uint64_t excessFillBlocks = 0;
    std::uint64_t correctionLimitBlocks = 0;
    std::uint64_t resyncEpoch = 0;
    std::uint64_t streamsPrepared = 0;
    std::uint64_t staleGenerationBlocks = 0;
    std::uint64_t invalidBlocks = 0;
    std::uint64_t hostBlockContractViolations = 0;
    std::uint64_t oversizedLiveRenders = 0;
    std::uint64_t automaticFallbackRequests = 0;
    std::uint64_t automaticFallbacksPerformed = 0;
    std::uint64_t blocksAbove128 = 0; // activation
    std::uint64_t lastHostPosition = 0;
    std::uint64_t deadlineMisses = 0;
    std::uint64_t workTicks = 0;
    std::uint64_t budgetTicks = 0;
    std::uint64_t maxWorkTicks = 0;
    double averageLoad = 0.0;
    double p99Load = 0.0;
    // These three are read one at a time like the rest, so anchorValid need not describe the
    // position and stamp beside it.
    std::uint64_t anchorDeviceFramePosition = 0;
    std::uint64_t anchorHostTimeNanoseconds = 0;
    std::uint64_t streamEpoch = 0;
    std::uint64_t fillFrames = 0;
    double deviceSampleRate = 0.0;
    double hostSampleRate = 0.0;
    // Starts at 1.0 rather than 0, so an unfilled record shows a unity ratio next to a zero
    // correction.
    double currentRatio = 1.0;
    double correctionPpm = 0.0;
    double readCursor = 0.0;
    std::int32_t channelCount = 0;
    std::int32_t deviceBufferSize = 0;
    std::int32_t hostMaximumBlockSize = 0;
    // Defaults to 128, the same figure that blocksAbove128 counts against.
    std::int32_t liveBlockSize = 128;
    std::int32_t policyBlockSize = 0;
    std::int32_t largestOversizedBlock = 0;
    std::int32_t largestHostBlock = 0; // activation
    // This field and the four after it share their names and types with
    // FeasibilityTransportDelay's fields, where a targetFrames of 0 marks invalid inputs.
    std::int32_t marginFrames = 0;
    double maxRatio = 0.0;
    std::int32_t minimumFrames = 0;
    std::int32_t blockConsumptionFrames = 0;
    std::int32_t targetFrames = 0;
    std::int32_t kernelTapCount = 0;
    std::int32_t kernelLookAhead = 0;
    std::int32_t backlogLimitFrames = 0;
    std::int32_t reportedLatencySamples = 0;
    bool anchorValid = false;
    bool streamActive = false;
    bool hostPrepared = false;
    bool renderStarted = false;
    bool anchorEstablished = false;
    bool automaticFallbackRequestPending = false;
    bool fallbackRequestedThisActivation = false;
    bool transitionOpen = false;
    AudioInputStreamTransitionReason transitionReason = AudioInputStreamTransitionReason::None;
    // Requested and applied policies are separate fields; both start at Protected, so a fresh
    // record shows them equal.
    AudioTransportPolicy requestedPolicy = AudioTransportPolicy::Protected;
    AudioTransportPolicy appliedPolicy = AudioTransportPolicy::Protected;
    bool legacyKernelActive = true;
    // Defaults to the unavailable comparison: all zeros with verdict Unavailable.
    LatencyComparison latency;
};

} // namespace corvale
