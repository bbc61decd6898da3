#include "bridge/BridgeHealthAccounting.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

using ActivationCount = BridgeHealthAccounting::ActivationCount;

FeasibilityBridgeDiagnostics diagnosticsOf (const BridgeHealthAccounting& health)
{
    FeasibilityBridgeDiagnostics d;
    health.fillDiagnostics (d);
    return d;
}

// A stream preparation: activation counts start again from 0, and a real-time thread that
// still holds the previous activation's stamp (or the even one of the preparation in
// progress) counts nowhere.
TEST (BridgeHealthAccounting, EachActivationCountsFromZeroAndRefusesOtherStamps)
{
    BridgeHealthAccounting health;
    const auto first = health.beginActivation();
    health.publishActivation (first);
    EXPECT_EQ (health.getActivationStamp(), first);
    EXPECT_TRUE (health.increment (ActivationCount::steadyUnderruns, first));
    EXPECT_TRUE (health.increment (ActivationCount::blocksAbove128, first));
    health.raise (ActivationCount::largestHostBlock, first, 512);
    health.raise (ActivationCount::largestHostBlock, first, 256); // a maximum only rises
    auto d = diagnosticsOf (health);
    EXPECT_EQ (d.steadyUnderruns, 1u);
    EXPECT_EQ (d.blocksAbove128, 1u);
    EXPECT_EQ (d.largestHostBlock, 512);

    const auto second = health.beginActivation();
    ASSERT_NE (second, first);
    EXPECT_EQ (second % 2, 1u);
    // While the preparation runs, the stamp a real-time thread reads is even: nothing of either
    // activation shows, and nothing counts under it or the old one.
    EXPECT_EQ (health.getActivationStamp(), second - 1);
    EXPECT_EQ (diagnosticsOf (health).steadyUnderruns, 0u);
    EXPECT_FALSE (health.increment (ActivationCount::steadyUnderruns, first));
    EXPECT_FALSE (health.increment (ActivationCount::steadyUnderruns, second - 1));
    health.raise (ActivationCount::largestHostBlock, first, 4096);

    health.publishActivation (second);
    EXPECT_FALSE (health.increment (ActivationCount::transitionUnderruns, first));
    EXPECT_TRUE (health.increment (ActivationCount::transitionUnderruns, second));
    d = diagnosticsOf (health);
    EXPECT_EQ (d.steadyUnderruns, 0u);
    EXPECT_EQ (d.transitionUnderruns, 1u);
    EXPECT_EQ (d.blocksAbove128, 0u);
    EXPECT_EQ (d.largestHostBlock, 0);
    EXPECT_FALSE (d.fallbackRequestedThisActivation);
}

// A device that stops calling back while the host keeps asking: the underruns since its last
// completed callback are the device's doing once its loss is confirmed, and so is every later
// one; a callback that completes in between keeps the earlier ones steady.
TEST (BridgeHealthAccounting, ALostDeviceTakesTheUnderrunsSinceItsLastCallback)
{
    BridgeHealthAccounting health;
    const auto stamp = health.beginActivation();
    health.publishActivation (stamp);

    health.recordSteadyUnderrun (stamp);
    health.completeProducerCallback (stamp);
    health.recordSteadyUnderrun (stamp);
    health.recordSteadyUnderrun (stamp);
    health.completeProducerCallback (stamp - 2); // the previous activation's callback proves nothing
    health.freezeProducerTail (stamp);
    auto d = diagnosticsOf (health);
    EXPECT_EQ (d.steadyUnderruns, 1u);
    EXPECT_EQ (d.transitionUnderruns, 2u);

    health.completeProducerCallback (stamp); // a frozen tail stays frozen
    health.recordSteadyUnderrun (stamp);
    d = diagnosticsOf (health);
    EXPECT_EQ (d.steadyUnderruns, 1u);
    EXPECT_EQ (d.transitionUnderruns, 3u);

    // The next activation starts with a live producer.
    const auto next = health.beginActivation();
    health.publishActivation (next);
    health.recordSteadyUnderrun (next);
    EXPECT_EQ (diagnosticsOf (health).steadyUnderruns, 1u);
}

// The 99th percentile is the load at or below which 99 in 100 callbacks stayed: one slow
// callback in a hundred does not move it, two do.
TEST (BridgeHealthAccounting, NinetyNinthPercentileIgnoresOneSlowCallbackInAHundred)
{
    struct Case
    {
        int slowCallbacks;
        double expectedP99;
    };
    for (const auto& c : { Case { 0, 0.10 }, Case { 1, 0.10 }, Case { 2, 0.90 } })
    {
        SCOPED_TRACE (c.slowCallbacks);
        BridgeHealthAccounting health;
        // A budget of one second at 1 Hz; starts 9.5 % and 89.5 % of it ago land in buckets 10
        // and 90 (the share is rounded up), with 5 ms to spare for a busy machine.
        const auto ticksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
        for (int i = 0; i < 100; ++i)
        {
            const auto share = i < c.slowCallbacks ? 895 : 95;
            health.recordWork (juce::Time::getHighResolutionTicks() - ticksPerSecond * share / 1000, 1, 1.0);
        }
        const auto d = diagnosticsOf (health);
        EXPECT_DOUBLE_EQ (d.p99Load, c.expectedP99);
        EXPECT_EQ (d.deadlineMisses, 0u);
    }
}

// A callback with no budget (no frames, or no rate yet) adds its time but no load sample and
// no deadline miss.
TEST (BridgeHealthAccounting, WorkWithoutABudgetIsTimedButNotRanked)
{
    BridgeHealthAccounting health;
    const auto ticksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
    health.recordWork (juce::Time::getHighResolutionTicks() - ticksPerSecond, 0, 48000.0);
    health.recordWork (juce::Time::getHighResolutionTicks() - ticksPerSecond, 256, 0.0);
    const auto d = diagnosticsOf (health);
    EXPECT_GE (d.workTicks, static_cast<std::uint64_t> (2 * ticksPerSecond));
    EXPECT_EQ (d.budgetTicks, 0u);
    EXPECT_EQ (d.averageLoad, 0.0);
    EXPECT_EQ (d.p99Load, 0.0);
    EXPECT_EQ (d.deadlineMisses, 0u);
}

} // namespace
} // namespace corvale
