/*
 * Exercises FeasibilityAudioBridge end to end through the BridgeRig helper, which owns the bridge,
 * pushes device blocks into it and pulls host blocks from it. Preparation is ordered: the host
 * must be prepared before a stream, and each check reads the bridge's diagnostics snapshot. The
 * producer tests send device blocks through processInputBlock and watch which are written,
 * dropped, or counted as invalid or stale. The consumer tests pull host blocks through
 * processHostBlock and check anchoring, underrun resets, silence and the stream transition state.
 * The parameterised suites cover the accepted ranges and each single defect that must be rejected.
 */
#include "bridge/BridgeRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace corvale
{
namespace
{

using test::BridgeRig;

//==============================================================================
// Host and stream preparation

struct HostPreparationCase
{
    const char* name;
    double rate;
    int maximumBlock;
    int channels;
    // This is the expected result of the second prepareHost call, and of hostPrepared after it.
    bool accepted;
};

class HostPreparation : public ::testing::TestWithParam<HostPreparationCase>
{
};

TEST_P (HostPreparation, AcceptsOnlyValidSettingsAndAnInvalidOneUnpreparesTheHost)
{
    const auto& c = GetParam();
    BridgeRig rig;
    // The host is first prepared with valid settings, so a rejected case shows that a bad call
    // undoes an earlier good one.
    ASSERT_TRUE (rig.bridge->prepareHost (48000.0, 256, 2));
    EXPECT_EQ (rig.bridge->prepareHost (c.rate, c.maximumBlock, c.channels), c.accepted);
    EXPECT_EQ (rig.diagnostics().hostPrepared, c.accepted);
}

INSTANTIATE_TEST_SUITE_P (
    Settings, HostPreparation,
    ::testing::Values (HostPreparationCase { "typical", 48000.0, 512, 2, true },
                       HostPreparationCase { "lowestRate", 8000.0, 1, 1, true },
                       HostPreparationCase { "highestRateLargestBlock", 384000.0, 8192, 32, true },
                       HostPreparationCase { "rateTooLow", 7999.0, 512, 2, false },
                       HostPreparationCase { "rateTooHigh", 384001.0, 512, 2, false },
                       HostPreparationCase { "rateNotFinite", std::numeric_limits<double>::quiet_NaN(), 512, 2, false },
                       HostPreparationCase { "blockZero", 48000.0, 0, 2, false },
                       HostPreparationCase { "block8193", 48000.0, 8193, 2, false },
                       HostPreparationCase { "noChannels", 48000.0, 512, 0, false },
                       HostPreparationCase { "tooManyChannels", 48000.0, 512, 33, false }),
    [] (const auto& info) { return std::string (info.param.name); });

struct StreamRejectionCase
{
    const char* name;
    // Turns the rig's valid facts into facts with exactly one defect.
    std::function<void (AudioInputStreamFacts&)> spoil;
};

class StreamRejection : public ::testing::TestWithParam<StreamRejectionCase>
{
};

TEST_P (StreamRejection, LeavesTheBridgeInactiveWithTheTransitionOpen)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost());
    auto facts = BridgeRig::makeFacts (48000.0, 256, 2, 7);
    GetParam().spoil (facts);

    EXPECT_EQ (rig.bridge->prepareForStream (facts), AudioInputStreamPreparationResult::Rejected);
    // A rejected stream hands out no realtime consumer.
    EXPECT_EQ (rig.bridge->getRealtimeInputConsumer(), nullptr);
    const auto d = rig.diagnostics();
    EXPECT_FALSE (d.streamActive);
    EXPECT_TRUE (d.transitionOpen);
    EXPECT_EQ (d.transitionReason, AudioInputStreamTransitionReason::StreamPreparation);
}

