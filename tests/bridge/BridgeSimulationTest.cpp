#include "simulation/BridgeQualityProbe.h"
#include "simulation/BridgeSimulator.h"
#include "simulation/QualityThresholds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace corvale
{
namespace
{

using namespace simulation;
using Probe = BridgeQualityProbe;
using Limits = QualityThresholds;
constexpr double kPi = 3.14159265358979323846;

// The default setup (48000/256 into 44100/512) timing only, with the same callback jitter on
// both sides.
SimulationConfig timingOnly (double driftPpm, double jitterSeconds)
{
    SimulationConfig config;
    config.driftPpm = driftPpm;
    config.deviceJitterSeconds = jitterSeconds;
    config.hostJitterSeconds = jitterSeconds;
    config.hostOutputChannels = 0;
    config.keepOutput = false;
    return config;
}

//==============================================================================
// Drift tracking: after lock the correction is the true drift, the cursor sits at the
// target distance behind the producer and nothing underruns.

struct DriftCase
{
    const char* name;
    double deviceRate;
    int deviceBuffer;
    double hostRate;
    int hostBlock;
    double driftPpm;
    // At +-400 ppm the clock's clamp equals the drift: the fill holds where it stands once the
    // correction saturates, some tens of frames off, well inside the margin.
    double distanceTolerance = 16.0;
};

class DriftTracking : public ::testing::TestWithParam<DriftCase>
{
};

TEST_P (DriftTracking, CorrectionConvergesToTheTrueDriftWithoutUnderruns)
{
    const auto& c = GetParam();
    SimulationConfig config;
    config.deviceRate = c.deviceRate;
    config.deviceBuffer = c.deviceBuffer;
    config.hostRate = c.hostRate;
    config.hostMaximumBlock = c.hostBlock;
    config.hostBlockPattern = { c.hostBlock };
    config.driftPpm = c.driftPpm;
    config.deviceJitterSeconds = 0.0002;
    config.hostJitterSeconds = 0.0002;
    config.hostOutputChannels = 0; // timing only
    config.keepOutput = false;
    BridgeSimulator sim (config);
    ASSERT_TRUE (sim.start());
    sim.runFor (150.0);

    const auto d = sim.getBridge().getDiagnostics();
    EXPECT_EQ (d.steadyUnderruns, 0u);
    EXPECT_EQ (d.steadyOverruns, 0u);
    EXPECT_EQ (d.underrunBlocks, 0u);

    const auto clock = summariseClock (sim.getTrace(), c.driftPpm);
    EXPECT_NEAR (clock.steadyErrorPpm, 0.0, 2.0);
    EXPECT_LT (clock.wobblePpm, 3.0);

    // Where the cursor sits behind the true producer position, over the last quarter.
    const auto& trace = sim.getTrace();
    for (std::size_t i = trace.size() * 3 / 4; i + 1 < trace.size(); ++i)
    {
        const double distance = sim.trueProducerPosition (trace[i + 1].nominalTime) - trace[i].cursorAfter;
        ASSERT_NEAR (distance, d.targetFrames, c.distanceTolerance) << "block " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Drifts, DriftTracking,
    ::testing::Values (DriftCase { "into44k_minus400", 48000.0, 256, 44100.0, 512, -400.0, 64.0 },
                       DriftCase { "into44k_minus150", 48000.0, 256, 44100.0, 512, -150.0 },
                       DriftCase { "into44k_zero", 48000.0, 256, 44100.0, 512, 0.0 },
                       DriftCase { "into44k_plus150", 48000.0, 256, 44100.0, 512, 150.0 },
                       DriftCase { "into44k_plus400", 48000.0, 256, 44100.0, 512, 400.0, 64.0 },
                       DriftCase { "equal_minus400", 48000.0, 128, 48000.0, 256, -400.0, 64.0 },
                       DriftCase { "equal_minus100", 48000.0, 128, 48000.0, 256, -100.0 },
                       DriftCase { "equal_zero", 48000.0, 128, 48000.0, 256, 0.0 },
                       DriftCase { "equal_plus100", 48000.0, 128, 48000.0, 256, 100.0 },
                       DriftCase { "equal_plus400", 48000.0, 128, 48000.0, 256, 400.0, 64.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// The delay the host is told is the delay it gets, from the first rendered block on, whatever
// the phase of the device's blocks against the host's.

struct LatencyCase
{
    const char* name;
    double deviceRate;
    int deviceBuffer;
    double hostRate;
    int hostBlock;
    int hostMaximum;
    AudioTransportPolicy policy;
};

class ReportedLatency : public ::testing::TestWithParam<LatencyCase>
{
};

TEST_P (ReportedLatency, ImpulsesArriveWithinAMillisecondOfTheReportedLatency)
{
    const auto& c = GetParam();
    for (int phase = 0; phase < 4; ++phase)
    {
        SimulationConfig config;
        config.deviceRate = c.deviceRate;
        config.deviceBuffer = c.deviceBuffer;
        config.hostRate = c.hostRate;
        config.hostMaximumBlock = c.hostMaximum;
        config.hostBlockPattern = { c.hostBlock };
        config.policy = c.policy;
        config.channels = 1;
        config.hostOutputChannels = 1;
        config.deviceJitterSeconds = 0.0005;
        config.hostJitterSeconds = 0.0005;
        config.deviceStartOffsetSeconds = phase * 0.25 * c.deviceBuffer / c.deviceRate;
        config.seed = static_cast<std::uint32_t> (phase + 1);
        const auto spacing = static_cast<std::uint64_t> (c.deviceRate / 20);
        config.signal = [spacing] (int, std::uint64_t frame) { return frame % spacing == 100 ? 1.0f : 0.0f; };
        BridgeSimulator sim (config);
        ASSERT_TRUE (sim.start());
        sim.runFor (1.5);

        const auto reported = sim.getBridge().getReportedLatencySamples();
        const auto& out = sim.getOutput()[0];
        ASSERT_GE (sim.getFirstRenderTime(), 0.0);
        int measured = 0;
        for (std::uint64_t frame = 100; sim.captureTimeOfFrame (frame) < 1.3; frame += spacing)
        {
            const double expected = sim.captureTimeOfFrame (frame) * c.hostRate + reported;
            if (expected < static_cast<double> (sim.getFirstRenderPosition()))
                continue;
            // The impulse's peak near where the reported latency puts it.
            const auto centre = static_cast<std::size_t> (expected);
            std::size_t peak = centre - 200;
            for (std::size_t i = centre - 200; i < centre + 200; ++i)
                if (std::abs (out[i]) > std::abs (out[peak]))
                    peak = i;
            ASSERT_GT (std::abs (out[peak]), 0.3f) << "phase " << phase << " frame " << frame;
            EXPECT_NEAR ((static_cast<double> (peak) - expected) / c.hostRate, 0.0, 0.001)
                << "phase " << phase << " frame " << frame;
            ++measured;
        }
        EXPECT_GE (measured, 10);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Setups, ReportedLatency,
    ::testing::Values (
        LatencyCase { "protected48kInto44k", 48000.0, 256, 44100.0, 512, 512, AudioTransportPolicy::Protected },
        LatencyCase { "live48kInto44k", 48000.0, 256, 44100.0, 128, 512, AudioTransportPolicy::Live },
        LatencyCase { "protectedEqualRates", 48000.0, 128, 48000.0, 1024, 1024, AudioTransportPolicy::Protected },
        LatencyCase { "liveEqualRates", 48000.0, 128, 48000.0, 128, 1024, AudioTransportPolicy::Live },
        LatencyCase { "protected44kInto96k", 44100.0, 64, 96000.0, 1024, 1024, AudioTransportPolicy::Protected },
        LatencyCase { "protectedSmallHostBlocks", 96000.0, 512, 48000.0, 64, 64, AudioTransportPolicy::Protected }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================

TEST (BridgeSimulation, OneSimulatedHourWithAMillisecondOfJitterHasNoSteadyUnderrun)
{
    const auto config = timingOnly (173.0, 0.001);
    BridgeSimulator sim (config);
    ASSERT_TRUE (sim.start());
    sim.runFor (3600.0);

    const auto d = sim.getBridge().getDiagnostics();
    EXPECT_EQ (d.steadyUnderruns, 0u);
    EXPECT_EQ (d.steadyOverruns, 0u);
    EXPECT_EQ (d.underrunBlocks, 0u);
    EXPECT_EQ (d.readResets, 0u);
    EXPECT_EQ (d.correctionLimitBlocks, 0u);
    const auto clock = summariseClock (sim.getTrace(), config.driftPpm);
    EXPECT_NEAR (clock.steadyErrorPpm, 0.0, 1.0);
}

// The bridge adds nothing measurable to the kernel's own limit once the clock has settled:
// a 1 kHz sine keeps about 106 dB, set by the 8192 phases.
TEST (BridgeSimulation, SettledSineKeepsTheKernelsSignalToNoise)
{
    SimulationConfig config;
    config.driftPpm = 200.0;
    config.deviceJitterSeconds = 0.0005;
    config.hostJitterSeconds = 0.0005;
    config.channels = 1;
    config.hostOutputChannels = 1;
    config.keepTrace = false;
    config.signal = [] (int, std::uint64_t frame) { return static_cast<float> (0.5 * std::sin (2.0 * kPi * 1000.0 * static_cast<double> (frame) / 48000.0)); };
    BridgeSimulator sim (config);
    ASSERT_TRUE (sim.start());
    sim.runFor (60.0);
    sim.clearOutput();
    sim.runFor (0.5);

    const auto& out = sim.getOutput()[0];
    const auto fit = fitSine (out, out.size() - 16384, 16384, 1000.0 * (1.0 + 200e-6) / 44100.0);
    EXPECT_GT (fit.snrDb, 100.0);
    EXPECT_NEAR (fit.amplitude, 0.5, 0.005);
}

//==============================================================================
// Perturbations: whatever happens, the bridge comes back to rendering at the reported delay,
// and what it causes itself is booked as a transition.

struct PerturbationCase
{
    const char* name;
    std::function<void (BridgeSimulator&)> perturb;
    bool steadyLossAllowed;
};

class Perturbation : public ::testing::TestWithParam<PerturbationCase>
{
};

TEST_P (Perturbation, BridgeRecoversAndBooksItsOwnLossesAsTransitions)
{
    SimulationConfig config;
    config.driftPpm = 50.0;
    config.hostMaximumBlock = 512;
    config.hostBlockPattern = { 128, 512, 256, 64 };
    config.deviceJitterSeconds = 0.0003;
    config.hostJitterSeconds = 0.0003;
    config.hostOutputChannels = 0;
    config.keepOutput = false;
    BridgeSimulator sim (config);
    ASSERT_TRUE (sim.start());
    sim.runFor (5.0);
    const auto before = sim.getBridge().getDiagnostics();
    ASSERT_TRUE (before.renderStarted);

    GetParam().perturb (sim);
    sim.runFor (10.0);

    const auto after = sim.getBridge().getDiagnostics();
    EXPECT_TRUE (after.renderStarted);
    EXPECT_FALSE (after.transitionOpen);
    if (! GetParam().steadyLossAllowed)
    {
        EXPECT_EQ (after.steadyUnderruns, before.steadyUnderruns);
    }

    // The last two seconds render every block.
    const auto& trace = sim.getTrace();
    for (std::size_t i = trace.size() - 1; i > 0 && trace[i].nominalTime > sim.now() - 2.0; --i)
        ASSERT_TRUE (trace[i].rendered) << "block at " << trace[i].nominalTime;
}

INSTANTIATE_TEST_SUITE_P (
    Events, Perturbation,
    ::testing::Values (
        PerturbationCase { "consumerStall", [] (BridgeSimulator& s) { s.stallConsumer (0.5); }, true },
        PerturbationCase { "droppedDeviceBlocks", [] (BridgeSimulator& s) { s.dropDeviceBlocks (3); }, true },
        PerturbationCase { "liveThenProtected",
                           [] (BridgeSimulator& s) {
                               s.reprepareHost (44100.0, 512, { 128 });
                               s.requestPolicy (AudioTransportPolicy::Live);
                               s.runFor (3.0);
                               s.requestPolicy (AudioTransportPolicy::Protected);
                           },
                           false },
        PerturbationCase { "hostReprepare", [] (BridgeSimulator& s) { s.reprepareHost (96000.0, 1024, { 1024, 100 }); }, false },
        PerturbationCase { "streamReprepare", [] (BridgeSimulator& s) { s.reprepareStream(); }, false },
        PerturbationCase { "varyingHostBlocks", [] (BridgeSimulator& s) { s.reprepareHost (44100.0, 512, { 17, 512, 333, 1 }); }, false }),
    [] (const auto& info) { return std::string (info.param.name); });

// A host whose callback times are far off its nominal rate (a timer-driven engine that runs
// slow, or fast) gives stamps no clock line fits: its sample count becomes the clock, and the
// bridge plays, with recoveries where the rate is beyond what it may correct.
TEST (BridgeSimulation, HostWhoseCallbackTimesAreOffItsRateStillPlays)
{
    for (const double errorPpm : { -80000.0, -5000.0, 5000.0 })
    {
        SCOPED_TRACE ("host callbacks " + std::to_string (errorPpm) + " ppm off");
        SimulationConfig config;
        config.deviceRate = 48000.0;
        config.deviceBuffer = 128;
        config.hostRate = 48000.0;
        config.hostMaximumBlock = 128;
        config.hostBlockPattern = { 128 };
        config.hostCallbackRateErrorPpm = errorPpm;
        config.hostOutputChannels = 0;
        config.keepOutput = false;
        BridgeSimulator sim (config);
        ASSERT_TRUE (sim.start());
        sim.runFor (4.0);

        const double firstRender = sim.getFirstRenderTime();
        EXPECT_GE (firstRender, 0.0) << "nothing rendered";
        EXPECT_LE (firstRender, 1.5);
        int blocks = 0, rendered = 0;
        for (const auto& block : sim.getTrace())
            if (block.nominalTime > sim.now() - 2.0)
            {
                ++blocks;
                rendered += block.rendered ? 1 : 0;
            }
        // A host that runs fast empties the ring now and then, which only the device's rate
        // could mend; one that runs slow has its backlog discarded now and then.
        EXPECT_GT (rendered, blocks * 3 / 4);
    }
}

//==============================================================================
// The figures the quality harness reports, held to the thresholds it prints them against.

const Probe::Setup kMainSetup { "48000/256 into 44100/512 Protected", 48000.0, 256, 44100.0, 512,
                                AudioTransportPolicy::Protected };

struct ToneCase
{
    double frequency;
    double kernelThresholdDb;
    double bridgeThresholdDb;
};

const ToneCase kTones[] = {
    { 1000.0, Limits::kKernelSnr1kHzDb, Limits::kBridgeSnr1kHzDb },
    { 10000.0, Limits::kKernelSnr10kHzDb, Limits::kBridgeSnr10kHzDb },
    { 18000.0, Limits::kKernelSnr18kHzDb, Limits::kBridgeSnr18kHzDb },
};

TEST (BridgeQuality, WithoutJitterEveryWindowKeepsTheKernelsSignalToNoise)
{
    for (const auto& tone : kTones)
    {
        SCOPED_TRACE (tone.frequency);
        EXPECT_GT (Probe::kernelOnlySnr (tone.frequency, 200.0), tone.kernelThresholdDb);
        const auto q = Probe::measureSine (kMainSetup, tone.frequency, 200.0, {}, 2.0, 2.0);
        EXPECT_GT (q.worstDb, tone.bridgeThresholdDb);
        if (tone.frequency == 1000.0)
        {
            EXPECT_NEAR (20.0 * std::log10 (q.amplitude / 0.5), 0.0, Limits::kPassbandGainToleranceDb);
        }
    }

    const auto edge = Probe::measureSine (kMainSetup, 20000.0, 200.0, {}, 2.0, 1.0);
    const double edgeGainDb = 20.0 * std::log10 (edge.amplitude / 0.5);
    EXPECT_GT (edgeGainDb, Limits::kGain20kHzLowestDb);
    EXPECT_LT (edgeGainDb, Limits::kGain20kHzHighestDb);
    EXPECT_LT (Probe::measureLevel (kMainSetup, 23000.0, 2.0), Limits::kResidue23kHzDbfs);
}

// Callback jitter must not turn into ratio modulation: the worst tenth of 16384-sample windows
// stays within a few dB of the kernel alone.
TEST (BridgeQuality, UnderCallbackJitterTheWorstDecileStaysNearTheKernel)
{
    struct Case
    {
        double jitterSeconds;
        double allowedLossDb;
    };
    for (const auto& c : { Case { 0.0005, Limits::kWorstDecileLossAtHalfMillisecondDb },
                           Case { 0.001, Limits::kWorstDecileLossAtOneMillisecondDb } })
        for (const auto& tone : kTones)
        {
            SCOPED_TRACE (std::to_string (c.jitterSeconds * 1000.0) + " ms, " + std::to_string (tone.frequency) + " Hz");
            const auto q = Probe::measureSine (kMainSetup, tone.frequency, 200.0, { c.jitterSeconds, c.jitterSeconds }, 20.0, 10.0);
            EXPECT_GT (q.worstDecileDb, Probe::kernelOnlySnr (tone.frequency, 200.0) - c.allowedLossDb);
        }
}

// Every configuration the harness runs, at drifts across the clamp's range: without jitter the
// clock locks at once and exactly; with a millisecond of jitter on each side it still locks
// without wandering.
struct ClockCase
{
    Probe::Setup setup;
    double jitterSeconds;
};

class ClockLock : public ::testing::TestWithParam<ClockCase>
{
};

TEST_P (ClockLock, LocksToEveryDriftWithinItsThresholds)
{
    const auto& c = GetParam();
    const bool jittered = c.jitterSeconds > 0.0;
    for (const double drift : { -350.0, -100.0, 0.0, 100.0, 350.0 })
    {
        SCOPED_TRACE (drift);
        const auto r = Probe::measureClock (c.setup, drift, { c.jitterSeconds, c.jitterSeconds }, jittered ? 90.0 : 30.0);
        EXPECT_EQ (r.steadyUnderruns, 0u);
        ASSERT_GE (r.clock.lockSeconds, 0.0);
        if (jittered)
        {
            EXPECT_LE (r.clock.lockSeconds, Limits::kJitteredLockSeconds);
            EXPECT_LE (r.clock.overshootPpm, Limits::kJitteredOvershootPpm);
            EXPECT_LE (r.clock.wobblePpm, Limits::kJitteredWobblePpm);
        }
        else
        {
            EXPECT_LE (r.clock.lockSeconds, Limits::kLockSeconds);
            EXPECT_LE (r.clock.overshootPpm, Limits::kOvershootPpm);
            EXPECT_LE (std::abs (r.clock.steadyErrorPpm), Limits::kSteadyErrorPpm);
        }
    }
}

const Probe::Setup kClockSetups[] = {
    kMainSetup,
    { "48000/256 into 48000/512 Protected", 48000.0, 256, 48000.0, 512, AudioTransportPolicy::Protected },
    { "48000/128 into 48000/128 Live", 48000.0, 128, 48000.0, 128, AudioTransportPolicy::Live },
    { "44100/64 into 96000/1024 Protected", 44100.0, 64, 96000.0, 1024, AudioTransportPolicy::Protected },
};

INSTANTIATE_TEST_SUITE_P (
    Setups, ClockLock,
    ::testing::Values (ClockCase { kClockSetups[0], 0.0 }, ClockCase { kClockSetups[1], 0.0 },
                       ClockCase { kClockSetups[2], 0.0 }, ClockCase { kClockSetups[3], 0.0 },
                       ClockCase { kClockSetups[0], 0.001 }, ClockCase { kClockSetups[1], 0.001 },
                       ClockCase { kClockSetups[2], 0.001 }, ClockCase { kClockSetups[3], 0.001 }),
    [] (const auto& info) {
        return std::string (info.param.jitterSeconds > 0.0 ? "jittered_" : "exact_")
             + std::to_string (static_cast<int> (info.param.setup.deviceRate)) + "_"
             + std::to_string (info.param.setup.deviceBuffer) + "_into_"
             + std::to_string (static_cast<int> (info.param.setup.hostRate)) + "_"
             + std::to_string (info.param.setup.hostBlock)
             + (info.param.setup.policy == AudioTransportPolicy::Live ? "_live" : "_protected");
    });

//==============================================================================
// Whatever interrupts the rendering, the clock resumes from the drift it learned, not from 0,
// and a device that loses frames is a step in position: the correction never winds up.

struct ResumeCase
{
    const char* name;
    std::function<void (BridgeSimulator&)> interrupt;
};

class ClockResume : public ::testing::TestWithParam<ResumeCase>
{
};

TEST_P (ClockResume, CorrectionResumesFromTheLearnedDrift)
{
    auto config = timingOnly (250.0, 0.0005);
    config.hostBlockPattern = { 128 };
    BridgeSimulator sim (config);
    ASSERT_TRUE (sim.start());
    sim.runFor (30.0);
    const auto before = sim.getBridge().getDiagnostics();
    ASSERT_NEAR (before.correctionPpm, config.driftPpm, 5.0);

    GetParam().interrupt (sim);
    const auto interruptedAt = sim.now();
    sim.runFor (10.0);

    const auto after = sim.getBridge().getDiagnostics();
    EXPECT_GT (after.readResets + after.resyncEpoch, before.readResets + before.resyncEpoch) << "nothing was interrupted";
    EXPECT_EQ (after.correctionLimitBlocks, 0u);
    const auto& trace = sim.getTrace();
    std::size_t rendered = 0;
    for (const auto& block : trace)
    {
        if (block.nominalTime < interruptedAt || ! block.rendered)
            continue;
        ++rendered;
        ASSERT_NEAR (block.correctionPpm, config.driftPpm, 10.0) << "at " << block.nominalTime << " s";
    }
    EXPECT_GT (rendered, 0u);
}

INSTANTIATE_TEST_SUITE_P (
    Interruptions, ClockResume,
    ::testing::Values (
        ResumeCase { "twoSecondStall", [] (BridgeSimulator& s) { s.stallConsumer (2.0); } },
        ResumeCase { "backlogRecovery", [] (BridgeSimulator& s) { s.stallConsumer (0.5); } },
        ResumeCase { "policyResynchronisation", [] (BridgeSimulator& s) { s.requestPolicy (AudioTransportPolicy::Live); } },
        ResumeCase { "hostPreparedAgain", [] (BridgeSimulator& s) { s.reprepareHost (44100.0, 512, { 128 }); } }),
    [] (const auto& info) { return std::string (info.param.name); });

struct LostBurstCase
{
    const char* name;
    double atSeconds;
    int blocks;
};

class LostBurst : public ::testing::TestWithParam<LostBurstCase>
{
};

TEST_P (LostBurst, IsAStepInPositionNotAChangeOfRate)
{
    const auto& c = GetParam();
    const auto config = timingOnly (150.0, 0.001);
    BridgeSimulator sim (config);
    ASSERT_TRUE (sim.start());
    sim.runFor (c.atSeconds);
    sim.dropDeviceBlocks (c.blocks);
    // Frames that never came cannot be rendered: the blocks that needed them underrun until
    // the stamps confirm the step. After that, none.
    sim.runFor (1.0);
    const auto underrunsAfterTheLoss = sim.getBridge().getDiagnostics().steadyUnderruns;
    sim.runFor (59.0);

    const auto d = sim.getBridge().getDiagnostics();
    EXPECT_EQ (d.correctionLimitBlocks, 0u);
    EXPECT_EQ (d.steadyUnderruns, underrunsAfterTheLoss);
    const auto& trace = sim.getTrace();
    for (const auto& block : trace)
        if (block.rendered && block.nominalTime > c.atSeconds + 20.0)
        {
            ASSERT_NEAR (block.correctionPpm, config.driftPpm, 20.0) << "at " << block.nominalTime << " s";
        }

    // The cursor is back at the target distance behind the producer, within the millisecond
    // the reported latency is held to: what the phase term built up while the drift was still
    // being measured is unwound at the few ppm the locked clock may spend on it.
    for (std::size_t i = trace.size() * 3 / 4; i + 1 < trace.size(); ++i)
    {
        const double distance = sim.trueProducerPosition (trace[i + 1].nominalTime) - trace[i].cursorAfter;
        ASSERT_NEAR (distance - static_cast<double> (c.blocks * config.deviceBuffer), d.targetFrames, Limits::kLatencyErrorSeconds * config.deviceRate) << "block " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Bursts, LostBurst,
                          ::testing::Values (LostBurstCase { "beforeTheAnchor", 0.05, 1 },
                                             LostBurstCase { "whileAcquiring", 1.0, 1 },
                                             LostBurstCase { "afterLock", 30.0, 1 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (BridgeSimulation, LiveSilencesOversizedBlocksAndAsksForProtectedOnce)
{
    SimulationConfig config;
    config.hostMaximumBlock = 512;
    config.hostBlockPattern = { 128 };
    config.policy = AudioTransportPolicy::Live;
    config.hostOutputChannels = 0;
    config.keepOutput = false;
    BridgeSimulator sim (config);
    ASSERT_TRUE (sim.start());
    sim.runFor (2.0);
    ASSERT_TRUE (sim.getBridge().getDiagnostics().renderStarted);

    // The host switches to larger blocks without preparing again (which it may: the maximum
    // it announced is 512).
    sim.reprepareHost (44100.0, 512, { 512 });
    sim.runFor (1.0);
    const auto d = sim.getBridge().getDiagnostics();
    EXPECT_GT (d.oversizedLiveRenders, 3u);
    EXPECT_EQ (d.automaticFallbackRequests, 1u);
    EXPECT_EQ (d.steadyUnderruns, 0u);
    EXPECT_TRUE (sim.getBridge().consumeAutomaticProtectedFallbackRequest());
}

} // namespace
} // namespace corvale
