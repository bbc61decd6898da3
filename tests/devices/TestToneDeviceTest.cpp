// The Linux device layer against a real clocked capture device: the test device (our virtual
// sound card, the "corvale_test_tone" ALSA PCM). Windows are long and checks tolerant: a loaded
// machine may wake the capture thread late, though the card keeps the frames for it.

#include "RecordingStreamLifecycle.h"
#include "devices/AudioDeviceController.h"
#include "devices/AudioInputEngine.h"
#include "devices/PlatformInputDevices.h"
#include "support/Eventually.h"
#include "support/TestDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <time.h>

namespace corvale
{
namespace
{
using namespace std::chrono_literals;

// Reads CLOCK_MONOTONIC as one nanosecond count, so block stamps can be compared with it directly.
std::uint64_t monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    // For example 2 s and 5 ns give 2000000005.
    return (std::uint64_t) now.tv_sec * 1000000000u + (std::uint64_t) now.tv_nsec;
}

int threadsInThisProcess()
{
    // Each directory under /proc/self/task is one thread of this process, so the count is the
    // process's thread count.
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

using test::eventually;

// Returns nullptr when the list has no entry with the test device's uid.
const AudioDeviceSnapshot* findTestTone (const AudioDeviceController& controller)
{
    for (const auto& snapshot : controller.getDeviceList())
        if (snapshot.identity.uid == test::TestDevice::uid)
            return &snapshot;
    return nullptr;
}

class TestToneDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test device starts before the controller is made, so the first refresh can list it
        // at 48 kHz with 128-frame periods.
        ASSERT_TRUE (testDevice.start (48000, 128)) << testDevice.getLastError();
        controller = makePlatformAudioDeviceController (engine, &lifecycle);
        const auto refreshed = controller->refreshDeviceList();
        ASSERT_TRUE (refreshed.wasOk()) << refreshed.getErrorMessage();
        ASSERT_NE (findTestTone (*controller), nullptr);
    }

    void TearDown() override
    {
        // The controller goes first, so it is gone before the test device it may hold open is
        // stopped.
        controller.reset();
        testDevice.stop();
    }

    AudioDeviceOpenResult openTestTone (int bufferSize = 128)
    {
        // Mask 0b11 asks for both input channels at 48 kHz; only the buffer size varies.
        return controller->open ({ test::TestDevice::uid, juce::BigInteger (0b11), 48000.0, bufferSize });
    }

    test::TestDevice testDevice;
    test::RecordingStreamLifecycle lifecycle;
    AudioInputEngine engine;
    std::unique_ptr<AudioDeviceController> controller;
};

TEST_F (TestToneDeviceTest, InventoryDescribesTheToneDeviceAndItsOfferedBufferSizesReallyOpen)
{
    // Dereferenced without a check because SetUp already asserted the device is listed.
    const auto& snapshot = *findTestTone (*controller);
    EXPECT_EQ (snapshot.identity.name, test::TestDevice::description);
    EXPECT_EQ (snapshot.juceDeviceName, test::TestDevice::description);
    ASSERT_EQ (snapshot.inputChannels.size(), 2u);
    EXPECT_EQ (snapshot.inputChannels[1].channelName, "Input 2");
    EXPECT_EQ (snapshot.sampleRates, std::vector<double> { 48000.0 });
    EXPECT_EQ (snapshot.defaultSampleRate, 48000.0);

    // Only offered sizes up to 512 frames are opened here; larger ones are left out of the loop.
    std::vector<int> productSizesOffered;
    for (auto size : snapshot.bufferSizes)
        if (size <= 512)
            productSizesOffered.push_back (size);
    ASSERT_FALSE (productSizesOffered.empty());

    for (auto size : productSizesOffered)
    {
        const auto opened = openTestTone (size);
        ASSERT_TRUE (opened.result.wasOk()) << size << ": " << opened.result.getErrorMessage();
        const auto blocksBefore = lifecycle.getBlockCount();
        // More than four new blocks show the stream really runs at this size before the last
        // block's frame count is compared with it.
        ASSERT_TRUE (eventually ([&] { return lifecycle.getBlockCount() > blocksBefore + 4; })) << size;
        EXPECT_EQ (lifecycle.getBlock (lifecycle.getBlockCount() - 1).numFrames, size);
        EXPECT_EQ (opened.format->bufferSizeSamples, size);
        controller->close();
    }
}

