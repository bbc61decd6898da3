/*
 * Runs the plug-in. The processor keeps the project's intent in a PluginProjectState under
 * stateLock and drives an acquisition controller and its audio bridge from the message thread.
 * processBlock has the bridge fill scratch storage and maps it onto the host's output channels.
 * Host calls that may arrive on other threads, prepareToPlay and setStateInformation, record their
 * results and leave the controller work to handleAsyncUpdate or the timer. The ...FromUser
 * operations validate a candidate state, stop acquisition when needed, store the state and restart
 * or leave it stopped. The timer applies queued restores, polls, performs the automatic Protected
 * fallback, publishes latency and clears the intent once acquisition stops.
 */
#include "plugin/FeasibilityPluginProcessor.h"

#include "acquisition/FeasibilityProductSet.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "editor/FeasibilityPluginEditor.h"

namespace corvale
{

namespace
{
using Reason = AudioInputStreamTransitionReason;
} // namespace

// One stereo input bus and one stereo output bus by default. isBusesLayoutSupported also accepts
// mono on either bus.
juce::AudioProcessor::BusesProperties FeasibilityPluginProcessor::makeBusesProperties()
{
    return BusesProperties()
        .withInput ("Host Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Acquired Output", juce::AudioChannelSet::stereo(), true);
}

// A null controller means the production one. The bridge is always taken from whichever controller
// ends up in use, so one argument supplies both.
FeasibilityPluginProcessor::FeasibilityPluginProcessor (std::shared_ptr<FeasibilityAcquisitionController> c,
                                                        std::shared_ptr<FeasibilityLifecycleMonitor> monitor)
    : juce::AudioProcessor (makeBusesProperties()),
      controller (c != nullptr ? std::move (c) : FeasibilityAcquisitionController::createProduction()),
      bridge (controller->getAudioBridge()),
      lifecycleMonitor (std::move (monitor))
{
    // The processor keeps a raw pointer after addParameter takes ownership. Listening to the
    // parameter lets a host's bypass change stop acquisition straight away.
    auto parameter = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", 1 }, "Bypass", false);
    bypassParameter = parameter.get();
    addParameter (parameter.release());
    bypassParameter->addListener (this);

    bump (&FeasibilityLifecycleMonitor::constructed);
    startTimer (kTimerIntervalMs);
}

FeasibilityPluginProcessor::~FeasibilityPluginProcessor()
{
    // A host may destroy us on a thread of its own while the message thread is inside our
    // timer or a queued restore: hold it still until supervision has stopped and the device
    // is closed (closing is bounded by the device layer).
    std::unique_ptr<juce::MessageManagerLock> holdMessageThread;
    if (! isOnMessageThread())
        holdMessageThread = std::make_unique<juce::MessageManagerLock>();
    // The timer and any pending async update are cancelled first, so neither can reach the
    // controller after it shuts down below.
    stopTimer();
    cancelPendingUpdate();
    bypassParameter->removeListener (this);
    controller->shutdown();
    bump (&FeasibilityLifecycleMonitor::destroyed);
}

bool FeasibilityPluginProcessor::isOnMessageThread() const
{
    // Without a message manager there is no other thread that could run our timer.
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager == nullptr || messageManager->isThisTheMessageThread();
}

void FeasibilityPluginProcessor::bump (std::atomic<std::int32_t> FeasibilityLifecycleMonitor::*counter) noexcept
{
    // The monitor is optional; without one every count is dropped. Relaxed order is enough because
    // the counts order no other memory.
    if (lifecycleMonitor != nullptr)
        ((*lifecycleMonitor).*counter).fetch_add (1, std::memory_order_relaxed);
}

//==============================================================================
void FeasibilityPluginProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // A maximum of zero or less is treated as 1, so the scratch storage and the block-size check
    // in processBlock stay usable.
    const auto blockSize = std::max (maximumExpectedSamplesPerBlock, 1);
    preparedHostBlockSize.store (blockSize, std::memory_order_relaxed);
    hostSamplePosition = 0;
    // Reallocates only when the size changes; the audio thread only borrows this storage.
    acquiredScratch.setSize (2, blockSize, false, true, false);
    // hostPrepared records whether the bridge accepted the host's format, and processBlock outputs
    // silence until it does. Latency is published here only on the message thread; otherwise
    // handleAsyncUpdate publishes it.
    hostPrepared.store (bridge->prepareHost (sampleRate, blockSize, 2), std::memory_order_relaxed);
    if (isOnMessageThread())
        publishLatency();
    else
        triggerAsyncUpdate();
    bump (&FeasibilityLifecycleMonitor::prepared);
}

