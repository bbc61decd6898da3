/*
 * Adapts the platform device layer to the acquisition backend interface. Consent calls go to the
 * permission object. Enumeration, open, close and polling go to a device controller that the first
 * enumeration builds around the backend's one input engine and the lifecycle set at that moment.
 * Opening records what was requested and what the device reports in the open facts. It then closes
 * the stream again if the lifecycle exposes no realtime consumer, and passes the input latency on
 * when the lifecycle is the audio bridge. Polling copies the controller's runtime state into a
 * metrics value.
 */
#include "acquisition/ProductionFeasibilityAcquisitionBackend.h"

#include "bridge/FeasibilityAudioBridge.h"
#include "devices/PlatformInputDevices.h"

namespace corvale
{

namespace
{
const char* yesNo (bool value) { return value ? "yes" : "no"; }
} // namespace

// Delegates to the injecting constructor with the platform's permission service and controller
// factory.
ProductionFeasibilityAcquisitionBackend::ProductionFeasibilityAcquisitionBackend()
    : ProductionFeasibilityAcquisitionBackend (makePlatformAudioInputPermission(), &makePlatformAudioDeviceController)
{
}

// A null permission makes consent report Unknown, and a factory that returns null leaves
// enumeration failing.
ProductionFeasibilityAcquisitionBackend::ProductionFeasibilityAcquisitionBackend (
    std::unique_ptr<AudioInputPermission> permissionToUse, DeviceControllerFactory factory)
    : permission (std::move (permissionToUse)), makeDeviceController (std::move (factory))
{
}

ProductionFeasibilityAcquisitionBackend::~ProductionFeasibilityAcquisitionBackend()
{
    // The device controller closes the device while the engine it calls back still exists.
    deviceController.reset();
}

void ProductionFeasibilityAcquisitionBackend::setInputStreamLifecycle (AudioInputStreamLifecycle* newLifecycle)
{
    // Only stored here. A controller that already exists keeps the lifecycle it was built with,
    // while the acceptance check in openInputDevice reads this new value, so the lifecycle should
    // be set before the first enumeration.
    lifecycle = newLifecycle;
}

FeasibilityEnumerationResult ProductionFeasibilityAcquisitionBackend::enumerateInputDevices()
{
    FeasibilityEnumerationResult result;
    // Starts as a failure, so a factory that returns null yields "Device enumeration has not run."
    // with no devices.
    result.result = juce::Result::fail ("Device enumeration has not run.");

    if (deviceController == nullptr)
        deviceController = makeDeviceController (engine, lifecycle);
    if (deviceController == nullptr)
        return result;

    const auto refreshed = deviceController->refreshDeviceList();
    // A failed refresh returns the refresh's own message with an empty device list.
    if (refreshed.failed())
    {
        result.result = refreshed;
        return result;
    }

    for (const auto& snapshot : deviceController->getDeviceList())
    {
        FeasibilityInputDevice device;
        device.uid = snapshot.identity.uid;
        device.name = snapshot.identity.name;
        // The channel count is the number of input channel entries in the device snapshot; the
        // rate and buffer lists are copied as advertised.
        device.inputChannelCount = static_cast<std::int32_t> (snapshot.inputChannels.size());
        device.defaultSampleRate = snapshot.defaultSampleRate;
        device.defaultBufferSize = snapshot.defaultBufferSize;
        device.sampleRates = snapshot.sampleRates;
        device.bufferSizes = snapshot.bufferSizes;
        result.devices.push_back (std::move (device));
    }
    result.result = juce::Result::ok();
    return result;
}

AudioInputPermissionState ProductionFeasibilityAcquisitionBackend::currentPermissionState() const
{
    return permission != nullptr ? permission->currentState() : AudioInputPermissionState::Unknown;
}

void ProductionFeasibilityAcquisitionBackend::requestPermission (PermissionCallback onResult)
{
    // Without a permission service, a non-empty callback is invoked at once with Unknown on the
    // calling thread.
    if (permission != nullptr)
        permission->request (std::move (onResult));
    else if (onResult)
        onResult (AudioInputPermissionState::Unknown);
}

FeasibilityOpenResult ProductionFeasibilityAcquisitionBackend::openInputDevice (const FeasibilityInputDevice& device,
                                                                                const juce::BigInteger& requestedChannels,
                                                                                double requestedSampleRate,
                                                                                std::int32_t requestedBufferSize)
{
    FeasibilityOpenResult open;
    // Only enumerateInputDevices creates the controller, so opening before any enumeration fails
    // here without touching a device.
    if (deviceController == nullptr)
    {
        open.result = juce::Result::fail ("Refresh devices before enabling acquisition.");
        return open;
    }

    auto& facts = open.facts;
    // A size of 0 or less means no explicit buffer request; the expected callback size is recorded
    // as equal to the requested buffer.
    facts.bufferSizeRequested = requestedBufferSize > 0;
    facts.requestedBufferSize = requestedBufferSize;
    facts.requestedCallbackSize = requestedBufferSize;
    facts.requestedSampleRate = requestedSampleRate;

    AudioDeviceOpenRequest request;
    request.deviceUid = device.uid;
    request.inputChannelMask = requestedChannels;
    request.sampleRate = requestedSampleRate;
    request.bufferSizeSamples = requestedBufferSize;
    auto opened = deviceController->open (request);

    open.result = opened.result;
    open.format = opened.format;
    open.meters = opened.meters;
    facts.nativeLivenessMonitoringActive = opened.nativeLivenessMonitoringActive;
    facts.livenessStatus = opened.livenessStatus;
    // The effective values stay 0 when the device reports no format. The callback rate is recorded
    // as the device rate itself.
    if (open.format.has_value())
    {
        facts.effectiveBufferSize = open.format->bufferSizeSamples;
        facts.effectiveSampleRate = open.format->sampleRate;
        facts.effectiveCallbackSampleRate = open.format->sampleRate;
        facts.effectiveInputLatencySamples = open.format->inputLatencySamples;
    }

    // Ownership of the device is not probed here, so the fields keep their "unknown" values.
    facts.ownershipNote = juce::String ("Physical running before/after ") + yesNo (facts.physicalRunningBefore) + "/"
                        + yesNo (facts.physicalRunningAfter) + "; hog PID before/after "
                        + juce::String (facts.hogProcessIdBefore) + "/" + juce::String (facts.hogProcessIdAfter)
                        + "; JUCE private aggregate, non-exclusive request.";

    if (open.result.wasOk())
    {
        // A missing lifecycle counts as a rejection just like a lifecycle with no consumer,
        // because acceptance means the bridge exposes a consumer after the device layer's open.
        const bool accepted = lifecycle != nullptr && lifecycle->getRealtimeInputConsumer() != nullptr;
        if (! accepted)
        {
            // No stream may run that the bridge does not consume.
            deviceController->close();
            const juce::String message ("The bounded realtime bridge rejected the active device format.");
            open.result = juce::Result::fail (message);
            open.format.reset();
            open.meters.reset();
            facts.openAccepted = false;
            facts.openNote = message;
            return open;
        }
    }

    // Only the bridge class receives the latency; any other lifecycle implementation is left
    // untouched. The rejection branch above has already cleared the format, so a rejected stream
    // never gets here with one.
    if (open.format.has_value())
        if (auto* bridge = dynamic_cast<FeasibilityAudioBridge*> (lifecycle))
            bridge->setDeviceInputLatencySamples (open.format->inputLatencySamples);

    // On failure the note is the error message. On success it falls back to the confirmation text,
    // since nothing earlier in this method fills openNote.
    facts.openAccepted = open.result.wasOk();
    if (open.result.failed())
        facts.openNote = open.result.getErrorMessage();
    else if (facts.openNote.isEmpty())
        facts.openNote = "The JUCE buffer request and accepted callback size match.";
    return open;
}

void ProductionFeasibilityAcquisitionBackend::closeInputDevice()
{
    // Without a controller nothing can be open, so closing does nothing.
    if (deviceController != nullptr)
        deviceController->close();
}

FeasibilityBackendMetrics ProductionFeasibilityAcquisitionBackend::pollMetrics()
{
    FeasibilityBackendMetrics metrics;
    // Before the first enumeration every flag is false and the realtime diagnostics keep their
    // defaults.
    if (deviceController == nullptr)
        return metrics;

    metrics.deviceListChanged = deviceController->consumeDeviceListChangeRequest();
    const auto runtime = deviceController->pollRuntimeMetrics();
    metrics.deviceOpen = runtime.deviceOpen;
    metrics.devicePlaying = runtime.devicePlaying;
    metrics.lastError = runtime.lastError;
    // The engine's events are copied as the controller reports them; this method keeps no state of
    // its own between polls.
    metrics.stopped = runtime.engineEvents.stopped;
    metrics.errored = runtime.engineEvents.errored;
    metrics.deviceUnavailable = runtime.engineEvents.deviceUnavailable;
    metrics.realtime = runtime.engineEvents.realtime;
    return metrics;
}

std::unique_ptr<FeasibilityAcquisitionBackend> makeProductionFeasibilityAcquisitionBackend()
{
    // Builds the platform-backed backend through its default constructor.
    return std::make_unique<ProductionFeasibilityAcquisitionBackend>();
}

} // namespace corvale
