// Runs the bridge in the deterministic simulator and prints what a listener and the host's
// delay compensation would notice: sine SNR (THD+N), the residue of a tone above the host's
// Nyquist, the gain near the band edge, the clock's lock, wobble and fill, and the delay of
// an impulse against the latency the bridge reports. Each figure is printed next to the
// threshold the tests hold it to (tests/simulation/QualityThresholds.h), and each clock run
// is drawn: correction and fill against time, with the lock marked.
#include "RunPlot.h"
#include "RunTrace.h"
#include "simulation/BridgeQualityProbe.h"
#include "simulation/QualityThresholds.h"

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
using Probe = BridgeQualityProbe;
using Limits = QualityThresholds;

// Returns the number after the first exact match of name. An option given as the last argument has
// no value to read, so the fallback is used. atof turns non-numeric text into 0.
double optionValue (int argc, char** argv, const char* name, double fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], name) == 0)
            return std::atof (argv[i + 1]);
    return fallback;
}

// Exact match anywhere in argv, including a word that is really the value of another option.
bool hasFlag (int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], name) == 0)
            return true;
    return false;
}

// Builds a PNG name from the setup name, drift and jitter. Spaces, slashes and '>' become
// underscores, hyphens are dropped, then doubled underscores are collapsed. For example,
// "48000/256 -> 44100/512 Protected" at drift 200 and jitter 0.001 gives
// "48000_256__44100_512_Protected_drift+200_jitter1.00ms.png"; the triple underscore left by " ->
// " only shrinks to two.
juce::String fileNameFor (const Probe::Setup& s, double drift, double jitter)
{
    return juce::String (s.name).replaceCharacters (" />", "___").removeCharacters ("-").replace ("__", "_")
         + juce::String::formatted ("_drift%+.0f_jitter%.2fms.png", drift, jitter * 1000.0);
}

