#pragma once

#include "simulation/BridgeSimulator.h"

#include <cstdint>
#include <functional>

namespace corvale::simulation
{

// The measurements a listener and the host's delay compensation would notice, taken on the
// bridge in the simulator: shared by the tests that hold the thresholds and the quality
// harness that reports the figures, so the two always measure the same thing.
class BridgeQualityProbe
{
public:
    struct Setup
    {
        const char* name = "";
        double deviceRate = 48000.0;
        int deviceBuffer = 256;
        double hostRate = 44100.0;
        int hostBlock = 512;
        AudioTransportPolicy policy = AudioTransportPolicy::Protected;
    };

    // Callback jitter in seconds (each callback runs up to this late) on each side.
    struct Jitter
    {
        double device = 0.0;
        double host = 0.0;
    };

    struct SineQuality
    {
        double medianDb = 0.0;
        double worstDecileDb = 0.0; // 10 % of the windows measure at or below this
        double worstDb = 0.0;
        double amplitude = 0.0; // of the last window
    };

    struct ClockRun
    {
        ClockSummary clock;
        double fillDeviationFrames = 0.0; // rms of the cursor's distance from target, last quarter
        double fillMeanOffsetFrames = 0.0;
        std::uint64_t steadyUnderruns = 0;
        std::uint64_t underrunBlocks = 0;
        double firstRenderSeconds = -1.0;
    };

    struct ImpulseArrival
    {
        double worstErrorSeconds = 0.0;
        double meanErrorSeconds = 0.0;
        int impulses = 0;
        int reportedSamples = 0;
    };

    static SimulationConfig makeConfig (const Setup& setup, double driftPpm, Jitter jitter, std::uint32_t seed);

    // A sine of amplitude `amplitude` at `frequency` through the bridge: after `settleSeconds`,
    // a sine fitted to each window of 16384 samples over `measureSeconds`.
    static SineQuality measureSine (const Setup& setup, double frequency, double driftPpm, Jitter jitter,
                                    double settleSeconds, double measureSeconds = 20.0, double amplitude = 0.5);

    // The kernel alone at the constant ratio of 48000 into 44100 with the drift: the limit the
    // bridge is measured against.
    static double kernelOnlySnr (double frequency, double driftPpm);

    // The level (dB against a full-scale sine) of a full-scale tone through the bridge.
    static double measureLevel (const Setup& setup, double frequency, double settleSeconds);

    // The clock over `seconds`, timing only. `onBlock`, when given, sees every host block's
    // nominal time and diagnostics.
    static ClockRun measureClock (const Setup& setup, double driftPpm, Jitter jitter, double seconds,
                                  const std::function<void (double, const FeasibilityBridgeDiagnostics&)>& onBlock = {});

    // Impulses every 100 ms against the reported latency, from the first rendered block on;
    // startPhase is the device's start as a fraction of its buffer.
    static ImpulseArrival measureImpulses (const Setup& setup, double startPhase, Jitter jitter, double seconds);
};

} // namespace corvale::simulation
