#include "bridge/BridgeRig.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

using test::BridgeRig;
using Reason = AudioInputStreamTransitionReason;

// A stream at equal rates that has been rendering steadily for a while.
class BridgeHealth : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (rig.prepareHost (48000.0, 256));
        ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
        rig.runLockstep (buffer, 60); // the consumer anchors once the stamps span a quarter second
        ASSERT_TRUE (rig.diagnostics().renderStarted);
    }

    // Host blocks with the device silent, until `count` more underruns were counted.
    void underrun (int count)
    {
        const auto target = rig.diagnostics().underrunBlocks + static_cast<std::uint64_t> (count);
        for (int guard = 0; guard < 200 && rig.diagnostics().underrunBlocks < target; ++guard)
            rig.pullNext (buffer);
        ASSERT_EQ (rig.diagnostics().underrunBlocks, target);
    }

    BridgeRig rig;
    juce::AudioBuffer<float> buffer { 2, 256 };
};

TEST_F (BridgeHealth, UnderrunsAreSteadyUnlessATransitionIsOpen)
{
    const auto before = rig.diagnostics();
    EXPECT_EQ (before.steadyUnderruns, 0u);
    underrun (2);
    auto d = rig.diagnostics();
    EXPECT_EQ (d.steadyUnderruns, 2u);
    EXPECT_EQ (d.transitionUnderruns, before.transitionUnderruns);
    EXPECT_EQ (d.silentBlocks, 2u);

    rig.bridge->beginStreamTransition (Reason::ExplicitDisable);
    underrun (2);
    d = rig.diagnostics();
    EXPECT_EQ (d.steadyUnderruns, 2u);
    EXPECT_EQ (d.transitionUnderruns, before.transitionUnderruns + 2);
    EXPECT_TRUE (d.transitionOpen);
    EXPECT_EQ (d.transitionReason, Reason::ExplicitDisable);
}

TEST_F (BridgeHealth, RecoveryAfterAnUnderrunIsCounted)
{
    underrun (1);
    rig.runLockstep (buffer, 20);
    const auto d = rig.diagnostics();
    EXPECT_EQ (d.underrunRecoveries, 1u);
    EXPECT_TRUE (d.renderStarted);
}

// A confirmed device loss moves the underruns the dying device caused (those since its last
// completed callback) to the transition column; earlier ones stay steady.
TEST_F (BridgeHealth, ConfirmedLossReclassifiesTheProducerTail)
{
    const auto transitionsBefore = rig.diagnostics().transitionUnderruns;
    underrun (2);
    rig.runLockstep (buffer, 1); // one more completed producer callback
    underrun (3);
    ASSERT_EQ (rig.diagnostics().steadyUnderruns, 5u);

    rig.bridge->confirmProducerDeviceLoss (rig.generation);
    auto d = rig.diagnostics();
    EXPECT_EQ (d.confirmedDeviceLosses, 1u);
    EXPECT_EQ (d.steadyUnderruns, 2u);
    EXPECT_EQ (d.transitionUnderruns, transitionsBefore + 3);
    EXPECT_TRUE (d.transitionOpen);
    EXPECT_EQ (d.transitionReason, Reason::ConfirmedDeviceLoss);

    // Only once per generation.
    rig.bridge->confirmProducerDeviceLoss (rig.generation);
    EXPECT_EQ (rig.diagnostics().confirmedDeviceLosses, 1u);
}

// Once the loss is confirmed, later steady underruns of the same activation are moved as they
// happen, even after the loss's transition was closed by someone else's.
TEST_F (BridgeHealth, UnderrunsAfterAConfirmedLossAreMovedAsTheyHappen)
{
    rig.bridge->confirmProducerDeviceLoss (rig.generation);
    // A host re-preparation opens and hands over a transition that the consumer closes.
    ASSERT_TRUE (rig.bridge->prepareHost (48000.0, 256, 2));
    rig.pullNext (buffer);
    ASSERT_FALSE (rig.diagnostics().transitionOpen);

    // Audio only while the host catches up, then silence.
    for (int b = 0; b < 30; ++b)
    {
        rig.pushBlock();
        rig.pullNext (buffer);
    }
    const auto before = rig.diagnostics();
    underrun (3);
    const auto d = rig.diagnostics();
    EXPECT_EQ (d.steadyUnderruns, before.steadyUnderruns);
    EXPECT_EQ (d.transitionUnderruns, before.transitionUnderruns + 3);
}