void FeasibilityPluginProcessor::releaseResources()
{
    // Undoes prepareToPlay. With hostPrepared false and the block size 0, processBlock outputs
    // silence until the next prepare.
    hostPrepared.store (false, std::memory_order_relaxed);
    bridge->releaseHost();
    acquiredScratch.setSize (0, 0);
    preparedHostBlockSize.store (0, std::memory_order_relaxed);
    hostSamplePosition = 0;
    bump (&FeasibilityLifecycleMonitor::released);
}

bool FeasibilityPluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // Requires exactly one input and one output bus, each mono or stereo. Mono in with stereo out,
    // and the reverse, are both accepted.
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1)
        return false;
    const auto monoOrStereo = [] (const juce::AudioChannelSet& set) { return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo(); };
    return monoOrStereo (layouts.getMainInputChannelSet()) && monoOrStereo (layouts.getMainOutputChannelSet());
}

juce::AudioProcessorParameter* FeasibilityPluginProcessor::getBypassParameter() const { return bypassParameter; }

juce::AudioProcessorEditor* FeasibilityPluginProcessor::createEditor()
{
    bump (&FeasibilityLifecycleMonitor::editorsCreated);
    return new FeasibilityPluginEditor (*this);
}

//==============================================================================
void FeasibilityPluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    // MIDI is never passed through.
    midi.clear();

    // Silence while the host is unprepared or the bypass parameter is on.
    if (! hostPrepared.load (std::memory_order_relaxed) || bypassParameter->get())
    {
        buffer.clear();
        return;
    }

    // A block longer than the prepared maximum does not fit the scratch storage, so it is reported
    // to the bridge and silenced. For example, after preparing for 512 samples, a 1024-sample
    // block is silenced.
    if (buffer.getNumSamples() > preparedHostBlockSize.load (std::memory_order_relaxed))
    {
        bridge->reportHostBlockContractViolation();
        buffer.clear();
        return;
    }

    processAcquiredAudio (buffer);
}

void FeasibilityPluginProcessor::processAcquiredAudio (juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    // A view over the scratch storage: the constructor keeps up to 32 channel pointers in
    // the buffer object itself, so nothing is allocated here.
    juce::AudioBuffer<float> view (acquiredScratch.getArrayOfWritePointers(), 2, n);
    // clear() marks the view as cleared. If the bridge writes nothing, hasBeenCleared stays true
    // below and the host buffer stays silent without any copying.
    view.clear();

    // The bridge gets the position of this block's first sample. The counter restarts at 0 on each
    // prepare and release and advances only for blocks that reach this point.
    const auto position = hostSamplePosition;
    hostSamplePosition += static_cast<std::uint64_t> (n);
    bridge->processHostBlock (view, isNonRealtime(), position, FeasibilityAudioBridge::currentHostTimeNanoseconds());

    // Mode and fold policy are read once per block from atomics that user changes and restores
    // write, so a change takes effect from the next block.
    const auto mode = realtimeAcquisitionMode.load (std::memory_order_relaxed);
    const auto policy = realtimeStereoToMonoPolicy.load (std::memory_order_relaxed);

    // The host buffer is cleared first, so any channel the mapping below does not write stays
    // silent.
    buffer.clear();
    if (view.hasBeenCleared() || n == 0)
        return;

    // The host's output bus decides the mapping; the buffer may hold more channels than that
    // (a stereo input with a mono output), and those stay silent.
    const int outputs = getTotalNumOutputChannels();
    // If the host buffer holds fewer channels than the output bus, nothing is copied and the block
    // stays silent.
    if (outputs > buffer.getNumChannels())
        return;
    // Mono output: mono acquisition or the Left policy takes channel 0, and Right takes channel 1.
    // Any other policy averages the two channels: samples 0.8 and 0.2 give (0.8 + 0.2) * 0.5 =
    // 0.5.
    if (outputs == 1)
    {
        if (mode == AcquisitionMode::Mono || policy == StereoToMonoPolicy::Left)
            buffer.copyFrom (0, 0, view, 0, 0, n);
        else if (policy == StereoToMonoPolicy::Right)
            buffer.copyFrom (0, 0, view, 1, 0, n);
        else
        {
            buffer.copyFrom (0, 0, view, 0, 0, n);
            buffer.addFrom (0, 0, view, 1, 0, n, 1.0f);
            buffer.applyGain (0, 0, n, 0.5f);
        }
    }
    else if (outputs == 2)
    {
        // Stereo output: mono acquisition copies channel 0 into both outputs, and stereo keeps
        // channels 0 and 1 apart.
        buffer.copyFrom (0, 0, view, 0, 0, n);
        buffer.copyFrom (1, 0, view, mode == AcquisitionMode::Mono ? 0 : 1, 0, n);
    }
}

