#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace corvale::test
{

// A host's audio thread: calls processBlock with blocks of the host's size, paced in real
// time (a late block is not made up for, as a host that missed its deadline moves on), and
// counts what came out. A host never runs a block during its own preparation: hold() parks
// the thread between blocks for as long as a change takes.
class HostAudioThread
{
public:
    static constexpr float loudPeak = 0.01f; // the test tones are at 0.5; silence is 0

    HostAudioThread (juce::AudioProcessor& processor, double sampleRate, int blockSize);
    ~HostAudioThread();

    HostAudioThread (const HostAudioThread&) = delete;
    HostAudioThread& operator= (const HostAudioThread&) = delete;

    // realtime: asks for SCHED_FIFO, as a host's audio thread has it; see gotRealtime().
    void start (bool realtime = false);
    void stop();

    // Runs change with no block in progress and none starting; blocks after it have the
    // given rate and size.
    void hold (const std::function<void()>& change);
    void setTiming (double sampleRate, int blockSize); // takes effect at the next block

    std::uint64_t getBlocks() const { return blocks.load(); }
    std::uint64_t getLoudBlocks() const { return loudBlocks.load(); }
    std::uint64_t getLateBlocks() const { return lateBlocks.load(); }
    bool gotRealtime() const { return realtimeGranted.load(); }

    // Waits until `count` more blocks have run; false when they do not within the limit.
    bool waitForBlocks (std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds (5)) const;
    // Whether every block over the next stretch (at least `count` of them) came out silent.
    bool staysSilent (std::uint64_t count) const;
    // Waits until `count` blocks in a row have come out loud; false at the limit.
    bool becomesLoud (std::uint64_t count, std::chrono::milliseconds limit) const;
    // When the first block of that run was processed.
    std::chrono::steady_clock::time_point getLoudSince() const
    {
        return std::chrono::steady_clock::time_point (std::chrono::steady_clock::duration (loudSince.load()));
    }

private:
    void run (bool realtime);

    juce::AudioProcessor& processor;
    std::atomic<double> rate;
    std::atomic<int> block;
    std::atomic<bool> shouldExit { false }, holdRequested { false }, held { false };
    std::atomic<bool> realtimeGranted { false };
    std::atomic<std::uint64_t> blocks { 0 }, loudBlocks { 0 }, lateBlocks { 0 };
    mutable std::atomic<std::uint64_t> loudStreak { 0 }; // loud blocks in a row; a waiter restarts the count
    std::atomic<std::chrono::steady_clock::rep> loudSince { 0 };
    std::thread thread;
};

} // namespace corvale::test
