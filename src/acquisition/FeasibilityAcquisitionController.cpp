/*
 * Drives one explicit input-device acquisition from device inventory to a supervised, running
 * stream. refreshDevices loads and validates the backend's inventory. enable checks the exact UID,
 * buffer size, rate and channel mask, claims the process-wide activation slot, then either waits
 * for the consent answer or opens at once. openSelectedDevice accepts the opened stream only if
 * its format matches exactly, then waits for callbacks. The message thread calls poll repeatedly
 * to consume realtime stop requests and read backend metrics; poll promotes the stream to Active
 * and closes it on loss, stall or timeout. Every stop passes through closeForTerminalState, and
 * status changes bump state.revision.
 */
#include "acquisition/FeasibilityAcquisitionController.h"
#include "devices/PlatformAudioLayer.h"

#include "acquisition/FeasibilityProductSet.h"
#include "acquisition/ProcessLocalAcquisitionRegistry.h"
#include "acquisition/ProductionFeasibilityAcquisitionBackend.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "devices/LevelMeterState.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace corvale
{

namespace
{
using Phase = FeasibilityAcquisitionPhase;
using Reason = AudioInputStreamTransitionReason;

// High-resolution millisecond counter; used only to set and check the activation deadline, so it
// is compared only with other readings of the same clock.
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// One decimal place, e.g. 48000 becomes "48000.0" in status messages.
juce::String rateText (double hz) { return juce::String (hz, 1); }
} // namespace

// Must be held by a shared_ptr: enable captures weak_from_this for the consent callback, and
// without a shared owner that weak pointer never locks, so the answer would be dropped.
std::shared_ptr<FeasibilityAcquisitionController> FeasibilityAcquisitionController::createProduction()
{
    return std::make_shared<FeasibilityAcquisitionController> (makeProductionFeasibilityAcquisitionBackend(),
                                                               kProductionActivationTimeoutMs);
}

// A NaN or negative timeout becomes 0, so the first poll in AwaitingCallbacks with no callbacks
// fails at once. A null backend is accepted but makes isOperational false, so most public calls
// then do nothing.
FeasibilityAcquisitionController::FeasibilityAcquisitionController (
    std::unique_ptr<FeasibilityAcquisitionBackend> backendToUse, double timeoutMs)
    : backend (std::move (backendToUse)),
      bridge (std::make_shared<FeasibilityAudioBridge>()),
      activationTimeoutMs (std::isnan (timeoutMs) || timeoutMs < 0.0 ? 0.0 : timeoutMs)
{
    // Set directly, without bumping the revision, because this is the starting state.
    state.statusMessage = "Inactive. Refresh devices to begin explicit acquisition.";
    // The backend gets a raw pointer to the bridge; the controller keeps the bridge alive through
    // its shared_ptr.
    if (backend != nullptr)
        backend->setInputStreamLifecycle (bridge.get());
}

FeasibilityAcquisitionController::~FeasibilityAcquisitionController()
{
    // Closes any open device and releases the process slot; a second call is a no-op because
    // shutdown checks isOperational.
    shutdown();
}

//==============================================================================
void FeasibilityAcquisitionController::setStatus (const juce::String& message)
{
    // Truncates to kStatusMessageLimit (512) characters, and bumps the revision so snapshot
    // readers can tell the state changed.
    state.statusMessage = message.substring (0, kStatusMessageLimit);
    ++state.revision;
}

void FeasibilityAcquisitionController::setPhaseAndStatus (Phase phase, const juce::String& message)
{
    state.phase = phase;
    setStatus (message);
}

void FeasibilityAcquisitionController::enterStopping()
{
    // Stopping is visible only while the backend closes; closeForTerminalState replaces it with
    // the final phase.
    state.phase = Phase::Stopping;
    state.activationPending = false;
    ++state.revision;
}

void FeasibilityAcquisitionController::resetRuntime()
{
    // Clears only runtime facts and the process slot; devices, selected UID, channel selection and
    // requested rate and buffer are kept as intent.
    meterState.reset();
    state.activeFormat.reset();
    state.meterReadings.clear();
    state.realtime = {};
    state.activationPending = false;
    activationDeadlineMs = 0.0;
    lastCallbackCount = 0;
    stalledPolls = 0;
    releaseProcessLocalActivation();
}

void FeasibilityAcquisitionController::closeForTerminalState (Phase phase, const juce::String& message,
                                                              Reason reason)
{
    // The order matters. The bridge learns of the transition first, and the generation bump makes
    // any consent answer in flight stale. The device closes before runtime state and the slot are
    // dropped, and only then is the final phase set.
    bridge->beginStreamTransition (reason);
    ++activationGeneration;
    enterStopping();
    backend->closeInputDevice();
    resetRuntime();
    setPhaseAndStatus (phase, message);
}

bool FeasibilityAcquisitionController::acquireProcessLocalActivation()
{
    // The registry refuses when another controller in the process already holds the slot; the
    // result is remembered so release runs only for a held slot.
    holdsProcessActivation = processLocalAcquisitionRegistry().acquire (this);
    return holdsProcessActivation;
}

void FeasibilityAcquisitionController::releaseProcessLocalActivation()
{
    // Without this guard, a controller that never won the slot could release another owner's
    // claim.
    if (! holdsProcessActivation)
        return;
    processLocalAcquisitionRegistry().release (this);
    holdsProcessActivation = false;
}

std::optional<FeasibilityInputDevice> FeasibilityAcquisitionController::findSelectedDevice() const
{
    // Exact UID match only, with no fallback. Validated inventories never contain an empty UID, so
    // an empty selection finds nothing.
    for (const auto& device : state.devices)
        if (device.uid == state.selectedDeviceUid)
            return device;
    return std::nullopt;
}

bool FeasibilityAcquisitionController::isInventoryWithinBounds (const std::vector<FeasibilityInputDevice>& devices)
{
    // Rejects the whole inventory if there are more than 256 devices, an empty UID or name, a
    // channel count outside 0..256, a negative default buffer, or a duplicate UID. For example,
    // two entries with UID "A" fail on the second insert.
    if (devices.size() > kInventoryLimit)
        return false;

    std::set<juce::String> uids;
    for (const auto& device : devices)
    {
        if (device.uid.isEmpty() || device.name.isEmpty() || device.inputChannelCount < 0
            || device.inputChannelCount > kChannelLimit || device.defaultBufferSize < 0)
            return false;
        if (! uids.insert (device.uid).second)
            return false;
    }
    return true;
}

//==============================================================================
void FeasibilityAcquisitionController::shutdown()
{
    // Shut-down or backend-less controllers skip this; otherwise it closes even from Inactive, and
    // afterwards every operational check fails.
    if (! isOperational())
        return;

    closeForTerminalState (Phase::Inactive, "Acquisition owner shut down.", Reason::AcquisitionShutdown);
    // Set after the close so closeForTerminalState still runs while the controller is operational.
    isShutDown = true;
}

bool FeasibilityAcquisitionController::refreshDevices (const juce::String& selectedUid)
{
    if (! isOperational())
        return false;

    // The inventory is not replaced while the phase counts as engaged, so the open device's entry
    // stays resolvable.
    if (isEngagedPhase (state.phase))
    {
        setStatus ("Disable acquisition before refreshing devices.");
        return false;
    }

    auto enumeration = backend->enumerateInputDevices();
    if (enumeration.result.failed())
    {
        // Failure clears the inventory but still records the requested UID, so the selection
        // intent survives a bad refresh.
        state.devices.clear();
        state.selectedDeviceUid = selectedUid;
        setPhaseAndStatus (Phase::Error, "Device refresh failed. " + enumeration.result.getErrorMessage());
        return false;
    }

    if (! isInventoryWithinBounds (enumeration.devices))
    {
        state.devices.clear();
        state.selectedDeviceUid = selectedUid;
        setPhaseAndStatus (Phase::Error, "Device inventory exceeds the bounded Corvale limits or contains invalid "
                                         "identity/channel metadata.");
        return false;
    }

    state.devices = std::move (enumeration.devices);
    state.selectedDeviceUid = selectedUid;

    // An empty UID waits for a choice. A found UID is ready but does not open anything. A missing
    // UID is reported without choosing a substitute.
    if (selectedUid.isEmpty())
        setPhaseAndStatus (Phase::DevicesAvailable, state.devices.empty()
                                                        ? "No " CORVALE_AUDIO_LAYER " input devices are available."
                                                        : "Select an exact device UID, then enable acquisition.");
    else if (findSelectedDevice().has_value())
        setPhaseAndStatus (Phase::DevicesAvailable, "Selected device is available. Enable remains explicit.");
    else
        setPhaseAndStatus (Phase::SelectedDeviceUnavailable,
                           "The selected exact device UID is unavailable; no substitute was selected.");
    return true;
}

bool FeasibilityAcquisitionController::selectDevice (const juce::String& uid)
{
    // Checks only shutdown, not the backend. An unresolved UID is still stored as intent but
    // returns false.
    if (isShutDown || isEngagedPhase (state.phase))
        return false;

    state.selectedDeviceUid = uid;
    if (uid.isEmpty())
    {
        setPhaseAndStatus (Phase::DevicesAvailable, "No device is selected; enable remains unavailable.");
        return true;
    }
    if (findSelectedDevice().has_value())
    {
        setPhaseAndStatus (Phase::DevicesAvailable, "Selected device is available. Enable remains explicit.");
        return true;
    }
    setPhaseAndStatus (Phase::SelectedDeviceUnavailable,
                       "The exact selected device UID is unresolved; no fallback device was chosen.");
    return false;
}

bool FeasibilityAcquisitionController::enable (const juce::String& uid,
                                               const FeasibilityPhysicalChannelSelection& selection)
{
    if (! isOperational())
        return false;

    // Re-enabling an already active stream with the same UID and channels succeeds without
    // reopening. Rate and buffer changes restart through changeRequestRestartingStream instead.
    if (state.phase == Phase::Active && uid == state.selectedDeviceUid && selection == state.channelSelection)
        return true;

    if (isEngagedPhase (state.phase))
    {
        setStatus ("An acquisition activation is already in progress.");
        return false;
    }

    // The UID is stored as intent even when enable goes on to reject it.
    state.selectedDeviceUid = uid;
    // An empty UID is treated as no device, without searching.
    const auto device = uid.isEmpty() ? std::nullopt : findSelectedDevice();
    if (! device.has_value())
    {
        setPhaseAndStatus (Phase::SelectedDeviceUnavailable, "Enable rejected because the exact selected device UID "
                                                             "is not present in the explicit refresh inventory.");
        return false;
    }

    if (device->inputChannelCount < 1)
    {
        setPhaseAndStatus (Phase::Error, "Enable rejected because the selected device has no usable input channels.");
        return false;
    }

    // Checked against the product set first, then against what the device advertises, so each
    // failure gets its own message.
    if (! isSupportedPhysicalBufferSize (requestedBufferSize))
    {
        setPhaseAndStatus (Phase::Error, "Enable rejected because the requested physical buffer size is outside the "
                                         "Corvale product set.");
        return false;
    }

    if (! advertisesBufferSize (device->bufferSizes, requestedBufferSize))
    {
        setPhaseAndStatus (Phase::Error, "Enable rejected because the selected device does not advertise the "
                                         "requested physical buffer size.");
        return false;
    }

    if (! isSupportedPhysicalSampleRate (state.requestedSampleRate)
        || ! advertisesSampleRate (device->sampleRates, state.requestedSampleRate))
    {
        setPhaseAndStatus (Phase::Error, "Enable rejected because the selected device does not advertise the "
                                         "requested Corvale physical sample rate.");
        return false;
    }

    // The selection is kept as intent even when its mask is rejected; only the requested mask is
    // cleared.
    state.channelSelection = selection;
    const auto mask = makeRequestedInputChannels (*device, selection);
    if (! mask.has_value() || mask->isZero())
    {
        state.requestedInputChannels.clear();
        setPhaseAndStatus (Phase::SelectedDeviceUnavailable, "Enable rejected because the exact physical-channel "
                                                             "intent is not available on the selected device.");
        return false;
    }
    state.requestedInputChannels = *mask;

    // Only one controller per process may hold an activation; the Busy message names the process
    // reported by the registry.
    if (! acquireProcessLocalActivation())
    {
        const auto inspection = processLocalAcquisitionRegistry().inspect (this);
        setPhaseAndStatus (Phase::Busy, "This host process permits one active Corvale acquisition owner. Process "
                                            + juce::String (inspection.processId) + " already has an active owner.");
        return false;
    }

    // A new generation makes consent answers from any earlier enable stale.
    ++activationGeneration;
    state.activationPending = true;
    // Open facts are reset and then seeded from the request. The backend's own facts replace them
    // once open runs.
    state.openFacts = {};
    state.openFacts.advertisedBufferSizes = device->bufferSizes;
    state.openFacts.bufferSizeBeforeOpen = device->defaultBufferSize;
    state.openFacts.requestedBufferSize = requestedBufferSize;
    state.openFacts.requestedCallbackSize = requestedBufferSize;
    state.openFacts.bufferSizeRequested = requestedBufferSize > 0;
    state.openFacts.requestedSampleRate = state.requestedSampleRate;

    // Read without prompting; only NotDetermined leads to a consent request.
    const auto permission = backend->currentPermissionState();
    state.permissionState = permission;
    ++state.revision;

    if (permission == AudioInputPermissionState::NotDetermined)
    {
        // The phase is set before requestPermission, because the callback may run before the call
        // returns, and handlePermissionAnswer ignores answers outside RequestingPermission.
        setPhaseAndStatus (Phase::RequestingPermission, "Waiting for the explicitly requested audio-input consent.");
        std::weak_ptr<FeasibilityAcquisitionController> weakSelf = weak_from_this();
        const auto generation = activationGeneration;
        backend->requestPermission (
            [weakSelf, generation] (AudioInputPermissionState answer) {
                // The weak pointer lets the answer be dropped if the controller is gone, and the
                // captured generation lets handlePermissionAnswer spot a superseded request.
                auto deliver = [weakSelf, generation, answer] {
                    if (auto self = weakSelf.lock())
                        self->handlePermissionAnswer (generation, answer);
                };
                auto* mm = juce::MessageManager::getInstanceWithoutCreating();
                // With no message manager, or already on the message thread, the answer is handled
                // inline; otherwise it is posted to the message thread.
                if (mm == nullptr || mm->isThisTheMessageThread())
                    deliver();
                else
                    juce::MessageManager::callAsync (std::move (deliver));
            });
        // True means consent is pending, not that the device is open.
        return true;
    }

    if (permission == AudioInputPermissionState::Granted)
    {
        // Open failures end in a non-engaged terminal phase, so the return value reflects them.
        openSelectedDevice();
        // Only a stream that is actually under way counts as accepted.
        return isEngagedPhase (state.phase);
    }

    // Any other permission state closes everything, which also gives back the process slot just
    // claimed.
    closeForTerminalState (Phase::Error,
                           "Audio-input permission is " + toString (permission) + "; acquisition remains inactive.",
                           Reason::DeviceCloseOrChange);
    return false;
}

void FeasibilityAcquisitionController::handlePermissionAnswer (std::uint64_t generation,
                                                               AudioInputPermissionState answer)
{
    // Ignored after shutdown, after a later disable, suspend or enable changed the generation, or
    // once the phase has left RequestingPermission.
    if (! isOperational() || generation != activationGeneration || state.phase != Phase::RequestingPermission)
        return;

    state.permissionState = answer;
    ++state.revision;

    if (answer == AudioInputPermissionState::Granted)
        openSelectedDevice();
    else
        closeForTerminalState (Phase::Error, "Audio-input consent did not become granted; acquisition remains inactive.",
                               Reason::DeviceCloseOrChange);
}

void FeasibilityAcquisitionController::openSelectedDevice()
{
    // The device is looked up again by UID instead of reusing enable's copy, because the inventory
    // in state is the authority at open time.
    const auto device = findSelectedDevice();
    if (! device.has_value() || device->inputChannelCount < 1)
    {
        closeForTerminalState (Phase::SelectedDeviceUnavailable, "The exact selected device became unavailable before open.",
                               Reason::DeviceCloseOrChange);
        return;
    }

    setPhaseAndStatus (Phase::Opening, "Opening the exact selected " CORVALE_AUDIO_LAYER " input device.");

    auto opened = backend->openInputDevice (*device, state.requestedInputChannels, state.requestedSampleRate,
                                            requestedBufferSize);
    // Replaced with the backend's facts even on failure, so the snapshot shows what the open
    // attempt reported.
    state.openFacts = opened.facts;

    // A failed result, no format, or no meter state each counts as a failed open; the backend is
    // still closed in every case.
    if (opened.result.failed() || ! opened.format.has_value() || opened.meters == nullptr)
    {
        closeForTerminalState (Phase::Error, "Input-device open/start failed. " + opened.result.getErrorMessage(),
                               Reason::DeviceCloseOrChange);
        return;
    }

    const auto& format = *opened.format;
    // Both the device's channel count and the active mask must equal the request exactly; a
    // partial layout is rejected.
    if (format.deviceInputChannelCount != device->inputChannelCount
        || format.activeChannelMask != state.requestedInputChannels)
    {
        closeForTerminalState (Phase::Error, "The active input layout did not match the exact requested physical-channel intent.",
                               Reason::DeviceCloseOrChange);
        return;
    }

    // A non-finite requested rate is rejected here as well. The mismatch flag is set after the
    // facts are copied so it is not overwritten.
    if (! sampleRateMatches (format.sampleRate, state.requestedSampleRate)
        || ! std::isfinite (state.requestedSampleRate))
    {
        state.openFacts.sampleRateMismatch = true;
        closeForTerminalState (Phase::Error,
                               "The device opened at " + rateText (format.sampleRate) + " Hz instead of the requested "
                                   + rateText (state.requestedSampleRate) + " Hz; acquisition was stopped.",
                               Reason::DeviceCloseOrChange);
        return;
    }

    // Exact equality only: for example, a request of 128 frames that opens at 256 stops with both
    // numbers in the message.
    if (format.bufferSizeSamples != requestedBufferSize)
    {
        state.openFacts.bufferSizeMismatch = true;
        closeForTerminalState (Phase::Error,
                               "The device opened at " + juce::String (format.bufferSizeSamples)
                                   + " frames instead of the requested " + juce::String (requestedBufferSize)
                                   + " frames; acquisition was stopped.",
                               Reason::DeviceCloseOrChange);
        return;
    }

    state.activeFormat = format;
    meterState = opened.meters;
    // One reading per device channel, with a negative count clamped to 0. poll copies meters only
    // while this size equals the meter state's channel count.
    state.meterReadings.assign (static_cast<std::size_t> (std::max (format.deviceInputChannelCount, 0)), MeterReading {});
    state.realtime = {};
    setPhaseAndStatus (Phase::AwaitingCallbacks, "Input stream started; waiting for callback activity.");
    // The deadline starts after open returns. With the production timeout, poll fails the stream
    // if no callback arrives within 2000 ms.
    activationDeadlineMs = nowMs() + activationTimeoutMs;
}

//==============================================================================
void FeasibilityAcquisitionController::disable (Reason reason)
{
    if (! isOperational())
        return;

    // Selection, channels, rate and buffer requests remain for a later explicit enable.
    closeForTerminalState (Phase::Inactive, "Acquisition disabled; device selection intent is preserved.", reason);
}

void FeasibilityAcquisitionController::suspend (Reason reason)
{
    if (! isOperational())
        return;

    const juce::String message ("Host suspension stopped acquisition. Re-enabling is explicit.");
    // An engaged stream is closed through the normal path.
    if (isEngagedPhase (state.phase))
    {
        closeForTerminalState (Phase::Suspended, message, reason);
        return;
    }

    // With no engaged stream there is nothing to close, but the generation bump still invalidates
    // any consent answer in flight.
    ++activationGeneration;
    resetRuntime();
    setPhaseAndStatus (Phase::Suspended, message);
}

void FeasibilityAcquisitionController::requestStopFromRealtime (FeasibilityRealtimeStopRequest request) noexcept
{
    if (request == FeasibilityRealtimeStopRequest::None)
        return;

    // The bridge is told at once on the audio thread; the controller's own state changes wait for
    // the next poll.
    bridge->beginStreamTransition (request == FeasibilityRealtimeStopRequest::PluginBypass ? Reason::BypassShutdown
                                                                                           : Reason::HostRelease);
    // A request already pending wins until the next poll consumes it.
    std::int32_t expected = 0;
    // A compare-exchange from 0 keeps the earlier request. For example, a bypass followed by a
    // host stop before poll is handled as a bypass.
    pendingRealtimeStop.compare_exchange_strong (expected, static_cast<std::int32_t> (request),
                                                 std::memory_order_acq_rel, std::memory_order_relaxed);
}

void FeasibilityAcquisitionController::poll()
{
    if (! isOperational())
        return;

    // The pending request is taken and cleared in one step, so each request is handled once.
    const auto request = static_cast<FeasibilityRealtimeStopRequest> (pendingRealtimeStop.exchange (0, std::memory_order_acq_rel));
    if (request == FeasibilityRealtimeStopRequest::PluginBypass)
    {
        suspend (Reason::BypassShutdown);
        // Overrides suspend's generic message with the specific cause.
        setStatus ("Plug-in bypass stopped acquisition. Re-enabling is explicit.");
        return;
    }
    if (request == FeasibilityRealtimeStopRequest::HostCallbacksStopped)
    {
        suspend (Reason::HostRelease);
        setStatus ("Host processing callbacks stopped. Acquisition closed; re-enabling is explicit.");
        return;
    }

    // Supervision only applies to phases in which the backend may have a device open.
    if (state.phase != Phase::Opening && state.phase != Phase::AwaitingCallbacks && state.phase != Phase::Active)
        return;

    const auto metrics = backend->pollMetrics();
    state.realtime = metrics.realtime;

    // Any sign that the device is not open and playing ends the stream. The reason records whether
    // the backend confirmed the device is unavailable.
    if (metrics.stopped || metrics.errored || ! metrics.deviceOpen || ! metrics.devicePlaying)
    {
        juce::String message = "The selected input device stopped or became unavailable.";
        if (metrics.lastError.isNotEmpty())
            message << " " << metrics.lastError;
        closeForTerminalState (Phase::DeviceLost, message,
                               metrics.deviceUnavailable ? Reason::ConfirmedDeviceLoss
                                                         : Reason::UnexplainedProducerCessation);
        return;
    }

    // Informational only; the open stream stays, because only the exact selected device matters.
    if (metrics.deviceListChanged)
        setStatus (CORVALE_AUDIO_LAYER " reported a device-list change, but the exact selected stream remains open and playing.");

    const auto callbackCount = state.realtime.callbackCount;
    if (state.phase == Phase::AwaitingCallbacks)
    {
        // The first non-zero callback count promotes the stream to Active and starts stall
        // tracking from that count.
        if (callbackCount != 0)
        {
            state.activationPending = false;
            setPhaseAndStatus (Phase::Active, "Independent input acquisition and the bounded realtime bridge are active.");
            lastCallbackCount = callbackCount;
            stalledPolls = 0;
        }
        else if (nowMs() >= activationDeadlineMs)
        {
            closeForTerminalState (Phase::Error, "The input device started but published no callback activity before "
                                                 "the bounded activation deadline.",
                                   Reason::DeviceCloseOrChange);
            return;
        }
    }

    // Runs in the same poll as promotion, so that poll counts as one unchanged poll. The
    // post-increment check closes on the 20th consecutive unchanged poll, which is the promotion
    // poll plus 19 more.
    if (state.phase == Phase::Active)
    {
        if (callbackCount == lastCallbackCount)
        {
            if (stalledPolls++ >= kStalledPollLimit - 1)
            {
                closeForTerminalState (Phase::DeviceLost, "Independent input callbacks stopped advancing. Acquisition "
                                                          "closed without automatic reopen.",
                                       Reason::UnexplainedProducerCessation);
                return;
            }
        }
        else
        {
            lastCallbackCount = callbackCount;
            stalledPolls = 0;
        }
    }

    // Meters are copied only when the reading count matches the meter state, which keeps read
    // within its channel range.
    if (meterState != nullptr
        && state.meterReadings.size() == static_cast<std::size_t> (meterState->getPhysicalChannelCount()))
        for (std::size_t i = 0; i < state.meterReadings.size(); ++i)
            state.meterReadings[i] = meterState->read (static_cast<int> (i));
}

FeasibilityAcquisitionSnapshot FeasibilityAcquisitionController::getSnapshot() const
{
    // Registry ownership and bridge diagnostics are read at call time, not stored in state.
    auto copy = state;
    const auto inspection = processLocalAcquisitionRegistry().inspect (this);
    copy.processId = inspection.processId;
    copy.ownerGeneration = inspection.generation;
    copy.processHasOwner = inspection.hasOwner;
    copy.isProcessOwner = inspection.ownerIsCaller;
    copy.bridgeDiagnostics = bridge->getDiagnostics();
    return copy;
}

//==============================================================================
bool FeasibilityAcquisitionController::changeRequestRestartingStream (const std::function<void()>& apply,
                                                                      const std::function<void()>& undo)
{
    // A running stream is stopped, the request changed and the same stream enabled again; if
    // that fails the old request comes back, so the stored intent stays one that worked.
    const auto uid = state.selectedDeviceUid;
    // UID and selection are captured before disable, so the same stream can be re-enabled.
    const auto selection = state.channelSelection;
    const bool wasEngaged = isEngagedPhase (state.phase);
    // A stream that is not running is only changed, not restarted, and the call returns true.
    if (wasEngaged)
        disable (Reason::DeviceCloseOrChange);

    apply();
    if (wasEngaged && ! enable (uid, selection))
    {
        // Undo restores only the requested value; the stream stays closed with enable's failure
        // status.
        undo();
        return false;
    }
    return true;
}

bool FeasibilityAcquisitionController::setDevelopmentRequestedBufferSize (std::int32_t frames)
{
    // Needs a selected device in the inventory even when nothing is running, because the device
    // must advertise the size.
    if (! isSupportedPhysicalBufferSize (frames))
    {
        setStatus ("The requested physical buffer size is outside the Corvale product set.");
        return false;
    }

    const auto device = findSelectedDevice();
    if (! device.has_value() || ! advertisesBufferSize (device->bufferSizes, frames))
    {
        setStatus ("The selected device does not advertise the requested physical buffer size.");
        return false;
    }

    // An unchanged size returns true without restarting the stream.
    if (frames == requestedBufferSize)
        return true;

    const auto previous = requestedBufferSize;
    return changeRequestRestartingStream (
        [this, frames] {
            requestedBufferSize = frames;
            setStatus ("Physical-buffer request set to " + juce::String (frames) + " frames.");
        },
        [this, previous] { requestedBufferSize = previous; });
}

void FeasibilityAcquisitionController::restoreDevelopmentRequestedBufferSize (std::int32_t frames)
{
    // Used when restoring saved state: no device check and no restart, and an unsupported size
    // falls back to the default.
    requestedBufferSize = isSupportedPhysicalBufferSize (frames) ? frames : defaultPhysicalBufferSize;
}

bool FeasibilityAcquisitionController::setRequestedPhysicalSampleRate (double hz)
{
    if (! isSupportedPhysicalSampleRate (hz))
    {
        setStatus ("The requested physical sample rate is outside the Corvale product set.");
        return false;
    }

    const auto device = findSelectedDevice();
    if (! device.has_value() || ! advertisesSampleRate (device->sampleRates, hz))
    {
        setStatus ("The selected device does not advertise the requested Corvale physical sample rate.");
        return false;
    }

    // A rate that already matches by sampleRateMatches is treated as unchanged, so the stream is
    // not restarted.
    if (sampleRateMatches (hz, state.requestedSampleRate))
        return true;

    const auto previous = state.requestedSampleRate;
    return changeRequestRestartingStream (
        [this, hz] {
            state.requestedSampleRate = hz;
            // Shown in kHz, e.g. 48000 becomes "48.0 kHz".
            setStatus ("Physical sample-rate request set to " + juce::String (hz / 1000.0, 1) + " kHz.");
        },
        [this, previous] { state.requestedSampleRate = previous; });
}

void FeasibilityAcquisitionController::restoreRequestedPhysicalSampleRate (double hz)
{
    // Same as the buffer restore: no device check or restart, and an unsupported rate becomes the
    // default.
    state.requestedSampleRate = isSupportedPhysicalSampleRate (hz) ? hz : defaultPhysicalSampleRate;
}

} // namespace corvale