INSTANTIATE_TEST_SUITE_P (
    Facts, StreamRejection,
    ::testing::Values (
        StreamRejectionCase { "noChannels", [] (auto& f) { f.activeInputChannels.clear(); f.activeChannelMask.clear(); } },
        StreamRejectionCase { "maskHasExtraBit", [] (auto& f) { f.activeChannelMask.setBit (5); } },
        StreamRejectionCase { "channelNotInMask", [] (auto& f) { f.activeInputChannels = { 0, 2 }; } },
        StreamRejectionCase { "channelBeyondDevice", [] (auto& f) { f.deviceInputChannelCount = 1; } },
        StreamRejectionCase { "deviceWithoutChannels", [] (auto& f) { f.deviceInputChannelCount = 0; } },
        StreamRejectionCase { "thirtyThreeChannels",
                              [] (auto& f) {
                                  f.deviceInputChannelCount = 40;
                                  f.activeInputChannels.clear();
                                  f.activeChannelMask.clear();
                                  for (int ch = 0; ch < 33; ++ch)
                                  {
                                      f.activeInputChannels.push_back (ch);
                                      f.activeChannelMask.setBit (ch);
                                  }
                              } },
        StreamRejectionCase { "bufferZero", [] (auto& f) { f.bufferSizeSamples = 0; } },
        StreamRejectionCase { "buffer16385", [] (auto& f) { f.bufferSizeSamples = 16385; } },
        StreamRejectionCase { "rateTooLow", [] (auto& f) { f.sampleRate = 7999.0; } },
        StreamRejectionCase { "rateTooHigh", [] (auto& f) { f.sampleRate = 384001.0; } },
        StreamRejectionCase { "rateNotFinite", [] (auto& f) { f.sampleRate = std::numeric_limits<double>::infinity(); } },
        StreamRejectionCase { "generationZero", [] (auto& f) { f.streamGeneration = 0; } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (FeasibilityAudioBridge, StreamNeedsAPreparedHost)
{
    BridgeRig rig;
    // Without prepareHost the stream is refused, and releaseHost returns the bridge to that state.
    EXPECT_FALSE (rig.prepareStream());
    EXPECT_EQ (rig.bridge->getRealtimeInputConsumer(), nullptr);

    ASSERT_TRUE (rig.prepareHost());
    rig.bridge->releaseHost();
    EXPECT_FALSE (rig.prepareStream());
}

TEST (FeasibilityAudioBridge, AcceptedStreamHandsOutItsConsumerAndClosesItsTransition)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (48000.0, 256));
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));

    // The consumer handed out is the bridge itself, seen through its AudioInputBlockConsumer base.
    EXPECT_EQ (rig.bridge->getRealtimeInputConsumer(), static_cast<AudioInputBlockConsumer*> (rig.bridge.get()));
    const auto d = rig.diagnostics();
    EXPECT_TRUE (d.streamActive);
    EXPECT_FALSE (d.transitionOpen);
    EXPECT_EQ (d.streamsPrepared, 1u);
    // Equal device and host rates give a 20-tap kernel rather than the legacy shape.
    EXPECT_EQ (d.kernelTapCount, 20);
    EXPECT_FALSE (d.legacyKernelActive);
    EXPECT_EQ (d.channelCount, 2);
    // The backlog limit is 32 device buffers plus 96 + 96 frames: 8192 + 192 = 8384.
    EXPECT_EQ (d.backlogLimitFrames, 256 * 32 + 96 + 96);

    // Releasing the stream withdraws the consumer, reports zero latency and reopens the transition
    // with the device-change reason.
    rig.bridge->releaseFromStream();
    EXPECT_EQ (rig.bridge->getRealtimeInputConsumer(), nullptr);
    EXPECT_EQ (rig.bridge->getReportedLatencySamples(), 0);
    EXPECT_TRUE (rig.diagnostics().transitionOpen);
    EXPECT_EQ (rig.diagnostics().transitionReason, AudioInputStreamTransitionReason::DeviceCloseOrChange);
}

//==============================================================================
// Producer

