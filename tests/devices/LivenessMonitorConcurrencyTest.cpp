/*
 * Exercises two paths that deliver a device-loss report with its stream generation.
 * LivenessReportGate passes at most one report to its listener between arm and disarmAndWait. The
 * ALSA card removal monitor watches a temporary directory for one named control node to vanish.
 * CountingListener records entry, generation and count, and can stay inside the callback for
 * holdFor, which lets a test stop a gate or monitor while a report is mid-call. The tests check
 * single delivery under racing reporters, that stopping waits for a report in progress and blocks
 * later ones, and that a card already gone at start is reported at once and fails the start.
 */
#include "devices/LivenessReportGate.h"
#include "devices/linux/AlsaCardRemovalMonitor.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvale
{
namespace
{
using namespace std::chrono_literals;

class CountingListener final : public CoreAudioDeviceLivenessListener
{
public:
    void coreAudioDeviceBecameUnavailable (std::uint64_t generation) noexcept override
    {
        // inside is set before the hold and cleared only after the count rises, so a test that
        // sees inside false after a stop knows the report has fully finished.
        inside.store (true);
        lastGeneration.store (generation);
        if (holdFor.count() > 0)
            std::this_thread::sleep_for (holdFor);
        reports.fetch_add (1);
        inside.store (false);
    }

    std::atomic<int> reports { 0 };
    std::atomic<bool> inside { false };
    std::atomic<std::uint64_t> lastGeneration { 0 };
    // A plain field rather than an atomic: the tests set it before starting anything that can call
    // the listener.
    std::chrono::milliseconds holdFor { 0 };
};

using test::eventually;

TEST (LivenessReportGateConcurrencyTest, ManyRacingReportsReachTheListenerOnce)
{
    // Fifty rounds, each with a fresh gate, give the race many chances to let a second report
    // through.
    for (int round = 0; round < 50; ++round)
    {
        CountingListener listener;
        detail::LivenessReportGate gate (9, &listener);
        gate.arm();

        std::atomic<bool> go { false };
        std::vector<std::thread> reporters;
        for (int t = 0; t < 4; ++t)
            reporters.emplace_back (
                [&] {
                    // Spinning on go lines the four threads up, so their eight reports start as
                    // close together as possible.
                    while (! go.load())
                        std::this_thread::yield();
                    gate.report();
                    gate.report();
                });
        go.store (true);
        for (auto& reporter : reporters)
            reporter.join();

        // Eight report calls across four threads must collapse into exactly one delivery, carrying
        // the gate's generation 9.
        ASSERT_EQ (listener.reports.load(), 1);
        EXPECT_EQ (listener.lastGeneration.load(), 9u);
    }
}

TEST (LivenessReportGateConcurrencyTest, StopWaitsForTheReportInFlightAndNoneStartsAfterwards)
{
    CountingListener listener;
    listener.holdFor = 100ms;
    detail::LivenessReportGate gate (3, &listener);
    gate.arm();

    std::thread reporter ([&] { gate.report(); });
    // Waiting until the listener is inside makes disarmAndWait meet a report that is mid-call, and
    // the 100 ms hold keeps that call open.
    ASSERT_TRUE (eventually ([&] { return listener.inside.load(); }));

    gate.disarmAndWait();
    EXPECT_FALSE (listener.inside.load());
    EXPECT_EQ (listener.reports.load(), 1);
    reporter.join();

    CountingListener late;
    detail::LivenessReportGate stopped (4, &late);
    stopped.arm();
    stopped.disarmAndWait();
    // A report made after disarmAndWait on a gate that had been armed must not reach the listener.
    stopped.report();
    EXPECT_EQ (late.reports.load(), 0);
}

// The card monitor over a directory of our own standing in for /dev/snd.
class CardRemovalMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        directory = juce::File::createTempFile ("snd");
        ASSERT_TRUE (directory.createDirectory().wasOk());
        node = directory.getChildFile ("controlC3");
        ASSERT_TRUE (node.create().wasOk());
        // controlC4 stands for a second card, so a test can delete a node that is not the watched
        // one.
        ASSERT_TRUE (directory.getChildFile ("controlC4").create().wasOk());
    }

    void TearDown() override { directory.deleteRecursively(); }

    juce::File directory, node;
    CountingListener listener;
};