TEST_F (TestToneDeviceTest, OpenDeliversTimestampedBlocksAndMetersTheToneThenCloseReleasesAndReopens)
{
    const auto threadsBeforeOpen = threadsInThisProcess();
    const auto before = monotonicNanoseconds();
    const auto opened = openTestTone();
    ASSERT_TRUE (opened.result.wasOk()) << opened.result.getErrorMessage();
    EXPECT_EQ (opened.errorCode, EngineErrorCode::Ok);
    EXPECT_EQ (opened.format->sampleRate, 48000.0);
    EXPECT_EQ (opened.format->activeChannelMask, juce::BigInteger (0b11));
    // This device is expected to open without native liveness monitoring, with a status that
    // begins with this fixed text.
    EXPECT_FALSE (opened.nativeLivenessMonitoringActive);
    EXPECT_TRUE (opened.livenessStatus.startsWith (
        "Native DeviceIsAlive monitoring unavailable; retaining existing stream polling. "));

    // Half a second of blocks.
    ASSERT_TRUE (eventually ([&] { return lifecycle.getBlockCount() >= 200; }));
    const auto after = monotonicNanoseconds();

    // Clamped because the recorder keeps counting blocks after its storage is full.
    const auto count = std::min (lifecycle.getBlockCount(), test::RecordingStreamLifecycle::capacity);
    std::uint64_t previousTime = 0, expectedPosition = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const auto& block = lifecycle.getBlock (i);
        ASSERT_TRUE (block.context.hostTimeValid) << i;
        EXPECT_GT (block.context.hostTimeNanoseconds, previousTime) << i;
        // Positions must be gapless: with 128-frame blocks they run 0, 128, 256, and so on.
        EXPECT_EQ (block.context.deviceFramePosition, expectedPosition) << i;
        // Every block must carry the generation that the stream was prepared with.
        EXPECT_EQ (block.context.streamGeneration, lifecycle.lastFacts.streamGeneration);
        EXPECT_EQ (block.numChannels, 2);
        previousTime = block.context.hostTimeNanoseconds;
        expectedPosition += (std::uint64_t) block.numFrames;
    }
    // The stamps are on this process's CLOCK_MONOTONIC, not on some other clock.
    EXPECT_GE (lifecycle.getBlock (0).context.hostTimeNanoseconds, before);
    // The last stamp must not lie after the reading taken once 200 blocks had arrived.
    EXPECT_LE (previousTime, after);

    // A sine of amplitude A has peak A and RMS A/sqrt(2); a block of 128 frames holds
    // about one period of the 440 Hz tone, so its peak may fall a little short.
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto reading = opened.meters->read (channel);
        EXPECT_TRUE (reading.active);
        EXPECT_GT (reading.publicationCount, 0u);
        // The tolerance of 0.05 absorbs the slight peak shortfall of a block that holds about one
        // period.
        EXPECT_NEAR (reading.peak, test::TestDevice::toneAmplitude, 0.05) << channel;
        EXPECT_NEAR (reading.rms, test::TestDevice::toneAmplitude / std::sqrt (2.0), 0.05) << channel;
    }

    const auto metrics = controller->pollRuntimeMetrics();
    EXPECT_TRUE (metrics.deviceOpen);
    EXPECT_TRUE (metrics.devicePlaying);
    EXPECT_TRUE (metrics.engineEvents.realtime.hostTimestampsObserved);
    EXPECT_EQ (metrics.engineEvents.realtime.configurationMismatches, 0u);
    // At least 200 callbacks, since the recorder had received 200 blocks.
    EXPECT_GE (metrics.engineEvents.realtime.callbackCount, 200u);

    controller->close();
    const auto calls = lifecycle.takeCalls();
    const auto generation = std::to_string (lifecycle.lastFacts.streamGeneration);
    // Exactly these three calls in this order, all with one generation; no "lost" call, since the
    // device stayed present.
    EXPECT_EQ (calls, (std::vector<std::string> { "prepare " + generation, "stopped " + generation, "release" }));
    EXPECT_TRUE (controller->pollRuntimeMetrics().engineEvents.stopped);
    // The thread count must return to what it was before the open, so close leaves no capture
    // thread behind.
    EXPECT_EQ (threadsInThisProcess(), threadsBeforeOpen);

    const auto again = openTestTone();
    ASSERT_TRUE (again.result.wasOk()) << again.result.getErrorMessage();
    const auto blocksBefore = lifecycle.getBlockCount();
    EXPECT_TRUE (eventually ([&] { return lifecycle.getBlockCount() > blocksBefore + 10; }));
    // A reopen prepares a new stream whose generation is exactly one above the closed one's.
    EXPECT_EQ (lifecycle.lastFacts.streamGeneration, std::stoull (generation) + 1);
}

