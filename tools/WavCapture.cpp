/*
 * Records audio handed over on a real-time thread into a 32-bit float WAV file through a ring
 * buffer. push copies each block into the preallocated storage at the AbstractFifo's write
 * indices. The writer thread in run drains whatever is ready every kDrainIntervalMs, measures it
 * and hands it to the JUCE writer. open must come first, because push returns early while writer
 * is null; close stops the thread, drains what is left and finishes the file. The level statistics
 * are touched only on the drain path and getLevels reads them without synchronisation, so they
 * belong after close.
 */
#include "WavCapture.h"

#include <cmath>

namespace corvale
{

WavCapture::WavCapture (int numChannels, int fifoSamples)
    : juce::Thread ("corvale-host WAV writer"), fifo (fifoSamples), storage (numChannels, fifoSamples)
{
    // Zeroing happens once, up front; after this, push only copies into channels that are already
    // allocated.
    storage.clear();
}

WavCapture::~WavCapture()
{
    // Stopping the thread and resetting the writer here means a capture destroyed without close
    // still ends with a finished file.
    close();
}

juce::Result WavCapture::open (const juce::File& file, double sampleRate)
{
    // Closing first lets open be called again on a running capture: the previous file is drained
    // and finished before any state is reset.
    close();

    // createDirectory also succeeds when the folder already exists, so only a real failure returns
    // here.
    if (! file.getParentDirectory().createDirectory())
        return juce::Result::fail ("Cannot create the folder " + file.getParentDirectory().getFullPathName() + ".");
    if (file.exists() && ! file.deleteFile())
        return juce::Result::fail ("Cannot replace " + file.getFullPathName() + ".");

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (stream->failedToOpen())
        return juce::Result::fail ("Cannot write " + file.getFullPathName() + ": " + stream->getStatus().getErrorMessage());

    // 32 bits per sample makes JUCE's WAV writer store IEEE floats.
    juce::WavAudioFormat format;
    writer.reset (format.createWriterFor (stream.get(), sampleRate,
                                          static_cast<unsigned int> (storage.getNumChannels()), 32, {}, 0));
    // On this path stream still owns the file stream and closes it on return, and writer stays
    // null, so push keeps ignoring blocks.
    if (writer == nullptr)
        return juce::Result::fail ("Cannot start a WAV file at " + file.getFullPathName() + ".");
    stream.release(); // the writer owns it now

    // Every counter is reset before startThread, so the new writer thread never sees values left
    // over from a previous file.
    fifo.reset();
    framesWritten = 0;
    // -1 means no non-zero sample has been seen yet.
    firstSoundFrame = -1;
    // There is one peak and one sum per storage channel, which is the range measure indexes.
    peaks.assign (static_cast<std::size_t> (storage.getNumChannels()), 0.0f);
    sumsOfSquares.assign (peaks.size(), 0.0);
    samplesPushed.store (0);
    samplesDropped.store (0);
    startThread (juce::Thread::Priority::normal);
    return juce::Result::ok();
}

void WavCapture::push (const juce::AudioBuffer<float>& block, int numSamples) noexcept
{
    // Before open, or after a failed open, blocks are ignored without being counted as dropped.
    if (writer == nullptr || numSamples <= 0)
        return;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToWrite (numSamples, start1, size1, start2, size2);
    // All or nothing: if the two free regions together cannot take the whole block, none of it is
    // written. For example, with 512 frames free a block of 1024 is dropped, and samplesDropped
    // grows by 1024.
    if (size1 + size2 < numSamples)
    {
        samplesDropped.fetch_add (static_cast<std::uint64_t> (numSamples), std::memory_order_relaxed);
        return;
    }

    // Only channels that both buffers have are copied; this call does not write storage channels
    // beyond the block's count.
    const int channels = std::min (storage.getNumChannels(), block.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        // Raw copies: a block marked clear still holds zeros, and the FIFO's storage must be
        // written whatever its own clear flag says.
        const float* source = block.getReadPointer (ch);
        if (size1 > 0)
            juce::FloatVectorOperations::copy (storage.getWritePointer (ch, start1), source, size1);
        if (size2 > 0)
            juce::FloatVectorOperations::copy (storage.getWritePointer (ch, start2), source + size1, size2);
    }
    // Publishing the write only after every channel is copied keeps the reader from seeing indices
    // for frames that are not there yet.
    fifo.finishedWrite (size1 + size2);
    samplesPushed.fetch_add (static_cast<std::uint64_t> (numSamples), std::memory_order_relaxed);
}

void WavCapture::run()
{
    // The loop polls instead of waiting for a signal from push. stopThread wakes the wait, and the
    // drain after the loop catches frames pushed since the last pass.
    while (! threadShouldExit())
    {
        drain();
        wait (kDrainIntervalMs);
    }
    drain();
}

void WavCapture::drain()
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    // A read that wraps comes back as two regions. Each one is measured before it is written, in
    // ring order, because measure numbers frames from framesWritten.
    fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);
    if (size1 > 0)
    {
        measure (start1, size1);
        writer->writeFromAudioSampleBuffer (storage, start1, size1);
    }
    if (size2 > 0)
    {
        measure (start2, size2);
        writer->writeFromAudioSampleBuffer (storage, start2, size2);
    }
    // The space is released only after the writer has used the samples; releasing it earlier would
    // let push overwrite them.
    fifo.finishedRead (size1 + size2);
}

void WavCapture::measure (int start, int size)
{
    // The walk goes frame by frame, so the first non-zero sample in any channel fixes
    // firstSoundFrame at that frame. Squares are summed from that frame on, while peaks also
    // include the silence before it.
    for (int i = 0; i < size; ++i)
    {
        const auto frame = framesWritten + static_cast<std::uint64_t> (i);
        for (int ch = 0; ch < storage.getNumChannels(); ++ch)
        {
            const float v = storage.getReadPointer (ch)[start + i];
            if (firstSoundFrame < 0 && v != 0.0f)
                firstSoundFrame = static_cast<std::int64_t> (frame);
            auto& peak = peaks[static_cast<std::size_t> (ch)];
            peak = std::max (peak, std::abs (v));
            if (firstSoundFrame >= 0)
                sumsOfSquares[static_cast<std::size_t> (ch)] += static_cast<double> (v) * v;
        }
    }
    framesWritten += static_cast<std::uint64_t> (size);
}

WavCapture::Levels WavCapture::getLevels() const
{
    Levels levels;
    levels.frames = framesWritten;
    levels.firstSoundFrame = firstSoundFrame;
    levels.peak = peaks;
    // sounding is the number of frames from the first sound to the end. For example, 48000 frames
    // written with the first sound at 8000 gives 40000, and rms = sqrt(sum / 40000). With no sound
    // at all every rms is 0.
    const auto sounding =
        firstSoundFrame >= 0 ? framesWritten - static_cast<std::uint64_t> (firstSoundFrame) : 0;
    for (auto sum : sumsOfSquares)
        levels.rms.push_back (sounding > 0 ? std::sqrt (sum / static_cast<double> (sounding)) : 0.0);
    return levels;
}

void WavCapture::close()
{
    // The call waits up to ten seconds for run to leave its loop and do its final drain.
    if (isThreadRunning())
        stopThread (10000);
    if (writer != nullptr)
    {
        // This drain takes anything pushed after the thread's last pass, or everything if the
        // thread never ran.
        drain();
        writer.reset(); // completes the header and closes the file
    }
}

} // namespace corvale
