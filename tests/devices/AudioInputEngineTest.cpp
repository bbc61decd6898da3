/*
 * Drives the audio input engine through its device callbacks and checks three outputs: the level
 * meters, the blocks handed to the recording lifecycle, and the diagnostic counters drained by
 * readAndConsumeEvents. The fixture prepares a four-input device with inputs 1 and 3 active, and a
 * test may call prepare again mid-test to switch rate, channels or meters. deliver builds blocks
 * whose peak and RMS are known in advance. One lifecycle double is both block consumer and
 * lifecycle listener, and nothing resets it, so its recorded blocks and calls pile up across
 * re-preparations within a test.
 */
#include "devices/AudioInputEngine.h"
#include "RecordingStreamLifecycle.h"
#include "support/RealtimeAllocationGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace corvale
{
namespace
{

// A device with 4 physical inputs of which 1 and 3 are active, at 48 kHz.
class AudioInputEngineTest : public ::testing::Test
{
protected:
    // Every test starts prepared at 48 kHz with meters, so the unprepared case has to call release
    // itself.
    void SetUp() override { prepare (48000.0); }

    // active holds physical channel indices. The meter mask is built from the same list, so a
    // channel past the device, such as 4 on a four-input device, still sets a mask bit.
    void prepare (double rate, std::vector<std::int32_t> active = { 1, 3 }, bool withMeters = true)
    {
        juce::BigInteger mask;
        for (auto channel : active)
            mask.setBit (channel);
        // Passing withMeters false also nulls this fixture field, so a test doing that must not
        // read meters afterwards.
        meters = withMeters ? std::make_shared<LevelMeterState> (4, mask) : nullptr;

        AudioInputStreamPreparation preparation;
        preparation.deviceInputChannelCount = 4;
        preparation.activeInputChannels = active;
        preparation.sampleRate = rate;
        // 480 frames is 10 ms at 48 kHz. The counter snapshot echoes this back as
        // bufferSizeSamples.
        preparation.bufferSizeSamples = 480;
        preparation.highResolutionTicksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
        // Generation 7 reappears in the block contexts and in the lifecycle calls such as "stopped
        // 7" and "lost 7".
        preparation.streamGeneration = 7;
        preparation.meters = meters;
        preparation.blockConsumer = &lifecycle;
        preparation.lifecycle = &lifecycle;
        engine.prepare (preparation);
    }

    // One block of the two active channels: a constant on the first, a ramp on the second.
    void deliver (int frames, const std::uint64_t* hostTime = nullptr, int channels = 2)
    {
        // std::max keeps both buffers non-empty, so data() stays usable when the mismatch and
        // empty-block tests pass zero or negative frame counts. A constant 0.25 makes peak and RMS
        // both 0.25.
        first.assign ((size_t) std::max (frames, 1), 0.25f);
        second.resize ((size_t) std::max (frames, 1));
        // Alternating -0.5 and 0.5 gives peak 0.5 and RMS 0.5 at any length, odd or even.
        for (size_t i = 0; i < second.size(); ++i)
            second[i] = (i % 2 == 0) ? -0.5f : 0.5f;
        // Three pointers let channels = 3 present one channel more than the stream has. The third
        // pointer reuses the first buffer.
        const float* inputs[] = { first.data(), second.data(), first.data() };
        juce::AudioIODeviceCallbackContext context;
        // A null hostTime leaves the block untimed, which the first test sees as hostTimeValid
        // false.
        context.hostTimeNs = hostTime;
        engine.audioDeviceIOCallbackWithContext (inputs, channels, nullptr, 0, frames, context);
    }

    // Reading clears only the event flags. The realtime counters stay cumulative until the next
    // prepare, as the stop test shows by reading callbackCount 1 twice.
    RealtimeDiagnosticSnapshot counters() { return engine.readAndConsumeEvents().realtime; }

    AudioInputEngine engine;
    test::RecordingStreamLifecycle lifecycle;
    std::shared_ptr<LevelMeterState> meters;
    // The buffers are members so they outlive each deliver call that passes pointers to them.
    std::vector<float> first, second;
};

// The first delivered buffer lands on physical channel 1 and the second on channel 3, so inputs
// map in order onto the active channels. Channels 0 and 2 are never published. deviceFramePosition
// advances by each block's length (0, then 480), and two 480-frame blocks give frameCount 960.
TEST_F (AudioInputEngineTest, MetersUnderPhysicalChannelsAndHandsBlocksOnWithTheirPositions)
{
    deliver (480);
    deliver (480);

    EXPECT_FLOAT_EQ (meters->read (1).peak, 0.25f);
    EXPECT_FLOAT_EQ (meters->read (1).rms, 0.25f);
    EXPECT_FLOAT_EQ (meters->read (3).peak, 0.5f);
    EXPECT_FLOAT_EQ (meters->read (3).rms, 0.5f);
    EXPECT_EQ (meters->read (3).publicationCount, 2u);
    EXPECT_EQ (meters->read (0).publicationCount, 0u);
    EXPECT_EQ (meters->read (2).publicationCount, 0u);

    ASSERT_EQ (lifecycle.getBlockCount(), 2u);
    EXPECT_EQ (lifecycle.getBlock (0).context.deviceFramePosition, 0u);
    EXPECT_EQ (lifecycle.getBlock (1).context.deviceFramePosition, 480u);
    EXPECT_EQ (lifecycle.getBlock (1).context.streamGeneration, 7u);
    EXPECT_EQ (lifecycle.getBlock (1).context.sampleRate, 48000.0);
    EXPECT_FALSE (lifecycle.getBlock (1).context.hostTimeValid);

    const auto snapshot = counters();
    EXPECT_EQ (snapshot.callbackCount, 2u);
    EXPECT_EQ (snapshot.frameCount, 960u);
    EXPECT_EQ (snapshot.configurationMismatches, 0u);
    EXPECT_EQ (snapshot.bufferSizeSamples, 480);
    EXPECT_TRUE (snapshot.callbackTimingAvailable);
}

TEST_F (AudioInputEngineTest, RmsOfAnOddLengthSineBlockMatchesItsAmplitude)
{
    // 1 kHz at 48 kHz is 48 samples per period, so 4801 samples is 100 periods plus one sample.
    // The RMS therefore only approaches 0.8/sqrt(2), about 0.566, within the tolerance.
    std::vector<float> sine (4801);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.8f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) i / 48000.0);
    const float* inputs[] = { sine.data(), sine.data() };
    // Both active channels get the same sine, and the empty context carries no host time.
    engine.audioDeviceIOCallbackWithContext (inputs, 2, nullptr, 0, (int) sine.size(), {});

    EXPECT_NEAR (meters->read (1).rms, 0.8 / std::sqrt (2.0), 1.0e-3);
    EXPECT_NEAR (meters->read (1).peak, 0.8, 1.0e-3);
}