TEST_F (TestToneDeviceTest, SilenceIsMeteredAsSilenceAndADeviceThatStallsStopsTheCallbacks)
{
    const auto opened = openTestTone();
    ASSERT_TRUE (opened.result.wasOk()) << opened.result.getErrorMessage();
    // Waiting until the tone reaches the meter first makes the later drop to zero a result of the
    // mute.
    ASSERT_TRUE (eventually ([&] { return opened.meters->read (0).peak > 0.4f; }));

    testDevice.mute (true);
    // Both channels must read exactly zero, not just a low level.
    EXPECT_TRUE (eventually ([&] { return opened.meters->read (0).peak == 0.0f && opened.meters->read (1).peak == 0.0f; }));

    // A clock that stops without an error: the capture thread waits on a silent device.
    testDevice.stall (60000, false);
    // Samples the callback count twice, 300 ms apart; eventually repeats this until one window
    // shows no change, for up to 10 s.
    const auto advancing = [&] {
        const auto first = controller->pollRuntimeMetrics().engineEvents.realtime.callbackCount;
        std::this_thread::sleep_for (300ms);
        return controller->pollRuntimeMetrics().engineEvents.realtime.callbackCount != first;
    };
    EXPECT_TRUE (eventually ([&] { return ! advancing(); }, 10000ms));

    const auto closeStarted = std::chrono::steady_clock::now();
    controller->close();
    EXPECT_FALSE (controller->pollRuntimeMetrics().deviceOpen);
    // Even after the stall, close must leave no stream open on the test device.
    EXPECT_EQ (testDevice.getOpenStreamCount(), 0);
    // The close duration after a stall is recorded as a test property, not asserted.
    RecordProperty ("closeAfterStallMs",
                    (int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now()
                                                                                 - closeStarted)
                        .count());
}

