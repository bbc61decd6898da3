/*
 * Owns the physical input device on the message thread. refreshDeviceList runs the framework scan
 * and the platform identity scan on the bounded worker. It then joins the two lists by position
 * into snapshots, and replaces the stored list only when every check passes. open validates a
 * request against the matching snapshot and configures, creates and opens the device on the
 * worker. It rejects any result that differs from the request, then prepares the lifecycle and the
 * engine, starts liveness monitoring and starts the stream. Teardown always releases the monitor
 * before stopping the device, and device closes go to the worker so a hung close cannot block the
 * caller.
 */
#include "devices/AudioDeviceController.h"

#include "devices/PhysicalFormatRules.h"
#include "devices/PlatformAudioLayer.h"

#include <algorithm>
#include <set>

namespace corvale
{

namespace
{
// Rates in error messages are shown with one decimal, for example "44100.0".
juce::String withOneDecimal (double value)
{
    return juce::String (value, 1);
}
} // namespace

juce::String AudioDeviceController::deviceDidNotAnswer (DeviceCallWorker::Outcome outcome) const
{
    // Busy means an earlier call that overran its bound still occupies the worker, so this call
    // never ran.
    if (outcome == DeviceCallWorker::Outcome::Busy)
        return "The audio device layer is still waiting for a device that does not answer.";
    // Any other unfinished outcome is a timeout: a 2000 ms bound reads "2.0 seconds".
    return "The device did not answer within " + juce::String ((double) deviceCallTimeout.count() / 1000.0, 1)
         + " seconds.";
}

AudioDeviceController::AudioDeviceController (std::unique_ptr<juce::AudioIODeviceType> type,
                                              std::unique_ptr<CoreAudioDeviceIdentityProvider> provider,
                                              AudioInputEngine& inputEngine, AudioInputStreamLifecycle* streamLifecycle,
                                              int deviceCallTimeoutMs)
    : deviceType (std::move (type)),
      identityProvider (std::move (provider)),
      engine (inputEngine),
      lifecycle (streamLifecycle),
      deviceCallTimeout (std::max (deviceCallTimeoutMs, 1))
{
    // Registering lets device-list changes reach audioDeviceListChanged; the destructor removes
    // the registration.
    if (deviceType != nullptr)
        deviceType->addListener (this);
}

AudioDeviceController::~AudioDeviceController()
{
    // Releases the monitor and stops the device before the listener is removed.
    close();
    if (deviceType != nullptr)
        deviceType->removeListener (this);
}

juce::Result AudioDeviceController::refreshDeviceList()
{
    // Every failure path empties the list, so callers never see a partial or stale inventory after
    // a failed refresh.
    auto fail = [this] (const char* message) {
        devices.clear();
        return juce::Result::fail (message);
    };

    if (deviceType == nullptr || identityProvider == nullptr)
        return fail ("JUCE and " CORVALE_AUDIO_LAYER " reported different input-device counts.");

    struct Listing
    {
        juce::StringArray juceNames;
        std::vector<CoreAudioInputDeviceRecord> records;
    };
    // Heap-shared so a scan still running after the wait gives up writes into storage it co-owns,
    // not into this frame.
    auto listing = std::make_shared<Listing>();
    const auto outcome = worker.call (
        [type = deviceType, provider = identityProvider, listing] {
            type->scanForDevices();
            listing->juceNames = type->getDeviceNames (true);
            listing->records = provider->scanInputDevices();
        },
        {}, deviceCallTimeout);
    if (outcome != DeviceCallWorker::Outcome::Finished)
    {
        devices.clear();
        return juce::Result::fail (deviceDidNotAnswer (outcome));
    }

    const auto& juceNames = listing->juceNames;
    std::vector<CoreAudioInputDeviceRecord> records;
    // Only records that pass the visibility filter are kept, so that their count and order can
    // line up with the framework's name list.
    for (auto& record : listing->records)
        if (isJuceVisibleCoreAudioInputDevice (record))
            records.push_back (std::move (record));

    // The join below is positional, so differing counts make it impossible.
    if ((size_t) juceNames.size() != records.size())
        return fail ("JUCE and " CORVALE_AUDIO_LAYER " reported different input-device counts.");

    std::vector<AudioDeviceSnapshot> joined;
    joined.reserve (records.size());

    for (size_t i = 0; i < records.size(); ++i)
    {
        const auto& record = records[i];

        if (! record.isValid() || record.inputChannelCount < 1)
            return fail (CORVALE_AUDIO_LAYER " reported an input device without valid identity.");

        if (record.inputChannelCount != record.inputChannelNames.size())
            return fail (CORVALE_AUDIO_LAYER " reported inconsistent input-channel metadata.");

        AudioDeviceSnapshot snapshot;
        snapshot.identity = { record.uid, record.name };
        // Assumes record i and framework name i describe the same device; the count check above is
        // the only guard on that pairing.
        snapshot.juceDeviceName = juceNames[(int) i];
        snapshot.sampleRates = record.availableSampleRates;
        // A device that advertises no rates falls back to its nominal rate. If that rate is 0 as
        // well, the list stays empty and every explicit rate request is refused.
        if (snapshot.sampleRates.empty() && record.nominalSampleRate > 0.0)
            snapshot.sampleRates = { record.nominalSampleRate };
        snapshot.bufferSizes = record.availableBufferSizes;
        if (snapshot.bufferSizes.empty() && record.bufferFrameSize > 0)
            snapshot.bufferSizes = { record.bufferFrameSize };
        snapshot.defaultSampleRate = record.nominalSampleRate;
        snapshot.defaultBufferSize = record.bufferFrameSize;

        // One channel entry per physical input, each carrying the device UID, the channel's index
        // and its platform name.
        for (int channel = 0; channel < record.inputChannelCount; ++channel)
            snapshot.inputChannels.push_back ({ record.uid, record.name, channel, record.inputChannelNames[channel],
                                                record.nominalSampleRate, record.inputChannelCount });

        joined.push_back (std::move (snapshot));
    }

    // Checked after the whole list is built; a duplicate UID would make lookup by UID in open
    // ambiguous.
    std::set<juce::String> uids;
    for (const auto& snapshot : joined)
        if (! uids.insert (snapshot.identity.uid).second)
            return fail (CORVALE_AUDIO_LAYER " reported a duplicate persistent device UID.");

    // The stored list changes only here, after every check has passed.
    devices = std::move (joined);
    return juce::Result::ok();
}

AudioDeviceOpenResult AudioDeviceController::open (const AudioDeviceOpenRequest& request)
{
    using Code = EngineErrorCode;
    // Closing first is what lets every failure below return with nothing open.
    close();

    const AudioDeviceSnapshot* snapshot = nullptr;
    // Exact UID match against the last refreshed list; a device missing from that list is
    // unavailable even if it is now plugged in.
    for (const auto& candidate : devices)
    {
        if (candidate.identity.uid == request.deviceUid)
        {
            snapshot = &candidate;
            break;
        }
    }

    if (snapshot == nullptr)
        return AudioDeviceOpenResult::failedResult (Code::DeviceNotAvailable,
                                                    "The selected device is not currently available.");

    const auto channelCount = (int) snapshot->inputChannels.size();
    const auto& mask = request.inputChannelMask;

    if (mask.isZero())
        return AudioDeviceOpenResult::failedResult (Code::ChannelSelectionInvalid, "No input channels are enabled.");

    // The mask's highest set bit must name an existing channel: with 2 channels, bit 2 fails.
    if (mask.getHighestBit() >= channelCount)
        return AudioDeviceOpenResult::failedResult (Code::ChannelSelectionInvalid,
                                                    "A requested input channel is not available.");

    // Only an explicit rate is checked against the advertised list; the default rate is taken as
    // it stands.
    if (request.sampleRate > 0.0)
    {
        if (! advertisesSampleRate (snapshot->sampleRates, request.sampleRate))
            return AudioDeviceOpenResult::failedResult (Code::SampleRateUnavailable,
                                                        "The requested sample rate is not available.");
    }

    const int bufferSize = request.bufferSizeSamples > 0 ? request.bufferSizeSamples : defaultPhysicalBufferSize;

    // The product-set check runs before the device's own advertised sizes are consulted.
    if (! isSupportedPhysicalBufferSize (bufferSize))
        return AudioDeviceOpenResult::failedResult (Code::BufferSizeUnavailable,
                                                    "The requested buffer size is outside the Corvale product set.");

    if (! advertisesBufferSize (snapshot->bufferSizes, bufferSize))
        return AudioDeviceOpenResult::failedResult (Code::BufferSizeUnavailable,
                                                    "The requested buffer size is not available.");

    const double rate = request.sampleRate > 0.0 ? request.sampleRate : snapshot->defaultSampleRate;
    if (! (rate > 0.0))
        return AudioDeviceOpenResult::failedResult (Code::OpenFailed,
                                                    "The device did not report a usable default format.");

    // Configuring, creating and opening happen on the worker; the worker owns what they made
    // until they finish in time, and closes it itself when they do not.
    struct Opening
    {
        juce::Result configured = juce::Result::ok();
        std::shared_ptr<juce::AudioIODevice> device;
        juce::String openError;
    };
    // Shared with both worker jobs so their results survive past this call if they finish late.
    auto opening = std::make_shared<Opening>();
    const auto outcome = worker.call (
        [type = deviceType, provider = identityProvider, opening, uid = snapshot->identity.uid,
         juceName = snapshot->juceDeviceName, mask, rate, bufferSize, channelCount] {
            // The native buffer is set before the device is created; a failure skips creation
            // entirely.
            opening->configured = provider->configureBufferFrameSize (uid, bufferSize);
            if (opening->configured.failed())
                return;
            opening->device.reset (type->createDevice ({}, juceName));
            // open is skipped when the channel counts disagree, leaving openError empty; the
            // mismatch is caught after the wait.
            if (opening->device != nullptr && opening->device->getInputChannelNames().size() == channelCount)
                opening->openError = opening->device->open (mask, {}, rate, bufferSize);
        },
        [opening] {
            if (opening->device != nullptr)
                opening->device->close();
            opening->device.reset();
        },
        deviceCallTimeout);

    if (outcome != DeviceCallWorker::Outcome::Finished)
        return AudioDeviceOpenResult::failedResult (Code::OpenFailed, "The input device could not be opened. "
                                                                          + deviceDidNotAnswer (outcome));

    if (opening->configured.failed())
        return AudioDeviceOpenResult::failedResult (
            Code::OpenFailed,
            "The input device's native buffer could not be configured. " + opening->configured.getErrorMessage());

    // From here the controller owns the device, and later failures must close it through
    // closeAndFail.
    device = std::move (opening->device);
    if (device == nullptr)
        return AudioDeviceOpenResult::failedResult (Code::DeviceCreationFailed,
                                                    "The selected input device could not be created.");

    // No close is needed here because the worker skipped open for this channel count.
    if (device->getInputChannelNames().size() != channelCount)
    {
        device.reset();
        return AudioDeviceOpenResult::failedResult (
            Code::ChannelCountMismatch,
            "JUCE and " CORVALE_AUDIO_LAYER " reported different channel counts for the selected input device.");
    }

    // Moves the member out, so device is null again when the failure returns.
    auto closeAndFail = [this] (Code code, const juce::String& message) {
        closeOnWorker (std::move (device));
        return AudioDeviceOpenResult::failedResult (code, message);
    };

    if (opening->openError.isNotEmpty())
        return closeAndFail (Code::OpenFailed, "The input device could not be opened. " + opening->openError);

    const auto openedRate = device->getCurrentSampleRate();
    // An exact match is required; a device that opened at another rate is closed rather than used.
    if (! sampleRateMatches (openedRate, rate))
        return closeAndFail (Code::SampleRateUnavailable, "The input device opened at " + withOneDecimal (openedRate)
                                                              + " Hz instead of the exact request of "
                                                              + withOneDecimal (rate) + " Hz.");

    const auto activeMask = device->getActiveInputChannels();
    // The active mask must equal the request bit for bit, with no extra or missing channels.
    if (activeMask != mask)
        return closeAndFail (Code::ChannelMaskMismatch, "The device activated a different input-channel mask.");

    std::vector<std::int32_t> activeChannels;
    // Lists set bits in ascending order: a mask with bits 0 and 2 gives {0, 2}.
    for (int bit = activeMask.findNextSetBit (0); bit >= 0; bit = activeMask.findNextSetBit (bit + 1))
        activeChannels.push_back (bit);

    meters = std::make_shared<LevelMeterState> (channelCount, activeMask);

    AudioInputStreamPreparation preparation;
    preparation.deviceInputChannelCount = channelCount;
    preparation.activeInputChannels = activeChannels;
    preparation.sampleRate = device->getCurrentSampleRate();
    preparation.bufferSizeSamples = device->getCurrentBufferSizeSamples();
    preparation.highResolutionTicksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
    // Each stream gets a fresh generation greater than zero, so 0 can mean "no stream" in the
    // atomics.
    preparation.streamGeneration = ++generationCounter;
    preparation.meters = meters;
    preparation.lifecycle = lifecycle;

    // The lifecycle is prepared first so its realtime consumer can be handed to the engine in the
    // same preparation.
    if (lifecycle != nullptr)
    {
        AudioInputStreamFacts facts;
        facts.deviceUid = snapshot->identity.uid;
        facts.deviceInputChannelCount = channelCount;
        facts.activeInputChannels = activeChannels;
        facts.activeChannelMask = activeMask;
        facts.sampleRate = preparation.sampleRate;
        facts.bufferSizeSamples = preparation.bufferSizeSamples;
        facts.streamGeneration = preparation.streamGeneration;
        lifecycle->prepareForStream (facts);
        preparation.blockConsumer = lifecycle->getRealtimeInputConsumer();
    }

    engine.prepare (preparation);

    // Reset so that a loss of this new stream can be reported once. The monitored generation is
    // set before monitoring starts so its first report already matches.
    unavailableGeneration.store (0);
    monitoredGeneration.store (preparation.streamGeneration);
    livenessStatus.clear();

    auto monitorStart =
        identityProvider->monitorDeviceLiveness (snapshot->identity.uid, preparation.streamGeneration, *this);
    // A monitor that cannot start is not fatal: the stream proceeds and the status records the
    // fallback to polling.
    if (monitorStart.status.wasOk() && monitorStart.monitor != nullptr)
    {
        livenessMonitor = std::move (monitorStart.monitor);
        livenessStatus = "Native " CORVALE_AUDIO_LAYER " DeviceIsAlive monitoring is active.";
    }
    else
    {
        livenessStatus = "Native DeviceIsAlive monitoring unavailable; retaining existing stream polling. "
                       + monitorStart.status.getErrorMessage();
    }

    // Starts last, after the engine, lifecycle and monitor are ready for the callbacks.
    device->start (&engine);

    if (device->isPlaying())
    {
        AudioDeviceOpenResult opened;
        opened.result = juce::Result::ok();
        opened.errorCode = Code::Ok;
        opened.identity = snapshot->identity;
        opened.format = ActiveInputFormat { device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples(),
                                            device->getInputLatencyInSamples(), channelCount, activeMask };
        opened.meters = meters;
        opened.nativeLivenessMonitoringActive = livenessMonitor != nullptr;
        opened.livenessStatus = livenessStatus;
        return opened;
    }

    // Read before teardown, because stopAndForgetDevice moves the device away.
    const auto lastError = device->getLastError();
    const auto monitorStop = releaseDeviceLivenessMonitor();
    stopAndForgetDevice();

    juce::String message ("The input stream could not be started.");
    if (lastError.isNotEmpty())
        message << " " << lastError;
    if (monitorStop.failed())
        message << " " << monitorStop.getErrorMessage();
    return AudioDeviceOpenResult::failedResult (Code::StartFailed, message);
}

void AudioDeviceController::close()
{
    // The monitor goes first so the generation is cleared before the device stops.
    releaseDeviceLivenessMonitor();
    stopAndForgetDevice();
}

void AudioDeviceController::stopAndForgetDevice()
{
    if (device == nullptr)
        return;

    // The device's stop makes the engine tell the lifecycle, before the engine forgets
    // the stream's generation. Stopping only takes the callback away; from here on the
    // device calls nothing of ours, so its close may take as long as it takes.
    device->stop();
    engine.release();
    if (lifecycle != nullptr)
        lifecycle->releaseFromStream();
    meters.reset();

    // The close itself runs on the worker; this thread waits at most the bound.
    closeOnWorker (std::move (device));
}

void AudioDeviceController::closeOnWorker (std::shared_ptr<juce::AudioIODevice> closing)
{
    // Closed and released on the worker whatever the outcome: now, later when a hung close
    // returns, or after an earlier call that still hangs.
    auto job = [closing] { closing->close(); };
    // Busy means the job never ran, so it is posted to run after the hung call. On a timeout the
    // job is already running and will finish the close itself.
    if (worker.call (job, {}, deviceCallTimeout) == DeviceCallWorker::Outcome::Busy)
        worker.post (job);
}

juce::Result AudioDeviceController::releaseDeviceLivenessMonitor()
{
    // Cleared before the monitor stops, and the stop waits for a report in flight: no
    // loss report outlives the stream.
    monitoredGeneration.store (0);

    if (livenessMonitor == nullptr)
        return juce::Result::ok();

    // The status text is replaced only when stopping fails.
    const auto stopped = livenessMonitor->stopMonitoring();
    livenessMonitor.reset();
    if (stopped.failed())
        livenessStatus = stopped.getErrorMessage();
    return stopped;
}

bool AudioDeviceController::consumeDeviceListChangeRequest() noexcept
{
    // Reading clears the flag, so each change notification is consumed once.
    return deviceListChangeRequested.exchange (false);
}

RuntimeDeviceMetrics AudioDeviceController::pollRuntimeMetrics()
{
    RuntimeDeviceMetrics metrics;
    metrics.engineEvents = engine.readAndConsumeEvents();
    metrics.nativeLivenessMonitoringActive = livenessMonitor != nullptr;
    metrics.livenessStatus = livenessStatus;

    if (device != nullptr)
    {
        metrics.deviceOpen = device->isOpen();
        metrics.devicePlaying = device->isPlaying();
        metrics.lastError = device->getLastError();
        const auto xruns = device->getXRunCount();
        // A negative count means the device cannot report xruns; it is reported as 0 with
        // availability false.
        metrics.xrunCountAvailable = xruns >= 0;
        metrics.xrunCount = std::max (xruns, 0);
    }

    return metrics;
}

void AudioDeviceController::audioDeviceListChanged()
{
    // Only raises a flag; the message thread picks it up through consumeDeviceListChangeRequest.
    deviceListChangeRequested.store (true);
}

void AudioDeviceController::coreAudioDeviceBecameUnavailable (std::uint64_t streamGeneration) noexcept
{
    // Reports for generation 0, for a stream already replaced or for a stream already released are
    // dropped.
    if (streamGeneration == 0 || streamGeneration != monitoredGeneration.load())
        return;

    std::uint64_t expected = 0;
    // Swapping from 0 lets only the first report per stream publish; open resets it for the next
    // stream.
    if (unavailableGeneration.compare_exchange_strong (expected, streamGeneration))
        engine.publishDeviceUnavailableFromBackend (true);
}

} // namespace corvale
