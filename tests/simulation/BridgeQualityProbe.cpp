/*
 * Runs the bridge simulator in fixed ways and reduces each run to a few figures: a sine's fitted
 * SNR per window, the level of a full-scale tone, the drift-correction clock and the read-cursor
 * fill, and impulse arrival times against the bridge's reported latency. Every simulator
 * measurement builds its configuration through makeConfig and calls start before runFor; if start
 * fails, it returns a default-valued result. Sine and level runs settle first and then clear the
 * output, so only later samples count. kernelOnlySnr bypasses the simulator and drives the
 * resampling kernel directly for a reference figure.
 */
#include "simulation/BridgeQualityProbe.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvale::simulation
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
// Samples per analysis window, and also kernelOnlySnr's output length, so the kernel figure and
// the per-window bridge figures come from windows of the same size.
constexpr std::size_t kWindowSamples = 16384;
} // namespace

// Maps a Setup onto a mono simulation with one device channel and one host output channel; the
// seed fixes the jitter sequence, so a caller's runs repeat exactly.
SimulationConfig BridgeQualityProbe::makeConfig (const Setup& s, double driftPpm, Jitter jitter, std::uint32_t seed)
{
    SimulationConfig c;
    c.deviceRate = s.deviceRate;
    c.deviceBuffer = s.deviceBuffer;
    c.hostRate = s.hostRate;
    // Under Live the prepared maximum block is raised to at least 512 while delivered blocks stay
    // at hostBlock: hostBlock 256 prepares 512 and runs 256-sample blocks. Protected prepares
    // exactly hostBlock.
    c.hostMaximumBlock = s.policy == AudioTransportPolicy::Live ? std::max (s.hostBlock, 512) : s.hostBlock;
    c.hostBlockPattern = { s.hostBlock };
    c.policy = s.policy;
    c.driftPpm = driftPpm;
    c.deviceJitterSeconds = jitter.device;
    c.hostJitterSeconds = jitter.host;
    c.channels = 1;
    c.hostOutputChannels = 1;
    c.seed = seed;
    return c;
}

BridgeQualityProbe::SineQuality BridgeQualityProbe::measureSine (const Setup& s, double frequency, double driftPpm,
                                                                 Jitter jitter, double settleSeconds,
                                                                 double measureSeconds, double amplitude)
{
    auto config = makeConfig (s, driftPpm, jitter, 7);
    config.keepTrace = false;
    // The tone is computed from the device frame index at the nominal device rate, so a drifting
    // device clock plays it faster and the host hears frequency × (1 + drift).
    config.signal = [frequency, amplitude, rate = s.deviceRate] (int, std::uint64_t frame) { return static_cast<float> (amplitude * std::sin (2.0 * kPi * frequency * static_cast<double> (frame) / rate)); };
    BridgeSimulator sim (config);
    if (! sim.start())
        return {};
    sim.runFor (settleSeconds);
    // Drops everything rendered while settling, so start-up and lock-in stay out of the windows.
    sim.clearOutput();
    sim.runFor (measureSeconds);
    const auto& out = sim.getOutput()[0];
    // Expected cycles per host sample, used as the fit's starting frequency: 1000 Hz at 200 ppm
    // into 44100 gives 1000.2 / 44100 ≈ 0.02268.
    const double expected = frequency * (1.0 + driftPpm * 1e-6) / s.hostRate;
    std::vector<double> snr;
    SineQuality q;
    // Windows do not overlap, and a trailing partial window is dropped: 20 s at 44100 is 882000
    // samples, giving 53 windows.
    for (std::size_t start = 0; start + kWindowSamples <= out.size(); start += kWindowSamples)
    {
        const auto fit = fitSine (out, start, kWindowSamples, expected);
        snr.push_back (fit.snrDb);
        q.amplitude = fit.amplitude;
    }
    // Sorted ascending, so low indices hold the worst windows: with 53 windows the median is index
    // 26, the worst decile index 5 and the worst index 0. With no full window the result keeps its
    // zero defaults.
    std::sort (snr.begin(), snr.end());
    if (! snr.empty())
    {
        q.medianDb = snr[snr.size() / 2];
        q.worstDecileDb = snr[snr.size() / 10];
        q.worstDb = snr.front();
    }
    return q;
}

