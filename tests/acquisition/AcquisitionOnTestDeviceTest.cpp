/*
 * Runs the production acquisition controller and backend against a test audio device started at
 * 48000 Hz with 128-frame buffers, checking enable, metering, refusal, device failure and the
 * backend's own open rules end to end. The fixture starts the device, builds a production
 * controller and prepares the host side of its audio bridge; each test then refreshes the
 * inventory, enables a channel selection and drives the controller with poll while reading its
 * snapshot. An enable first reports AwaitingCallbacks, and polling moves it on to Active once
 * callbacks arrive. Failures are then read back as a phase, a status message and bridge
 * diagnostics.
 */
#include "acquisition/FeasibilityAcquisitionController.h"
#include "acquisition/ProductionFeasibilityAcquisitionBackend.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "support/TestDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvale
{
namespace
{

using Phase = FeasibilityAcquisitionPhase;
using Clock = std::chrono::steady_clock;

class AcquisitionOnTestDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, and controller is then still null, which is
        // why TearDown checks it.
        if (! device.start (48000, 128))
            FAIL() << "test device did not start: " << device.getLastError();
        controller = FeasibilityAcquisitionController::createProduction();
        // The bridge's host side has to be prepared before any enable; the backend test below
        // shows an unprepared bridge refusing every stream.
        controller->getAudioBridge()->prepareHost (48000.0, 512, 2);
    }

    void TearDown() override
    {
        if (controller != nullptr)
            controller->shutdown();
    }

    // Polls at the processor's 10 Hz until the phase is reached or the time is up.
    bool pollUntil (Phase phase, double seconds)
    {
        // The deadline is fixed once, and poll runs before each check, so a 3.0 s wait gives about
        // 30 polls at 100 ms apart.
        const auto end = Clock::now() + std::chrono::duration<double> (seconds);
        while (Clock::now() < end)
        {
            controller->poll();
            if (controller->getSnapshot().phase == phase)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
        return false;
    }

    // True only when the refresh succeeds and the inventory entry with the test device's uid
    // carries its description as name and exactly 2 input channels; a matching uid with other
    // metadata returns false at once.
    bool refreshAndFind()
    {
        if (! controller->refreshDevices (test::TestDevice::uid))
            return false;
        for (const auto& d : controller->getSnapshot().devices)
            if (d.uid == test::TestDevice::uid)
                return d.name == test::TestDevice::description && d.inputChannelCount == 2;
        return false;
    }

    // Members are built in declaration order and destroyed in reverse, so JUCE is initialised
    // before the device and controller exist and torn down after they are gone.
    juce::ScopedJuceInitialiser_GUI juceGui;
    test::TestDevice device;
    std::shared_ptr<FeasibilityAcquisitionController> controller;
};

TEST_F (AcquisitionOnTestDevice, MonoAndStereoGoActiveWithFramesAndMeters)
{
    ASSERT_TRUE (refreshAndFind()) << controller->getSnapshot().statusMessage;
    ASSERT_EQ (controller->getSnapshot().statusMessage, "Selected device is available. Enable remains explicit.");

    // Two passes on one controller, mono channel 0 and then stereo 0 and 1; each ends with
    // disable, so the next enable starts from Inactive.
    for (const auto& channels : { std::vector<std::int32_t> { 0 }, std::vector<std::int32_t> { 0, 1 } })
    {
        // Timing starts before enable, so the measured figure includes the open as well as the
        // wait for the first callbacks.
        const auto started = Clock::now();
        ASSERT_TRUE (controller->enable (test::TestDevice::uid, { false, channels }))
            << controller->getSnapshot().statusMessage;
        EXPECT_EQ (controller->getSnapshot().phase, Phase::AwaitingCallbacks);
        ASSERT_TRUE (pollUntil (Phase::Active, 3.0)) << controller->getSnapshot().statusMessage;
        const auto toActive = std::chrono::duration<double, std::milli> (Clock::now() - started).count();
        std::cout << "[ measured ] enable to Active with " << channels.size() << " channel(s): " << toActive << " ms\n";

        // The wait lets frames and meter levels build up past the first callbacks before the
        // snapshot is read.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        controller->poll();
        const auto snap = controller->getSnapshot();
        EXPECT_EQ (snap.phase, Phase::Active);
        EXPECT_GT (snap.bridgeDiagnostics.framesWritten, 0u);
        EXPECT_TRUE (snap.isProcessOwner);
        // Meters are sized by the device's two input channels, so a mono selection still yields
        // two readings.
        ASSERT_EQ (snap.meterReadings.size(), 2u);
        for (auto ch : channels)
        {
            EXPECT_NEAR (snap.meterReadings[(std::size_t) ch].peak, test::TestDevice::toneAmplitude, 0.05) << ch;
            // A sine of peak A has RMS A/√2; for example a peak of 0.5 gives about 0.354, and both
            // checks allow 0.05 either way.
            EXPECT_NEAR (snap.meterReadings[(std::size_t) ch].rms, test::TestDevice::toneAmplitude / std::sqrt (2.0), 0.05) << ch;
        }

        // Disable takes effect at once: the snapshot taken right after shows Inactive without
        // another poll.
        controller->disable (AudioInputStreamTransitionReason::ExplicitDisable);
        const auto off = controller->getSnapshot();
        EXPECT_EQ (off.phase, Phase::Inactive);
        EXPECT_FALSE (off.processHasOwner);
        EXPECT_FALSE (off.activeFormat.has_value());
        EXPECT_FALSE (off.bridgeDiagnostics.streamActive);
    }
}

TEST_F (AcquisitionOnTestDevice, RateTheDeviceLacksIsRefused)
{
    ASSERT_TRUE (refreshAndFind());
    // The restore call takes the rate without checking it against the device, so the refusal comes
    // at enable; the checking setter below refuses the same rate outright.
    controller->restoreRequestedPhysicalSampleRate (44100.0);
    EXPECT_FALSE (controller->enable (test::TestDevice::uid, { false, { 0 } }));
    EXPECT_EQ (controller->getSnapshot().phase, Phase::Error);
    EXPECT_EQ (controller->getSnapshot().statusMessage, "Enable rejected because the selected device does not "
                                                        "advertise the requested Corvale physical sample rate.");
    EXPECT_FALSE (controller->setRequestedPhysicalSampleRate (44100.0));
}

// A device another application holds (the card admits one opener, as hw devices do) is refused
// at enable with the reason, nothing is left open or owned, and it can be enabled once free.
TEST_F (AcquisitionOnTestDevice, DeviceHeldByAnotherApplicationIsRefusedAsBusy)
{
    ASSERT_TRUE (refreshAndFind()) << controller->getSnapshot().statusMessage;
    // Occupying the device makes it hold its one opener, so the controller's open is refused as
    // busy.
    ASSERT_TRUE (device.occupy());
    EXPECT_FALSE (controller->enable (test::TestDevice::uid, { false, { 0, 1 } }));
    const auto refused = controller->getSnapshot();
    EXPECT_EQ (refused.phase, Phase::Error);
    EXPECT_EQ (refused.statusMessage, "Input-device open/start failed. The input device could not be opened. The "
                                      "device \"corvale_test_tone\" is busy (another application is using it).");
    EXPECT_FALSE (refused.processHasOwner);
    // The one open stream is the occupier's; the refused enable left none of its own.
    EXPECT_EQ (device.getOpenStreamCount(), 1); // ours alone
    EXPECT_GE (device.getBusyRefusalCount(), 1u);

    // Free again, the explicit enable goes through.
    device.release();
    // The same controller enables again straight from Error, without another refresh.
    ASSERT_TRUE (controller->enable (test::TestDevice::uid, { false, { 0, 1 } }))
        << controller->getSnapshot().statusMessage;
    EXPECT_TRUE (pollUntil (Phase::Active, 3.0)) << controller->getSnapshot().statusMessage;
}

// A device that fails is lost, by the rule that fits how it failed, and nothing reopens it when
// it comes back: an unplugged card's error reaches the controller through the device's error
// path at once; a clock that stops without an error is caught by the stalled-callback rule.
// The reason the diagnostics give is the failure's own: an unplug is a confirmed loss by the
// device's word alone, whether or not a removal watch has said so by the time of the poll.
TEST_F (AcquisitionOnTestDevice, FailedDeviceIsLostByItsOwnRuleAndNothingReopens)
{
    using Reason = AudioInputStreamTransitionReason;
    const char* const unavailable =
        "The selected input device stopped or became unavailable. The input device reported an error it cannot "
        "recover from.";
    // Each case names a fault to inject, the status message it must end with, and the transition
    // reason the bridge diagnostics must record.
    struct Case
    {
        const char* name;
        void (*fault) (test::TestDevice&);
        const char* status;
        Reason reason;
    };
    // The unplug and the I/O error share one status message but differ in reason, and only the
    // unplug counts as a confirmed device loss. The stall is found by the rule that closes the
    // stream after 20 unchanged polls, about 2 s at pollUntil's 100 ms.
    const Case cases[] = {
        { "unplugged", [] (test::TestDevice& d) { d.unplug(); }, unavailable, Reason::ConfirmedDeviceLoss },
        { "failing with an I/O error", [] (test::TestDevice& d) { d.failWithIoError(); }, unavailable,
          Reason::UnexplainedProducerCessation },
        { "stalled", [] (test::TestDevice& d) { d.stall (60000, false); },
          "Independent input callbacks stopped advancing. Acquisition closed without automatic reopen.",
          Reason::UnexplainedProducerCessation },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (refreshAndFind()) << controller->getSnapshot().statusMessage;
        ASSERT_TRUE (controller->enable (test::TestDevice::uid, { false, { 0, 1 } }));
        ASSERT_TRUE (pollUntil (Phase::Active, 3.0)) << controller->getSnapshot().statusMessage;

        c.fault (device);
        const auto failed = Clock::now();
        // Six seconds leaves room over the roughly 2 s the stall rule needs.
        ASSERT_TRUE (pollUntil (Phase::DeviceLost, 6.0)) << controller->getSnapshot().statusMessage;
        std::cout << "[ measured ] " << c.name << " to DeviceLost: "
                  << std::chrono::duration<double> (Clock::now() - failed).count() << " s\n";
        EXPECT_EQ (controller->getSnapshot().statusMessage, c.status);
        const auto diagnostics = controller->getSnapshot().bridgeDiagnostics;
        EXPECT_EQ (diagnostics.transitionReason, c.reason);
        EXPECT_EQ (diagnostics.confirmedDeviceLosses, c.reason == Reason::ConfirmedDeviceLoss ? 1u : 0u);
        EXPECT_FALSE (controller->getSnapshot().processHasOwner);
        EXPECT_EQ (device.getOpenStreamCount(), 0);

        // Ten polls after the fault is cleared must not reopen anything: the controller stays
        // DeviceLost with no stream and the device shows no open stream.
        device.clearFaults(); // plugged back in, or its clock running again for new streams
        for (int i = 0; i < 10; ++i)
            controller->poll();
        EXPECT_EQ (controller->getSnapshot().phase, Phase::DeviceLost);
        EXPECT_FALSE (controller->getSnapshot().bridgeDiagnostics.streamActive);
        EXPECT_EQ (device.getOpenStreamCount(), 0);

        // A lost controller stays DeviceLost, so each case gets a fresh one, built and prepared as
        // in SetUp; the old one is shut down first.
        controller->shutdown();
        controller = FeasibilityAcquisitionController::createProduction();
        controller->getAudioBridge()->prepareHost (48000.0, 512, 2);
    }
}

// The production backend's own rules, on the real device layer.
TEST_F (AcquisitionOnTestDevice, BackendRefusesAStreamTheBridgeDoesNotAccept)
{
    ProductionFeasibilityAcquisitionBackend backend;
    // Without prepareHost this bridge has no host side, so any stream offered to it is rejected.
    FeasibilityAudioBridge unpreparedBridge; // no host side: it refuses every stream
    backend.setInputStreamLifecycle (&unpreparedBridge);

    FeasibilityInputDevice tone;
    tone.uid = test::TestDevice::uid;
    tone.inputChannelCount = 2;
    // Mask 1 selects channel 0 only. Before any enumeration the backend refuses the open with a
    // refresh message and leaves nothing open.
    const auto beforeEnumeration = backend.openInputDevice (tone, juce::BigInteger (1), 48000.0, 128);
    EXPECT_EQ (beforeEnumeration.result.getErrorMessage(), "Refresh devices before enabling acquisition.");
    EXPECT_FALSE (backend.pollMetrics().deviceOpen);

    ASSERT_TRUE (backend.enumerateInputDevices().result.wasOk());
    const auto open = backend.openInputDevice (tone, juce::BigInteger (1), 48000.0, 128);
    // After enumeration the open reaches the bridge, whose rejection comes back as the error, with
    // no format, no meters and no accepted open.
    EXPECT_EQ (open.result.getErrorMessage(), "The bounded realtime bridge rejected the active device format.");
    EXPECT_FALSE (open.format.has_value());
    EXPECT_EQ (open.meters, nullptr);
    EXPECT_FALSE (open.facts.openAccepted);
    EXPECT_FALSE (backend.pollMetrics().deviceOpen);

    // The device controller takes its lifecycle when it is made, at the first enumeration.
    FeasibilityAudioBridge bridge;
    bridge.prepareHost (48000.0, 512, 2);
    ProductionFeasibilityAcquisitionBackend accepting;
    // The lifecycle must be set before the enumeration on the next line, since that enumeration
    // hands it to the device controller.
    accepting.setInputStreamLifecycle (&bridge);
    ASSERT_TRUE (accepting.enumerateInputDevices().result.wasOk());
    const auto accepted = accepting.openInputDevice (tone, juce::BigInteger (1), 48000.0, 128);
    ASSERT_TRUE (accepted.result.wasOk()) << accepted.result.getErrorMessage();
    EXPECT_TRUE (accepted.facts.openAccepted);
    EXPECT_EQ (accepted.facts.openNote, "The JUCE buffer request and accepted callback size match.");
    EXPECT_EQ (accepted.facts.ownershipNote, "Physical running before/after no/no; hog PID before/after -1/-1; "
                                             "JUCE private aggregate, non-exclusive request.");
    // This backend is local to the test and belongs to no controller, so the test closes the
    // device itself.
    accepting.closeInputDevice();
}

} // namespace
} // namespace corvale