TEST_F (TestToneDeviceTest, SecondChannelAloneIsDeliveredAndMeteredUnderItsOwnIndex)
{
    // Mask 0b10 selects only the second channel.
    const auto opened = controller->open ({ test::TestDevice::uid, juce::BigInteger (0b10), 48000.0, 128 });
    ASSERT_TRUE (opened.result.wasOk()) << opened.result.getErrorMessage();
    EXPECT_EQ (opened.format->activeChannelMask, juce::BigInteger (0b10));
    ASSERT_TRUE (eventually ([&] { return lifecycle.getBlockCount() > 20; }));
    // The block carries one channel, the selected one, not both.
    EXPECT_EQ (lifecycle.getBlock (10).numChannels, 1);
    // The stream facts name the selected channel by its physical index 1.
    EXPECT_EQ (lifecycle.lastFacts.activeInputChannels, std::vector<std::int32_t> { 1 });
    EXPECT_NEAR (opened.meters->read (1).rms, test::TestDevice::toneAmplitude / std::sqrt (2.0), 0.05);
    // Channel 0 was never delivered, so its meter was never published.
    EXPECT_EQ (opened.meters->read (0).publicationCount, 0u);
    EXPECT_EQ (controller->pollRuntimeMetrics().engineEvents.realtime.configurationMismatches, 0u);
}

TEST_F (TestToneDeviceTest, CrystalRunningFastIsStillTheNominalRatesDeviceAndPlaysAtIt)
{
    // A clock 104 ppm fast, as a real interface's crystal may be: the device stays a
    // 48 kHz device, so that clock drift can be exercised end to end.
    controller.reset();
    // The controller is dropped before the test device restarts with the skewed clock; a new one
    // is then made so that its refresh lists the restarted device.
    test::TestDevice::Options fast;
    fast.skewPpm = 104.0;
    ASSERT_TRUE (testDevice.start (fast)) << testDevice.getLastError();
    controller = makePlatformAudioDeviceController (engine, &lifecycle);
    ASSERT_TRUE (controller->refreshDeviceList().wasOk());
    const auto* snapshot = findTestTone (*controller);
    ASSERT_NE (snapshot, nullptr);
    // At 104 ppm a 48 kHz clock runs near 48005 Hz, yet the device still offers only 48000.
    EXPECT_EQ (snapshot->sampleRates, std::vector<double> { 48000.0 });

    const auto opened = openTestTone();
    ASSERT_TRUE (opened.result.wasOk()) << opened.result.getErrorMessage();
    EXPECT_EQ (opened.format->sampleRate, 48000.0);
    EXPECT_TRUE (eventually ([&] { return lifecycle.getBlockCount() > 100; }));
}

TEST_F (TestToneDeviceTest, BadRequestsEndWithTheirCodeAndLeaveNothingOpen)
{
    struct Case
    {
        const char* uid;
        int mask;
        double rate;
        int bufferSize;
        EngineErrorCode code;
        const char* message;
    };
    // Each case changes one field of an otherwise valid request: an unknown uid, mask bit 2 (a
    // third channel on a two-channel device), 44.1 kHz, or a 16-frame buffer.
    const Case cases[] = {
        { "hw:CARD=Gone,DEV=0", 0b1, 48000.0, 128, EngineErrorCode::DeviceNotAvailable,
          "The selected device is not currently available." },
        { test::TestDevice::uid, 0b100, 48000.0, 128, EngineErrorCode::ChannelSelectionInvalid,
          "A requested input channel is not available." },
        { test::TestDevice::uid, 0b11, 44100.0, 128, EngineErrorCode::SampleRateUnavailable,
          "The requested sample rate is not available." },
        { test::TestDevice::uid, 0b11, 48000.0, 16, EngineErrorCode::BufferSizeUnavailable,
          "The requested buffer size is not available." },
    };

    for (const auto& c : cases)
    {
        const auto result = controller->open ({ c.uid, juce::BigInteger (c.mask), c.rate, c.bufferSize });
        EXPECT_EQ (result.errorCode, c.code) << c.message;
        EXPECT_EQ (result.result.getErrorMessage(), c.message);
        EXPECT_FALSE (controller->pollRuntimeMetrics().deviceOpen);
    }
    // None of the refused requests reached the lifecycle, so prepareForStream was never called.
    EXPECT_TRUE (lifecycle.takeCalls().empty());

    // A device listed at the refresh but held by another application, or unplugged, before the
    // open: the open says which, and leaves nothing behind.
    struct Fault
    {
        const char* name;
        std::function<bool()> apply;
        const char* message;
    };
    // Each fault is applied after the refresh, so the device is listed but cannot be opened.
    const Fault faults[] = {
        { "busy", [this] { return testDevice.occupy(); },
          "The input device could not be opened. The device \"corvale_test_tone\" is busy (another application is "
          "using it)." },
        { "unplugged", [this] { testDevice.unplug(); return true; },
          "The input device could not be opened. The device \"corvale_test_tone\" is not available." },
    };
    for (const auto& fault : faults)
    {
        SCOPED_TRACE (fault.name);
        // Counted per fault so that a refused open can be shown to start no lasting thread.
        const auto threadsBefore = threadsInThisProcess();
        ASSERT_TRUE (fault.apply());
        const auto refused = openTestTone();
        EXPECT_EQ (refused.errorCode, EngineErrorCode::OpenFailed);
        EXPECT_EQ (refused.result.getErrorMessage(), fault.message);
        EXPECT_FALSE (controller->pollRuntimeMetrics().deviceOpen);
        EXPECT_TRUE (lifecycle.takeCalls().empty());
        EXPECT_LE (threadsInThisProcess(), threadsBefore);
        // The device is released and its faults cleared before the next case, so each fault is
        // tested on its own.
        testDevice.release();
        testDevice.clearFaults();
    }
    // At least one open must have been turned away by the test device as busy.
    EXPECT_GE (testDevice.getBusyRefusalCount(), 1u);
}

} // namespace
} // namespace corvale

