#include "bridge/BridgeRig.h"
#include "support/RealtimeAllocationGuard.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

using test::BridgeRig;
using test::RealtimeAllocationGuard;

// Every entry point the audio threads and the notification threads call, on every path they
// can take (waiting, rendering, underruns, policy changes, oversized Live blocks, backlog
// recovery, notices), must not touch the heap.
TEST (BridgeRealtimeAllocation, NoRealtimeEntryPointAllocates)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (44100.0, 512));
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    juce::AudioBuffer<float> buffer (2, 512);
    juce::AudioBuffer<float> small (2, 128);
    juce::AudioBuffer<float> tooLarge (2, 600);
    juce::AudioBuffer<float> noChannels (0, 128);
    std::vector<float> samples (256, 0.1f);
    const float* pointers[] = { samples.data(), samples.data() };

    RealtimeAllocationGuard guard;

    std::uint64_t frames = 0;
    std::uint64_t position = 0;
    const auto push = [&] {
        AudioInputBlockContext context;
        context.streamGeneration = rig.generation;
        context.deviceFramePosition = frames;
        context.sampleRate = 48000.0;
        frames += 256;
        context.hostTimeNanoseconds = BridgeRig::kClockBase + frames * 1000000000ULL / 48000ULL;
        context.hostTimeValid = true;
        rig.bridge->processInputBlock (pointers, 2, 256, context);
    };
    const auto pull = [&] (juce::AudioBuffer<float>& b) {
        rig.bridge->processHostBlock (b, false, position, BridgeRig::kClockBase + position * 1000000000ULL / 44100ULL);
        position += static_cast<std::uint64_t> (b.getNumSamples());
    };

    for (int i = 0; i < 100; ++i) // waiting, then rendering (the device a host block ahead)
    {
        while (frames * 44100 < (position + 1024) * 48000)
            push();
        pull (buffer);
    }
    for (int i = 0; i < 12; ++i) // underruns up to a consumer reset
        pull (buffer);
    for (int i = 0; i < 200; ++i) // backlog recovery
        push();
    pull (buffer);
    pull (tooLarge);
    pull (noChannels);
    rig.bridge->processHostBlock (buffer, true, 0, 0);

    rig.bridge->requestTransportPolicy (AudioTransportPolicy::Live, AudioInputStreamTransitionReason::TransportPolicyChange);
    pull (small);
    for (int i = 0; i < 4; ++i)
        pull (buffer); // oversized Live blocks, a fallback request
    rig.bridge->consumeAutomaticProtectedFallbackRequest();

    rig.bridge->reportHostBlockContractViolation();
    rig.bridge->beginStreamTransition (AudioInputStreamTransitionReason::ExplicitDisable);
    rig.bridge->noteProducerStopped (rig.generation);
    rig.bridge->confirmProducerDeviceLoss (rig.generation);
    rig.bridge->recordWork (0, 256, 48000.0);
    rig.bridge->completeProducerCallback (1);
    FeasibilityAudioBridge::currentHostTimeNanoseconds();
    rig.bridge->getRealtimeInputConsumer();
    rig.bridge->getReportedLatencySamples();

    EXPECT_EQ (guard.getAllocationCount(), 0u);
    const auto d = rig.diagnostics();
    EXPECT_GT (d.framesConsumed, 0u);
    EXPECT_GT (d.underrunBlocks, 0u);
    EXPECT_EQ (d.backlogRecoveries, 1u);
    EXPECT_GT (d.oversizedLiveRenders, 0u);
}

} // namespace
} // namespace corvale
