#include "devices/linux/TimestampingAudioIODevice.h"

#if defined(__linux__)

#include <cstdint>
#include <time.h>

namespace corvale::detail
{

TimestampingAudioIODevice::TimestampingAudioIODevice (std::unique_ptr<juce::AudioIODevice> deviceToWrap)
    : juce::AudioIODevice (deviceToWrap->getName(), deviceToWrap->getTypeName()),
      inner (std::move (deviceToWrap))
{
}

TimestampingAudioIODevice::~TimestampingAudioIODevice()
{
    // The wrapped device must stop calling our stamping callback before it goes.
    inner->close();
}

// Called on the device's real-time thread: never blocks or allocates.
void TimestampingAudioIODevice::StampingCallback::audioDeviceIOCallbackWithContext (
    const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples,
    const juce::AudioIODeviceCallbackContext& context)
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    const std::uint64_t nanoseconds = (std::uint64_t) now.tv_sec * 1000000000u + (std::uint64_t) now.tv_nsec;

    juce::AudioIODeviceCallbackContext stamped = context;
    if (stamped.hostTimeNs == nullptr)
        stamped.hostTimeNs = &nanoseconds;

    if (target != nullptr)
        target->audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, stamped);
}

void TimestampingAudioIODevice::StampingCallback::audioDeviceAboutToStart (juce::AudioIODevice*)
{
    if (target != nullptr)
        target->audioDeviceAboutToStart (&device);
}

void TimestampingAudioIODevice::StampingCallback::audioDeviceStopped()
{
    if (target != nullptr)
        target->audioDeviceStopped();
}

void TimestampingAudioIODevice::StampingCallback::audioDeviceError (const juce::String& message)
{
    if (target != nullptr)
        target->audioDeviceError (message);
}

juce::StringArray TimestampingAudioIODevice::getOutputChannelNames() { return inner->getOutputChannelNames(); }
juce::StringArray TimestampingAudioIODevice::getInputChannelNames() { return inner->getInputChannelNames(); }
juce::Array<double> TimestampingAudioIODevice::getAvailableSampleRates() { return inner->getAvailableSampleRates(); }
juce::Array<int> TimestampingAudioIODevice::getAvailableBufferSizes() { return inner->getAvailableBufferSizes(); }
int TimestampingAudioIODevice::getDefaultBufferSize() { return inner->getDefaultBufferSize(); }

juce::String TimestampingAudioIODevice::open (const juce::BigInteger& inputChannels,
                                              const juce::BigInteger& outputChannels, double sampleRate,
                                              int bufferSizeSamples)
{
    requestedInputChannels = inputChannels;
    return inner->open (inputChannels, outputChannels, sampleRate, bufferSizeSamples);
}

void TimestampingAudioIODevice::close()
{
    inner->close();
}

bool TimestampingAudioIODevice::isOpen() { return inner->isOpen(); }

void TimestampingAudioIODevice::start (juce::AudioIODeviceCallback* callback)
{
    // The wrapped device hands the callback over under its own lock, after this store.
    stamping.target = callback;
    inner->start (callback != nullptr ? &stamping : nullptr);
}

void TimestampingAudioIODevice::stop()
{
    inner->stop();
}

bool TimestampingAudioIODevice::isPlaying() { return inner->isPlaying(); }
juce::String TimestampingAudioIODevice::getLastError() { return inner->getLastError(); }
int TimestampingAudioIODevice::getCurrentBufferSizeSamples() { return inner->getCurrentBufferSizeSamples(); }
double TimestampingAudioIODevice::getCurrentSampleRate() { return inner->getCurrentSampleRate(); }
int TimestampingAudioIODevice::getCurrentBitDepth() { return inner->getCurrentBitDepth(); }
juce::BigInteger TimestampingAudioIODevice::getActiveOutputChannels() const { return inner->getActiveOutputChannels(); }
juce::BigInteger TimestampingAudioIODevice::getActiveInputChannels() const
{
    // JUCE's ALSA device opens at least the PCM's minimum channel count and reports those
    // extra channels as active, but its callback still delivers only the requested ones
    // (a two-channel PCM opened for channel 0 alone). Report what the callback delivers;
    // anything else is passed on unchanged so a real mismatch is still seen.
    const auto active = inner->getActiveInputChannels();
    auto delivered = active;
    delivered &= requestedInputChannels;
    return delivered == requestedInputChannels && ! requestedInputChannels.isZero() ? requestedInputChannels : active;
}
int TimestampingAudioIODevice::getOutputLatencyInSamples() { return inner->getOutputLatencyInSamples(); }
int TimestampingAudioIODevice::getInputLatencyInSamples() { return inner->getInputLatencyInSamples(); }
int TimestampingAudioIODevice::getXRunCount() const noexcept { return inner->getXRunCount(); }

} // namespace corvale::detail

#endif
