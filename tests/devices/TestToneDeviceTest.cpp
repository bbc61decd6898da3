// The Linux device layer against a real clocked capture device: the test device (a
// private JACK dummy server, the tone client and the "corvale_test_tone" ALSA PCM).
// Windows are long and checks tolerant: the dummy server may drop a period now and then
// on a loaded machine.

#include "RecordingStreamLifecycle.h"
#include "devices/AudioDeviceController.h"
#include "devices/AudioInputEngine.h"
#include "devices/PlatformInputDevices.h"
#include "support/TestDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <time.h>

namespace corvale
{
namespace
{
using namespace std::chrono_literals;

std::uint64_t monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return (std::uint64_t) now.tv_sec * 1000000000u + (std::uint64_t) now.tv_nsec;
}

// Waits up to the limit for a condition, polling; returns whether it held.
template <typename Condition>
bool eventually (Condition condition, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (10ms);
    }
    return condition();
}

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
        ASSERT_TRUE (testDevice.start (48000, 128)) << testDevice.getLastError();
        controller = makePlatformAudioDeviceController (engine, &lifecycle);
        const auto refreshed = controller->refreshDeviceList();
        ASSERT_TRUE (refreshed.wasOk()) << refreshed.getErrorMessage();
        ASSERT_NE (findTestTone (*controller), nullptr);
    }

    void TearDown() override
    {
        controller.reset();
        testDevice.stop();
    }

    AudioDeviceOpenResult openTestTone (int bufferSize = 128)
    {
        return controller->open ({ test::TestDevice::uid, juce::BigInteger (0b11), 48000.0, bufferSize });
    }

    test::TestDevice testDevice;
    test::RecordingStreamLifecycle lifecycle;
    AudioInputEngine engine;
    std::unique_ptr<AudioDeviceController> controller;
};

TEST_F (TestToneDeviceTest, InventoryDescribesTheToneDeviceAndItsOfferedBufferSizesReallyOpen)
{
    const auto& snapshot = *findTestTone (*controller);
    EXPECT_EQ (snapshot.identity.name, test::TestDevice::description);
    EXPECT_EQ (snapshot.juceDeviceName, test::TestDevice::description);
    ASSERT_EQ (snapshot.inputChannels.size(), 2u);
    EXPECT_EQ (snapshot.inputChannels[1].channelName, "Input 2");
    EXPECT_EQ (snapshot.sampleRates, std::vector<double> { 48000.0 });
    EXPECT_EQ (snapshot.defaultSampleRate, 48000.0);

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
        ASSERT_TRUE (eventually ([&] { return lifecycle.getBlockCount() > blocksBefore + 4; })) << size;
        EXPECT_EQ (lifecycle.getBlock (lifecycle.getBlockCount() - 1).numFrames, size);
        EXPECT_EQ (opened.format->bufferSizeSamples, size);
        controller->close();
    }
}