double BridgeQualityProbe::kernelOnlySnr (double frequency, double driftPpm)
{
    FeasibilityBandlimitedKernel kernel;
    const double ratio = 48000.0 / 44100.0 * (1.0 + driftPpm * 1e-6);
    // configure receives the nominal 48000/44100 ratio, while interpolate below receives the
    // drifted ratio.
    kernel.configure (48000.0 / 44100.0);
    constexpr std::uint32_t mask = 65535;
    // A 65536-frame ring plus kMaxTaps extra frames; filling by i & mask makes the frames past the
    // ring's end repeat its first frames, so the sine stays continuous there.
    std::vector<float> history (mask + 1 + FeasibilityBandlimitedKernel::kMaxTaps);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = static_cast<float> (0.5 * std::sin (2.0 * kPi * frequency * static_cast<double> (i & mask) / 48000.0));
    std::vector<float> out (kWindowSamples);
    const float* channels[] = { history.data() };
    float* outputs[] = { out.data() };
    // 16384 outputs at about 1.088 input frames each read roughly 17830 input frames.
    kernel.interpolate (channels, mask, outputs, 1, static_cast<int> (out.size()), 200.25, ratio);
    // The fit starts at the tone's drifted pitch in output cycles per sample, matching the ratio
    // passed to interpolate.
    return fitSine (out, 0, out.size(), frequency * (1.0 + driftPpm * 1e-6) / 44100.0).snrDb;
}

double BridgeQualityProbe::measureLevel (const Setup& s, double frequency, double settleSeconds)
{
    // Fixed conditions for level: 200 ppm drift, 0.5 ms jitter on both sides and seed 3, with a
    // full-scale sine.
    auto config = makeConfig (s, 200.0, { 0.0005, 0.0005 }, 3);
    config.keepTrace = false;
    config.signal = [frequency, rate = s.deviceRate] (int, std::uint64_t frame) { return static_cast<float> (std::sin (2.0 * kPi * frequency * static_cast<double> (frame) / rate)); };
    BridgeSimulator sim (config);
    if (! sim.start())
        return 0.0;
    sim.runFor (settleSeconds);
    sim.clearOutput();
    sim.runFor (0.5);
    const auto& out = sim.getOutput()[0];
    // Measures from a quarter of the way in to the end: for 22050 samples the start is 5512 and
    // the count 16537.
    return levelDbfs (out, out.size() / 4, out.size() * 3 / 4);
}

BridgeQualityProbe::ClockRun BridgeQualityProbe::measureClock (
    const Setup& s, double driftPpm, Jitter jitter, double seconds,
    const std::function<void (double, const FeasibilityBridgeDiagnostics&)>& onBlock)
{
    auto config = makeConfig (s, driftPpm, jitter, 5);
    config.keepOutput = false;
    // With no output channels the simulator records no audio and derives each block's rendered
    // flag from the diagnostics; keepTrace stays on for summariseClock.
    config.hostOutputChannels = 0; // timing only
    config.onHostBlock = onBlock;
    BridgeSimulator sim (config);
    ClockRun result;
    if (! sim.start())
        return result;
    sim.runFor (seconds);
    const auto& trace = sim.getTrace();
    result.clock = summariseClock (trace, driftPpm);
    result.firstRenderSeconds = sim.getFirstRenderTime();
    const auto d = sim.getBridge().getDiagnostics();
    result.steadyUnderruns = d.steadyUnderruns;
    result.underrunBlocks = d.underrunBlocks;

    // Distance of the cursor behind the true producer position at the next block's nominal
    // time, against the target.
    double sum = 0.0, sumSquares = 0.0;
    std::size_t count = 0;
    // Covers the last quarter of the trace, pairing each block with the next one's nominal time.
    // With fewer than two entries nothing is averaged and both fill figures stay zero.
    for (std::size_t i = trace.size() * 3 / 4; i + 1 < trace.size(); ++i)
    {
        // True frames captured by the time the next block is due, minus where this block left the
        // read cursor.
        const double distance = sim.trueProducerPosition (trace[i + 1].nominalTime) - trace[i].cursorAfter;
        const double e = distance - d.targetFrames;
        sum += e;
        sumSquares += e * e;
        ++count;
    }
    if (count > 0)
    {
        result.fillMeanOffsetFrames = sum / static_cast<double> (count);
        // Standard deviation as mean of squares minus squared mean, clamped at zero so rounding
        // cannot make it negative.
        result.fillDeviationFrames = std::sqrt (std::max (0.0, sumSquares / static_cast<double> (count)
                                                                   - result.fillMeanOffsetFrames * result.fillMeanOffsetFrames));
    }
    return result;
}

