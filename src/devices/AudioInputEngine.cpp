/*
 * Implements the input engine's stream handling. prepare copies the opened stream's description,
 * reads the host clock ratio, resets every flag and counter, and only then marks the engine
 * prepared. Each device callback silences the outputs, counts the block and checks it against that
 * description. It then meters the block, hands it to the consumer, and tracks host timestamps and
 * callback run time. Stop, error and loss paths send the lifecycle a notice stamped with the
 * stream's token and raise flags, which readAndConsumeEvents reads and clears together with a copy
 * of the counters.
 */
#include "devices/AudioInputEngine.h"

#include "devices/HostClockTimebase.h"
#include "devices/PhysicalFormatRules.h"

#include <cmath>
#include <cstring>

namespace corvale
{

namespace
{
// Floor of the deviation that counts as a timestamp discontinuity; at common rates it exceeds the
// sample-period allowance below.
constexpr std::uint64_t minimumTimestampToleranceNanoseconds = 100000; // 100 µs
// The allowance scales with the sample period, so it only exceeds the floor below 20000 Hz.
constexpr double timestampToleranceSamplePeriods = 2.0;

std::uint64_t ticksToNanoseconds (std::uint64_t ticks, std::uint64_t numerator, std::uint64_t denominator) noexcept
{
    // Dividing before multiplying keeps ticks * numerator from overflowing, and the remainder term
    // restores the lost fraction. With ticks 10, numerator 125 and denominator 3 this gives 3 *
    // 125 + (1 * 125) / 3 = 375 + 41 = 416, against an exact 416.67.
    return (ticks / denominator) * numerator + ((ticks % denominator) * numerator) / denominator;
}
} // namespace

AudioInputEngine::AudioInputEngine() = default;

AudioInputEngine::~AudioInputEngine() = default;

void AudioInputEngine::prepare (const AudioInputStreamPreparation& preparation)
{
    activeInputChannels = preparation.activeInputChannels;

    meterState = preparation.meters;

    blockConsumer = preparation.blockConsumer;
    lifecycle = preparation.lifecycle;

    deviceInputChannelCount = preparation.deviceInputChannelCount;
    bufferSizeSamples = preparation.bufferSizeSamples;
    sampleRate = preparation.sampleRate;
    streamGeneration = preparation.streamGeneration;
    // From here on, stop and loss notices carry this stream's generation, so the bridge can tell
    // them from an older stream's.
    noticeToken.store (preparation.streamGeneration);
    highResolutionTicksPerSecond = preparation.highResolutionTicksPerSecond;

    std::uint64_t numerator = 1, denominator = 1;
    // A missing ratio or a zero part falls back to 1/1, which also keeps ticksToNanoseconds from
    // dividing by zero.
    if (detail::readHostClockTimebase (numerator, denominator) && numerator != 0 && denominator != 0)
    {
        timebaseNumerator = numerator;
        timebaseDenominator = denominator;
    }
    else
    {
        timebaseNumerator = 1;
        timebaseDenominator = 1;
    }

    // Every flag and counter restarts here and nowhere else, so a poll after this never reports a
    // previous stream's events.
    stopped.store (false);
    errored.store (false);
    deviceUnavailable.store (false);
    hostTimestampsObserved.store (false);
    callbackCount.store (0);
    frameCount.store (0);
    callbackOverruns.store (0);
    timestampDiscontinuities.store (0);
    configurationMismatches.store (0);
    // With no reference yet, the first valid host time only becomes the reference and cannot count
    // as a discontinuity.
    previousTimestampValid = false;
    previousTimestampNanoseconds = 0;
    framesSincePreviousTimestamp = 0;

    // Stored last with release ordering: a device thread that loads it with acquire and sees true
    // also sees the fields written above.
    prepared.store (true, std::memory_order_release);
}

void AudioInputEngine::release()
{
    // Cleared first, so a callback that reads it with acquire stops using the consumer and the
    // meters before they are cleared below.
    prepared.store (false, std::memory_order_release);
    lifecycle = nullptr;
    noticeToken.store (0);
    blockConsumer = nullptr;
    deviceInputChannelCount = 0;
    bufferSizeSamples = 0;
    sampleRate = 0.0;
    streamGeneration = 0;
    highResolutionTicksPerSecond = 0;
    activeInputChannels.clear();
    meterState.reset();
}

AudioInputEngineEvents AudioInputEngine::readAndConsumeEvents()
{
    AudioInputEngineEvents events;
    // exchange reads and clears in one step, so a flag raised between two polls is reported by
    // exactly one of them.
    events.stopped = stopped.exchange (false);
    events.errored = errored.exchange (false);
    events.deviceUnavailable = deviceUnavailable.exchange (false);

    auto& realtime = events.realtime;
    // Overrun timing runs only with a positive tick rate and a positive sample rate, the same
    // condition the callback checks before timing a block.
    realtime.callbackTimingAvailable = highResolutionTicksPerSecond >= 1 && sampleRate > 0.0;
    realtime.hostTimestampsObserved = hostTimestampsObserved.load();
    realtime.callbackCount = callbackCount.load();
    realtime.frameCount = frameCount.load();
    realtime.callbackOverruns = callbackOverruns.load();
    realtime.timestampDiscontinuities = timestampDiscontinuities.load();
    realtime.configurationMismatches = configurationMismatches.load();
    realtime.bufferSizeSamples = bufferSizeSamples;
    return events;
}

void AudioInputEngine::publishDeviceUnavailableFromBackend (bool confirmed) noexcept
{
    // The lifecycle pointer is only ever replaced while no device runs; the token makes a
    // late notice of an older stream harmless on the bridge's side.
    if (lifecycle != nullptr)
    {
        if (confirmed)
            lifecycle->confirmProducerDeviceLoss (noticeToken.load());
        else
            lifecycle->noteProducerStopped (noticeToken.load());
    }

    // Before the error flag: readAndConsumeEvents takes the error first, so a poll that sees
    // this error also sees that the loss was confirmed.
    if (confirmed)
        deviceUnavailable.store (true);

    errored.store (true);
}

void AudioInputEngine::inputDeviceRemoved() noexcept
{
    publishDeviceUnavailableFromBackend (true);
}

bool AudioInputEngine::blockMatchesPreparedStream (const float* const* inputChannelData, int numInputChannels,
                                                   int numSamples) const noexcept
{
    // A block is rejected when the engine is unprepared, the length is negative, the channel count
    // differs from the prepared selection, or no meters exist.
    if (! prepared.load (std::memory_order_acquire) || numSamples < 0
        || numInputChannels != (int) activeInputChannels.size() || meterState == nullptr)
        return false;

    if (numInputChannels > 0)
    {
        if (inputChannelData == nullptr)
            return false;

        // The unsigned cast turns a negative physical index into a huge one, so one comparison
        // rejects both negative and too-large indices.
        for (int j = 0; j < numInputChannels; ++j)
            if ((std::uint32_t) activeInputChannels[(size_t) j] >= (std::uint32_t) deviceInputChannelCount
                || inputChannelData[j] == nullptr)
                return false;
    }

    return true;
}

void AudioInputEngine::publishMeters (const float* const* inputChannelData, int numInputChannels,
                                      int numSamples) noexcept
{
    for (int j = 0; j < numInputChannels; ++j)
    {
        // An empty block publishes zero levels, so the channel's publication count still advances
        // and the division by numSamples below never sees zero.
        if (numSamples == 0)
        {
            meterState->publish (activeInputChannels[(size_t) j], 0.0f, 0.0f);
            continue;
        }

        const float* samples = inputChannelData[j];
        float peak = 0.0f;
        double sumOfSquares = 0.0;
        int i = 0;

        // Takes samples in pairs, and the odd tail is handled below: with 5 samples the loop
        // covers 0–1 and 2–3, and sample 4 is left for the tail.
        for (; i + 1 < numSamples; i += 2)
        {
            const auto a = samples[i];
            const auto b = samples[i + 1];
            peak = std::max (peak, std::max (std::abs (a), std::abs (b)));
            sumOfSquares += (double) a * (double) a + (double) b * (double) b;
        }

        if (i < numSamples)
        {
            const auto a = samples[i];
            peak = std::max (peak, std::abs (a));
            sumOfSquares += (double) a * (double) a;
        }

        // RMS is the square root of the mean square, summed in double. Samples 0.5 and -0.5 give
        // 0.5 / 2 = 0.25, so both RMS and peak are 0.5.
        const auto rms = (float) std::sqrt (sumOfSquares / (double) numSamples);
        meterState->publish (activeInputChannels[(size_t) j], peak, rms);
    }
}

void AudioInputEngine::trackTimestamp (bool hostTimeValid, std::uint64_t nanoseconds, int numSamples) noexcept
{
    // A negative length adds no frames.
    const auto frames = (std::uint64_t) std::max (numSamples, 0);

    if (! hostTimeValid || ! (sampleRate > 0.0))
    {
        // Frames of blocks without a usable time still count toward the gap, so the next valid
        // timestamp is compared over the whole span.
        if (previousTimestampValid)
            framesSincePreviousTimestamp += frames;
        return;
    }

    hostTimestampsObserved.store (true, std::memory_order_relaxed);

    if (previousTimestampValid)
    {
        // The previous timestamp moved on by the frames since it: 480 frames at 48000 Hz add
        // 10,000,000 ns.
        const auto expected = previousTimestampNanoseconds
                            + (std::uint64_t) std::llround ((double) framesSincePreviousTimestamp * 1.0e9 / sampleRate);
        const auto deviation = nanoseconds > expected ? nanoseconds - expected : expected - nanoseconds;
        // At 48000 Hz, two sample periods round up to 41667 ns, so the 100000 ns floor applies; at
        // 8000 Hz they give 250000 ns, which applies instead.
        const auto tolerance = std::max (minimumTimestampToleranceNanoseconds,
                                         (std::uint64_t) std::ceil (timestampToleranceSamplePeriods * 1.0e9 / sampleRate));

        if (deviation > tolerance)
            timestampDiscontinuities.fetch_add (1, std::memory_order_relaxed);
    }

    previousTimestampNanoseconds = nanoseconds;
    previousTimestampValid = true;
    // The reference now sits at the start of this block, so the next block's time is expected this
    // block's length later.
    framesSincePreviousTimestamp = frames;
}

// Called on the device's real-time thread: never blocks or allocates.
void AudioInputEngine::audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                                         float* const* outputChannelData, int numOutputChannels,
                                                         int numSamples,
                                                         const juce::AudioIODeviceCallbackContext& context)
{
    const auto ticksPerSecond = highResolutionTicksPerSecond;
    // The clock is read only when overrun timing is on.
    const auto startTicks = ticksPerSecond > 0 ? juce::Time::getHighResolutionTicks() : (juce::int64) 0;

    const bool hostTimeValid = context.hostTimeNs != nullptr;
    // Without a host time, the block context carries 0 with hostTimeValid false.
    const auto nanoseconds =
        hostTimeValid ? ticksToNanoseconds (*context.hostTimeNs, timebaseNumerator, timebaseDenominator) : 0;

    // Output buffers are zeroed so an open output carries silence, since the engine never writes
    // output.
    if (numOutputChannels > 0 && outputChannelData != nullptr && numSamples > 0)
        for (int i = 0; i < numOutputChannels; ++i)
            if (outputChannelData[i] != nullptr)
                std::memset (outputChannelData[i], 0, sizeof (float) * (size_t) numSamples);

    callbackCount.fetch_add (1, std::memory_order_relaxed);

    AudioInputBlockContext blockContext;
    blockContext.streamGeneration = streamGeneration;
    // fetch_add returns the earlier total, so a block's position is the number of frames delivered
    // before it.
    blockContext.deviceFramePosition =
        frameCount.fetch_add ((std::uint64_t) std::max (numSamples, 0), std::memory_order_relaxed);
    blockContext.sampleRate = sampleRate;
    blockContext.hostTimeNanoseconds = nanoseconds;
    blockContext.hostTimeValid = hostTimeValid;

    // A block that fails the check is not metered but is counted. It is still handed to the
    // consumer below whenever the engine is prepared.
    if (blockMatchesPreparedStream (inputChannelData, numInputChannels, numSamples))
        publishMeters (inputChannelData, numInputChannels, numSamples);
    else
        configurationMismatches.fetch_add (1, std::memory_order_relaxed);

    if (prepared.load (std::memory_order_acquire) && blockConsumer != nullptr)
        blockConsumer->processInputBlock (inputChannelData, numInputChannels, numSamples, blockContext);

    trackTimestamp (hostTimeValid, nanoseconds, numSamples);

    // The budget is the block's own duration in ticks. With 1e9 ticks per second, 512 samples at
    // 48000 Hz allow about 10,666,666 ticks, and a callback that takes longer counts as an
    // overrun.
    if (ticksPerSecond > 0 && numSamples >= 0 && sampleRate > 0.0)
    {
        const auto budget = (juce::int64) ((double) ticksPerSecond * (double) numSamples / sampleRate);
        if (juce::Time::getHighResolutionTicks() - startTicks > budget)
            callbackOverruns.fetch_add (1, std::memory_order_relaxed);
    }
}

void AudioInputEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // A start without a device, or before prepare, counts as a mismatch and skips the rate check.
    if (device == nullptr || ! prepared.load (std::memory_order_acquire))
    {
        configurationMismatches.fetch_add (1);
        return;
    }

    // A rate that compares unordered (not a number) is not evidence of a mismatch.
    if (std::abs (device->getCurrentSampleRate() - sampleRate) > sampleRateMatchTolerance)
        configurationMismatches.fetch_add (1);
}

void AudioInputEngine::audioDeviceStopped()
{
    // A stop is only a stop notice to the lifecycle, never a confirmed loss.
    if (lifecycle != nullptr)
        lifecycle->noteProducerStopped (noticeToken.load());
    stopped.store (true);
}

// The message is not used; an error becomes a stop notice plus the error flag, with
// deviceUnavailable left to the loss paths.
void AudioInputEngine::audioDeviceError (const juce::String&)
{
    if (lifecycle != nullptr)
        lifecycle->noteProducerStopped (noticeToken.load());
    errored.store (true);
}

} // namespace corvale
