#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvale
{

// Writes what the host's audio thread renders to a 32-bit float WAV file without letting
// that thread touch the disk: blocks go into a preallocated lock-free FIFO, and a writer
// thread that wakes on its own schedule (never signalled, so pushing makes no system call)
// drains it to the file. A FIFO that is full drops the block and counts it.
class WavCapture : private juce::Thread
{
public:
    WavCapture (int numChannels, int fifoSamples);
    ~WavCapture() override;

    // Creates the file (replacing any old one) and starts the writer thread.
    juce::Result open (const juce::File& file, double sampleRate);

    // Called on the host's audio thread: never blocks or allocates.
    void push (const juce::AudioBuffer<float>& block, int numSamples) noexcept;

    // Stops the writer thread after it has drained everything, and closes the file.
    void close();

    // What the file holds, per channel, measured by the writer thread. Read after close().
    struct Levels
    {
        std::uint64_t frames = 0;
        std::int64_t firstSoundFrame = -1; // the first frame that is not silent in any channel
        std::vector<float> peak;
        std::vector<double> rms; // from the first sound on
    };
    Levels getLevels() const;

    std::uint64_t getSamplesPushed() const noexcept { return samplesPushed.load (std::memory_order_relaxed); }
    std::uint64_t getSamplesDropped() const noexcept
    {
        return samplesDropped.load (std::memory_order_relaxed);
    }
    int getNumChannels() const noexcept { return storage.getNumChannels(); }

private:
    void run() override;
    void drain();

    static constexpr int kDrainIntervalMs = 20;

    juce::AbstractFifo fifo;
    juce::AudioBuffer<float> storage;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    std::atomic<std::uint64_t> samplesPushed { 0 };
    std::atomic<std::uint64_t> samplesDropped { 0 };

    // Writer thread only (and after close()).
    void measure (int start, int size);
    std::uint64_t framesWritten = 0;
    std::int64_t firstSoundFrame = -1;
    std::vector<float> peaks;
    std::vector<double> sumsOfSquares;
};

} // namespace corvale