struct ProducerRejectionCase
{
    const char* name;
    int channels;
    int frames;
    bool nullArray;
    bool nullChannel;
    // This is added to the rig's current generation; 1 makes the block look as if it came from
    // another stream.
    std::uint64_t generationOffset;
    // Decides whether the drop is expected in staleGenerationBlocks or in invalidBlocks.
    bool stale;
};

class ProducerRejection : public ::testing::TestWithParam<ProducerRejectionCase>
{
};

TEST_P (ProducerRejection, DropsAndCountsTheBlockWithoutTouchingTheRing)
{
    const auto& c = GetParam();
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost());
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));

    std::vector<float> samples (1024, 0.5f);
    const float* pointers[] = { samples.data(), c.nullChannel ? nullptr : samples.data() };
    AudioInputBlockContext context;
    context.streamGeneration = rig.generation + c.generationOffset;
    context.sampleRate = 48000.0;
    context.hostTimeNanoseconds = BridgeRig::kClockBase;
    context.hostTimeValid = true;
    // Each case differs from a valid 2-channel, 256-frame block in one respect only.
    rig.bridge->processInputBlock (c.nullArray ? nullptr : pointers, c.channels, c.frames, context);

    const auto d = rig.diagnostics();
    EXPECT_EQ (d.producerCallbacks, 1u);
    EXPECT_EQ (d.framesWritten, 0u);
    EXPECT_EQ (d.fillFrames, 0u);
    // Stale blocks and malformed blocks are counted apart, and in both cases nothing reaches the
    // ring.
    EXPECT_EQ (d.staleGenerationBlocks, c.stale ? 1u : 0u);
    EXPECT_EQ (d.invalidBlocks, c.stale ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P (
    Blocks, ProducerRejection,
    ::testing::Values (ProducerRejectionCase { "moreFramesThanTheBuffer", 2, 257, false, false, 0, false },
                       ProducerRejectionCase { "noFrames", 2, 0, false, false, 0, false },
                       ProducerRejectionCase { "wrongChannelCount", 1, 256, false, false, 0, false },
                       ProducerRejectionCase { "nullChannelArray", 2, 256, true, false, 0, false },
                       ProducerRejectionCase { "nullChannel", 2, 256, false, true, 0, false },
                       ProducerRejectionCase { "staleGeneration", 2, 256, false, false, 1, true }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (FeasibilityAudioBridge, StalledConsumerMakesTheProducerDropWholeBlocksThenResumesFromTheNewestAudio)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (48000.0, 256));
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 1));

    // A ramp, so that the output tells which frames it came from.
    const auto ramp = [] (std::uint64_t frame) { return static_cast<float> (frame) * 1.0e-6f; };
    // With nothing being read, 256 blocks of 256 frames fill the ring to 65536 frames without
    // loss.
    for (int b = 0; b < 256; ++b)
        rig.pushBlock (ramp);
    auto d = rig.diagnostics();
    EXPECT_EQ (d.framesWritten, 65536u);
    EXPECT_EQ (d.droppedFrames, 0u);

    // Each further block is dropped whole, never in part: 3 blocks give 768 dropped frames and 3
    // overruns.
    for (int b = 0; b < 3; ++b)
        rig.pushBlock (ramp);
    d = rig.diagnostics();
    EXPECT_EQ (d.framesWritten, 65536u);
    EXPECT_EQ (d.droppedFrames, 3u * 256u);
    EXPECT_EQ (d.steadyOverruns, 3u);

    // The consumer wakes up where the device is now and catches up with fresh audio.
    juce::AudioBuffer<float> buffer (2, 256);
    // The host position jumps to the device's current frame, as if the host had been away for the
    // whole stall.
    rig.hostPosition = rig.deviceFrames;
    const auto stalledAt = rig.deviceFrames;
    bool rendered = false;
    float firstValue = 0.0f;
    // Pushes up to 80 device blocks, pulling once after each, until the consumer renders.
    for (int b = 0; b < 80 && ! rendered; ++b)
    {
        rig.pushBlock (ramp);
        rendered = rig.pullNext (buffer);
        if (rendered)
            firstValue = buffer.getSample (0, 255);
    }
    ASSERT_TRUE (rendered);
    // The ramp value proves the rendered frame was written after the stall, so the old backlog was
    // skipped rather than played.
    EXPECT_GT (firstValue, static_cast<float> (stalledAt) * 1.0e-6f);
    // Until it anchors, the consumer keeps only the frames the anchor wants: no backlog is left.
    const auto d2 = rig.diagnostics();
    EXPECT_LT (d2.fillFrames, static_cast<std::uint64_t> (d2.backlogLimitFrames));
}