// Outputs silence and asks the controller to stop through its audio-thread request, the same
// request the bypass parameter makes.
void FeasibilityPluginProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    midi.clear();
    buffer.clear();
    controller->requestStopFromRealtime (FeasibilityRealtimeStopRequest::PluginBypass);
}

void FeasibilityPluginProcessor::parameterValueChanged (int, float newValue)
{
    // Only a switch to on stops acquisition. Switching bypass off restarts nothing here.
    if (newValue >= 0.5f)
        controller->requestStopFromRealtime (FeasibilityRealtimeStopRequest::PluginBypass);
}

//==============================================================================
void FeasibilityPluginProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Saves a copy taken under the lock. If encoding fails the chunk is left empty, and the save
    // is counted either way.
    const auto copy = getProjectState();
    juce::String error;
    if (! encodePluginProjectState (copy, destData, error))
        destData.reset();
    bump (&FeasibilityLifecycleMonitor::stateSaved);
}

void FeasibilityPluginProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    juce::String error;
    // A negative size is read as zero bytes.
    auto decoded = decodePluginProjectState (data, static_cast<std::size_t> (std::max (sizeInBytes, 0)), error);

    // The intent taken here is what the next save writes. One that cannot be encoded would be
    // saved as an empty chunk over the host's good copy, and the project would fail to load.
    juce::MemoryBlock reencoded;
    if (decoded.has_value() && ! encodePluginProjectState (decoded->state, reencoded, error))
        decoded.reset();

    // A rejected chunk changes only the restore bookkeeping. The intent, the realtime copies and
    // the controller stay as they were, and the error text goes to the runtime snapshot.
    if (! decoded.has_value())
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        ++projectStateRestoreFailures;
        lastRestoreRejected = true;
        lastRestoreMigrated = false;
        lastRestoreMessage = error;
        return;
    }

    {
        const std::lock_guard<std::mutex> lock (stateLock);
        // restoreQueued marks a state the controller has not yet heard of. It is set under the
        // same lock as the state, so no reader sees one without the other.
        projectState = decoded->state;
        restoreQueued = true;
        ++projectStateRestoreSuccesses;
        lastRestoreRejected = false;
        lastRestoreMigrated = decoded->migrated;
        lastRestoreMessage = decoded->migrated ? decoded->message : juce::String ("Project state restored.");
    }
    // The audio thread's mode and fold copies change now, before the controller is told, so the
    // output mapping follows the restored project from the next block.
    storeRealtimeCopies (decoded->state);

    // Hosts restore on threads of their own (Ardour on its session loader, while the
    // wrapper's message thread runs our timer); the controller is the message thread's.
    if (isOnMessageThread())
        applyQueuedRestore();
    else
        triggerAsyncUpdate();
    bump (&FeasibilityLifecycleMonitor::stateRestored);
}

// Runs work posted from other threads: a restore queued by setStateInformation and latency left by
// prepareToPlay. Each step does nothing when there is nothing new.
void FeasibilityPluginProcessor::handleAsyncUpdate()
{
    applyQueuedRestore();
    publishLatency();
}