// Each case must add exactly one configuration mismatch and leave channel 1's publication count
// unchanged, yet still hand one block to the lifecycle. A negative block adds no frames, while the
// other mismatches still count theirs.
TEST_F (AudioInputEngineTest, BlocksThatDoNotMatchTheStreamAreCountedUnmeteredAndStillHandedOn)
{
    struct Case
    {
        const char* what;
        std::function<void()> act;
        std::uint64_t framesAdded;
    };
    const Case cases[] = {
        { "three channels for two", [this] { deliver (64, nullptr, 3); }, 64 },
        { "one channel for two", [this] { deliver (64, nullptr, 1); }, 64 },
        { "negative block", [this] { deliver (-1); }, 0 },
        { "null channel pointer",
          [this] {
              // A null pointer among the right number of channels is a mismatch too.
              const float* inputs[] = { first.data(), nullptr };
              engine.audioDeviceIOCallbackWithContext (inputs, 2, nullptr, 0, 64, {});
          },
          64 },
    };

    for (const auto& c : cases)
    {
        // Reading does not reset the counters, so the before and after difference isolates each
        // case.
        const auto before = counters();
        const auto blocksBefore = lifecycle.getBlockCount();
        const auto publicationsBefore = meters->read (1).publicationCount;
        c.act();
        const auto after = counters();
        EXPECT_EQ (after.configurationMismatches, before.configurationMismatches + 1) << c.what;
        EXPECT_EQ (after.frameCount, before.frameCount + c.framesAdded) << c.what;
        EXPECT_EQ (meters->read (1).publicationCount, publicationsBefore) << c.what;
        EXPECT_EQ (lifecycle.getBlockCount(), blocksBefore + 1) << c.what;
    }
    // The second-to-last block comes from the negative case, and the lifecycle receives its -1
    // frame count unchanged.
    EXPECT_EQ (lifecycle.getBlock (lifecycle.getBlockCount() - 2).numFrames, -1);
}

