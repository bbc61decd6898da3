// Runs the bridge in the deterministic simulator and prints what a listener and the host's
// delay compensation would notice: sine SNR (THD+N), the residue of a tone above the host's
// Nyquist, the gain near the band edge, the clock's lock, wobble and fill, and the delay of
// an impulse against the latency the bridge reports.
#include "simulation/BridgeSimulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace corvale;
using namespace corvale::simulation;

namespace
{
constexpr double kPi = 3.14159265358979323846;
double deviceJitterShare = 1.0;
double hostJitterShare = 1.0;

struct Setup
{
    const char* name;
    double deviceRate;
    int deviceBuffer;
    double hostRate;
    int hostBlock;
    AudioTransportPolicy policy;
};

SimulationConfig makeConfig (const Setup& s, double driftPpm, double jitterSeconds, std::uint32_t seed)
{
    SimulationConfig c;
    c.deviceRate = s.deviceRate;
    c.deviceBuffer = s.deviceBuffer;
    c.hostRate = s.hostRate;
    c.hostMaximumBlock = s.policy == AudioTransportPolicy::Live ? std::max (s.hostBlock, 512) : s.hostBlock;
    c.hostBlockPattern = { s.hostBlock };
    c.policy = s.policy;
    c.driftPpm = driftPpm;
    c.deviceJitterSeconds = jitterSeconds * deviceJitterShare;
    c.hostJitterSeconds = jitterSeconds * hostJitterShare;
    c.channels = 1;
    c.hostOutputChannels = 1;
    c.seed = seed;
    return c;
}

struct SineQuality
{
    double medianDb = 0.0;
    double worstDecileDb = 0.0; // 10 % of the windows measure at or below this
    double amplitude = 0.0;
};

// Sine quality after the clock has settled: a sine fitted to each window of 16384 samples over
// 20 seconds. The clock moves now and then (its deadband lets the fill wander by a frame or
// two before it acts), so single windows differ: the median and the worst decile tell both.
SineQuality measureSine (const Setup& s, double frequency, double driftPpm, double jitter, double settleSeconds)
{
    auto config = makeConfig (s, driftPpm, jitter, 7);
    config.keepTrace = false;
    config.signal = [frequency, rate = s.deviceRate] (int, std::uint64_t frame)
    { return static_cast<float> (0.5 * std::sin (2.0 * kPi * frequency * static_cast<double> (frame) / rate)); };
    BridgeSimulator sim (config);
    if (! sim.start())
        return {};
    sim.runFor (settleSeconds);
    sim.clearOutput();
    sim.runFor (20.0);
    const auto& out = sim.getOutput()[0];
    const double expected = frequency * (1.0 + driftPpm * 1e-6) / s.hostRate;
    std::vector<double> snr;
    SineQuality q;
    for (std::size_t start = 0; start + 16384 <= out.size(); start += 16384)
    {
        const auto fit = fitSine (out, start, 16384, expected);
        snr.push_back (fit.snrDb);
        q.amplitude = fit.amplitude;
    }
    std::sort (snr.begin(), snr.end());
    if (! snr.empty())
    {
        q.medianDb = snr[snr.size() / 2];
        q.worstDecileDb = snr[snr.size() / 10];
    }
    return q;
}

// The kernel alone at a constant ratio: the limit the bridge is measured against.
double kernelOnlySnr (double frequency, double driftPpm)
{
    FeasibilityBandlimitedKernel kernel;
    const double ratio = 48000.0 / 44100.0 * (1.0 + driftPpm * 1e-6);
    kernel.configure (48000.0 / 44100.0);
    constexpr std::uint32_t mask = 65535;
    std::vector<float> history (mask + 1 + FeasibilityBandlimitedKernel::kMaxTaps);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = static_cast<float> (0.5 * std::sin (2.0 * kPi * frequency * static_cast<double> (i & mask) / 48000.0));
    std::vector<float> out (16384);
    const float* channels[] = { history.data() };
    float* outputs[] = { out.data() };
    kernel.interpolate (channels, mask, outputs, 1, static_cast<int> (out.size()), 200.25, ratio);
    return fitSine (out, 0, out.size(), frequency * (1.0 + driftPpm * 1e-6) / 44100.0).snrDb;
}

double measureLevel (const Setup& s, double frequency, double settleSeconds)
{
    auto config = makeConfig (s, 200.0, 0.0005, 3);
    config.keepTrace = false;
    config.signal = [frequency, rate = s.deviceRate] (int, std::uint64_t frame)
    { return static_cast<float> (std::sin (2.0 * kPi * frequency * static_cast<double> (frame) / rate)); };
    BridgeSimulator sim (config);
    if (! sim.start())
        return 0.0;
    sim.runFor (settleSeconds);
    sim.clearOutput();
    sim.runFor (0.5);
    const auto& out = sim.getOutput()[0];
    return levelDbfs (out, out.size() / 4, out.size() * 3 / 4);
}

struct ImpulseResult
{
    double worstErrorMs = 0.0;
    double meanErrorMs = 0.0;
    int impulses = 0;
    int reportedSamples = 0;
};

// Impulses every 100 ms; each arrival is compared with the reported latency, from the first
// rendered block on.
ImpulseResult measureImpulses (const Setup& s, double startPhase, double jitter, double seconds)
{
    auto config = makeConfig (s, 0.0, jitter, 11);
    config.deviceStartOffsetSeconds = startPhase * s.deviceBuffer / s.deviceRate;
    const auto spacing = static_cast<std::uint64_t> (s.deviceRate / 10);
    config.signal = [spacing] (int, std::uint64_t frame) { return frame % spacing == spacing / 2 ? 1.0f : 0.0f; };
    BridgeSimulator sim (config);
    ImpulseResult result;
    if (! sim.start())
        return result;
    sim.runFor (seconds);
    result.reportedSamples = sim.getBridge().getReportedLatencySamples();
    const auto& out = sim.getOutput()[0];
    double sum = 0.0;
    for (std::uint64_t frame = spacing / 2; sim.captureTimeOfFrame (frame) < seconds - 0.1; frame += spacing)
    {
        const double arrivalExpected = sim.captureTimeOfFrame (frame) * s.hostRate + result.reportedSamples;
        const auto centre = static_cast<std::size_t> (std::llround (arrivalExpected));
        const std::size_t from = centre > 400 ? centre - 400 : 0;
        const std::size_t to = std::min (out.size() - 1, centre + 400);
        if (from >= to || from < sim.getFirstRenderPosition())
            continue;
        std::size_t peak = from;
        for (std::size_t i = from; i <= to; ++i)
            if (std::abs (out[i]) > std::abs (out[peak]))
                peak = i;
        if (std::abs (out[peak]) < 0.3f || peak == 0 || peak + 1 >= out.size())
            continue;
        const double y0 = out[peak - 1], y1 = out[peak], y2 = out[peak + 1];
        const double denom = y0 - 2 * y1 + y2;
        const double fine = peak + (denom != 0.0 ? 0.5 * (y0 - y2) / denom : 0.0);
        const double errorMs = (fine - arrivalExpected) * 1000.0 / s.hostRate;
        result.worstErrorMs = std::max (result.worstErrorMs, std::abs (errorMs));
        sum += errorMs;
        ++result.impulses;
    }
    result.meanErrorMs = result.impulses > 0 ? sum / result.impulses : 0.0;
    return result;
}

struct ClockResult
{
    ClockSummary clock;
    double fillDeviationFrames = 0.0; // rms of the cursor's distance from target, last quarter
    double fillMeanOffsetFrames = 0.0;
    std::uint64_t steadyUnderruns = 0;
    std::uint64_t underrunBlocks = 0;
};

ClockResult measureClock (const Setup& s, double driftPpm, double jitter, double seconds)
{
    auto config = makeConfig (s, driftPpm, jitter, 5);
    config.keepOutput = false;
    config.hostOutputChannels = 0; // timing only
    BridgeSimulator sim (config);
    ClockResult result;
    if (! sim.start())
        return result;
    sim.runFor (seconds);
    const auto& trace = sim.getTrace();
    result.clock = summariseClock (trace, driftPpm);
    const auto d = sim.getBridge().getDiagnostics();
    result.steadyUnderruns = d.steadyUnderruns;
    result.underrunBlocks = d.underrunBlocks;

    // Distance of the cursor behind the true producer position at the next block's nominal
    // time, against the target.
    double sum = 0.0, sumSquares = 0.0;
    std::size_t count = 0;
    for (std::size_t i = trace.size() * 3 / 4; i + 1 < trace.size(); ++i)
    {
        const double distance = sim.trueProducerPosition (trace[i + 1].nominalTime) - trace[i].cursorAfter;
        const double e = distance - d.targetFrames;
        sum += e;
        sumSquares += e * e;
        ++count;
    }
    if (count > 0)
    {
        result.fillMeanOffsetFrames = sum / count;
        result.fillDeviationFrames = std::sqrt (std::max (0.0, sumSquares / count - result.fillMeanOffsetFrames * result.fillMeanOffsetFrames));
    }
    return result;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
} // namespace

int main (int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp (argv[1], "--quick") == 0;
    double settle = quick ? 20.0 : 60.0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], "--settle") == 0)
            settle = std::atof (argv[i + 1]);
    double jitter = 0.0005;
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp (argv[i], "--jitter") == 0)
            jitter = std::atof (argv[i + 1]);
        if (std::strcmp (argv[i], "--device-jitter-only") == 0 || std::strcmp (argv[i + 1], "--device-jitter-only") == 0)
            hostJitterShare = 0.0;
        if (std::strcmp (argv[i], "--host-jitter-only") == 0 || std::strcmp (argv[i + 1], "--host-jitter-only") == 0)
            deviceJitterShare = 0.0;
    }

    double traceDrift = 1e9;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], "--trace") == 0)
            traceDrift = std::atof (argv[i + 1]);

    const Setup main { "48000/256 -> 44100/512 Protected", 48000.0, 256, 44100.0, 512, AudioTransportPolicy::Protected };

    if (traceDrift < 1e8)
    {
        // One line per second: the correction and the cursor's distance from the target.
        auto config = makeConfig (main, traceDrift, jitter, 5);
        config.keepOutput = false;
        config.hostOutputChannels = 0;
        BridgeSimulator sim (config);
        sim.start();
        sim.runFor (settle);
        const auto target = sim.getBridge().getDiagnostics().targetFrames;
        const auto& trace = sim.getTrace();
        double nextPrint = 0.0;
        for (std::size_t i = 0; i + 1 < trace.size(); ++i)
        {
            if (trace[i].nominalTime < nextPrint)
                continue;
            nextPrint += 0.5;
            const double distance = sim.trueProducerPosition (trace[i + 1].nominalTime) - trace[i].cursorAfter;
            std::printf ("%6.1f s  correction %+8.2f ppm  distance - target %+8.2f frames\n", trace[i].nominalTime,
                         trace[i].correctionPpm, distance - target);
        }
        return 0;
    }

    std::printf ("Sine quality, %s, +200 ppm drift, %.2f ms callback jitter, 20 s measured after %.0f s\n", main.name,
                 jitter * 1000.0, settle);
    for (const double f : { 1000.0, 10000.0, 18000.0 })
    {
        const auto q = measureSine (main, f, 200.0, jitter, settle);
        std::printf ("  %6.0f Hz: SNR (THD+N) median %6.1f dB, worst decile %6.1f dB   (kernel alone: %6.1f dB)\n", f,
                     q.medianDb, q.worstDecileDb, kernelOnlySnr (f, 200.0));
    }
    {
        const auto fit = measureSine (main, 20000.0, 200.0, 0.0005, settle);
        std::printf ("  gain at 20 kHz: %.2f dB\n", 20.0 * std::log10 (fit.amplitude / 0.5));
        std::printf ("  23 kHz tone residue: %.1f dBFS\n", measureLevel (main, 23000.0, settle));
    }

    double clockJitter = 0.001;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], "--clock-jitter") == 0)
            clockJitter = std::atof (argv[i + 1]);
    std::printf ("\nClock, %.2f ms callback jitter: lock within 5 ppm (s from first render), overshoot, steady error, wobble, fill\n",
                 clockJitter * 1000.0);
    const Setup clockSetups[] = {
        main,
        { "48000/256 -> 48000/512 Protected", 48000.0, 256, 48000.0, 512, AudioTransportPolicy::Protected },
        { "48000/128 -> 48000/128 Live", 48000.0, 128, 48000.0, 128, AudioTransportPolicy::Live },
        { "44100/64 -> 96000/1024 Protected", 44100.0, 64, 96000.0, 1024, AudioTransportPolicy::Protected },
    };
    const double clockSeconds = quick ? 120.0 : 300.0;
    for (const auto& s : clockSetups)
    {
        std::printf ("  %s\n", s.name);
        for (const double drift : { -350.0, -100.0, 0.0, 100.0, 350.0 })
        {
            const auto r = measureClock (s, drift, clockJitter, clockSeconds);
            std::printf ("    drift %+5.0f ppm: lock %6.1f s, overshoot %5.1f ppm, error %+6.2f ppm, wobble %5.2f ppm"
                         " (step %5.3f), fill %+6.1f +- %5.2f frames, steady underruns %llu\n",
                         drift, r.clock.lockSeconds, r.clock.overshootPpm, r.clock.steadyErrorPpm, r.clock.wobblePpm,
                         r.clock.stepWobblePpm, r.fillMeanOffsetFrames, r.fillDeviationFrames,
                         static_cast<unsigned long long> (r.steadyUnderruns));
        }
    }

    std::printf ("\nImpulse delay against getReportedLatencySamples, 8 start phases, 1 ms jitter\n");
    for (const auto& s : clockSetups)
    {
        std::vector<double> worst;
        ImpulseResult any;
        for (int phase = 0; phase < 8; ++phase)
        {
            any = measureImpulses (s, phase / 8.0, 0.001, quick ? 3.0 : 6.0);
            worst.push_back (any.worstErrorMs);
        }
        std::printf ("  %s: reported %d samples, worst arrival error %.3f ms (median over phases %.3f ms), %d impulses per run\n",
                     s.name, any.reportedSamples, *std::max_element (worst.begin(), worst.end()), median (worst),
                     any.impulses);
    }
    return 0;
}