void FeasibilityPluginProcessor::applyQueuedRestore()
{
    {
        // Taking the flag under the lock applies each queued restore once, whether the async
        // update or the timer reaches it first.
        const std::lock_guard<std::mutex> lock (stateLock);
        if (! restoreQueued)
            return;
        restoreQueued = false;
    }

    // The intent as it stands now: a later restore, or a user's change made since, wins.
    const auto restored = getProjectState();
    // Acquisition stops before the restored transport policy and device requests reach the
    // controller. It is enabled again only if the restored project asks for it.
    controller->disable (Reason::ProjectStateRestore);
    bridge->requestTransportPolicy (restored.transportPolicy, Reason::ProjectStateRestore);
    passDeviceRequestsToController (restored);
    restoreEnablePending = false;
    // If the host is not yet prepared, the enable is deferred. The timer then enables once the
    // bridge reports a prepared host, unless a user action or a cleared intent cancels it first.
    if (restored.acquisitionIntentEnabled)
    {
        if (bridge->getDiagnostics().hostPrepared)
            controller->enable (restored.selectedDeviceUid, selectionFor (restored));
        else
            restoreEnablePending = true;
    }
    publishLatency();
}

//==============================================================================
void FeasibilityPluginProcessor::publishLatency()
{
    // setLatencySamples is called only when the value changes, so the host is not told on every
    // tick.
    const auto latency = bridge->getReportedLatencySamples();
    if (latency != reportedLatencySamples)
    {
        reportedLatencySamples = latency;
        setLatencySamples (latency);
    }
}

void FeasibilityPluginProcessor::notifyHost()
{
    // Tells the host that state outside the parameters changed.
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

void FeasibilityPluginProcessor::setIntentEnabled (bool enabled)
{
    const std::lock_guard<std::mutex> lock (stateLock);
    projectState.acquisitionIntentEnabled = enabled;
}

void FeasibilityPluginProcessor::passDeviceRequestsToController (const PluginProjectState& state)
{
    // The requested buffer size and rate are set before the device scan that looks for the saved
    // device uid.
    controller->restoreDevelopmentRequestedBufferSize (state.requestedBufferSize);
    controller->restoreRequestedPhysicalSampleRate (state.requestedPhysicalSampleRate);
    controller->refreshDevices (state.selectedDeviceUid);
}

void FeasibilityPluginProcessor::storeRealtimeCopies (const PluginProjectState& state) noexcept
{
    realtimeAcquisitionMode.store (state.acquisitionMode, std::memory_order_relaxed);
    realtimeStereoToMonoPolicy.store (state.stereoToMonoPolicy, std::memory_order_relaxed);
}

FeasibilityPhysicalChannelSelection FeasibilityPluginProcessor::selectionFor (const PluginProjectState& state)
{
    FeasibilityPhysicalChannelSelection selection;
    // Lists explicit channels only. Stereo pairs are sorted ascending, so first 3 and second 1
    // give {1, 3}. Mono uses the first channel alone and ignores the second.
    selection.allDeviceChannels = false;
    if (state.acquisitionMode == AcquisitionMode::Stereo)
        selection.channels = { std::min (state.firstPhysicalChannel, state.secondPhysicalChannel),
                               std::max (state.firstPhysicalChannel, state.secondPhysicalChannel) };
    else
        selection.channels = { state.firstPhysicalChannel };
    return selection;
}

// Returns a copy, so callers can read it without holding the lock.
PluginProjectState FeasibilityPluginProcessor::getProjectState() const
{
    const std::lock_guard<std::mutex> lock (stateLock);
    return projectState;
}

FeasibilityPhysicalChannelSelection FeasibilityPluginProcessor::currentSelection() const
{
    return selectionFor (getProjectState());
}

FeasibilityAcquisitionSnapshot FeasibilityPluginProcessor::getAcquisitionSnapshot() const
{
    return controller->getSnapshot();
}

ProductionPluginRuntimeSnapshot FeasibilityPluginProcessor::getProductionRuntimeSnapshot() const
{
    // The restore fields are copied under one lock so they agree with each other. The acquisition
    // snapshot and the host fields are read afterwards and may come from a slightly later moment.
    ProductionPluginRuntimeSnapshot snapshot;
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        snapshot.projectState = projectState;
        snapshot.projectStateRestoreSuccesses = projectStateRestoreSuccesses;
        snapshot.projectStateRestoreFailures = projectStateRestoreFailures;
        snapshot.lastRestoreRejected = lastRestoreRejected;
        snapshot.lastRestoreMigrated = lastRestoreMigrated;
        snapshot.lastRestoreMessage = lastRestoreMessage;
    }
    snapshot.acquisition = controller->getSnapshot();
    snapshot.reportedLatencySamples = reportedLatencySamples;
    snapshot.hostMaximumBlockSize = preparedHostBlockSize.load (std::memory_order_relaxed);
    snapshot.hostPrepared = hostPrepared.load (std::memory_order_relaxed);
    return snapshot;
}