TEST_F (BridgeHealth, StopNoticesCountOncePerGenerationAndOnlyWithoutAnOpenTransition)
{
    rig.bridge->noteProducerStopped (0);
    rig.bridge->noteProducerStopped (rig.generation + 1);
    EXPECT_EQ (rig.diagnostics().unexplainedProducerCessations, 0u);

    rig.bridge->noteProducerStopped (rig.generation);
    auto d = rig.diagnostics();
    EXPECT_EQ (d.unexplainedProducerCessations, 1u);
    EXPECT_TRUE (d.transitionOpen);
    EXPECT_EQ (d.transitionReason, Reason::UnexplainedProducerCessation);

    rig.bridge->noteProducerStopped (rig.generation);
    EXPECT_EQ (rig.diagnostics().unexplainedProducerCessations, 1u);

    // A new stream; its stop arrives while a transition explains it.
    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    rig.bridge->beginStreamTransition (Reason::ExplicitDisable);
    rig.bridge->noteProducerStopped (rig.generation);
    d = rig.diagnostics();
    EXPECT_EQ (d.unexplainedProducerCessations, 1u);
    EXPECT_EQ (d.transitionReason, Reason::ExplicitDisable);
}

TEST_F (BridgeHealth, ActivationCountersSurviveAReleaseAndReadZeroAfterTheNextPreparation)
{
    underrun (2);
    rig.bridge->releaseFromStream();
    auto d = rig.diagnostics();
    EXPECT_EQ (d.steadyUnderruns, 2u);
    EXPECT_GT (d.transitionUnderruns, 0u);
    EXPECT_EQ (d.largestHostBlock, 256);

    ASSERT_TRUE (rig.prepareStream (48000.0, 256, 2));
    d = rig.diagnostics();
    EXPECT_EQ (d.steadyUnderruns, 0u);
    EXPECT_EQ (d.transitionUnderruns, 0u);
    EXPECT_EQ (d.largestHostBlock, 0);
    EXPECT_EQ (d.underrunBlocks, 2u); // monotonic counters never reset
}

TEST_F (BridgeHealth, ExcessiveBacklogIsDiscardedWholeWithoutASecondResynchronisation)
{
    for (int b = 0; b < 40; ++b)
        rig.pushBlock();
    const auto before = rig.diagnostics();
    ASSERT_GT (before.fillFrames, static_cast<std::uint64_t> (before.backlogLimitFrames));

    rig.pullNext (buffer);
    const auto after = rig.diagnostics();
    EXPECT_EQ (after.backlogRecoveries, 1u);
    EXPECT_EQ (after.backlogDiscardedFrames, before.fillFrames);
    EXPECT_EQ (after.fillFrames, 0u);
    EXPECT_EQ (after.readResets, before.readResets + 1);
    EXPECT_EQ (after.transitionUnderruns, before.transitionUnderruns + 1);

    rig.pullNext (buffer);
    EXPECT_EQ (rig.diagnostics().transitionUnderruns, after.transitionUnderruns);
    EXPECT_EQ (rig.diagnostics().anchorResets, after.anchorResets);
}

TEST (BridgeLoad, NinetyNinthPercentileComesFromTheHistogram)
{
    FeasibilityAudioBridge bridge;
    EXPECT_EQ (bridge.getDiagnostics().p99Load, 0.0);

    // A budget of one second at 1 Hz; a start 36.95 % of it ago lands in bucket 37.
    const auto ticksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
    for (int i = 0; i < 100; ++i)
        bridge.recordWork (juce::Time::getHighResolutionTicks() - ticksPerSecond * 3695 / 10000, 1, 1.0);
    const auto d = bridge.getDiagnostics();
    EXPECT_DOUBLE_EQ (d.p99Load, 0.37);
    EXPECT_EQ (d.deadlineMisses, 0u);
    EXPECT_NEAR (d.averageLoad, 0.3695, 0.005);

    bridge.recordWork (juce::Time::getHighResolutionTicks() - ticksPerSecond * 2, 1, 1.0);
    EXPECT_EQ (bridge.getDiagnostics().deadlineMisses, 1u);
}

TEST (BridgeActivation, CountersCountOnlyUnderTheirOddStamp)
{
    std::atomic<std::uint64_t> counter { (5ULL << 32) + 0 };
    EXPECT_TRUE (FeasibilityAudioBridge::incrementActivationCounter (counter, 5));
    EXPECT_FALSE (FeasibilityAudioBridge::incrementActivationCounter (counter, 4));
    EXPECT_FALSE (FeasibilityAudioBridge::incrementActivationCounter (counter, 7));
    EXPECT_EQ (counter.load(), (5ULL << 32) + 1);

    counter = (5ULL << 32) + 0xffffffffULL;
    EXPECT_FALSE (FeasibilityAudioBridge::incrementActivationCounter (counter, 5));
    EXPECT_EQ (counter.load(), (5ULL << 32) + 0xffffffffULL);
}

} // namespace
} // namespace corvale