//==============================================================================
// Consumer

TEST (FeasibilityAudioBridge, HostBlocksOfZeroSamplesAreOnlyCountedAndPositionZeroUsesTheBridgesOwn)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (48000.0, 256));
    ASSERT_TRUE (rig.prepareStream());

    juce::AudioBuffer<float> empty (2, 0);
    // An empty host block is counted but does not count as waiting for prefill.
    rig.bridge->processHostBlock (empty, false, 0, 0);
    auto d = rig.diagnostics();
    EXPECT_EQ (d.hostBlocks, 1u);
    EXPECT_EQ (d.prefillWaitBlocks, 0u);

    juce::AudioBuffer<float> buffer (2, 100);
    for (int i = 0; i < 3; ++i)
        rig.bridge->processHostBlock (buffer, false, 0, 0);
    EXPECT_EQ (rig.diagnostics().lastHostPosition, 300u);
    EXPECT_EQ (rig.diagnostics().hostSamples, 300u);
}

TEST (FeasibilityAudioBridge, HostBlockAboveTheAnnouncedMaximumIsSilentAndCounted)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (48000.0, 256));
    ASSERT_TRUE (rig.prepareStream());
    juce::AudioBuffer<float> buffer (2, 257);
    buffer.setSample (0, 0, 1.0f);
    // 257 samples exceed the prepared maximum of 256, so the block is cleared and counted as a
    // contract violation.
    EXPECT_FALSE (rig.pullNext (buffer));
    EXPECT_EQ (buffer.getSample (0, 0), 0.0f);
    EXPECT_EQ (rig.diagnostics().hostBlockContractViolations, 1u);

    // Violations reported from outside add to the same counter.
    rig.bridge->reportHostBlockContractViolation();
    EXPECT_EQ (rig.diagnostics().hostBlockContractViolations, 2u);
}

// The cursor is anchored once both sides' stamps span a quarter second, the target distance
// behind where the producer's fitted line puts it at the host block's time.
TEST (FeasibilityAudioBridge, AnchorsTheTargetBehindTheProducerPositionOnItsFittedLine)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (44100.0, 512));
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    ASSERT_EQ (rig.diagnostics().targetFrames, 1005);

    // Exact stamps on both sides: every device block that has ended by a host block's time is
    // in before the host block runs.
    juce::AudioBuffer<float> buffer (2, 512);
    bool rendered = false;
    double anchoredAt = -1.0;
    for (int b = 0; b < 60 && anchoredAt < 0.0; ++b)
    {
        const double seconds = static_cast<double> (rig.hostPosition) / 44100.0;
        // Pushes every device block whose last frame ends at or before this host block's time, so
        // the producer is never behind the host.
        while (static_cast<double> (rig.deviceFrames + 256) / 48000.0 <= seconds)
            rig.pushBlock();
        rendered = rig.pullNext (buffer);
        if (rig.diagnostics().anchorEstablished)
            anchoredAt = seconds;
    }
    // Anchoring needs a quarter second of stamps, so it cannot happen earlier.
    ASSERT_GE (anchoredAt, 0.25);
    EXPECT_TRUE (rendered);

    const double ratio = 48000.0 / 44100.0;
    // The cursor equals the producer position at the anchor time minus the 1005-frame target, then
    // advanced by one host block of device frames, 512 × 48000 / 44100 ≈ 557.28.
    EXPECT_NEAR (rig.diagnostics().readCursor, anchoredAt * 48000.0 - 1005.0 + 512.0 * ratio, 1e-3);
    EXPECT_NEAR (buffer.getSample (1, 300), 0.25f, 1e-5f);
}

