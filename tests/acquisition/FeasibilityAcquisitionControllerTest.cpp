/*
 * Tests FeasibilityAcquisitionController against the scripted fake backend, so each rule can be
 * driven without a real device. The fixture lists four devices: a two-channel usb-a, a mono
 * mono-b, the channel-less empty-c and only48-d, which advertises just 48000 Hz and 128 frames.
 * make builds a controller with an activation timeout in milliseconds, and feedCallbacks sets the
 * callback count the next poll will see. Parameterised suites cover enable rejections, permission
 * answers and inexact opens; the single tests cover stalls, loss, realtime stops, per-process
 * ownership, refresh, rate and buffer requests, and shutdown. Every check reads the controller's
 * snapshot after a call.
 */
#include "acquisition/FeasibilityAcquisitionController.h"
#include "acquisition/FakeAcquisitionBackend.h"
#include "acquisition/ProcessLocalAcquisitionRegistry.h"
#include "bridge/FeasibilityAudioBridge.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvale
{
namespace
{

using Phase = FeasibilityAcquisitionPhase;
using Script = test::FakeAcquisitionBackend::Script;
using test::channelsOf;
using test::makeDevice;

class AcquisitionController : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each device fails or passes one check: mono-b has too few channels for a pair, empty-c
        // has none, and only48-d lacks 44100 Hz.
        script->devices = { makeDevice ("usb-a"), makeDevice ("mono-b", 1), makeDevice ("empty-c", 0),
                            makeDevice ("only48-d", 2, { 48000.0 }, { 128 }) };
    }

    // The default 60000 ms never expires within a test; a timeout of 0 makes the first
    // callback-less poll miss the deadline.
    std::shared_ptr<FeasibilityAcquisitionController> make (double timeoutMs = 60000.0)
    {
        return make (script, timeoutMs);
    }

    // Taking an explicit script lets a test build a second controller, or one with a corrupted
    // inventory, without touching the fixture's script.
    static std::shared_ptr<FeasibilityAcquisitionController> make (std::shared_ptr<Script> s, double timeoutMs)
    {
        return std::make_shared<FeasibilityAcquisitionController> (std::make_unique<test::FakeAcquisitionBackend> (s),
                                                                   timeoutMs);
    }

    // Refreshed, enabled and already past the first callback.
    std::shared_ptr<FeasibilityAcquisitionController> makeActive (const FeasibilityPhysicalChannelSelection& sel)
    {
        auto c = make();
        c->refreshDevices ("usb-a");
        EXPECT_TRUE (c->enable ("usb-a", sel));
        feedCallbacks (*c, 10);
        EXPECT_EQ (c->getSnapshot().phase, Phase::Active);
        return c;
    }

    // The count goes into the steady metrics and takes effect through a single poll; feeding the
    // same count again counts as an unchanged poll.
    void feedCallbacks (FeasibilityAcquisitionController& c, std::uint64_t count)
    {
        script->metrics.realtime.callbackCount = count;
        c.poll();
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
};

//==============================================================================
struct RejectionCase
{
    const char* name;
    juce::String uid;
    FeasibilityPhysicalChannelSelection selection;
    double requestedRate;
    Phase phase;
    const char* message;
};

class EnableRejection : public AcquisitionController, public ::testing::WithParamInterface<RejectionCase>
{
};

// Each rejection happens before the backend is asked to open, so openCount stays 0 and the
// controller neither owns the process nor has an activation pending.
TEST_P (EnableRejection, SetsPhaseAndMessageAndOpensNothing)
{
    const auto& c = GetParam();
    auto controller = make();
    controller->refreshDevices (c.uid);
    controller->restoreRequestedPhysicalSampleRate (c.requestedRate);

    EXPECT_FALSE (controller->enable (c.uid, c.selection));
    const auto snap = controller->getSnapshot();
    EXPECT_EQ (snap.phase, c.phase);
    EXPECT_EQ (snap.statusMessage, juce::String (c.message));
    EXPECT_EQ (snap.selectedDeviceUid, c.uid);
    EXPECT_FALSE (snap.activationPending);
    EXPECT_FALSE (snap.isProcessOwner);
    EXPECT_EQ (script->openCount, 0);
}

// UIDs must match exactly, case included. A channel listed twice and channel 1 on the mono device
// are both refused as channel intents the device cannot honour.
INSTANTIATE_TEST_SUITE_P (
    InOrder, EnableRejection,
    ::testing::Values (
        RejectionCase { "emptyUid", "", channelsOf ({ 0 }), 48000.0, Phase::SelectedDeviceUnavailable,
                        "Enable rejected because the exact selected device UID is not present in the explicit "
                        "refresh inventory." },
        RejectionCase { "unknownUid", "usb-z", channelsOf ({ 0 }), 48000.0, Phase::SelectedDeviceUnavailable,
                        "Enable rejected because the exact selected device UID is not present in the explicit "
                        "refresh inventory." },
        RejectionCase { "uidDiffersInCase", "USB-A", channelsOf ({ 0 }), 48000.0, Phase::SelectedDeviceUnavailable,
                        "Enable rejected because the exact selected device UID is not present in the explicit "
                        "refresh inventory." },
        RejectionCase { "noChannels", "empty-c", channelsOf ({ 0 }), 48000.0, Phase::Error,
                        "Enable rejected because the selected device has no usable input channels." },
        RejectionCase { "rateNotAdvertised", "only48-d", channelsOf ({ 0 }), 44100.0, Phase::Error,
                        "Enable rejected because the selected device does not advertise the requested Corvale "
                        "physical sample rate." },
        RejectionCase { "channelTwice", "usb-a", channelsOf ({ 0, 0 }), 48000.0, Phase::SelectedDeviceUnavailable,
                        "Enable rejected because the exact physical-channel intent is not available on the "
                        "selected device." },
        RejectionCase { "channelPastDevice", "mono-b", channelsOf ({ 0, 1 }), 48000.0,
                        Phase::SelectedDeviceUnavailable,
                        "Enable rejected because the exact physical-channel intent is not available on the "
                        "selected device." }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (AcquisitionController, BufferSizeNotAdvertisedIsRejected)
{
    // This device advertises only 256-frame buffers, while the controller requests 128 unless told
    // otherwise.
    script->devices = { makeDevice ("usb-a", 2, { 48000.0 }, { 256 }) };
    auto c = make();
    c->refreshDevices ("usb-a");
    EXPECT_FALSE (c->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_EQ (c->getSnapshot().statusMessage, "Enable rejected because the selected device does not advertise the "
                                               "requested physical buffer size.");
}

// A successful enable leaves its mask set even after disable; a later enable with an impossible
// intent clears it.
TEST_F (AcquisitionController, ChannelIntentThatDoesNotFitClearsTheMask)
{
    auto c = make();
    c->refreshDevices ("usb-a");
    ASSERT_TRUE (c->enable ("usb-a", channelsOf ({ 0, 1 })));
    c->disable (AudioInputStreamTransitionReason::ExplicitDisable);
    EXPECT_FALSE (c->getSnapshot().requestedInputChannels.isZero());

    EXPECT_FALSE (c->enable ("usb-a", channelsOf ({ 1, 1 })));
    EXPECT_TRUE (c->getSnapshot().requestedInputChannels.isZero());
}

//==============================================================================
TEST_F (AcquisitionController, GrantedEnableOpensExactlyAndGoesActiveOnFirstCallback)
{
    auto c = make();
    ASSERT_TRUE (c->refreshDevices ("usb-a"));
    EXPECT_EQ (c->getSnapshot().statusMessage, "Selected device is available. Enable remains explicit.");

    ASSERT_TRUE (c->enable ("usb-a", channelsOf ({ 1 })));
    auto snap = c->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::AwaitingCallbacks);
    EXPECT_EQ (snap.statusMessage, "Input stream started; waiting for callback activity.");
    // Selecting channel 1 gives mask 2, the bit for channel 1.
    EXPECT_EQ (snap.requestedInputChannels, juce::BigInteger (2));
    EXPECT_TRUE (snap.activationPending);
    EXPECT_TRUE (snap.isProcessOwner);
    EXPECT_EQ (snap.processId, ProcessLocalAcquisitionRegistry::currentProcessId());
    ASSERT_TRUE (snap.activeFormat.has_value());
    // There are two readings because usb-a has two input channels, although only one is selected.
    EXPECT_EQ (snap.meterReadings.size(), 2u);

    // A count of 0 keeps the controller waiting; any advance, here to 3, makes it Active.
    feedCallbacks (*c, 0);
    EXPECT_EQ (c->getSnapshot().phase, Phase::AwaitingCallbacks);
    feedCallbacks (*c, 3);
    snap = c->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::Active);
    EXPECT_FALSE (snap.activationPending);
    EXPECT_EQ (snap.statusMessage, "Independent input acquisition and the bounded realtime bridge are active.");

    // The same request again changes nothing, not even the revision.
    EXPECT_TRUE (c->enable ("usb-a", channelsOf ({ 1 })));
    // An identical enable while engaged returns true without a new revision, so nothing observable
    // changed.
    EXPECT_EQ (c->getSnapshot().revision, snap.revision);
    // Another selection while engaged is refused.
    EXPECT_FALSE (c->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_EQ (c->getSnapshot().statusMessage, "An acquisition activation is already in progress.");
    EXPECT_EQ (c->getSnapshot().phase, Phase::Active);
}

//==============================================================================
struct ConsentCase
{
    const char* name;
    AudioInputPermissionState current;
    std::optional<AudioInputPermissionState> answer;
    Phase phase;
    const char* message;
};

class Consent : public AcquisitionController, public ::testing::WithParamInterface<ConsentCase>
{
};

// When the case has an answer, enable stops in RequestingPermission with the callback captured,
// and the test answers it. Only a grant opens the device and makes the controller the process
// owner.
TEST_P (Consent, DecidesWhetherTheDeviceOpens)
{
    const auto& c = GetParam();
    script->permission = c.current;
    auto controller = make();
    controller->refreshDevices ("usb-a");
    controller->enable ("usb-a", channelsOf ({ 0 }));
    if (c.answer.has_value())
    {
        ASSERT_EQ (controller->getSnapshot().phase, Phase::RequestingPermission);
        ASSERT_TRUE (script->pendingPermission);
        script->pendingPermission (*c.answer);
    }
    const auto snap = controller->getSnapshot();
    EXPECT_EQ (snap.phase, c.phase);
    EXPECT_EQ (snap.statusMessage, juce::String (c.message));
    EXPECT_EQ (script->openCount, c.phase == Phase::AwaitingCallbacks ? 1 : 0);
    EXPECT_EQ (snap.isProcessOwner, c.phase == Phase::AwaitingCallbacks);
}

INSTANTIATE_TEST_SUITE_P (
    Answers, Consent,
    ::testing::Values (
        ConsentCase { "alreadyDenied", AudioInputPermissionState::Denied, std::nullopt, Phase::Error,
                      "Audio-input permission is denied; acquisition remains inactive." },
        ConsentCase { "unknown", AudioInputPermissionState::Unknown, std::nullopt, Phase::Error,
                      "Audio-input permission is unknown; acquisition remains inactive." },
        ConsentCase { "askedAndGranted", AudioInputPermissionState::NotDetermined, AudioInputPermissionState::Granted,
                      Phase::AwaitingCallbacks, "Input stream started; waiting for callback activity." },
        ConsentCase { "askedAndDenied", AudioInputPermissionState::NotDetermined, AudioInputPermissionState::Denied,
                      Phase::Error, "Audio-input consent did not become granted; acquisition remains inactive." }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (AcquisitionController, ConsentAnswerAfterDisableIsIgnoredEvenFromAnotherThread)
{
    script->permission = AudioInputPermissionState::NotDetermined;
    auto c = make();
    c->refreshDevices ("usb-a");
    ASSERT_TRUE (c->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_TRUE (c->getSnapshot().activationPending);
    c->disable (AudioInputStreamTransitionReason::ExplicitDisable);

    // The grant arrives on another thread after disable and must leave the controller Inactive and
    // unopened.
    std::thread answering ([this] { script->pendingPermission (AudioInputPermissionState::Granted); });
    answering.join();
    EXPECT_EQ (c->getSnapshot().phase, Phase::Inactive);
    EXPECT_EQ (script->openCount, 0);
}

TEST_F (AcquisitionController, ConsentAnswerAfterTheControllerIsGoneIsHarmless)
{
    script->permission = AudioInputPermissionState::NotDetermined;
    auto c = make();
    c->refreshDevices ("usb-a");
    c->enable ("usb-a", channelsOf ({ 0 }));
    c.reset();
    // The callback outlives the destroyed controller; calling it must not open the device.
    script->pendingPermission (AudioInputPermissionState::Granted);
    EXPECT_EQ (script->openCount, 0);
}

//==============================================================================
struct OpenCase
{
    const char* name;
    std::function<void (Script&)> arrange;
    const char* message;
    bool rateMismatch;
    bool bufferMismatch;
};

class OpenOutcome : public AcquisitionController, public ::testing::WithParamInterface<OpenCase>
{
};

// Whatever is wrong with the open, the controller closes the device exactly once, even when the
// open itself failed, and keeps no format, meters or owner.
TEST_P (OpenOutcome, InexactStreamsAreClosedWithTheirReason)
{
    const auto& c = GetParam();
    c.arrange (*script);
    auto controller = make();
    controller->refreshDevices ("usb-a");

    EXPECT_FALSE (controller->enable ("usb-a", channelsOf ({ 0 })));
    const auto snap = controller->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::Error);
    EXPECT_EQ (snap.statusMessage, juce::String (c.message));
    EXPECT_EQ (snap.openFacts.sampleRateMismatch, c.rateMismatch);
    EXPECT_EQ (snap.openFacts.bufferSizeMismatch, c.bufferMismatch);
    EXPECT_FALSE (snap.activeFormat.has_value());
    EXPECT_TRUE (snap.meterReadings.empty());
    EXPECT_FALSE (snap.processHasOwner);
    EXPECT_EQ (script->closeCount, 1);
}

// A rate or buffer mismatch sets its own flag in the open facts, while a wrong channel count or
// mask reports a layout mismatch with neither flag set.
INSTANTIATE_TEST_SUITE_P (
    Results, OpenOutcome,
    ::testing::Values (
        OpenCase { "openFails", [] (Script& s) { s.openResult = juce::Result::fail ("The device is busy."); },
                   "Input-device open/start failed. The device is busy.", false, false },
        OpenCase { "otherRate", [] (Script& s) { s.openedRate = 44100.0; },
                   "The device opened at 44100.0 Hz instead of the requested 48000.0 Hz; acquisition was stopped.",
                   true, false },
        OpenCase { "otherBuffer", [] (Script& s) { s.openedBuffer = 256; },
                   "The device opened at 256 frames instead of the requested 128 frames; acquisition was stopped.",
                   false, true },
        OpenCase { "otherChannelCount", [] (Script& s) { s.openedChannelCount = 4; },
                   "The active input layout did not match the exact requested physical-channel intent.", false, false },
        OpenCase { "otherMask", [] (Script& s) { s.openedMask = juce::BigInteger (3); },
                   "The active input layout did not match the exact requested physical-channel intent.", false,
                   false }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (AcquisitionController, LongBackendErrorIsCutAtTheStatusLimit)
{
    // The 2000-character error is cut so that the whole status, prefix included, is exactly 512
    // characters long.
    script->openResult = juce::Result::fail (juce::String::repeatedString ("x", 2000));
    auto c = make();
    c->refreshDevices ("usb-a");
    c->enable ("usb-a", channelsOf ({ 0 }));
    const auto message = c->getSnapshot().statusMessage;
    EXPECT_EQ (message.length(), 512);
    EXPECT_TRUE (message.startsWith ("Input-device open/start failed. xxx"));
}

//==============================================================================
TEST_F (AcquisitionController, NoCallbackBeforeTheDeadlineIsAnError)
{
    // With a zero timeout, the first poll without callbacks is already past the deadline, so the
    // stream is closed as an error.
    auto c = make (0.0);
    c->refreshDevices ("usb-a");
    ASSERT_TRUE (c->enable ("usb-a", channelsOf ({ 0 })));
    feedCallbacks (*c, 0);
    const auto snap = c->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::Error);
    EXPECT_EQ (snap.statusMessage, "The input device started but published no callback activity before the bounded "
                                   "activation deadline.");
    EXPECT_EQ (script->closeCount, 1);
}

// The poll that enters Active counts as the first unchanged poll, so 1 + 18 = 19 leaves it Active.
// Advancing to 6 resets the count, and the next 19 unchanged polls still leave it Active; the 20th
// closes it as DeviceLost.
TEST_F (AcquisitionController, TwentiethUnchangedPollClosesAsStalled)
{
    auto c = make();
    c->refreshDevices ("usb-a");
    c->enable ("usb-a", channelsOf ({ 0 }));
    feedCallbacks (*c, 5); // enters Active: the first unchanged poll
    for (int i = 0; i < 18; ++i)
        feedCallbacks (*c, 5);
    EXPECT_EQ (c->getSnapshot().phase, Phase::Active);
    feedCallbacks (*c, 6); // advancing resets the count
    for (int i = 0; i < 19; ++i)
        feedCallbacks (*c, 6);
    EXPECT_EQ (c->getSnapshot().phase, Phase::Active);
    feedCallbacks (*c, 6);
    const auto snap = c->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::DeviceLost);
    EXPECT_EQ (snap.statusMessage, "Independent input callbacks stopped advancing. Acquisition closed without automatic "
                                   "reopen.");
}

TEST_F (AcquisitionController, StoppedStreamIsLostWithTheDeviceErrorAndNeverReopens)
{
    auto c = makeActive (channelsOf ({ 0 }));
    FeasibilityBackendMetrics lost;
    lost.deviceOpen = true;
    lost.devicePlaying = true;
    lost.stopped = true;
    lost.deviceUnavailable = true;
    lost.lastError = "The card was removed.";
    // The failure is queued for one poll only; the polls after it get steady metrics, yet the
    // controller stays DeviceLost and never opens again.
    script->queuedMetrics.push_back (lost);
    c->poll();
    auto snap = c->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::DeviceLost);
    EXPECT_EQ (snap.statusMessage, "The selected input device stopped or became unavailable. The card was removed.");
    EXPECT_EQ (snap.selectedDeviceUid, "usb-a");
    for (int i = 0; i < 5; ++i)
        c->poll();
    EXPECT_EQ (c->getSnapshot().phase, Phase::DeviceLost);
    EXPECT_EQ (script->openCount, 1);
}

TEST_F (AcquisitionController, DeviceListChangeWhileStreamingOnlyChangesTheMessage)
{
    auto c = makeActive (channelsOf ({ 0 }));
    auto changed = script->metrics;
    changed.deviceListChanged = true;
    // The callback count advances to 50 in the same poll, so the stall rule is not involved; only
    // the message changes.
    changed.realtime.callbackCount = 50;
    script->queuedMetrics.push_back (changed);
    c->poll();
    EXPECT_EQ (c->getSnapshot().phase, Phase::Active);
    EXPECT_EQ (c->getSnapshot().statusMessage,
               "ALSA reported a device-list change, but the exact selected stream remains open and playing.");
}

TEST_F (AcquisitionController, RealtimeStopRequestsAreAnsweredOnceByTheNextPoll)
{
    auto c = makeActive (channelsOf ({ 0 }));
    c->requestStopFromRealtime (FeasibilityRealtimeStopRequest::PluginBypass);
    // Only the first realtime request is kept, and the device stays open until the next poll
    // handles that request.
    c->requestStopFromRealtime (FeasibilityRealtimeStopRequest::HostCallbacksStopped); // first one wins
    EXPECT_EQ (script->closeCount, 0);                                                 // the device stays open until the poll
    c->poll();
    auto snap = c->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::Suspended);
    EXPECT_EQ (snap.statusMessage, "Plug-in bypass stopped acquisition. Re-enabling is explicit.");
    EXPECT_EQ (script->closeCount, 1);
    c->poll();
    // A second poll finds nothing pending and leaves the revision unchanged.
    EXPECT_EQ (c->getSnapshot().revision, snap.revision);

    c->disable (AudioInputStreamTransitionReason::ExplicitDisable);
    EXPECT_EQ (c->getSnapshot().phase, Phase::Inactive);
    // Suspend moves even an Inactive controller to Suspended.
    c->suspend (AudioInputStreamTransitionReason::HostRelease);
    EXPECT_EQ (c->getSnapshot().phase, Phase::Suspended);
}

TEST_F (AcquisitionController, OneOwnerPerProcess)
{
    auto first = makeActive (channelsOf ({ 0 }));
    auto secondScript = std::make_shared<Script>();
    secondScript->devices = script->devices;
    auto second = make (secondScript, 60000.0);
    second->refreshDevices ("usb-a");

    // Ownership is counted per process, so the second controller is refused as Busy while the
    // first is engaged, even though it uses a separate backend.
    EXPECT_FALSE (second->enable ("usb-a", channelsOf ({ 0 })));
    auto snap = second->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::Busy);
    EXPECT_EQ (snap.statusMessage, "This host process permits one active Corvale acquisition owner. Process "
                                       + juce::String (ProcessLocalAcquisitionRegistry::currentProcessId())
                                       + " already has an active owner.");
    EXPECT_TRUE (snap.processHasOwner);
    EXPECT_FALSE (snap.isProcessOwner);

    first->disable (AudioInputStreamTransitionReason::ExplicitDisable);
    // Once the first disables, the second enables without another refresh and becomes the owner.
    EXPECT_TRUE (second->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_TRUE (second->getSnapshot().isProcessOwner);
}

//==============================================================================
TEST_F (AcquisitionController, RefreshIsRefusedWhileEngagedAndReportsFailures)
{
    script->permission = AudioInputPermissionState::NotDetermined;
    auto c = make();
    c->refreshDevices ("usb-a");
    c->enable ("usb-a", channelsOf ({ 0 }));
    // Refresh is refused while a permission request is pending, and the phase stays
    // RequestingPermission.
    EXPECT_FALSE (c->refreshDevices ("usb-a"));
    EXPECT_EQ (c->getSnapshot().phase, Phase::RequestingPermission);
    EXPECT_EQ (c->getSnapshot().statusMessage, "Disable acquisition before refreshing devices.");

    c->disable (AudioInputStreamTransitionReason::ExplicitDisable);
    script->enumeration = juce::Result::fail ("ALSA is not answering.");
    EXPECT_FALSE (c->refreshDevices ("usb-a"));
    EXPECT_EQ (c->getSnapshot().statusMessage, "Device refresh failed. ALSA is not answering.");
    // A failed enumeration leaves the inventory empty as well as reporting the error.
    EXPECT_TRUE (c->getSnapshot().devices.empty());
}

TEST_F (AcquisitionController, InventoryOutsideTheBoundsIsRejectedAndEmptied)
{
    // Each change makes exactly one thing invalid: 257 devices with distinct uids, a duplicate
    // uid, an empty name, 257 input channels, or a negative default buffer size.
    const std::vector<std::function<void (std::vector<FeasibilityInputDevice>&)>> corruptions {
        [] (auto& d) { d.resize (257, makeDevice ("x")); for (size_t i = 0; i < d.size(); ++i) d[i].uid = juce::String ((int) i); },
        [] (auto& d) { d[1].uid = d[0].uid; },
        [] (auto& d) { d[0].name = {}; },
        [] (auto& d) { d[0].inputChannelCount = 257; },
        [] (auto& d) { d[0].defaultBufferSize = -1; },
    };
    for (const auto& corrupt : corruptions)
    {
        // Each case gets a fresh copy of the devices, so one change never carries into the next
        // case.
        auto s = std::make_shared<Script>();
        s->devices = script->devices;
        corrupt (s->devices);
        auto c = make (s, 1000.0);
        EXPECT_FALSE (c->refreshDevices ({}));
        EXPECT_EQ (c->getSnapshot().phase, Phase::Error);
        EXPECT_EQ (c->getSnapshot().statusMessage, "Device inventory exceeds the bounded Corvale limits or contains "
                                                   "invalid identity/channel metadata.");
        EXPECT_TRUE (c->getSnapshot().devices.empty());
    }
}

TEST_F (AcquisitionController, RequestedRateChangesRestartOnlyAnEngagedStream)
{
    auto c = makeActive (channelsOf ({ 0 }));
    const auto before = c->getSnapshot().revision;
    // 48000.3 is taken as the current 48000 request, so nothing restarts and the revision stays
    // the same.
    EXPECT_TRUE (c->setRequestedPhysicalSampleRate (48000.3));
    EXPECT_EQ (c->getSnapshot().revision, before);

    // A new rate reopens the engaged stream, the second open, and returns the controller to
    // AwaitingCallbacks.
    EXPECT_TRUE (c->setRequestedPhysicalSampleRate (44100.0));
    auto snap = c->getSnapshot();
    EXPECT_EQ (snap.phase, Phase::AwaitingCallbacks);
    EXPECT_EQ (snap.requestedSampleRate, 44100.0);
    EXPECT_EQ (script->openCount, 2);

    // A re-enable that fails puts the old request back.
    script->openResult = juce::Result::fail ("No.");
    // The failed reopen puts the earlier 44100 request back.
    EXPECT_FALSE (c->setRequestedPhysicalSampleRate (48000.0));
    EXPECT_EQ (c->getSnapshot().requestedSampleRate, 44100.0);

    EXPECT_FALSE (c->setRequestedPhysicalSampleRate (22050.0));
    EXPECT_EQ (c->getSnapshot().statusMessage, "The requested physical sample rate is outside the Corvale product set.");
}

TEST_F (AcquisitionController, RequestedBufferSizeChangesAndRestores)
{
    auto c = makeActive (channelsOf ({ 0 }));
    // usb-a advertises 64, 128 and 256 frames, so 512 fails the device check; 100 fails the
    // earlier product-set check.
    EXPECT_FALSE (c->setDevelopmentRequestedBufferSize (512));
    EXPECT_EQ (c->getSnapshot().statusMessage, "The selected device does not advertise the requested physical buffer size.");
    EXPECT_FALSE (c->setDevelopmentRequestedBufferSize (100));
    EXPECT_EQ (c->getSnapshot().statusMessage, "The requested physical buffer size is outside the Corvale product set.");

    script->openResult = juce::Result::fail ("No.");
    // The failed restart at 256 restores the earlier 128 request, as the next enable shows.
    EXPECT_FALSE (c->setDevelopmentRequestedBufferSize (256));
    script->openResult = juce::Result::ok();
    ASSERT_TRUE (c->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_EQ (c->getSnapshot().openFacts.requestedBufferSize, 128);

    c->disable (AudioInputStreamTransitionReason::ExplicitDisable);
    c->restoreDevelopmentRequestedBufferSize (64);
    ASSERT_TRUE (c->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_EQ (c->getSnapshot().openFacts.requestedBufferSize, 64);

    c->disable (AudioInputStreamTransitionReason::ExplicitDisable);
    // Restoring a size outside the product set does not keep the earlier 64; the next open
    // requests 128.
    c->restoreDevelopmentRequestedBufferSize (100);
    ASSERT_TRUE (c->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_EQ (c->getSnapshot().openFacts.requestedBufferSize, 128);
}

TEST_F (AcquisitionController, ShutdownClosesOnceAndThenIgnoresEverything)
{
    // Shutdown closes the device once and releases the process owner; after that, further
    // shutdowns, enables and refreshes do nothing, and closeCount stays 1.
    auto c = makeActive (channelsOf ({ 0 }));
    c->shutdown();
    EXPECT_EQ (c->getSnapshot().statusMessage, "Acquisition owner shut down.");
    EXPECT_FALSE (c->getSnapshot().processHasOwner);
    EXPECT_EQ (script->closeCount, 1);
    c->shutdown();
    EXPECT_FALSE (c->enable ("usb-a", channelsOf ({ 0 })));
    EXPECT_FALSE (c->refreshDevices ("usb-a"));
    EXPECT_EQ (script->closeCount, 1);
}

} // namespace
} // namespace corvale
