#include "devices/AudioDeviceController.h"
#include "FakeInputDevices.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvale
{
namespace
{
using test::CallLog;

// Stands in for the bridge and writes into the same log as the device fakes, so that
// the order of the whole close sequence can be checked.
class LoggingLifecycle final : public AudioInputStreamLifecycle, public AudioInputBlockConsumer
{
public:
    // Keeps a reference only; the fixture declares the log before this member, so the log is built
    // first and destroyed last.
    explicit LoggingLifecycle (CallLog& callLog) : log (callLog) {}

    // Logs the generation and keeps the facts for later checks; answering Accepted lets every open
    // go on past preparation.
    AudioInputStreamPreparationResult prepareForStream (const AudioInputStreamFacts& f) override
    {
        log.push_back ("prepare " + std::to_string (f.streamGeneration));
        facts = f;
        return AudioInputStreamPreparationResult::Accepted;
    }
    // Transitions are not logged, so no expected log contains them.
    void beginStreamTransition (AudioInputStreamTransitionReason) noexcept override {}
    void noteProducerStopped (std::uint64_t g) noexcept override { log.push_back ("stopped " + std::to_string (g)); }
    void confirmProducerDeviceLoss (std::uint64_t g) noexcept override { log.push_back ("lost " + std::to_string (g)); }
    void releaseFromStream() override { log.push_back ("release"); }
    // Hands back itself as the realtime consumer; processInputBlock drops every block it gets.
    AudioInputBlockConsumer* getRealtimeInputConsumer() noexcept override { return this; }
    void processInputBlock (const float* const*, int, int, const AudioInputBlockContext&) noexcept override {}

    // Facts of the most recent prepare, overwritten on each one.
    AudioInputStreamFacts facts;

private:
    CallLog& log;
};

class AudioDeviceControllerTest : public ::testing::Test
{
protected:
    // Starts with the controller's own timeout; tests of hanging devices rebuild with 100 ms.
    AudioDeviceControllerTest() { makeController (AudioDeviceController::kDeviceCallTimeoutMs); }

    // Resetting first destroys the old controller and the fakes it owns; type and provider then
    // point into the new controller's fakes and are valid only while it lives.
    void makeController (int deviceCallTimeoutMs)
    {
        controller.reset();
        auto ownedType = std::make_unique<test::FakeAudioIODeviceType> (log);
        auto ownedProvider = std::make_unique<test::FakeIdentityProvider> (log);
        // Raw pointers are taken before the moves, since the unique_ptrs are empty afterwards.
        type = ownedType.get();
        provider = ownedProvider.get();
        controller = std::make_unique<AudioDeviceController> (std::move (ownedType), std::move (ownedProvider), engine,
                                                              &lifecycle, deviceCallTimeoutMs);
    }

    // Two stereo devices and a four-channel one, listed the same way on both sides.
    void listStandardDevices()
    {
        // Names and records are in the same order because refresh pairs them by position.
        type->names = { "Desk", "Mic", "Quad" };
        provider->records = { test::makeRecord ("uid-desk", "Desk"), test::makeRecord ("uid-mic", "Mic"),
                              test::makeRecord ("uid-quad", "Quad", 4) };
        ASSERT_TRUE (controller->refreshDeviceList().wasOk());
        // Clearing drops the refresh's own calls, so each test's log begins at its open.
        log.clear();
    }

    // The mask selects device channels by bit, e.g. 0b1010 selects channels 1 and 3.
    AudioDeviceOpenResult open (const char* uid, int mask, double rate, int bufferSize)
    {
        return controller->open ({ uid, juce::BigInteger (mask), rate, bufferSize });
    }

    CallLog log;
    LoggingLifecycle lifecycle { log };
    AudioInputEngine engine;
    test::FakeAudioIODeviceType* type = nullptr;
    test::FakeIdentityProvider* provider = nullptr;
    // Declared last so it is destroyed first, while the engine, lifecycle and log it uses still
    // exist.
    std::unique_ptr<AudioDeviceController> controller;
};

TEST_F (AudioDeviceControllerTest, RefreshJoinsNamesAndRecordsByPositionLeavingOutPrivateAggregates)
{
    type->names = { "JUCE A", "JUCE B", "JUCE C" };
    // This record offers no rates or buffer sizes, only a nominal rate and current buffer.
    auto sparse = test::makeRecord ("uid-c", "Core C", 1);
    sparse.availableSampleRates.clear();
    sparse.availableBufferSizes.clear();
    sparse.nominalSampleRate = 96000.0;
    sparse.bufferFrameSize = 512;
    // Four records against three names: the aggregate record is left out, so JUCE B pairs with
    // uid-b rather than with the aggregate.
    provider->records = { test::makeRecord ("uid-a", "Core A"),
                          test::makeRecord ("uid-agg", "_JucePrivateAggregateDevice_1234"),
                          test::makeRecord ("uid-b", "Core B", 3), sparse };

    ASSERT_TRUE (controller->refreshDeviceList().wasOk());
    const auto& list = controller->getDeviceList();
    ASSERT_EQ (list.size(), 3u);

    EXPECT_EQ (list[0].identity.uid, "uid-a");
    EXPECT_EQ (list[0].juceDeviceName, "JUCE A");
    EXPECT_EQ (list[1].identity.uid, "uid-b");
    EXPECT_EQ (list[1].identity.name, "Core B");
    EXPECT_EQ (list[1].juceDeviceName, "JUCE B");
    ASSERT_EQ (list[1].inputChannels.size(), 3u);
    const auto& third = list[1].inputChannels[2];
    EXPECT_EQ (third.deviceUid, "uid-b");
    EXPECT_EQ (third.deviceName, "Core B");
    EXPECT_EQ (third.channelIndex, 2);
    // Channel names are one-based: index 2 is named Input 3.
    EXPECT_EQ (third.channelName, "Input 3");
    EXPECT_EQ (third.sampleRate, 48000.0);
    EXPECT_EQ (third.deviceChannelCount, 3);
    EXPECT_EQ (list[1].bufferSizes, (std::vector<std::int32_t> { 64, 96, 128, 256, 1024 }));
    EXPECT_EQ (list[1].defaultBufferSize, 256);

    // A device that offers nothing explicitly offers its current format.
    EXPECT_EQ (list[2].juceDeviceName, "JUCE C");
    // With empty lists, the nominal rate and current buffer size become the only offerings.
    EXPECT_EQ (list[2].sampleRates, std::vector<double> { 96000.0 });
    EXPECT_EQ (list[2].bufferSizes, std::vector<std::int32_t> { 512 });
}

TEST_F (AudioDeviceControllerTest, EachRefreshFailureEmptiesTheListWithItsMessage)
{
    struct Case
    {
        const char* what;
        std::function<void (juce::StringArray&, std::vector<CoreAudioInputDeviceRecord>&)> spoil;
        const char* message;
    };
    // Each case spoils one side of an otherwise valid listing; zero channels is reported like a
    // blank UID.
    const Case cases[] = {
        { "one name too many", [] (auto& names, auto&) { names.add ("Extra"); },
          "JUCE and ALSA reported different input-device counts." },
        { "blank UID", [] (auto&, auto& records) { records[1].uid = "   "; },
          "ALSA reported an input device without valid identity." },
        { "no input channels",
          [] (auto&, auto& records) {
              records[0].inputChannelCount = 0;
              records[0].inputChannelNames.clear();
          },
          "ALSA reported an input device without valid identity." },
        { "channel names disagree", [] (auto&, auto& records) { records[2].inputChannelNames.add ("Input 5"); },
          "ALSA reported inconsistent input-channel metadata." },
        { "same UID twice", [] (auto&, auto& records) { records[2].uid = "uid-desk"; },
          "ALSA reported a duplicate persistent device UID." },
    };

    for (const auto& c : cases)
    {
        // Relisting before each case restores a valid list after the previous case emptied it.
        listStandardDevices();
        c.spoil (type->names, provider->records);
        const auto result = controller->refreshDeviceList();
        EXPECT_EQ (result.getErrorMessage(), c.message) << c.what;
        // A failed refresh empties the list rather than keeping the previous one.
        EXPECT_TRUE (controller->getDeviceList().empty()) << c.what;
    }

    // The emptied list makes any open a missing device.
    EXPECT_EQ (open ("uid-desk", 0b1, 48000.0, 128).errorCode, EngineErrorCode::DeviceNotAvailable);
}

TEST_F (AudioDeviceControllerTest, RequestsRefusedBeforeAnythingIsCreated)
{
    listStandardDevices();
    const auto inf = std::numeric_limits<double>::infinity();

    struct Case
    {
        const char* uid;
        int mask;
        double rate;
        int bufferSize;
        EngineErrorCode code;
        const char* message;
    };
    using C = EngineErrorCode;
    // UIDs match exactly, so uid-DESK is unknown; 0b10000 is channel 4, one past Quad's last;
    // rates must match exactly, so 48000.5 and infinity fail; 96 and 1024 fail the product-set
    // check while 512 fails availability, each with its own message.
    const Case cases[] = {
        { "uid-DESK", 0b1, 48000.0, 128, C::DeviceNotAvailable, "The selected device is not currently available." },
        { "uid-desk", 0, 48000.0, 128, C::ChannelSelectionInvalid, "No input channels are enabled." },
        { "uid-quad", 0b10000, 48000.0, 128, C::ChannelSelectionInvalid, "A requested input channel is not available." },
        { "uid-desk", 0b1, 88200.0, 128, C::SampleRateUnavailable, "The requested sample rate is not available." },
        { "uid-desk", 0b1, 48000.5, 128, C::SampleRateUnavailable, "The requested sample rate is not available." },
        { "uid-desk", 0b1, inf, 128, C::SampleRateUnavailable, "The requested sample rate is not available." },
        { "uid-desk", 0b1, 48000.0, 96, C::BufferSizeUnavailable,
          "The requested buffer size is outside the Corvale product set." },
        { "uid-desk", 0b1, 48000.0, 1024, C::BufferSizeUnavailable,
          "The requested buffer size is outside the Corvale product set." },
        { "uid-desk", 0b1, 48000.0, 512, C::BufferSizeUnavailable, "The requested buffer size is not available." },
    };

    for (const auto& c : cases)
    {
        const auto result = open (c.uid, c.mask, c.rate, c.bufferSize);
        EXPECT_EQ (result.errorCode, c.code) << c.message;
        EXPECT_EQ (result.result.getErrorMessage(), c.message);
        EXPECT_FALSE (result.identity.has_value());
        EXPECT_FALSE (result.format.has_value());
        // A refused request carries no identity, format or meters.
        EXPECT_EQ (result.meters, nullptr);
    }
    // gtest evaluates the streamed log.front() only when the expectation fails, so it never reads
    // an empty log.
    EXPECT_TRUE (log.empty()) << log.front();
}

TEST_F (AudioDeviceControllerTest, FailuresOfTheDeviceItselfCloseAndDestroyIt)
{
    using C = EngineErrorCode;
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        C code;
        const char* message;
    };
    // Buffer configuration comes before creation in the open sequence, so its failure stops
    // everything after it.
    const Case cases[] = {
        { "buffer not configurable",
          [this] { provider->configureResult = juce::Result::fail ("Busy elsewhere."); }, C::OpenFailed,
          "The input device's native buffer could not be configured. Busy elsewhere." },
        { "type creates nothing", [this] { type->failCreation = true; }, C::DeviceCreationFailed,
          "The selected input device could not be created." },
        { "device has another channel count", [this] { type->behaviour.channelCount = 3; },
          C::ChannelCountMismatch,
          "JUCE and ALSA reported different channel counts for the selected input device." },
        { "device refuses to open", [this] { type->behaviour.openError = "Device busy"; }, C::OpenFailed,
          "The input device could not be opened. Device busy" },
        { "device opens at another rate", [this] { type->behaviour.reportedRateOverride = 44100.0; },
          C::SampleRateUnavailable, "The input device opened at 44100.0 Hz instead of the exact request of 48000.0 Hz." },
        { "device activates another mask", [this] { type->behaviour.activateExtraChannel = true; },
          C::ChannelMaskMismatch, "The device activated a different input-channel mask." },
    };

    for (const auto& c : cases)
    {
        listStandardDevices();
        // Every fake setting is reset so each case has only its own fault.
        type->behaviour = {};
        type->failCreation = false;
        provider->configureResult = juce::Result::ok();
        c.arrange();

        // Mask 0b10 selects the second channel of the stereo Desk.
        const auto result = open ("uid-desk", 0b10, 48000.0, 128);
        EXPECT_EQ (result.errorCode, c.code) << c.what;
        EXPECT_EQ (result.result.getErrorMessage(), c.message) << c.what;
        // Whatever was created has also been destroyed.
        EXPECT_EQ (type->liveDevices, 0) << c.what;
        // No failing case starts the device or prepares a stream.
        EXPECT_EQ (std::count (log.begin(), log.end(), "device start"), 0) << c.what;
        EXPECT_EQ (std::count (log.begin(), log.end(), "prepare 1"), 0) << c.what;
    }

    // Nothing was ever prepared, so the engine never ran a stream.
    EXPECT_EQ (controller->pollRuntimeMetrics().engineEvents.realtime.callbackCount, 0u);
}

TEST_F (AudioDeviceControllerTest, OpenAtTheDefaultBufferHandsTheStreamOnAndCloseUndoesItInOrder)
{
    listStandardDevices();
    type->behaviour.channelCount = 4;
    // Buffer size 0 takes the default of 128, as the configure call shows; 48000.3 is accepted and
    // passed to the device as requested, unlike 48000.5 above.
    const auto result = open ("uid-quad", 0b1010, 48000.3, 0);

    ASSERT_TRUE (result.result.wasOk()) << result.result.getErrorMessage();
    EXPECT_EQ (result.errorCode, EngineErrorCode::Ok);
    EXPECT_EQ (result.identity->uid, "uid-quad");
    EXPECT_EQ (result.format->bufferSizeSamples, 128);
    EXPECT_EQ (result.format->inputLatencySamples, 64);
    EXPECT_EQ (result.format->deviceInputChannelCount, 4);
    EXPECT_EQ (result.format->activeChannelMask, juce::BigInteger (0b1010));
    EXPECT_TRUE (result.nativeLivenessMonitoringActive);
    EXPECT_EQ (result.livenessStatus, "Native ALSA DeviceIsAlive monitoring is active.");
    ASSERT_NE (result.meters, nullptr);
    EXPECT_EQ (result.meters->getPhysicalChannelCount(), 4);
    // Meters are indexed by physical channel: 3 is in 0b1010, 2 is not.
    EXPECT_TRUE (result.meters->read (3).active);
    EXPECT_FALSE (result.meters->read (2).active);

    // The native buffer is configured, the device created and opened, the stream prepared as
    // generation 1 and monitored, and only then is the device started.
    EXPECT_EQ (log, (CallLog { "configure uid-quad 128", "create '' 'Quad'", "device open 48000.3 128", "prepare 1",
                               "monitor uid-quad 1", "device start" }));
    EXPECT_EQ (lifecycle.facts.deviceUid, "uid-quad");
    // The set bits of 0b1010, in ascending order.
    EXPECT_EQ (lifecycle.facts.activeInputChannels, (std::vector<std::int32_t> { 1, 3 }));
    EXPECT_EQ (lifecycle.facts.deviceInputChannelCount, 4);
    EXPECT_EQ (lifecycle.facts.bufferSizeSamples, 128);

    // The engine meters the device's block under the physical channels 1 and 3.
    float a[128], b[128];
    std::fill (std::begin (a), std::end (a), 0.25f);
    std::fill (std::begin (b), std::end (b), -0.5f);
    const float* inputs[] = { a, b };
    // The two buffers arrive as the active channels 1 and 3 in order: a constant 0.25 peaks at
    // 0.25, and a constant -0.5 has an RMS of 0.5.
    type->lastCreated->callback->audioDeviceIOCallbackWithContext (inputs, 2, nullptr, 0, 128, {});
    EXPECT_FLOAT_EQ (result.meters->read (1).peak, 0.25f);
    EXPECT_FLOAT_EQ (result.meters->read (3).rms, 0.5f);

    const auto metrics = controller->pollRuntimeMetrics();
    EXPECT_TRUE (metrics.deviceOpen);
    EXPECT_TRUE (metrics.devicePlaying);
    EXPECT_TRUE (metrics.nativeLivenessMonitoringActive);
    EXPECT_EQ (metrics.engineEvents.realtime.callbackCount, 1u);
    EXPECT_EQ (metrics.engineEvents.realtime.configurationMismatches, 0u);

    log.clear();
    controller->close();
    // Close reverses open: the monitor goes first, then the device stops, the lifecycle hears
    // generation 1 stopped and is released, and only then is the device closed and destroyed.
    EXPECT_EQ (log, (CallLog { "monitor stop", "monitor destroyed", "device stop", "stopped 1", "release",
                               "device close", "device destroyed" }));
    EXPECT_FALSE (controller->pollRuntimeMetrics().deviceOpen);

    log.clear();
    // A second close finds nothing open and makes no calls.
    controller->close();
    EXPECT_TRUE (log.empty());
}

TEST_F (AudioDeviceControllerTest, StreamThatDoesNotPlayIsReleasedAgainAndItsGenerationIsUsedUp)
{
    listStandardDevices();
    type->behaviour.playsAfterStart = false;
    type->behaviour.lastError = "No clock.";
    provider->monitorStopResult = juce::Result::fail ("Listener stuck.");

    // Rate 0.0 opens at 48000.0, as the logged device open shows.
    const auto failed = open ("uid-desk", 0b1, 0.0, 64);
    EXPECT_EQ (failed.errorCode, EngineErrorCode::StartFailed);
    // The message joins the device's last error with the monitor's failure to stop.
    EXPECT_EQ (failed.result.getErrorMessage(), "The input stream could not be started. No clock. Listener stuck.");
    EXPECT_EQ (type->liveDevices, 0);
    // A start that does not play is undone in the same order as close.
    EXPECT_EQ (log, (CallLog { "configure uid-desk 64", "create '' 'Desk'", "device open 48000.0 64", "prepare 1",
                               "monitor uid-desk 1", "device start", "monitor stop", "monitor destroyed",
                               "device stop", "stopped 1", "release", "device close", "device destroyed" }));

    type->behaviour = {};
    provider->monitorStopResult = juce::Result::ok();
    ASSERT_TRUE (open ("uid-desk", 0b1, 0.0, 64).result.wasOk());
    // The failed start used up generation 1, so the next stream gets 2 although only one stream
    // ever ran.
    EXPECT_EQ (lifecycle.facts.streamGeneration, 2u);
}

TEST_F (AudioDeviceControllerTest, NoMonitorMeansPollingWithTheProvidersReason)
{
    listStandardDevices();
    provider->monitorResult = juce::Result::fail ("No card behind this device.");
    const auto result = open ("uid-desk", 0b1, 48000.0, 128);
    ASSERT_TRUE (result.result.wasOk());
    // A monitor that cannot start does not fail the open; the status names polling and appends the
    // provider's reason.
    EXPECT_FALSE (result.nativeLivenessMonitoringActive);
    EXPECT_EQ (result.livenessStatus,
               "Native DeviceIsAlive monitoring unavailable; retaining existing stream polling. No card behind this device.");
    EXPECT_EQ (controller->pollRuntimeMetrics().livenessStatus, result.livenessStatus);
}

TEST_F (AudioDeviceControllerTest, LossIsReportedOnceAndOnlyForTheMonitoredStream)
{
    listStandardDevices();
    ASSERT_TRUE (open ("uid-desk", 0b1, 48000.0, 128).result.wasOk());
    ASSERT_TRUE (open ("uid-desk", 0b1, 48000.0, 128).result.wasOk()); // generation 2 replaces 1
    auto* listener = provider->listener;
    log.clear();

    // Reports for the replaced generation 1 and for 0 are dropped without a log entry.
    listener->coreAudioDeviceBecameUnavailable (1);
    listener->coreAudioDeviceBecameUnavailable (0);
    EXPECT_TRUE (log.empty());
    EXPECT_FALSE (controller->pollRuntimeMetrics().engineEvents.deviceUnavailable);

    listener->coreAudioDeviceBecameUnavailable (2);
    // The repeated report for 2 still yields a single lost entry.
    listener->coreAudioDeviceBecameUnavailable (2);
    EXPECT_EQ (log, CallLog { "lost 2" });
    const auto events = controller->pollRuntimeMetrics().engineEvents;
    EXPECT_TRUE (events.deviceUnavailable);
    EXPECT_TRUE (events.errored);
    // Polling consumes the loss flag: the next poll reads false.
    EXPECT_FALSE (controller->pollRuntimeMetrics().engineEvents.deviceUnavailable);

    // After the stream closed, even its own generation is dropped.
    controller->close();
    log.clear();
    listener->coreAudioDeviceBecameUnavailable (2);
    EXPECT_TRUE (log.empty());
}

TEST_F (AudioDeviceControllerTest, MetricsWithoutDeviceStillCarryTheEngineAndAListChangeIsConsumedOnce)
{
    listStandardDevices();
    ASSERT_TRUE (open ("uid-desk", 0b1, 48000.0, 128).result.wasOk());
    float silence[128] {};
    const float* inputs[] = { silence };
    type->lastCreated->callback->audioDeviceIOCallbackWithContext (inputs, 1, nullptr, 0, 128, {});
    controller->close();

    const auto metrics = controller->pollRuntimeMetrics();
    EXPECT_FALSE (metrics.deviceOpen);
    EXPECT_FALSE (metrics.devicePlaying);
    // The engine's counters survive close, so the earlier block is still counted.
    EXPECT_EQ (metrics.engineEvents.realtime.callbackCount, 1u);
    EXPECT_EQ (metrics.engineEvents.realtime.frameCount, 128u);
    EXPECT_TRUE (metrics.engineEvents.stopped);

    // The change request is read and cleared: true once after an announcement, then false.
    EXPECT_FALSE (controller->consumeDeviceListChangeRequest());
    type->announceDeviceListChange();
    EXPECT_TRUE (controller->consumeDeviceListChangeRequest());
    EXPECT_FALSE (controller->consumeDeviceListChangeRequest());
}

// A device that hangs in its open (a sound server that stopped answering): the open gives up
// after the bound as a device that could not be opened, calls meanwhile are refused at once
// instead of waiting again, and the device the late open made is closed and destroyed when
// it returns. Then the same device opens normally.
TEST_F (AudioDeviceControllerTest, OpenThatHangsFailsAfterTheBoundAndIsClosedWhenItReturns)
{
    makeController (100);
    listStandardDevices();
    // Shared so the hook keeps the gate alive for as long as the hung open still waits on it.
    auto gate = std::make_shared<test::Gate>();
    type->behaviour.beforeOpen = [gate] { gate->wait(); };

    // Returns after the 100 ms bound as an open failure, while the fake open stays blocked.
    const auto hung = open ("uid-desk", 0b11, 48000.0, 128);
    EXPECT_EQ (hung.errorCode, EngineErrorCode::OpenFailed);
    EXPECT_EQ (hung.result.getErrorMessage(),
               "The input device could not be opened. The device did not answer within 0.1 seconds.");

    // While the device has not answered, refresh is refused at once instead of waiting again.
    const auto refreshed = controller->refreshDeviceList();
    EXPECT_EQ (refreshed.getErrorMessage(),
               "The audio device layer is still waiting for a device that does not answer.");

    // The late open returns, and the controller closes and destroys the device it made; eventually
    // polls until nothing is waited on.
    gate->open();
    ASSERT_TRUE (test::eventually ([this] { return ! controller->isWaitingForDevice(); }));
    EXPECT_EQ (type->liveDevices, 0);
    EXPECT_EQ (log.back(), "device destroyed");

    type->behaviour.beforeOpen = nullptr;
    // Refreshes again with the hook removed, so the same device must open normally.
    listStandardDevices();
    EXPECT_TRUE (open ("uid-desk", 0b11, 48000.0, 128).result.wasOk());
}

// A close that hangs holds nobody: the caller goes on after the bound, the engine and the
// lifecycle are released at once, and the device goes when its close returns.
TEST_F (AudioDeviceControllerTest, CloseThatHangsReturnsAfterTheBoundAndFinishesLater)
{
    makeController (100);
    listStandardDevices();
    auto gate = std::make_shared<test::Gate>();
    type->behaviour.beforeClose = [gate] { gate->wait(); };
    ASSERT_TRUE (open ("uid-desk", 0b11, 48000.0, 128).result.wasOk());

    controller->close();
    // The lifecycle is released even though the device's close is still blocked.
    EXPECT_NE (std::find (log.begin(), log.end(), "release"), log.end());
    EXPECT_TRUE (controller->isWaitingForDevice());
    // An open meanwhile is refused at once with the waiting message.
    EXPECT_EQ (open ("uid-desk", 0b11, 48000.0, 128).result.getErrorMessage(),
               "The input device could not be opened. The audio device layer is still waiting for a device that "
               "does not answer.");

    gate->open();
    ASSERT_TRUE (test::eventually ([this] { return ! controller->isWaitingForDevice(); }));
    // Once the close returns, the device is destroyed.
    EXPECT_EQ (type->liveDevices, 0);
}

} // namespace
} // namespace corvale