BridgeQualityProbe::ImpulseArrival BridgeQualityProbe::measureImpulses (const Setup& s, double startPhase,
                                                                        Jitter jitter, double seconds)
{
    auto config = makeConfig (s, 0.0, jitter, 11);
    // Start phase as a fraction of one device buffer: 0.5 with 256 frames at 48000 delays the
    // device by about 2.67 ms.
    config.deviceStartOffsetSeconds = startPhase * s.deviceBuffer / s.deviceRate;
    // 4800 frames at 48000 give one impulse per 100 ms, at frames 2400, 7200 and so on.
    const auto spacing = static_cast<std::uint64_t> (s.deviceRate / 10);
    config.signal = [spacing] (int, std::uint64_t frame) { return frame % spacing == spacing / 2 ? 1.0f : 0.0f; };
    BridgeSimulator sim (config);
    ImpulseArrival result;
    if (! sim.start())
        return result;
    sim.runFor (seconds);
    result.reportedSamples = sim.getBridge().getReportedLatencySamples();
    const auto& out = sim.getOutput()[0];
    double sum = 0.0;
    for (std::uint64_t frame = spacing / 2; sim.captureTimeOfFrame (frame) < seconds - 0.1; frame += spacing)
    {
        // Where the impulse should sit in the host output, which is indexed from the simulation's
        // start because nothing cleared it: capture time in host samples plus the reported
        // latency.
        const double arrivalExpected = sim.captureTimeOfFrame (frame) * s.hostRate + result.reportedSamples;
        const auto centre = static_cast<std::size_t> (std::llround (arrivalExpected));
        // Searches ±400 samples (about 9 ms at 44100), clamped to the output; windows that begin
        // before the first rendered sample are skipped.
        const std::size_t from = centre > 400 ? centre - 400 : 0;
        const std::size_t to = std::min (out.size() - 1, centre + 400);
        if (from >= to || from < sim.getFirstRenderPosition())
            continue;
        std::size_t peak = from;
        for (std::size_t i = from; i <= to; ++i)
            if (std::abs (out[i]) > std::abs (out[peak]))
                peak = i;
        // A peak below 0.3 counts as no impulse found; the edge checks keep the three-point fit
        // inside the output.
        if (std::abs (out[peak]) < 0.3f || peak == 0 || peak + 1 >= out.size())
            continue;
        const double y0 = out[peak - 1], y1 = out[peak], y2 = out[peak + 1];
        const double denom = y0 - 2 * y1 + y2;
        // Parabola vertex through the peak and its neighbours: y0 0.5, y1 1, y2 0 give denom −1.5
        // and an offset of −0.167 samples, towards the larger neighbour.
        const double fine = static_cast<double> (peak) + (denom != 0.0 ? 0.5 * (y0 - y2) / denom : 0.0);
        const double errorSeconds = (fine - arrivalExpected) / s.hostRate;
        // The worst error is taken by magnitude, while the mean keeps its sign, so a constant
        // latency mismatch shows up in meanErrorSeconds.
        result.worstErrorSeconds = std::max (result.worstErrorSeconds, std::abs (errorSeconds));
        sum += errorSeconds;
        ++result.impulses;
    }
    result.meanErrorSeconds = result.impulses > 0 ? sum / result.impulses : 0.0;
    return result;
}

} // namespace corvale::simulation