TEST_F (AudioInputEngineTest, ActiveChannelPastTheDeviceOrMissingMetersIsAMismatch)
{
    // A four-input device has indices 0 to 3, so channel 4 lies past it.
    prepare (48000.0, { 1, 4 });
    deliver (64);
    EXPECT_EQ (counters().configurationMismatches, 1u);

    // Re-preparing resets the counters, so this check reads 1 rather than 2. The lifecycle is not
    // reset, hence two blocks in total.
    prepare (48000.0, { 1, 3 }, false);
    deliver (64);
    EXPECT_EQ (counters().configurationMismatches, 1u);
    EXPECT_EQ (lifecycle.getBlockCount(), 2u);
}

TEST_F (AudioInputEngineTest, EmptyBlockPublishesSilenceAndAddsNoFrames)
{
    deliver (64);
    // A zero-frame block publishes zero peak and RMS and counts as a publication, but adds no
    // frames and is not a mismatch.
    deliver (0);
    EXPECT_EQ (meters->read (1).peak, 0.0f);
    EXPECT_EQ (meters->read (3).rms, 0.0f);
    EXPECT_EQ (meters->read (3).publicationCount, 2u);
    const auto snapshot = counters();
    EXPECT_EQ (snapshot.frameCount, 64u);
    EXPECT_EQ (snapshot.configurationMismatches, 0u);
}

TEST_F (AudioInputEngineTest, UnpreparedEngineCountsButNeitherMetersNorHandsOn)
{
    // After release the callback still counts callbacks and frames and counts the block as a
    // mismatch, but it neither meters nor forwards the block.
    engine.release();
    deliver (64);
    const auto snapshot = counters();
    EXPECT_EQ (snapshot.callbackCount, 1u);
    EXPECT_EQ (snapshot.frameCount, 64u);
    EXPECT_EQ (snapshot.configurationMismatches, 1u);
    EXPECT_EQ (lifecycle.getBlockCount(), 0u);
    // The fixture still holds the meter state after release, so reading it here is valid.
    EXPECT_EQ (meters->read (1).publicationCount, 0u);
}

TEST_F (AudioInputEngineTest, OutputsAreSilencedWhateverTheDeviceLeftInThem)
{
    std::vector<float> left (64, 1.0f), right (64, -1.0f);
    float* outputs[] = { left.data(), nullptr, right.data() };
    // The output and input arrays share buffers, and the null middle output entry must be
    // tolerated. Both non-null outputs must come back zeroed.
    const float* inputs[] = { left.data(), right.data() }; // aliasing inputs, as some devices do
    engine.audioDeviceIOCallbackWithContext (inputs, 2, outputs, 3, 64, {});
    for (int i = 0; i < 64; ++i)
    {
        ASSERT_EQ (left[(size_t) i], 0.0f);
        ASSERT_EQ (right[(size_t) i], 0.0f);
    }
}

// The second timestamp is compared with the first plus frames divided by rate, 10 ms in every
// case. At 48 kHz, a 100 µs deviation passes and 200 µs in either direction counts. At 8 kHz a
// sample period is 125 µs, so 250 µs passes and 251 µs counts.
TEST_F (AudioInputEngineTest, TimestampsThatLeaveThePredictedPositionBeyondToleranceAreCounted)
{
    struct Case
    {
        double rate;
        int frames;
        std::uint64_t stepNanoseconds; // between two consecutive 10 ms blocks
        std::uint64_t discontinuities;
    };
    const Case cases[] = {
        { 48000.0, 480, 10000000, 0 },
        { 48000.0, 480, 10100000, 0 }, // exactly the 100 µs tolerance
        { 48000.0, 480, 10200000, 1 },
        { 48000.0, 480, 9800000, 1 },
        { 8000.0, 80, 10250000, 0 }, // 2 periods
        { 8000.0, 80, 10251000, 1 },
    };

    for (const auto& c : cases)
    {
        // Preparing per case resets the counters, so each case's discontinuity count stands alone.
        prepare (c.rate);
        const std::uint64_t start = 5000000000;
        const std::uint64_t next = start + c.stepNanoseconds;
        deliver (c.frames, &start);
        deliver (c.frames, &next);
        const auto snapshot = counters();
        EXPECT_EQ (snapshot.timestampDiscontinuities, c.discontinuities) << c.rate << " " << c.stepNanoseconds;
        EXPECT_TRUE (snapshot.hostTimestampsObserved);
        // The block context carries the raw host time of the block it came with.
        EXPECT_EQ (lifecycle.getBlock (lifecycle.getBlockCount() - 1).context.hostTimeNanoseconds, next);
        EXPECT_TRUE (lifecycle.getBlock (lifecycle.getBlockCount() - 1).context.hostTimeValid);
    }
}

