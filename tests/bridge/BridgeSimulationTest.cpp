#include "simulation/BridgeSimulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace corvale
{
namespace
{

using namespace simulation;
constexpr double kPi = 3.14159265358979323846;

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
    SimulationConfig config;
    config.driftPpm = 173.0;
    config.deviceJitterSeconds = 0.001;
    config.hostJitterSeconds = 0.001;
    config.hostOutputChannels = 0;
    config.keepOutput = false;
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
    config.signal = [] (int, std::uint64_t frame)
    { return static_cast<float> (0.5 * std::sin (2.0 * kPi * 1000.0 * static_cast<double> (frame) / 48000.0)); };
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
                           [] (BridgeSimulator& s)
                           {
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
