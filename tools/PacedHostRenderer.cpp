#include "PacedHostRenderer.h"

#include "RunTrace.h"
#include "WavCapture.h"
#include "bridge/FeasibilityAudioBridge.h"

#include <cerrno>
#include <time.h>

namespace corvale
{

namespace
{
// The lowest real-time priority (JUCE's 0..10 scale, mapped onto SCHED_RR): above every
// ordinary thread, so builds and the message thread cannot delay a block, yet below an audio
// server and its clients, whose cycles this host must not delay either.
constexpr int kRealtimePriority = 0;

// Sleeps until an absolute time on the monotonic clock. Waiting between blocks is the host's
// business (a real host waits on its sound card here); the processor call itself never waits.
void sleepUntil (std::uint64_t nanoseconds) noexcept
{
    timespec when {};
    when.tv_sec = static_cast<time_t> (nanoseconds / 1000000000u);
    when.tv_nsec = static_cast<long> (nanoseconds % 1000000000u);
    while (::clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR)
    {
    }
}
} // namespace

PacedHostRenderer::PacedHostRenderer (juce::AudioProcessor& p, WavCapture& c, const Settings& s,
                                      const FeasibilityAudioBridge* b, RunTrace* t)
    : juce::Thread ("corvale-host audio"), processor (p), capture (c), settings (s), bridge (b), trace (t),
      buffer (s.numChannels, s.blockSize)
{
    buffer.clear();
    // processBlock clears the MIDI buffer; reserving up front keeps any event list off the heap.
    midi.ensureSize (256);
}

PacedHostRenderer::~PacedHostRenderer()
{
    stopThread (-1);
}

bool PacedHostRenderer::start()
{
    finished.store (false);
    juce::Thread::RealtimeOptions options;
    options.priority = kRealtimePriority;
    realtime = startRealtimeThread (options);
    return realtime || startThread (juce::Thread::Priority::highest);
}

std::uint64_t PacedHostRenderer::deadlineOf (std::int64_t block) const noexcept
{
    const long double offset =
        static_cast<long double> (block) * settings.blockSize * 1.0e9L / settings.sampleRate;
    return startNanoseconds.load (std::memory_order_relaxed) + static_cast<std::uint64_t> (offset);
}

void PacedHostRenderer::run()
{
    const auto periodNanoseconds =
        static_cast<std::uint64_t> (settings.blockSize * 1.0e9 / settings.sampleRate);
    const auto start = FeasibilityAudioBridge::currentHostTimeNanoseconds();
    startNanoseconds.store (start, std::memory_order_release);

    for (std::int64_t block = 0; block < settings.totalBlocks && ! threadShouldExit(); ++block)
    {
        const auto due = deadlineOf (block);
        sleepUntil (due);
        const auto now = FeasibilityAudioBridge::currentHostTimeNanoseconds();
        if (now > due + periodNanoseconds)
            lateBlocks.fetch_add (1, std::memory_order_relaxed);

        // The bridge's diagnostics are plain atomic loads: no lock, no allocation.
        if (bridge != nullptr && trace != nullptr && block % settings.traceStride == 0)
            trace->record (static_cast<double> (now - start) * 1.0e-9, bridge->getDiagnostics());

        // A host hands the plug-in its input in the same buffer; this host has none.
        buffer.clear();
        processor.processBlock (buffer, midi);
        capture.push (buffer, settings.blockSize);
        blocksRendered.store (block + 1, std::memory_order_relaxed);
    }
    finished.store (true, std::memory_order_release);
}

} // namespace corvale