TEST_F (TestToneDeviceTest, OpenDeliversTimestampedBlocksAndMetersTheToneThenCloseReleasesAndReopens)
{
    const auto before = monotonicNanoseconds();
    const auto opened = openTestTone();
    ASSERT_TRUE (opened.result.wasOk()) << opened.result.getErrorMessage();
    EXPECT_EQ (opened.errorCode, EngineErrorCode::Ok);
    EXPECT_EQ (opened.format->sampleRate, 48000.0);
    EXPECT_EQ (opened.format->activeChannelMask, juce::BigInteger (0b11));
    EXPECT_FALSE (opened.nativeLivenessMonitoringActive);
    EXPECT_TRUE (opened.livenessStatus.startsWith (
        "Native DeviceIsAlive monitoring unavailable; retaining existing stream polling. "));

    // Half a second of blocks.
    ASSERT_TRUE (eventually ([&] { return lifecycle.getBlockCount() >= 200; }));
    const auto after = monotonicNanoseconds();

    const auto count = std::min (lifecycle.getBlockCount(), test::RecordingStreamLifecycle::capacity);
    std::uint64_t previousTime = 0, expectedPosition = 0;
    for (size_t i = 0; i < count; ++i)
    {
        const auto& block = lifecycle.getBlock (i);
        ASSERT_TRUE (block.context.hostTimeValid) << i;
        EXPECT_GT (block.context.hostTimeNanoseconds, previousTime) << i;
        EXPECT_EQ (block.context.deviceFramePosition, expectedPosition) << i;
        EXPECT_EQ (block.context.streamGeneration, lifecycle.lastFacts.streamGeneration);
        EXPECT_EQ (block.numChannels, 2);
        previousTime = block.context.hostTimeNanoseconds;
        expectedPosition += (std::uint64_t) block.numFrames;
    }
    // The stamps are on this process's CLOCK_MONOTONIC, not on some other clock.
    EXPECT_GE (lifecycle.getBlock (0).context.hostTimeNanoseconds, before);
    EXPECT_LE (previousTime, after);

    // A sine of amplitude A has peak A and RMS A/sqrt(2); a block of 128 frames holds
    // about one period of the 440 Hz tone, so its peak may fall a little short.
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto reading = opened.meters->read (channel);
        EXPECT_TRUE (reading.active);
        EXPECT_GT (reading.publicationCount, 0u);
        EXPECT_NEAR (reading.peak, test::TestDevice::toneAmplitude, 0.05) << channel;
        EXPECT_NEAR (reading.rms, test::TestDevice::toneAmplitude / std::sqrt (2.0), 0.05) << channel;
    }

    const auto metrics = controller->pollRuntimeMetrics();
    EXPECT_TRUE (metrics.deviceOpen);
    EXPECT_TRUE (metrics.devicePlaying);
    EXPECT_TRUE (metrics.engineEvents.realtime.hostTimestampsObserved);
    EXPECT_EQ (metrics.engineEvents.realtime.configurationMismatches, 0u);
    EXPECT_GE (metrics.engineEvents.realtime.callbackCount, 200u);

    controller->close();
    const auto calls = lifecycle.takeCalls();
    const auto generation = std::to_string (lifecycle.lastFacts.streamGeneration);
    EXPECT_EQ (calls, (std::vector<std::string> { "prepare " + generation, "stopped " + generation, "release" }));
    EXPECT_TRUE (controller->pollRuntimeMetrics().engineEvents.stopped);

    const auto again = openTestTone();
    ASSERT_TRUE (again.result.wasOk()) << again.result.getErrorMessage();
    const auto blocksBefore = lifecycle.getBlockCount();
    EXPECT_TRUE (eventually ([&] { return lifecycle.getBlockCount() > blocksBefore + 10; }));
    EXPECT_EQ (lifecycle.lastFacts.streamGeneration, std::stoull (generation) + 1);
}

TEST_F (TestToneDeviceTest, ToneThatStopsLeavesSilenceAndServerThatStopsStopsTheCallbacks)
{
    const auto opened = openTestTone();
    ASSERT_TRUE (opened.result.wasOk()) << opened.result.getErrorMessage();
    ASSERT_TRUE (eventually ([&] { return opened.meters->read (0).peak > 0.4f; }));

    testDevice.stopTone();
    EXPECT_TRUE (eventually ([&] { return opened.meters->read (0).peak == 0.0f && opened.meters->read (1).peak == 0.0f; }));

    testDevice.stopServer();
    const auto advancing = [&]
    {
        const auto first = controller->pollRuntimeMetrics().engineEvents.realtime.callbackCount;
        std::this_thread::sleep_for (300ms);
        return controller->pollRuntimeMetrics().engineEvents.realtime.callbackCount != first;
    };
    EXPECT_TRUE (eventually ([&] { return ! advancing(); }, 10000ms));

    const auto closeStarted = std::chrono::steady_clock::now();
    controller->close();
    EXPECT_FALSE (controller->pollRuntimeMetrics().deviceOpen);
    RecordProperty ("closeAfterServerLossMs",
                    (int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now()
                                                                                 - closeStarted)
                        .count());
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
    EXPECT_TRUE (lifecycle.takeCalls().empty());

    // A vanished device: listed at the refresh, gone at the open.
    testDevice.stopServer();
    const auto vanished = openTestTone();
    EXPECT_NE (vanished.errorCode, EngineErrorCode::Ok);
    EXPECT_FALSE (vanished.result.wasOk());
    EXPECT_FALSE (controller->pollRuntimeMetrics().deviceOpen);
}

} // namespace
} // namespace corvale