struct UnderrunStreakCase
{
    int underruns;
    std::uint64_t resets;
};

class UnderrunStreak : public ::testing::TestWithParam<UnderrunStreakCase>
{
};

TEST_P (UnderrunStreak, NineInARowResetTheConsumer)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (48000.0, 256));
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    juce::AudioBuffer<float> buffer (2, 256);
    // Runs 60 rounds of device and host blocks so that rendering has started before the device
    // goes quiet.
    rig.runLockstep (buffer, 60);
    ASSERT_TRUE (rig.diagnostics().renderStarted);
    const auto resetsBefore = rig.diagnostics().readResets;

    // The device goes quiet; the host keeps pulling.
    for (int guard = 0; guard < 100 && rig.diagnostics().underrunBlocks < static_cast<std::uint64_t> (GetParam().underruns); ++guard)
        rig.pullNext (buffer);

    const auto d = rig.diagnostics();
    EXPECT_EQ (d.underrunBlocks, static_cast<std::uint64_t> (GetParam().underruns));
    EXPECT_EQ (d.readResets - resetsBefore, GetParam().resets);
    // Eight underruns in a row are tolerated; the ninth resets the read side and rendering stops
    // until it starts again.
    EXPECT_EQ (d.renderStarted, GetParam().resets == 0);
}

INSTANTIATE_TEST_SUITE_P (Streaks, UnderrunStreak,
                          ::testing::Values (UnderrunStreakCase { 8, 0 }, UnderrunStreakCase { 9, 1 }));

TEST (FeasibilityAudioBridge, NewStreamWritesTheOtherBankFromZeroAndTheConsumerWaitsAgain)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (48000.0, 256));
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    juce::AudioBuffer<float> buffer (2, 256);
    rig.runLockstep (buffer, 60);
    ASSERT_TRUE (rig.diagnostics().renderStarted);

    rig.bridge->releaseFromStream();
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    // The new stream starts with an empty fill, and its first block adds exactly 256 frames,
    // anchored at device frame 0.
    EXPECT_EQ (rig.diagnostics().fillFrames, 0u);
    rig.pushBlock();
    EXPECT_EQ (rig.diagnostics().fillFrames, 256u);
    EXPECT_EQ (rig.diagnostics().anchorDeviceFramePosition, 0u);

    const auto waitsBefore = rig.diagnostics().prefillWaitBlocks;
    // The consumer must prefill again before rendering, so the first pull is silent and counted as
    // a prefill wait.
    EXPECT_FALSE (rig.pullNext (buffer));
    const auto d = rig.diagnostics();
    EXPECT_FALSE (d.renderStarted);
    EXPECT_EQ (d.prefillWaitBlocks, waitsBefore + 1);
}

TEST (FeasibilityAudioBridge, OfflineRenderAndUnpreparedHostStaySilent)
{
    BridgeRig rig;
    ASSERT_TRUE (rig.prepareHost (48000.0, 256));
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    for (int b = 0; b < 8; ++b)
        rig.pushBlock();

    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    // An offline host block stays silent even with eight device blocks queued.
    rig.bridge->processHostBlock (buffer, true, 0, rig.stampForFrame (2048));
    EXPECT_TRUE (buffer.hasBeenCleared());

    rig.bridge->releaseHost();
    // After releaseHost the block is also silent, and it is not counted as a prefill wait.
    rig.bridge->processHostBlock (buffer, false, 0, rig.stampForFrame (2048));
    EXPECT_TRUE (buffer.hasBeenCleared());
    EXPECT_EQ (rig.diagnostics().prefillWaitBlocks, 0u);
}

} // namespace
} // namespace corvale