bool FeasibilityPluginProcessor::refreshAcquisitionDevices()
{
    return controller->refreshDevices (getProjectState().selectedDeviceUid);
}

// Shared tail of the device and mode changes. If acquisition was running, it is enabled again with
// the recorded state; if that fails, the intent is dropped. The host is told either way, and the
// result is true when nothing needed starting.
bool FeasibilityPluginProcessor::restartAfterUserChange (const PluginProjectState& recorded, bool wasEnabled)
{
    bool started = true;
    if (wasEnabled)
    {
        started = controller->enable (recorded.selectedDeviceUid, selectionFor (recorded));
        if (! started)
            setIntentEnabled (false);
    }
    notifyHost();
    return started;
}

bool FeasibilityPluginProcessor::selectAcquisitionDeviceFromUser (const juce::String& uid)
{
    const auto current = getProjectState();
    // Selecting the device already chosen succeeds at once and leaves any pending restore enable
    // in place.
    if (uid == current.selectedDeviceUid)
        return true;
    restoreEnablePending = false; // the user decides from here on

    auto candidate = current;
    candidate.selectedDeviceUid = uid;
    if (candidate.validate().failed())
        return false;

    const bool wasEnabled = current.acquisitionIntentEnabled;
    // Any running stream stops before the controller switches device. The new uid is recorded even
    // when the controller does not find it, and the intent is then turned off.
    if (wasEnabled)
        controller->disable (Reason::DeviceCloseOrChange);
    const bool found = controller->selectDevice (uid);
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        projectState = candidate;
    }

    if (! found)
    {
        setIntentEnabled (false);
        notifyHost();
        return false;
    }
    return restartAfterUserChange (candidate, wasEnabled);
}

bool FeasibilityPluginProcessor::setAcquisitionModeFromUser (AcquisitionMode mode)
{
    const auto current = getProjectState();
    if (mode == current.acquisitionMode)
        return true;
    restoreEnablePending = false; // the user decides from here on

    auto candidate = current;
    candidate.acquisitionMode = mode;

    // With a device chosen, the channels are fitted to its channel count. An out-of-range first
    // channel becomes 0. Stereo with an invalid or duplicate second channel resets to 0 and 1: a
    // 4-channel device with 2 and 2 becomes 0 and 1, while a 1-channel device refuses stereo.
    if (candidate.selectedDeviceUid.isNotEmpty())
    {
        const auto snapshot = controller->getSnapshot();
        const FeasibilityInputDevice* device = nullptr;
        for (const auto& d : snapshot.devices)
            if (d.uid == candidate.selectedDeviceUid)
                device = &d;
        // A device uid the controller does not list refuses any mode change.
        if (device == nullptr)
            return false;

        const auto channels = device->inputChannelCount;
        if (candidate.firstPhysicalChannel < 0 || candidate.firstPhysicalChannel >= channels)
            candidate.firstPhysicalChannel = 0;
        if (mode == AcquisitionMode::Stereo)
        {
            const auto second = candidate.secondPhysicalChannel;
            if (second < 0 || second >= channels || second == candidate.firstPhysicalChannel)
            {
                if (channels < 2)
                    return false;
                candidate.firstPhysicalChannel = 0;
                candidate.secondPhysicalChannel = 1;
            }
        }
    }

    if (candidate.validate().failed())
        return false;

    const bool wasEnabled = current.acquisitionIntentEnabled;
    if (wasEnabled)
        controller->disable (Reason::DeviceCloseOrChange);
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        projectState = candidate;
    }
    // Only the mode's realtime copy changes; the fold policy is left as it was.
    realtimeAcquisitionMode.store (mode, std::memory_order_relaxed);
    return restartAfterUserChange (candidate, wasEnabled);
}

