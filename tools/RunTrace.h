#pragma once

#include "bridge/FeasibilityBridgeDiagnostics.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvale
{

// The bridge's state over a run, one sample per host block taken just before the block is
// rendered (so the fill is the one the clock sees), into storage reserved before the run:
// recording never allocates, and a full trace stops growing.
class RunTrace
{
public:
    struct Sample
    {
        double seconds = 0.0;        // since the host's first block
        double fillFrames = 0.0;     // frames in the ring as the block about to render finds them
        double setPointFrames = 0.0; // the fill the clock holds; 0 before a stream is prepared
        double correctionPpm = 0.0;
        bool anchored = false;
        // The newest device block's first frame and the time its I/O cycle ran.
        std::uint64_t deviceFramePosition = 0;
        std::uint64_t deviceTimeNanoseconds = 0;
        std::uint64_t steadyUnderruns = 0;
        std::uint64_t transitionUnderruns = 0;
        std::uint64_t steadyOverruns = 0;
        std::uint64_t transitionOverruns = 0;
    };

    // Where a counter went up between two samples.
    struct Event
    {
        enum class Kind
        {
            SteadyUnderrun,
            TransitionUnderrun,
            SteadyOverrun,
            TransitionOverrun
        };
        double seconds = 0.0;
        Kind kind = Kind::SteadyUnderrun;
        std::uint64_t count = 0;
    };

    struct Summary
    {
        std::size_t samples = 0;
        double meanFillFrames = 0.0;
        double minFillFrames = 0.0;
        double maxFillFrames = 0.0;
        double setPointFrames = 0.0;
        double meanCorrectionPpm = 0.0;
        // Device frames per second of this machine's monotonic clock, as they arrived; a
        // device that drops periods arrives slower than its nominal rate.
        double deviceFramesPerSecond = 0.0;
    };

    explicit RunTrace (std::size_t capacity);

    // Called on the host's audio thread: never blocks or allocates.
    void record (double seconds, const FeasibilityBridgeDiagnostics& diagnostics) noexcept;

    // The ring fill the clock regulates: the frames the kernel still looks back on count too.
    static double setPointOf (const FeasibilityBridgeDiagnostics& diagnostics) noexcept;

    const std::vector<Sample>& getSamples() const noexcept { return samples; }
    std::vector<Event> findEvents() const;

    // Figures over the anchored samples from the given time on (the steady part of a run).
    Summary summarise (double fromSeconds) const;

private:
    double measureDeviceRate (double fromSeconds) const;

    std::vector<Sample> samples;
};

} // namespace corvale
