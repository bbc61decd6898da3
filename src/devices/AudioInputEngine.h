#pragma once

#include "devices/AudioInputEngineEvents.h"
#include "devices/AudioInputStreamPreparation.h"
#include "devices/InputDeviceRemovalListener.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvale
{

// The callback that the opened input device drives. It silences the device's outputs,
// counts and checks every block against the prepared stream, meters it under the
// physical channel indices, hands it on untouched to the block consumer and watches
// callback run time and device timestamps. Stop, error and loss become lifecycle notices
// and sticky flags that the message thread collects with readAndConsumeEvents.
//
// One engine serves every stream of its owner: prepare before the device starts, release
// after it stopped. The prepared fields are plain: their safety rests on that order.
class AudioInputEngine : public juce::AudioIODeviceCallback, public InputDeviceRemovalListener
{
public:
    AudioInputEngine();
    ~AudioInputEngine() override;

    AudioInputEngine (const AudioInputEngine&) = delete;
    AudioInputEngine& operator= (const AudioInputEngine&) = delete;

    // Message thread, after the device opened and before it starts.
    void prepare (const AudioInputStreamPreparation& preparation);

    // Message thread, after the device stopped. Flags and counters stay readable.
    void release();

    // Message thread: reads and clears the flags; the counters are never reset here.
    AudioInputEngineEvents readAndConsumeEvents();

    // Liveness notification thread (or the message thread): the open device died.
    void publishDeviceUnavailableFromBackend (bool confirmed) noexcept;

    // The device's own thread: the device says it is gone, a confirmed loss.
    void inputDeviceRemoved() noexcept override;

    // Called on the device's real-time thread: never blocks or allocates.
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& errorMessage) override;

private:
    bool blockMatchesPreparedStream (const float* const* inputChannelData, int numInputChannels,
                                     int numSamples) const noexcept;
    void publishMeters (const float* const* inputChannelData, int numInputChannels, int numSamples) noexcept;
    void trackTimestamp (bool hostTimeValid, std::uint64_t hostTimeNanoseconds, int numSamples) noexcept;

    std::vector<std::int32_t> activeInputChannels;
    std::shared_ptr<LevelMeterState> meterState;
    AudioInputBlockConsumer* blockConsumer = nullptr;
    AudioInputStreamLifecycle* lifecycle = nullptr;

    std::int32_t deviceInputChannelCount = 0;
    std::int32_t bufferSizeSamples = 0;
    double sampleRate = 0.0;
    std::uint64_t streamGeneration = 0;
    std::int64_t highResolutionTicksPerSecond = 0;

    std::uint64_t timebaseNumerator = 1;
    std::uint64_t timebaseDenominator = 1;

    std::atomic<bool> prepared { false };
    std::atomic<bool> stopped { false };
    std::atomic<bool> errored { false };
    std::atomic<bool> deviceUnavailable { false };

    // The generation as the token of lifecycle notices; 0 once released.
    std::atomic<std::uint64_t> noticeToken { 0 };

    // Written by the device thread only; read by the message thread after the fact.
    std::atomic<bool> hostTimestampsObserved { false };

    std::atomic<std::uint64_t> callbackCount { 0 };
    std::atomic<std::uint64_t> frameCount { 0 };
    std::atomic<std::uint64_t> callbackOverruns { 0 };
    std::atomic<std::uint64_t> timestampDiscontinuities { 0 };
    std::atomic<std::uint64_t> configurationMismatches { 0 };

    // Device thread only.
    bool previousTimestampValid = false;
    std::uint64_t previousTimestampNanoseconds = 0;
    std::uint64_t framesSincePreviousTimestamp = 0;
};

} // namespace corvale