// Both channels are taken as given. They are checked only by the validate call in
// setProjectStateIntent, not against the device's channel count as a mode change checks them.
bool FeasibilityPluginProcessor::setPhysicalChannelsFromUser (std::int32_t first, std::int32_t second)
{
    auto candidate = getProjectState();
    candidate.firstPhysicalChannel = first;
    candidate.secondPhysicalChannel = second;
    return setProjectStateIntent (candidate);
}

bool FeasibilityPluginProcessor::setStereoToMonoPolicyFromUser (StereoToMonoPolicy policy)
{
    auto candidate = getProjectState();
    candidate.stereoToMonoPolicy = policy;
    return setProjectStateIntent (candidate);
}

bool FeasibilityPluginProcessor::setProjectStateIntent (PluginProjectState newState)
{
    if (newState.validate().failed())
        return false;

    const auto current = getProjectState();
    // An identical state succeeds without touching the controller or the host.
    if (newState == current)
        return true;

    // A change to device, mode, channels, buffer size or rate counts as a new selection. Fold
    // policy and transport policy do not.
    const bool selectionChanged = newState.selectedDeviceUid != current.selectedDeviceUid || newState.acquisitionMode != current.acquisitionMode
                               || newState.firstPhysicalChannel != current.firstPhysicalChannel
                               || newState.secondPhysicalChannel != current.secondPhysicalChannel
                               || newState.requestedBufferSize != current.requestedBufferSize
                               || ! sampleRateMatches (newState.requestedPhysicalSampleRate, current.requestedPhysicalSampleRate);

    if (selectionChanged)
    {
        // A new selection stops acquisition and records the intent as off. Unlike device and mode
        // changes, this path does not restart it.
        controller->disable (Reason::DeviceCloseOrChange);
        newState.acquisitionIntentEnabled = false;
    }

    {
        const std::lock_guard<std::mutex> lock (stateLock);
        projectState = newState;
    }
    storeRealtimeCopies (newState);

    // Transport policy reaches the bridge only when it changed.
    if (newState.transportPolicy != current.transportPolicy)
        bridge->requestTransportPolicy (newState.transportPolicy, Reason::TransportPolicyChange);

    // Only a new selection concerns the device layer, and only a new device needs the
    // inventory scanned again: a fold or policy change must neither disturb a running stream
    // (a scan is refused while one runs, and the refusal would replace its status) nor rescan
    // the devices on the message thread.
    if (selectionChanged)
    {
        const auto recorded = getProjectState();
        controller->restoreDevelopmentRequestedBufferSize (recorded.requestedBufferSize);
        controller->restoreRequestedPhysicalSampleRate (recorded.requestedPhysicalSampleRate);
        if (recorded.selectedDeviceUid != current.selectedDeviceUid)
            controller->refreshDevices (recorded.selectedDeviceUid);
        else
            controller->selectDevice (recorded.selectedDeviceUid); // from the inventory it has
    }
    notifyHost();
    return true;
}

bool FeasibilityPluginProcessor::setRequestedBufferSizeFromUser (std::int32_t frames)
{
    // The controller is asked first, and the state is recorded only if it accepts, so a refused
    // size leaves the project unchanged.
    if (! controller->setDevelopmentRequestedBufferSize (frames))
        return false;
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        projectState.requestedBufferSize = frames;
    }
    notifyHost();
    return true;
}

bool FeasibilityPluginProcessor::setRequestedPhysicalSampleRateFromUser (double hz)
{
    // The rate is checked twice: against the supported rates, then by the controller. Either
    // refusal leaves the project unchanged.
    if (! isSupportedPhysicalSampleRate (hz))
        return false;
    if (! controller->setRequestedPhysicalSampleRate (hz))
        return false;
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        projectState.requestedPhysicalSampleRate = hz;
    }
    notifyHost();
    return true;
}

bool FeasibilityPluginProcessor::setTransportPolicyFromUser (AudioTransportPolicy policy)
{
    // Underlying values above 1 are refused before anything else is read.
    if (static_cast<std::uint8_t> (policy) > 1)
        return false;

    auto candidate = getProjectState();
    if (candidate.transportPolicy == policy)
        return true;
    candidate.transportPolicy = policy;
    if (candidate.validate().failed())
        return false;

    {
        const std::lock_guard<std::mutex> lock (stateLock);
        projectState.transportPolicy = policy;
        // A user's choice replaces an automatic fallback still waiting for confirmation, so the
        // timer will not mark that fallback as performed.
        automaticFallbackPending = false;
    }
    bridge->requestTransportPolicy (policy, Reason::TransportPolicyChange);
    notifyHost();
    return true;
}