// Takes a copy, so the caller's order is kept. For even sizes it returns the upper middle element,
// so with the 8 phases it gives the fifth smallest. Empty input gives 0.
double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce; // fonts and images for the plots
    // Quick mode shortens the settle time from 60 s to 20 s, the clock runs from 300 s to 120 s
    // and the impulse runs from 6 s to 3 s.
    const bool quick = hasFlag (argc, argv, "--quick");
    const double settle = optionValue (argc, argv, "--settle", quick ? 20.0 : 60.0);
    const double jitter = optionValue (argc, argv, "--jitter", 0.0005);
    const double clockJitter = optionValue (argc, argv, "--clock-jitter", 0.001);
    // The 1e9 default means no trace. Any drift below 1e8 switches to trace mode, which prints and
    // returns before the other measurements.
    const double traceDrift = optionValue (argc, argv, "--trace", 1e9);
    // Each flag zeroes the other side's share of the jitter. Passing both zeroes both.
    const double deviceShare = hasFlag (argc, argv, "--host-jitter-only") ? 0.0 : 1.0;
    const double hostShare = hasFlag (argc, argv, "--device-jitter-only") ? 0.0 : 1.0;
    // Splits one jitter figure into device and host parts, scaled by the shares above.
    const auto jitterOf = [&] (double seconds) { return Probe::Jitter { seconds * deviceShare, seconds * hostShare }; };
    juce::File plots ("corvale-quality-plots");
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp (argv[i], "--plots") == 0)
            plots = juce::File::getCurrentWorkingDirectory().getChildFile (argv[i + 1]);
    const bool onlyClock = hasFlag (argc, argv, "--clock-only");

    const Probe::Setup main { "48000/256 -> 44100/512 Protected", 48000.0, 256, 44100.0, 512, AudioTransportPolicy::Protected };

    if (traceDrift < 1e8)
    {
        // One line per half second: the correction and the fill the clock sees against its set point.
        double nextPrint = 0.0;
        Probe::measureClock (main, traceDrift, jitterOf (jitter), settle,
                             [&] (double t, const FeasibilityBridgeDiagnostics& d) {
                                 // nextPrint starts at 0, so the first callback prints. It then
                                 // advances by a fixed 0.5 s rather than jumping to t, so the
                                 // output stays on a half-second grid.
                                 if (t < nextPrint)
                                     return;
                                 nextPrint += 0.5;
                                 std::printf ("%6.1f s  correction %+8.2f ppm  fill - set point %+8.2f frames\n", t,
                                              d.correctionPpm,
                                              static_cast<double> (d.fillFrames) - RunTrace::setPointOf (d));
                             });
        return 0;
    }

    if (! onlyClock)
    {
        std::printf ("Sine quality, %s, +200 ppm drift, %.2f ms callback jitter, 20 s measured after %.0f s\n",
                     main.name, jitter * 1000.0, settle);
        // Kept in the same order as the frequency list, and index pairs each frequency with its
        // threshold.
        const double limits[] = { Limits::kKernelSnr1kHzDb, Limits::kKernelSnr10kHzDb, Limits::kKernelSnr18kHzDb };
        int index = 0;
        for (const double f : { 1000.0, 10000.0, 18000.0 })
        {
            const auto q = Probe::measureSine (main, f, 200.0, jitterOf (jitter), settle);
            // The kernel is measured alone at the same frequency and drift, with no clock or
            // jitter, as a reference for the full bridge result.
            const double kernel = Probe::kernelOnlySnr (f, 200.0);
            std::printf ("  %6.0f Hz: SNR (THD+N) median %6.1f dB, worst decile %6.1f dB, worst %6.1f dB"
                         "   (kernel alone: %6.1f dB, threshold %.1f dB)\n",
                         f, q.medianDb, q.worstDecileDb, q.worstDb, kernel, limits[index++]);
        }
        // The jitter here is fixed at 0.5 ms, not taken from --jitter. The gain is measured
        // against an amplitude of 0.5: a fitted amplitude of 0.45 gives 20·log10(0.9), about -0.92
        // dB.
        const auto fit = Probe::measureSine (main, 20000.0, 200.0, jitterOf (0.0005), settle, 2.0);
        std::printf ("  gain at 20 kHz: %.2f dB (thresholds %.1f to %.1f dB)\n", 20.0 * std::log10 (fit.amplitude / 0.5),
                     Limits::kGain20kHzLowestDb, Limits::kGain20kHzHighestDb);
        std::printf ("  23 kHz tone residue: %.1f dBFS (threshold %.1f dBFS)\n", Probe::measureLevel (main, 23000.0, settle),
                     Limits::kResidue23kHzDbfs);
    }

    std::printf ("\nClock, %.2f ms callback jitter: lock within %.0f ppm (s from first render), overshoot, steady error,"
                 " wobble, fill; plots in %s\n",
                 clockJitter * 1000.0, Limits::kLockTolerancePpm, plots.getFullPathName().toRawUTF8());
    // Created before the loops so every writePng below has a directory to write into.
    plots.createDirectory();
    const Probe::Setup clockSetups[] = {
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
            // Sized to the number of host blocks in the run plus 16 spare. For example, 300 s at
            // 44100/512 gives 25839 + 16 = 25855 entries.
            RunTrace trace (static_cast<std::size_t> (clockSeconds * s.hostRate / s.hostBlock) + 16);
            // Negative until the first callback. Trace times are then measured from that first
            // callback, so every plot starts at zero.
            double firstBlock = -1.0;
            const auto r = Probe::measureClock (s, drift, jitterOf (clockJitter), clockSeconds,
                                                [&] (double t, const FeasibilityBridgeDiagnostics& d) {
                                                    if (firstBlock < 0.0)
                                                        firstBlock = t;
                                                    trace.record (t - firstBlock, d);
                                                });
            std::printf ("    drift %+5.0f ppm: lock %6.1f s, overshoot %5.1f ppm, error %+6.2f ppm, wobble %5.2f ppm"
                         " (step %5.3f), fill %+6.1f +- %5.2f frames, steady underruns %llu\n",
                         drift, r.clock.lockSeconds, r.clock.overshootPpm, r.clock.steadyErrorPpm, r.clock.wobblePpm,
                         r.clock.stepWobblePpm, r.fillMeanOffsetFrames, r.fillDeviationFrames,
                         static_cast<unsigned long long> (r.steadyUnderruns));

            RunPlot plot (trace, juce::String (s.name) + juce::String::formatted (", drift %+.0f ppm", drift),
                          juce::String::formatted ("simulated, %.2f ms callback jitter on each side; lock %.1f s after the"
                                                   " first rendered block, overshoot %.1f ppm, wobble %.2f ppm",
                                                   clockJitter * 1000.0, r.clock.lockSeconds, r.clock.overshootPpm,
                                                   r.clock.wobblePpm));
            plot.setReferenceCorrection (drift, "true drift");
            // A negative lockSeconds means the clock never locked, so no marker is drawn. Lock
            // time is counted from the first rendered block, so the render time is shifted onto
            // the trace's time axis first.
            if (r.clock.lockSeconds >= 0.0)
                plot.addMarker (r.firstRenderSeconds - firstBlock + r.clock.lockSeconds,
                                juce::String::formatted ("locked (within %.0f ppm from here on)", Limits::kLockTolerancePpm));
            // A failed write is reported, and the remaining runs still go ahead.
            const auto written = plot.writePng (plots.getChildFile (fileNameFor (s, drift, clockJitter)));
            if (written.failed())
                std::printf ("    %s\n", written.getErrorMessage().toRawUTF8());
        }
    }

    // Clock-only mode ends here and skips the impulse runs.
    if (onlyClock)
        return 0;
    std::printf ("\nImpulse delay against getReportedLatencySamples, 8 start phases, 1 ms jitter\n");
    for (const auto& s : clockSetups)
    {
        // worst holds each phase's worst error in milliseconds. any keeps only the last phase's
        // result, which supplies the reported latency and the impulse count printed below.
        std::vector<double> worst;
        Probe::ImpulseArrival any;
        // Start phases 0, 0.125, …, 0.875 of the measurement's phase range.
        for (int phase = 0; phase < 8; ++phase)
        {
            any = Probe::measureImpulses (s, phase / 8.0, jitterOf (0.001), quick ? 3.0 : 6.0);
            worst.push_back (any.worstErrorSeconds * 1000.0);
        }
        // Prints the largest worst-case error over all phases, with the median of the per-phase
        // worst errors alongside it.
        std::printf ("  %s: reported %d samples, worst arrival error %.3f ms (median over phases %.3f ms), %d impulses per run\n",
                     s.name, any.reportedSamples, *std::max_element (worst.begin(), worst.end()), median (worst),
                     any.impulses);
    }
    return 0;
}
