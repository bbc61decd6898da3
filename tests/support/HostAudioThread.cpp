/*
 * Drives a juce::AudioProcessor from a thread of its own, as a host's audio thread does, and keeps
 * atomic counters that the test thread polls. run paces blocks by the clock, measures each block's
 * peak and updates the block, loud and late counts; the waiting methods only read those counts.
 * hold and run share a two-flag handshake, holdRequested set by the caller and held set by the
 * thread, to park the thread between blocks.
 */
#include "support/HostAudioThread.h"

#include <algorithm>
#include <pthread.h>
#include <sched.h>

namespace corvale::test
{

namespace
{
constexpr int hostPriority = 60; // below the capture thread's, as a host's audio thread sits below its driver's
}

HostAudioThread::HostAudioThread (juce::AudioProcessor& p, double sampleRate, int blockSize)
    : processor (p), rate (sampleRate), block (blockSize)
{
}

HostAudioThread::~HostAudioThread()
{
    stop();
}

void HostAudioThread::start (bool realtime)
{
    stop();
    shouldExit.store (false);
    // shouldExit is cleared only after stop() has joined any earlier thread, so the new thread
    // does not see the old exit request.
    thread = std::thread ([this, realtime] { run (realtime); });
}

void HostAudioThread::stop()
{
    if (! thread.joinable())
        return;
    shouldExit.store (true);
    thread.join();
}

void HostAudioThread::hold (const std::function<void()>& change)
{
    holdRequested.store (true);
    // With no thread running, the wait is skipped and change runs at once.
    while (thread.joinable() && ! held.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    change();
    holdRequested.store (false);
    // Waiting for held to drop keeps the caller here until the thread has left its park, so its
    // next block reads the new timing.
    while (held.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void HostAudioThread::setTiming (double sampleRate, int blockSize)
{
    rate.store (sampleRate);
    block.store (blockSize);
}

bool HostAudioThread::waitForBlocks (std::uint64_t count, std::chrono::milliseconds limit) const
{
    // The count is relative to the blocks already run: asking for 5 after 100 waits for 105.
    const auto target = blocks.load() + count;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (blocks.load() < target)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

bool HostAudioThread::staysSilent (std::uint64_t count) const
{
    // A block already under way when this was asked may still be loud.
    if (! waitForBlocks (2))
        return false;
    const auto loudBefore = loudBlocks.load();
    return waitForBlocks (count) && loudBlocks.load() == loudBefore;
}

bool HostAudioThread::becomesLoud (std::uint64_t count, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    loudStreak.store (0);
    while (loudStreak.load() < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

void HostAudioThread::run (bool realtime)
{
    if (realtime)
    {
        sched_param parameters {};
        parameters.sched_priority = hostPriority;
        realtimeGranted.store (pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0);
    }

    juce::AudioBuffer<float> buffer (2, block.load());
    juce::MidiBuffer midi;
    auto next = std::chrono::steady_clock::now();
    while (! shouldExit.load())
    {
        if (holdRequested.load())
        {
            held.store (true);
            while (holdRequested.load() && ! shouldExit.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            held.store (false);
            // The schedule restarts from now, so the time spent parked is neither made up for nor
            // counted as late.
            next = std::chrono::steady_clock::now();
            continue;
        }

        const auto blockStarted = std::chrono::steady_clock::now();
        const auto size = block.load();
        if (buffer.getNumSamples() != size)
            buffer.setSize (2, size); // the host's own buffers, sized outside the processor
        processor.processBlock (buffer, midi);

        float peak = 0.0f;
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            peak = std::max (peak, buffer.getMagnitude (channel, 0, size));
        if (peak > loudPeak)
        {
            loudBlocks.fetch_add (1);
            // fetch_add returns the value before the increment, so 0 marks the first block of a
            // loud run, and that block's start time is stored.
            if (loudStreak.fetch_add (1) == 0)
                loudSince.store (blockStarted.time_since_epoch().count());
        }
        else
            loudStreak.store (0);
        blocks.fetch_add (1);

        // The ideal start of the next block moves on by one block's duration: 480 samples at 48000
        // Hz is 10 ms.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> (size / rate.load()));
        const auto now = std::chrono::steady_clock::now();
        // A block counts as late only when it is more than one block behind; with 10 ms blocks and
        // next at T, any now after T + 10 ms is late. The schedule then jumps to now, so missed
        // blocks are dropped instead of run in a burst.
        if (now > next + std::chrono::duration<double> (size / rate.load()))
        {
            lateBlocks.fetch_add (1);
            next = now;
        }
        std::this_thread::sleep_until (next);
    }
}

} // namespace corvale::test