bool FeasibilityPluginProcessor::requestAcquisitionEnabledFromUser (bool enabled)
{
    // Cancelled even when the request below then fails.
    restoreEnablePending = false; // the user decides from here on
    if (! enabled)
    {
        // Disabling always succeeds and clears the intent.
        controller->disable (Reason::ExplicitDisable);
        setIntentEnabled (false);
        notifyHost();
        return true;
    }

    const auto current = getProjectState();
    if (current.selectedDeviceUid.isEmpty())
        return false;
    // The buffer size result is not checked. A refused rate or a failed enable returns false and
    // leaves the intent unchanged.
    controller->setDevelopmentRequestedBufferSize (current.requestedBufferSize);
    if (! controller->setRequestedPhysicalSampleRate (current.requestedPhysicalSampleRate))
        return false;
    if (! controller->enable (current.selectedDeviceUid, selectionFor (current)))
        return false;

    setIntentEnabled (true);
    notifyHost();
    return true;
}

//==============================================================================
void FeasibilityPluginProcessor::timerCallback()
{
    // Each tick first applies any restore a host thread queued, then lets the controller poll.
    applyQueuedRestore();
    controller->poll();

    // The bridge's request is consumed on every tick, but it is acted on only while the project's
    // policy is Live, so an existing Protected choice stays as it is.
    if (bridge->consumeAutomaticProtectedFallbackRequest())
    {
        bool applied = false;
        {
            const std::lock_guard<std::mutex> lock (stateLock);
            if (projectState.transportPolicy == AudioTransportPolicy::Live)
            {
                projectState.transportPolicy = AudioTransportPolicy::Protected;
                automaticFallbackPending = true;
                applied = true;
            }
        }
        if (applied)
        {
            bridge->requestTransportPolicy (AudioTransportPolicy::Protected, Reason::AutomaticProtectedFallback);
            notifyHost();
        }
    }

    bool fallbackPending = false;
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        fallbackPending = automaticFallbackPending;
    }
    // The fallback counts as performed only once the bridge reports Protected as both requested
    // and applied. Until then the pending flag keeps it checked on each tick.
    if (fallbackPending)
    {
        const auto diagnostics = bridge->getDiagnostics();
        if (diagnostics.requestedPolicy == AudioTransportPolicy::Protected
            && diagnostics.appliedPolicy == AudioTransportPolicy::Protected)
        {
            bridge->markAutomaticProtectedFallbackPerformed();
            const std::lock_guard<std::mutex> lock (stateLock);
            automaticFallbackPending = false;
        }
    }

    publishLatency();

    // A deferred restore enable waits here for a prepared host. It is dropped if the intent has
    // been turned off in the meantime.
    if (restoreEnablePending)
    {
        const auto intent = getProjectState();
        if (! intent.acquisitionIntentEnabled)
            restoreEnablePending = false;
        else if (bridge->getDiagnostics().hostPrepared)
        {
            restoreEnablePending = false;
            controller->enable (intent.selectedDeviceUid, selectionFor (intent));
        }
    }

    const auto snapshot = controller->getSnapshot();
    // The intent stands while an enable is still deferred or acquisition is in an engaged phase.
    if (restoreEnablePending || isEngagedPhase (snapshot.phase))
        return;

    // Acquisition has stopped on its own, so the project no longer asks for it. The check
    // and the clearing are one step: a host thread may record a running project at any
    // moment, and the controller hears of that restore only on the next tick, so a
    // queued restore's intent is left for that tick to act on.
    bool cleared = false;
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        if (projectState.acquisitionIntentEnabled && ! restoreQueued)
        {
            projectState.acquisitionIntentEnabled = false;
            cleared = true;
        }
    }
    if (cleared)
        notifyHost();
}

} // namespace corvale

// The entry point the plug-in wrapper calls to create each instance; the host takes ownership of
// the returned processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new corvale::FeasibilityPluginProcessor();
}