namespace corvale
{
namespace
{

// Interval statistics of the blocks' host times, kept on the device thread without
// allocating.
class IntervalStatistics final : public AudioInputStreamLifecycle, public AudioInputBlockConsumer
{
public:
    // Accepts every stream, so blocks always flow to this consumer.
    AudioInputStreamPreparationResult prepareForStream (const AudioInputStreamFacts&) override
    {
        return AudioInputStreamPreparationResult::Accepted;
    }
    void beginStreamTransition (AudioInputStreamTransitionReason) noexcept override {}
    void noteProducerStopped (std::uint64_t) noexcept override {}
    void confirmProducerDeviceLoss (std::uint64_t) noexcept override {}
    void releaseFromStream() override {}
    AudioInputBlockConsumer* getRealtimeInputConsumer() noexcept override { return this; }

    // Called on the device thread: never blocks or allocates.
    void processInputBlock (const float* const*, int, int numFrames, const AudioInputBlockContext& context) noexcept override
    {
        // The first block only sets first and previous; intervals start from the second block.
        const auto now = context.hostTimeNanoseconds;
        if (previous != 0)
        {
            // The difference of two nanosecond stamps, scaled to milliseconds.
            const auto interval = (double) (now - previous) * 1.0e-6; // ms
            // At 128 frames and 48 kHz: 128 * 1000 / 48000 = 2.6667 ms.
            const auto nominal = numFrames * 1000.0 / context.sampleRate;
            const auto deviation = interval - nominal;
            ++count;
            sum += interval;
            sumOfSquares += deviation * deviation;
            minimum = std::min (minimum, interval);
            maximum = std::max (maximum, interval);
            // Counts intervals more than 1 ms away from the nominal period.
            if (std::abs (deviation) > 1.0)
                ++beyondOneMs;
            // At 128 frames and 48 kHz a long gap is over 2.5 * 2.6667 = 6.667 ms, about two
            // missed wake-ups.
            if (interval > 2.5 * nominal)
                ++longGaps;
        }
        else
            first = now;
        previous = now;
        // Counts the first block's frames too, which the rate printed below has to allow for.
        frames += (std::uint64_t) numFrames;
    }