TEST_F (AudioInputEngineTest, BlocksWithoutTimestampsCountTowardsTheNextPrediction)
{
    const std::uint64_t start = 1000000000;
    // The prediction must advance through the two untimed blocks, 3 x 480 frames = 30 ms at 48
    // kHz. A prediction advanced only by the last timed block would expect 10 ms and count this as
    // a discontinuity.
    const std::uint64_t afterThreeBlocks = start + 30000000;
    deliver (480, &start);
    deliver (480);
    deliver (480);
    deliver (480, &afterThreeBlocks);
    EXPECT_EQ (counters().timestampDiscontinuities, 0u);
}

// audioDeviceAboutToStart checks the device's current rate against the prepared 48000. Deviations
// of 0.5 Hz pass, while 0.6 Hz counts. A NaN rate does not count, and a null device counts once.
TEST_F (AudioInputEngineTest, DeviceStartingAtAnotherRateIsAMismatch)
{
    // The only member carrying data is getCurrentSampleRate; the rest return empty values.
    struct RateDevice final : juce::AudioIODevice
    {
        explicit RateDevice (double r) : juce::AudioIODevice ("d", "t"), rate (r) {}
        juce::StringArray getOutputChannelNames() override { return {}; }
        juce::StringArray getInputChannelNames() override { return {}; }
        juce::Array<double> getAvailableSampleRates() override { return {}; }
        juce::Array<int> getAvailableBufferSizes() override { return {}; }
        int getDefaultBufferSize() override { return 0; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
        void close() override {}
        bool isOpen() override { return true; }
        void start (juce::AudioIODeviceCallback*) override {}
        void stop() override {}
        bool isPlaying() override { return true; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return 0; }
        double getCurrentSampleRate() override { return rate; }
        int getCurrentBitDepth() override { return 0; }
        juce::BigInteger getActiveOutputChannels() const override { return {}; }
        juce::BigInteger getActiveInputChannels() const override { return {}; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }
        double rate;
    };

    const std::pair<double, std::uint64_t> cases[] = {
        { 48000.5, 0 }, { 47999.5, 0 }, { 48000.6, 1 }, { std::nan (""), 0 }
    };
    for (const auto& [rate, mismatches] : cases)
    {
        // Re-preparing each case resets the counter, so each expectation covers that case alone.
        prepare (48000.0);
        RateDevice device (rate);
        engine.audioDeviceAboutToStart (&device);
        EXPECT_EQ (counters().configurationMismatches, mismatches) << rate;
    }

    // The NaN case left the count at zero, so this single mismatch comes from the null device.
    engine.audioDeviceAboutToStart (nullptr);
    EXPECT_EQ (counters().configurationMismatches, 1u);
}

TEST_F (AudioInputEngineTest, StopAndErrorNoticesCarryTheGenerationAndAreConsumedOnce)
{
    // A stop sets a flag that one readAndConsumeEvents returns and clears, while callbackCount
    // survives both reads.
    deliver (480);
    engine.audioDeviceStopped();
    auto events = engine.readAndConsumeEvents();
    EXPECT_TRUE (events.stopped);
    EXPECT_FALSE (events.errored);
    EXPECT_EQ (events.realtime.callbackCount, 1u);

    events = engine.readAndConsumeEvents();
    EXPECT_FALSE (events.stopped);
    EXPECT_EQ (events.realtime.callbackCount, 1u);

    engine.audioDeviceError ("Device went away");
    EXPECT_TRUE (engine.readAndConsumeEvents().errored);
    // The error reaches the lifecycle as a second "stopped 7", the same call a stop produces.
    EXPECT_EQ (lifecycle.takeCalls(), (std::vector<std::string> { "stopped 7", "stopped 7" }));

    // Released: the flags stay readable, the lifecycle hears nothing more.
    engine.release();
    engine.audioDeviceStopped();
    EXPECT_TRUE (engine.readAndConsumeEvents().stopped);
    EXPECT_TRUE (lifecycle.takeCalls().empty());
}

// publishDeviceUnavailableFromBackend always sets errored. A confirmed loss also sets
// deviceUnavailable and tells the lifecycle "lost", and an unconfirmed one tells it "stopped".
TEST_F (AudioInputEngineTest, LossFromTheLivenessPathNotifiesByConfirmation)
{
    struct Case
    {
        bool withLifecycle;
        bool confirmed;
        std::vector<std::string> calls;
        bool deviceUnavailable;
    };
    const Case cases[] = {
        { true, true, { "lost 7" }, true },
        { true, false, { "stopped 7" }, false },
        { false, true, {}, true },
        { false, false, {}, false },
    };

    for (const auto& c : cases)
    {
        prepare (48000.0);
        if (! c.withLifecycle)
        {
            // Re-preparing with a bare preparation leaves the engine without a lifecycle, so no
            // call is recorded.
            AudioInputStreamPreparation bare;
            bare.deviceInputChannelCount = 1;
            bare.streamGeneration = 7;
            engine.prepare (bare);
        }
        engine.publishDeviceUnavailableFromBackend (c.confirmed);
        const auto events = engine.readAndConsumeEvents();
        EXPECT_EQ (lifecycle.takeCalls(), c.calls);
        EXPECT_EQ (events.deviceUnavailable, c.deviceUnavailable);
        EXPECT_TRUE (events.errored);
    }
}

// The buffers and context are built before the guard exists, so only the ten callbacks are
// measured. They include a host time and an output channel so those paths run too.
TEST_F (AudioInputEngineTest, CallbackAllocatesNothing)
{
    std::vector<float> output (480);
    float* outputs[] = { output.data() };
    first.assign (480, 0.1f);
    second.assign (480, 0.2f);
    const float* inputs[] = { first.data(), second.data() };
    const std::uint64_t time = 123456789;
    juce::AudioIODeviceCallbackContext context;
    context.hostTimeNs = &time;

    test::RealtimeAllocationGuard guard;
    for (int i = 0; i < 10; ++i)
        engine.audioDeviceIOCallbackWithContext (inputs, 2, outputs, 1, 480, context);
    EXPECT_EQ (guard.getAllocationCount(), 0u);
}

// An overrun is a callback whose wall time exceeds the audio it carries. Here 48 frames at 48 kHz
// is 1 ms, while the consumer sleeps 20 ms.
TEST_F (AudioInputEngineTest, CallbackThatRunsLongerThanItsAudioIsAnOverrun)
{
    struct SlowConsumer final : AudioInputBlockConsumer
    {
        void processInputBlock (const float* const*, int, int, const AudioInputBlockContext&) noexcept override
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    } slow;

    // This preparation sets no lifecycle and no buffer size. The slow consumer alone receives the
    // blocks.
    AudioInputStreamPreparation preparation;
    preparation.deviceInputChannelCount = 4;
    preparation.activeInputChannels = { 1, 3 };
    preparation.sampleRate = 48000.0;
    preparation.highResolutionTicksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
    preparation.streamGeneration = 8;
    preparation.meters = meters;
    preparation.blockConsumer = &slow;
    engine.prepare (preparation);

    deliver (48); // 1 ms of audio, 20 ms of work
    EXPECT_EQ (counters().callbackOverruns, 1u);

    preparation.highResolutionTicksPerSecond = 0; // timing switched off
    // Re-preparing resets the counters. With zero ticks per second no timing is measured, so no
    // overrun is counted and callbackTimingAvailable reads false.
    engine.prepare (preparation);
    deliver (48);
    const auto snapshot = counters();
    EXPECT_EQ (snapshot.callbackOverruns, 0u);
    EXPECT_FALSE (snapshot.callbackTimingAvailable);
}

} // namespace
} // namespace corvale
