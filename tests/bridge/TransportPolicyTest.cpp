/*
 * Checks how the bridge sizes its transport delay and compares the Protected and Live policies.
 * The first tests call the static calculators directly and pin worked numbers. The rest use a
 * BridgeRig: they prepare host and stream, push device blocks, pull host blocks, and read the
 * results back from the diagnostics and the reported latency. A policy request only takes effect
 * on the next host block or stream preparation. Oversized Live blocks can raise a one-shot request
 * to fall back to Protected.
 */
#include "bridge/BridgeRig.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvale
{
namespace
{

using test::BridgeRig;
using Verdict = LatencyComparisonVerdict;

// Inputs are the two rates, the device buffer, the design block and the look-ahead. Margin,
// minimum, consumption and target are the expected results, in frames.
struct DelayCase
{
    const char* name;
    double deviceRate;
    double hostRate;
    int deviceBuffer;
    int designBlock;
    int lookAhead;
    int margin;
    int minimum;
    int consumption;
    int target;
};

class TransportDelay : public ::testing::TestWithParam<DelayCase>
{
};

// The anchor, the clock and the host share one distance: what a design block reads plus the
// device buffer and the margin.
TEST_P (TransportDelay, TargetCoversTheDesignBlockTheDeviceBufferAndTheMargin)
{
    const auto& c = GetParam();
    const auto d = FeasibilityAudioBridge::calculateTransportDelay (c.deviceRate, c.hostRate, c.deviceBuffer,
                                                                    c.designBlock, c.lookAhead);
    // maxRatio is the device-to-host rate ratio widened by the 1.0004 factor. For the first case
    // that is 48000 / 44100 × 1.0004 ≈ 1.08887.
    EXPECT_DOUBLE_EQ (d.maxRatio, c.deviceRate / c.hostRate * 1.0004);
    EXPECT_EQ (d.marginFrames, c.margin);
    EXPECT_EQ (d.minimumFrames, c.minimum);
    EXPECT_EQ (d.blockConsumptionFrames, c.consumption);
    EXPECT_EQ (d.targetFrames, c.target);
}

// In all five rows target = consumption + device buffer + margin (653 + 256 + 96 = 1005), and
// minimum = device buffer + margin + look-ahead (256 + 96 + 96 = 448). At equal rates consumption
// is the design block plus the look-ahead, e.g. 1024 + 5 = 1029. The margin is 96 frames at 48 kHz
// and 89 at 44.1 kHz, about 2 ms each.
INSTANTIATE_TEST_SUITE_P (
    WorkedExamples, TransportDelay,
    ::testing::Values (DelayCase { "protected48kInto44k", 48000.0, 44100.0, 256, 512, 96, 96, 448, 653, 1005 },
                       DelayCase { "live48kInto44k", 48000.0, 44100.0, 256, 128, 96, 96, 448, 235, 587 },
                       DelayCase { "protectedEqualRates", 48000.0, 48000.0, 128, 1024, 5, 96, 229, 1029, 1253 },
                       DelayCase { "liveEqualRates", 48000.0, 48000.0, 128, 128, 5, 96, 229, 133, 357 },
                       DelayCase { "designBlockOfOne", 44100.0, 44100.0, 64, 1, 5, 89, 158, 6, 159 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (TransportDelay, InvalidInputsGiveAnAllZeroRecord)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case breaks one input: a zero device rate, a NaN host rate, a zero buffer, a zero
    // design block or a negative look-ahead. Any one of them must zero every field, maxRatio
    // included.
    const struct
    {
        double device, host;
        int buffer, block, lookAhead;
    } cases[] = { { 0.0, 48000.0, 256, 512, 96 }, { 48000.0, nan, 256, 512, 96 }, { 48000.0, 48000.0, 0, 512, 96 }, { 48000.0, 48000.0, 256, 0, 96 }, { 48000.0, 48000.0, 256, 512, -1 } };
    for (const auto& c : cases)
    {
        const auto d = FeasibilityAudioBridge::calculateTransportDelay (c.device, c.host, c.buffer, c.block, c.lookAhead);
        EXPECT_EQ (d.maxRatio, 0.0);
        EXPECT_EQ (d.marginFrames, 0);
        EXPECT_EQ (d.minimumFrames, 0);
        EXPECT_EQ (d.blockConsumptionFrames, 0);
        EXPECT_EQ (d.targetFrames, 0);
    }
}

// The host maximum, blocksAbove128, largestHostBlock and fallback describe what the stream has
// seen. savingSamples and verdict are the expected results.
struct ComparisonCase
{
    const char* name;
    int hostMaximum;
    std::uint64_t blocksAbove128;
    int largestHostBlock;
    bool fallback;
    int savingSamples;
    Verdict verdict;
};

class LatencyComparisonVerdicts : public ::testing::TestWithParam<ComparisonCase>
{
};

TEST_P (LatencyComparisonVerdicts, ComparesBothPoliciesForTheStream)
{
    const auto& c = GetParam();
    // The stream is fixed at 48 kHz on both sides, with a 128-frame device buffer and look-ahead
    // 5. So Live's target is always 357 (133 + 128 + 96), and only the host maximum moves the
    // Protected target.
    const auto r = FeasibilityAudioBridge::calculateLatencyComparison (48000.0, 48000.0, 128, c.hostMaximum, 5, true,
                                                                       c.blocksAbove128, c.largestHostBlock, c.fallback);
    EXPECT_TRUE (r.available);
    EXPECT_EQ (r.liveTargetFrames, 357);
    EXPECT_EQ (r.savingSamples, c.savingSamples);
    EXPECT_DOUBLE_EQ (r.savingMs, c.savingSamples * 1000.0 / 48000.0);
    EXPECT_EQ (r.verdict, c.verdict);
}

// The saving is Protected's target minus Live's: 1253 − 357 = 896 for a 1024 host maximum, 0 at
// 128 and 1 at 129. A fallback outranks larger blocks. Either a nonzero count above 128 or a
// largest block of 129 alone counts as larger blocks. A 1-sample saving is only Negligible.
INSTANTIATE_TEST_SUITE_P (
    Verdicts, LatencyComparisonVerdicts,
    ::testing::Values (ComparisonCase { "reduction", 1024, 0, 128, false, 896, Verdict::Reduction },
                       ComparisonCase { "largerBlocksSeen", 1024, 1, 1024, false, 896, Verdict::LargerHostBlocksObserved },
                       ComparisonCase { "largestBlockAbove128", 1024, 0, 129, false, 896, Verdict::LargerHostBlocksObserved },
                       ComparisonCase { "fallbackWins", 1024, 5, 1024, true, 896, Verdict::AutomaticFallback },
                       ComparisonCase { "noReduction", 128, 0, 128, false, 0, Verdict::NoReduction },
                       ComparisonCase { "negligible", 129, 0, 64, false, 1, Verdict::NegligibleReduction }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (LatencyComparison, UnavailableIsAllZeros)
{
    // The comparison is unavailable when the sixth argument is false, when the device rate is
    // zero, or when the device buffer is zero. Each case must also zero the Protected target and
    // the Live delay, not just clear the flag.
    for (const auto& r : { FeasibilityAudioBridge::calculateLatencyComparison (48000.0, 48000.0, 128, 1024, 5, false, 0, 0, false),
                           FeasibilityAudioBridge::calculateLatencyComparison (0.0, 48000.0, 128, 1024, 5, true, 0, 0, false),
                           FeasibilityAudioBridge::calculateLatencyComparison (48000.0, 48000.0, 0, 1024, 5, true, 0, 0, false) })
    {
        EXPECT_FALSE (r.available);
        EXPECT_EQ (r.protectedTargetFrames, 0);
        EXPECT_EQ (r.liveDelaySamples, 0);
        EXPECT_EQ (r.verdict, Verdict::Unavailable);
    }
}

//==============================================================================
class BridgePolicy : public ::testing::Test
{
protected:
    // A gtest ASSERT failure here returns only from this helper, so the calling test carries on
    // after it.
    void prepare (double hostRate, int hostMaximum, double deviceRate, int deviceBuffer)
    {
        ASSERT_TRUE (rig.prepareHost (hostRate, hostMaximum));
        ASSERT_TRUE (rig.prepareStream (deviceRate, deviceBuffer, 2));
    }

    // A host block of n samples at the given host position.
    bool block (int n, std::uint64_t position)
    {
        // A fresh two-channel buffer is built for each call. The tests read a false return as a
        // silent block.
        juce::AudioBuffer<float> buffer (2, n);
        return rig.pullBlock (buffer, position);
    }

    BridgeRig rig;
};

TEST_F (BridgePolicy, ReportedLatencyIsTheTargetInHostSamplesPlusTheDeviceInputLatency)
{
    prepare (44100.0, 512, 48000.0, 256);
    // 924 = ceil (1005 × 44100 / 48000): the Protected target for this stream, converted to host
    // samples and rounded up.
    EXPECT_EQ (rig.bridge->getReportedLatencySamples(), 924);

    rig.bridge->setDeviceInputLatencySamples (48);
    EXPECT_EQ (rig.bridge->getReportedLatencySamples(), 968); // ceil ((1005 + 48) * 44100 / 48000)
    // A negative device input latency counts as none, so the result falls back to 924.
    rig.bridge->setDeviceInputLatencySamples (-5);
    EXPECT_EQ (rig.bridge->getReportedLatencySamples(), 924);
}

TEST_F (BridgePolicy, PolicyChangeAppliesOnTheNextHostBlockWhichStaysSilent)
{
    prepare (44100.0, 512, 48000.0, 256);
    rig.bridge->requestTransportPolicy (AudioTransportPolicy::Live, AudioInputStreamTransitionReason::TransportPolicyChange);
    auto d = rig.diagnostics();
    EXPECT_EQ (d.requestedPolicy, AudioTransportPolicy::Live);
    // The request only records the requested policy; Protected stays applied until a host block
    // arrives.
    EXPECT_EQ (d.appliedPolicy, AudioTransportPolicy::Protected);

    for (int b = 0; b < 8; ++b)
        rig.pushBlock();
    // Device blocks have been pushed first, yet the switching block is still reported silent.
    EXPECT_FALSE (block (128, 0));
    d = rig.diagnostics();
    EXPECT_EQ (d.appliedPolicy, AudioTransportPolicy::Live);
    EXPECT_EQ (d.targetFrames, 587);
    EXPECT_EQ (d.policyBlockSize, 128);
    // Live's target 587 (235 + 256 + 96) becomes ceil (587 × 44100 / 48000) = 540 host samples.
    EXPECT_EQ (rig.bridge->getReportedLatencySamples(), 540);
    EXPECT_TRUE (d.transitionOpen);
    EXPECT_EQ (d.transitionReason, AudioInputStreamTransitionReason::TransportPolicyChange);

    // The next block resynchronises and closes the policy's transition.
    block (128, 128);
    EXPECT_FALSE (rig.diagnostics().transitionOpen);
}

TEST_F (BridgePolicy, RequestWithoutAStreamWaitsForTheNextPreparation)
{
    ASSERT_TRUE (rig.prepareHost (44100.0, 512));
    rig.bridge->requestTransportPolicy (AudioTransportPolicy::Live, AudioInputStreamTransitionReason::TransportPolicyChange);
    // With no stream prepared nothing applies the request. It is kept, and the next prepareStream
    // applies it at once, giving Live's 587.
    EXPECT_EQ (rig.diagnostics().appliedPolicy, AudioTransportPolicy::Protected);

    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    const auto d = rig.diagnostics();
    EXPECT_EQ (d.appliedPolicy, AudioTransportPolicy::Live);
    EXPECT_EQ (d.targetFrames, 587);
}

TEST_F (BridgePolicy, ProtectedRendersBlocksAbove128)
{
    prepare (48000.0, 1024, 48000.0, 128);
    juce::AudioBuffer<float> buffer (2, 1024);
    bool rendered = false;
    for (int b = 0; b < 40; ++b)
    {
        for (int i = 0; i < 8; ++i)
            rig.pushBlock();
        // Each round pushes eight device blocks before one 1024-sample pull. `rendered` only
        // records whether any pull produced audio.
        rendered = rig.pullNext (buffer) || rendered;
    }
    EXPECT_TRUE (rendered);
    const auto d = rig.diagnostics();
    // Under Protected a large block is neither silenced nor counted as an oversized Live render,
    // but all 40 pulls still count as blocks above 128.
    EXPECT_EQ (d.oversizedLiveRenders, 0u);
    EXPECT_EQ (d.blocksAbove128, 40u);
    EXPECT_EQ (d.largestHostBlock, 1024);
    EXPECT_EQ (d.latency.verdict, Verdict::LargerHostBlocksObserved);
}

TEST_F (BridgePolicy, ComparisonInTheDiagnosticsFollowsTheBlocksSeen)
{
    prepare (48000.0, 1024, 48000.0, 128);
    auto d = rig.diagnostics();
    EXPECT_TRUE (d.latency.available);
    // These values match the calculator's protectedEqualRates and reduction rows; 896 samples at
    // 48 kHz is 18.67 ms.
    EXPECT_EQ (d.latency.protectedTargetFrames, 1253);
    EXPECT_EQ (d.latency.savingSamples, 896);
    EXPECT_NEAR (d.latency.savingMs, 18.67, 0.01);
    EXPECT_EQ (d.latency.verdict, Verdict::Reduction);

    // A single 1024-sample block is enough to turn the verdict.
    block (1024, 0);
    EXPECT_EQ (rig.diagnostics().latency.verdict, Verdict::LargerHostBlocksObserved);
}

struct OversizeCase
{
    const char* name;
    std::vector<std::uint64_t> positions;
    std::uint64_t requests;
};

class LiveOversize : public BridgePolicy, public ::testing::WithParamInterface<OversizeCase>
{
};

// Three oversized Live blocks within two seconds of host time, counted from the first, ask
// once for a return to Protected.
TEST_P (LiveOversize, ThreeWithinTwoSecondsRequestOneFallback)
{
    prepare (48000.0, 512, 48000.0, 128);
    rig.bridge->requestTransportPolicy (AudioTransportPolicy::Live, AudioInputStreamTransitionReason::TransportPolicyChange);
    // The 128-sample block applies Live. Each later 129-sample block is one sample over, so it
    // must be silenced and open an OversizedLiveRender transition.
    block (128, 1); // applies Live

    for (const auto position : GetParam().positions)
    {
        EXPECT_FALSE (block (129, position));
        EXPECT_TRUE (rig.diagnostics().transitionOpen);
        EXPECT_EQ (rig.diagnostics().transitionReason, AudioInputStreamTransitionReason::OversizedLiveRender);
    }

    const auto d = rig.diagnostics();
    EXPECT_EQ (d.oversizedLiveRenders, GetParam().positions.size());
    EXPECT_EQ (d.largestOversizedBlock, 129);
    EXPECT_EQ (d.silentBlocks, GetParam().positions.size());
    EXPECT_EQ (d.automaticFallbackRequests, GetParam().requests);
    EXPECT_EQ (d.fallbackRequestedThisActivation, GetParam().requests > 0);
    EXPECT_EQ (d.automaticFallbackRequestPending, GetParam().requests > 0);
    EXPECT_EQ (d.latency.verdict, GetParam().requests > 0 ? Verdict::AutomaticFallback : Verdict::LargerHostBlocksObserved);

    // The request can be consumed only once; the second call must return false.
    EXPECT_EQ (rig.bridge->consumeAutomaticProtectedFallbackRequest(), GetParam().requests > 0);
    EXPECT_FALSE (rig.bridge->consumeAutomaticProtectedFallbackRequest());
}

// The window is two seconds of host time counted from the first oversized block, and it is
// inclusive. 97000 − 1000 = 96000 samples (2 s at 48 kHz) still counts, while 97001 does not. A
// fourth block inside the window raises no second request.
INSTANTIATE_TEST_SUITE_P (
    Streaks, LiveOversize,
    ::testing::Values (OversizeCase { "threeQuickly", { 1000, 1129, 1258 }, 1 },
                       OversizeCase { "threeAtTheWindowsEdge", { 1000, 50000, 97000 }, 1 },
                       OversizeCase { "fourStillOne", { 1000, 1129, 1258, 1387 }, 1 },
                       OversizeCase { "spreadBeyondTwoSeconds", { 1000, 2000, 97001 }, 0 },
                       OversizeCase { "two", { 1000, 1129 }, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (BridgePolicy, AutomaticFallbackRoundTrip)
{
    prepare (48000.0, 512, 48000.0, 128);
    rig.bridge->requestTransportPolicy (AudioTransportPolicy::Live, AudioInputStreamTransitionReason::TransportPolicyChange);
    block (128, 1);
    // Three 200-sample blocks under Live raise the fallback request. The caller answers with a
    // Protected request, which the next block applies.
    for (const std::uint64_t p : { 1000u, 1200u, 1400u })
        block (200, p);
    ASSERT_TRUE (rig.bridge->consumeAutomaticProtectedFallbackRequest());

    rig.bridge->requestTransportPolicy (AudioTransportPolicy::Protected, AudioInputStreamTransitionReason::AutomaticProtectedFallback);
    block (200, 1600);
    const auto d = rig.diagnostics();
    EXPECT_EQ (d.requestedPolicy, AudioTransportPolicy::Protected);
    EXPECT_EQ (d.appliedPolicy, AudioTransportPolicy::Protected);
    EXPECT_EQ (d.transitionReason, AudioInputStreamTransitionReason::AutomaticProtectedFallback);
    rig.bridge->markAutomaticProtectedFallbackPerformed();
    // The performed count is kept apart from the request count and moves only when the caller
    // marks a fallback as done.
    EXPECT_EQ (rig.diagnostics().automaticFallbacksPerformed, 1u);
}

TEST_F (BridgePolicy, HostReprepareRederivesTheDelayForTheNewHost)
{
    prepare (44100.0, 512, 48000.0, 256);
    ASSERT_EQ (rig.bridge->getReportedLatencySamples(), 924);

    // Preparing the host again at 48 kHz with a 1024 maximum re-derives the target as 1029 + 256 +
    // 96 = 1381. The rates are equal, so the reported latency equals the target.
    ASSERT_TRUE (rig.bridge->prepareHost (48000.0, 1024, 2));
    const auto d = rig.diagnostics();
    EXPECT_EQ (d.kernelTapCount, 20);
    EXPECT_FALSE (d.legacyKernelActive);
    EXPECT_EQ (d.targetFrames, 1029 + 256 + 96);
    EXPECT_EQ (rig.bridge->getReportedLatencySamples(), 1029 + 256 + 96);
    EXPECT_TRUE (d.transitionOpen);
    EXPECT_EQ (d.transitionReason, AudioInputStreamTransitionReason::HostReprepare);

    // The consumer's next block closes the host's transition.
    block (256, 0);
    EXPECT_FALSE (rig.diagnostics().transitionOpen);
}

} // namespace
} // namespace corvale
