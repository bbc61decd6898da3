#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace corvale::detail
{

// Wraps a framework device that gives its callbacks no host time and stamps every
// callback with CLOCK_MONOTONIC nanoseconds read at callback entry: the time of the I/O
// cycle that delivered the block, on the clock the host side reads. Without a stamp the
// bridge never anchors its read cursor and stays silent. The capture time of the block's
// first frame would be one buffer earlier and would anchor the cursor past the newest
// delivered frame.
class TimestampingAudioIODevice final : public juce::AudioIODevice
{
public:
    explicit TimestampingAudioIODevice (std::unique_ptr<juce::AudioIODevice> deviceToWrap);
    ~TimestampingAudioIODevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;
    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate,
                       int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;
    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

private:
    class StampingCallback final : public juce::AudioIODeviceCallback
    {
    public:
        explicit StampingCallback (TimestampingAudioIODevice& owner) : device (owner) {}

        // Called on the device's real-time thread: never blocks or allocates.
        void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                               int numOutputs, int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override;
        void audioDeviceAboutToStart (juce::AudioIODevice*) override;
        void audioDeviceStopped() override;
        void audioDeviceError (const juce::String& message) override;

        juce::AudioIODeviceCallback* target = nullptr;

    private:
        TimestampingAudioIODevice& device;
    };

    std::unique_ptr<juce::AudioIODevice> inner;
    juce::BigInteger requestedInputChannels;
    StampingCallback stamping { *this };
};

} // namespace corvale::detail