TEST_F (CardRemovalMonitorTest, RemovalOfTheCardsNodeIsReportedOnceAndOtherChangesAreNot)
{
    // Generation 11 is handed to the monitor and must come back unchanged in its report.
    auto start = detail::startAlsaCardRemovalMonitor (directory, "controlC3", 11, listener);
    ASSERT_TRUE (start.status.wasOk()) << start.status.getErrorMessage();
    ASSERT_NE (start.monitor, nullptr);

    // Another card going away, and a node appearing, are no news for this card.
    ASSERT_TRUE (directory.getChildFile ("controlC4").deleteFile());
    ASSERT_TRUE (directory.getChildFile ("pcmC3D0c").create().wasOk());
    // A fixed wait rather than eventually, because the point is that nothing arrives.
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (listener.reports.load(), 0);

    ASSERT_TRUE (node.deleteFile());
    ASSERT_TRUE (eventually ([&] { return listener.reports.load() == 1; }));
    EXPECT_EQ (listener.lastGeneration.load(), 11u);

    // The card comes back and goes again: still one report for this stream.
    ASSERT_TRUE (node.create().wasOk());
    ASSERT_TRUE (node.deleteFile());
    std::this_thread::sleep_for (100ms);
    // The node coming back and going again adds no report: one monitor start gives at most one.
    EXPECT_EQ (listener.reports.load(), 1);

    EXPECT_TRUE (start.monitor->stopMonitoring().wasOk());
}

TEST_F (CardRemovalMonitorTest, RemovalAfterStopIsNeverReported)
{
    auto start = detail::startAlsaCardRemovalMonitor (directory, "controlC3", 12, listener);
    ASSERT_TRUE (start.status.wasOk());
    EXPECT_TRUE (start.monitor->stopMonitoring().wasOk());

    ASSERT_TRUE (node.deleteFile());
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (listener.reports.load(), 0);
    start.monitor.reset();
}

TEST_F (CardRemovalMonitorTest, StopWaitsForAReportInsideTheListener)
{
    listener.holdFor = 150ms;
    auto start = detail::startAlsaCardRemovalMonitor (directory, "controlC3", 13, listener);
    ASSERT_TRUE (start.status.wasOk());

    ASSERT_TRUE (node.deleteFile());
    ASSERT_TRUE (eventually ([&] { return listener.inside.load(); }));
    // stopMonitoring is called while the listener is held for 150 ms, so the checks that follow
    // show it returned only after that report finished.
    start.monitor->stopMonitoring();
    EXPECT_FALSE (listener.inside.load());
    EXPECT_EQ (listener.reports.load(), 1);
}

TEST_F (CardRemovalMonitorTest, CardAlreadyGoneIsReportedOnTheCallingThreadAndFailsTheStart)
{
    ASSERT_TRUE (node.deleteFile());
    auto start = detail::startAlsaCardRemovalMonitor (directory, "controlC3", 14, listener);
    // The node is gone before the start, so the start itself delivers the report and returns this
    // error with no monitor.
    EXPECT_EQ (start.status.getErrorMessage(), "The selected ALSA device was not alive after listener registration.");
    EXPECT_EQ (start.monitor, nullptr);
    EXPECT_EQ (listener.reports.load(), 1);

    // A watched directory that does not exist fails the start without a report, leaving the count
    // at the one from the previous start.
    auto unwatchable = detail::startAlsaCardRemovalMonitor (directory.getChildFile ("missing"), "controlC3", 15, listener);
    EXPECT_FALSE (unwatchable.status.wasOk());
    EXPECT_EQ (unwatchable.monitor, nullptr);
    EXPECT_EQ (listener.reports.load(), 1);
}

} // namespace
} // namespace corvale
