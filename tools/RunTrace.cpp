#include "RunTrace.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvale
{

RunTrace::RunTrace (std::size_t capacity)
{
    samples.reserve (capacity);
}

double RunTrace::setPointOf (const FeasibilityBridgeDiagnostics& d) noexcept
{
    if (d.targetFrames <= 0)
        return 0.0;
    // The kernel's taps are its look-behind, the centre frame and its look-ahead; the ring
    // keeps the look-behind frames until the cursor has moved past them. The clock holds the
    // cursor a target distance behind the producer's continuous time line, while frames arrive
    // a device buffer at a time: between two arrivals a host block finds on average half a
    // buffer fewer frames than the line.
    const int lookBehind = std::max (0, d.kernelTapCount - d.kernelLookAhead - 1);
    return static_cast<double> (d.targetFrames + lookBehind) - 0.5 * std::max (0, d.deviceBufferSize);
}

void RunTrace::record (double seconds, const FeasibilityBridgeDiagnostics& d) noexcept
{
    // Below the reserved capacity push_back never reallocates.
    if (samples.size() == samples.capacity())
        return;

    Sample s;
    s.seconds = seconds;
    s.fillFrames = static_cast<double> (d.fillFrames);
    s.setPointFrames = setPointOf (d);
    s.correctionPpm = d.correctionPpm;
    s.anchored = d.anchorEstablished && d.renderStarted;
    s.deviceFramePosition = d.anchorDeviceFramePosition;
    s.deviceTimeNanoseconds = d.anchorHostTimeNanoseconds;
    s.steadyUnderruns = d.steadyUnderruns;
    s.transitionUnderruns = d.transitionUnderruns;
    s.steadyOverruns = d.steadyOverruns;
    s.transitionOverruns = d.transitionOverruns;
    samples.push_back (s);
}

std::vector<RunTrace::Event> RunTrace::findEvents() const
{
    std::vector<Event> events;
    for (std::size_t i = 1; i < samples.size(); ++i)
    {
        const auto& before = samples[i - 1];
        const auto& now = samples[i];
        const auto add = [&] (std::uint64_t Sample::*counter, Event::Kind kind) {
            // Counters restart with each activation; only a rise is an event.
            if (now.*counter > before.*counter)
                events.push_back ({ now.seconds, kind, now.*counter - before.*counter });
        };
        add (&Sample::steadyUnderruns, Event::Kind::SteadyUnderrun);
        add (&Sample::transitionUnderruns, Event::Kind::TransitionUnderrun);
        add (&Sample::steadyOverruns, Event::Kind::SteadyOverrun);
        add (&Sample::transitionOverruns, Event::Kind::TransitionOverrun);
    }
    return events;
}

double RunTrace::measureDeviceRate (double fromSeconds) const
{
    // A least-squares line through (time, frame) of the device's stamped blocks, fitted twice:
    // the two fields are read one after the other, so a pair may straddle a block boundary;
    // such pairs sit a whole block off the line and are dropped before the second fit.
    std::vector<std::pair<double, double>> points;
    for (const auto& s : samples)
        if (s.seconds >= fromSeconds && s.deviceTimeNanoseconds != 0)
            points.push_back ({ static_cast<double> (s.deviceTimeNanoseconds) * 1.0e-9,
                                static_cast<double> (s.deviceFramePosition) });
    if (points.size() < 3)
        return 0.0;

    const double t0 = points.front().first, f0 = points.front().second;
    double slope = 0.0, intercept = 0.0;
    const auto fit = [&] (double maximumResidual) {
        double st = 0.0, sf = 0.0, stt = 0.0, stf = 0.0, n = 0.0;
        for (const auto& [t, f] : points)
        {
            const double x = t - t0, y = f - f0;
            if (maximumResidual > 0.0 && std::abs (y - (intercept + slope * x)) > maximumResidual)
                continue;
            st += x;
            sf += y;
            stt += x * x;
            stf += x * y;
            n += 1.0;
        }
        const double denominator = n * stt - st * st;
        if (n < 3.0 || denominator <= 0.0)
            return false;
        slope = (n * stf - st * sf) / denominator;
        intercept = (sf - slope * st) / n;
        return true;
    };
    if (! fit (0.0))
        return 0.0;
    const double typicalBlock = 64.0;
    return fit (typicalBlock) ? slope : 0.0;
}

RunTrace::Summary RunTrace::summarise (double fromSeconds) const
{
    Summary summary;
    double fillSum = 0.0, correctionSum = 0.0;
    for (const auto& s : samples)
    {
        if (s.seconds < fromSeconds || ! s.anchored)
            continue;
        if (summary.samples == 0)
            summary.minFillFrames = summary.maxFillFrames = s.fillFrames;
        ++summary.samples;
        fillSum += s.fillFrames;
        correctionSum += s.correctionPpm;
        summary.minFillFrames = std::min (summary.minFillFrames, s.fillFrames);
        summary.maxFillFrames = std::max (summary.maxFillFrames, s.fillFrames);
        summary.setPointFrames = s.setPointFrames;
    }
    if (summary.samples > 0)
    {
        summary.meanFillFrames = fillSum / static_cast<double> (summary.samples);
        summary.meanCorrectionPpm = correctionSum / static_cast<double> (summary.samples);
    }
    summary.deviceFramesPerSecond = measureDeviceRate (fromSeconds);
    return summary;
}

} // namespace corvale