    std::uint64_t first = 0, previous = 0, frames = 0;
    std::uint64_t count = 0, beyondOneMs = 0, longGaps = 0;
    // minimum starts at 1e9 ms so that the first interval replaces it.
    double sum = 0.0, sumOfSquares = 0.0, minimum = 1.0e9, maximum = 0.0;
};

// Measures by hand, not in CI (a minute long, and it asserts no timing):
//   corvale_devices_tests --gtest_also_run_disabled_tests --gtest_filter='*MeasureOpenTimeAndJitter*'
TEST (TestToneDeviceMeasurement, DISABLED_MeasureOpenTimeAndJitter)
{
    // CORVALE_MEASURE_SECONDS overrides the 60-second default; atoi gives 0 for text that is not a
    // number.
    const int seconds = std::getenv ("CORVALE_MEASURE_SECONDS") ? std::atoi (std::getenv ("CORVALE_MEASURE_SECONDS")) : 60;
    test::TestDevice testDevice;
    ASSERT_TRUE (testDevice.start (48000, 128)) << testDevice.getLastError();
    IntervalStatistics statistics;
    AudioInputEngine engine;
    auto controller = makePlatformAudioDeviceController (engine, &statistics);

    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE (controller->refreshDeviceList().wasOk());
    const auto refreshMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - started).count();

    // Three timed opens: the first two are closed and timed as well, and the third is left running
    // for the measurement.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        started = std::chrono::steady_clock::now();
        const auto opened = controller->open ({ test::TestDevice::uid, juce::BigInteger (0b11), 48000.0, 128 });
        const auto openMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE (opened.result.wasOk());
        std::printf ("refresh %.1f ms, open %d: %.1f ms\n", refreshMs, attempt, openMs);
        if (attempt < 2)
        {
            started = std::chrono::steady_clock::now();
            controller->close();
            std::printf ("close: %.1f ms\n",
                         std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - started).count());
            // Resetting the statistics keeps only the third open's blocks; previous becomes 0, so
            // the next block sets first again.
            statistics = {};
        }
    }

    // The device thread keeps filling the statistics during this sleep.
    std::this_thread::sleep_for (std::chrono::seconds (seconds));
    const auto metrics = controller->pollRuntimeMetrics();
    controller->close();

    // Both the mean and the rms deviation divide by count; with no intervals they print as nan.
    const auto mean = statistics.sum / (double) statistics.count;
    // The span from the first stamp to the last, in seconds.
    const auto elapsedSeconds = (double) (statistics.previous - statistics.first) * 1.0e-9;
    std::printf ("intervals: %llu, mean %.4f ms, rms deviation from 2.6667 ms %.4f ms, min %.4f ms, max %.4f ms, "
                 "beyond 1 ms: %llu, gaps over 2.5 periods: %llu\n",
                 (unsigned long long) statistics.count, mean, std::sqrt (statistics.sumOfSquares / (double) statistics.count),
                 statistics.minimum, statistics.maximum, (unsigned long long) statistics.beyondOneMs,
                 (unsigned long long) statistics.longGaps);
    // The span covers every block but the first, so one 128-frame block is taken off: three blocks
    // stamped at t0, t1 and t2 hold 384 frames, but only 256 fall between t0 and t2.
    std::printf ("delivered rate over %.1f s: %.3f Hz\n", elapsedSeconds,
                 (double) (statistics.frames - 128) / elapsedSeconds);
    // The engine's own counters, printed beside the interval figures for comparison.
    const auto& r = metrics.engineEvents.realtime;
    std::printf ("engine: callbacks %llu, frames %llu, overruns %llu, timestamp discontinuities %llu, mismatches %llu, "
                 "xruns %d (available %d)\n",
                 (unsigned long long) r.callbackCount, (unsigned long long) r.frameCount,
                 (unsigned long long) r.callbackOverruns, (unsigned long long) r.timestampDiscontinuities,
                 (unsigned long long) r.configurationMismatches, metrics.xrunCount, (int) metrics.xrunCountAvailable);
}

} // namespace
} // namespace corvale
