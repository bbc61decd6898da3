#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

namespace corvale
{

class FeasibilityAudioBridge;
class RunTrace;
class WavCapture;

// The host's audio thread: calls the processor's processBlock once per block at the host's
// rate, paced by the monotonic clock the way a sound card would pace it, and hands every
// rendered block to the capture. Before each block it records the bridge's diagnostics into
// the trace, if there is one. The schedule is absolute (block k is due at
// start + k * blockSize / sampleRate), so a late block is followed by quicker ones and the
// host rate stays exact over the run.
class PacedHostRenderer : private juce::Thread
{
public:
    struct Settings
    {
        double sampleRate = 44100.0;
        int blockSize = 512;
        int numChannels = 2;
        std::int64_t totalBlocks = 0;
        std::int64_t traceStride = 1; // record the diagnostics before every n-th block
    };

    PacedHostRenderer (juce::AudioProcessor& processor, WavCapture& capture, const Settings& settings,
                       const FeasibilityAudioBridge* bridge = nullptr, RunTrace* trace = nullptr);
    ~PacedHostRenderer() override;

    // Starts with real-time scheduling where the system allows it, else at the highest
    // ordinary priority. False only when no thread could be started.
    bool start();
    void requestStop() { signalThreadShouldExit(); }
    void waitUntilFinished() { stopThread (-1); }

    bool isFinished() const noexcept { return finished.load (std::memory_order_acquire); }
    bool isRealtime() const noexcept { return realtime; }
    std::int64_t getBlocksRendered() const noexcept
    {
        return blocksRendered.load (std::memory_order_relaxed);
    }
    // Blocks that started more than one block period after they were due.
    std::int64_t getLateBlocks() const noexcept { return lateBlocks.load (std::memory_order_relaxed); }
    // When block 0 was due, on the clock of FeasibilityAudioBridge::currentHostTimeNanoseconds.
    std::uint64_t getStartNanoseconds() const noexcept
    {
        return startNanoseconds.load (std::memory_order_acquire);
    }

private:
    void run() override;
    std::uint64_t deadlineOf (std::int64_t block) const noexcept;

    juce::AudioProcessor& processor;
    WavCapture& capture;
    Settings settings;
    const FeasibilityAudioBridge* bridge;
    RunTrace* trace;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    bool realtime = false;
    std::atomic<bool> finished { false };
    std::atomic<std::int64_t> blocksRendered { 0 };
    std::atomic<std::int64_t> lateBlocks { 0 };
    std::atomic<std::uint64_t> startNanoseconds { 0 };
};

} // namespace corvale
