/*
 * Implements the acquisition backend interface from a Script that the test and the backend share:
 * the test fills in what enumeration, permission, open and polling return, then reads back
 * counters and the captured permission callback. Opening builds its format from the request unless
 * the script overrides a field, and it sizes meters from that format. pollMetrics serves queued
 * metrics first, one per call, and then the steady value. makeDevice and channelsOf build the
 * device records and channel selections the tests pass in.
 */
#pragma once

#include "acquisition/FeasibilityAcquisitionBackend.h"
#include "acquisition/FeasibilityPhysicalChannelSelection.h"
#include "devices/LevelMeterState.h"

#include <deque>
#include <memory>

namespace corvale::test
{

// A scripted backend: the test says what enumeration, consent and open return, and reads
// back what the controller asked for.
class FakeAcquisitionBackend : public FeasibilityAcquisitionBackend
{
public:
    struct Script
    {
        juce::Result enumeration = juce::Result::ok();
        std::vector<FeasibilityInputDevice> devices;
        AudioInputPermissionState permission = AudioInputPermissionState::Granted;
        juce::Result openResult = juce::Result::ok();
        double openedRate = 0.0;                    // 0: the requested rate
        std::int32_t openedBuffer = 0;              // 0: the requested size
        std::int32_t openedChannelCount = -1;       // -1: the device's count
        std::optional<juce::BigInteger> openedMask; // empty: the requested mask
        FeasibilityBackendMetrics metrics { true, true };
        std::deque<FeasibilityBackendMetrics> queuedMetrics; // served first, one per poll
        // Call counters that tests read to prove whether the controller enumerated, opened or
        // closed, and how often.
        int enumerationCount = 0;
        int openCount = 0;
        int closeCount = 0;
        // The callback from the last requestPermission call, kept until the test invokes it,
        // possibly after the controller is gone.
        PermissionCallback pendingPermission;
    };

    // Shared ownership keeps the script readable after the controller that owns this backend is
    // destroyed.
    explicit FakeAcquisitionBackend (std::shared_ptr<Script> s) : script (std::move (s)) {}

    // The lifecycle is ignored, so no bridge takes part in fake opens.
    void setInputStreamLifecycle (AudioInputStreamLifecycle*) override {}

    FeasibilityEnumerationResult enumerateInputDevices() override
    {
        ++script->enumerationCount;
        FeasibilityEnumerationResult r;
        r.result = script->enumeration;
        // A failed enumeration returns no devices, even if the script lists some.
        if (r.result.wasOk())
            r.devices = script->devices;
        return r;
    }

    AudioInputPermissionState currentPermissionState() const override { return script->permission; }

    // Nothing answers here; the request stays pending until the test calls the stored callback.
    void requestPermission (PermissionCallback onResult) override { script->pendingPermission = std::move (onResult); }

    FeasibilityOpenResult openInputDevice (const FeasibilityInputDevice& device, const juce::BigInteger& channels,
                                           double rate, std::int32_t buffer) override
    {
        ++script->openCount;
        FeasibilityOpenResult r;
        r.result = script->openResult;
        // The requested rate and buffer are recorded before the failure check, so they appear in
        // the facts even when the open fails.
        r.facts.requestedSampleRate = rate;
        r.facts.requestedBufferSize = buffer;
        if (r.result.failed())
            return r;
        ActiveInputFormat format;
        // Example: a request for 48000 with openedRate 44100 yields a format at 44100, which the
        // controller then rejects as a rate mismatch.
        format.sampleRate = script->openedRate > 0.0 ? script->openedRate : rate;
        format.bufferSizeSamples = script->openedBuffer > 0 ? script->openedBuffer : buffer;
        format.deviceInputChannelCount = script->openedChannelCount >= 0 ? script->openedChannelCount
                                                                         : device.inputChannelCount;
        format.activeChannelMask = script->openedMask.value_or (channels);
        r.format = format;
        // Meters follow the opened format, so a one-channel selection on a two-channel device
        // still gets two readings.
        r.meters = std::make_shared<LevelMeterState> (format.deviceInputChannelCount, format.activeChannelMask);
        return r;
    }

    // Closing only counts; no state changes, so later opens behave as before.
    void closeInputDevice() override { ++script->closeCount; }

    FeasibilityBackendMetrics pollMetrics() override
    {
        if (! script->queuedMetrics.empty())
        {
            // Each queued value is served once, in order, for a single poll; after the queue
            // empties, every poll returns script->metrics.
            auto m = script->queuedMetrics.front();
            script->queuedMetrics.pop_front();
            return m;
        }
        return script->metrics;
    }

private:
    std::shared_ptr<Script> script;
};

inline FeasibilityInputDevice makeDevice (const juce::String& uid, int channels = 2,
                                          std::vector<double> rates = { 44100.0, 48000.0 },
                                          std::vector<std::int32_t> buffers = { 64, 128, 256 })
{
    FeasibilityInputDevice d;
    d.uid = uid;
    d.name = "Device " + uid;
    d.inputChannelCount = channels;
    // The defaults are read from the front before the lists are moved into the record; with empty
    // lists they fall back to 0.
    d.defaultSampleRate = rates.empty() ? 0.0 : rates.front();
    d.defaultBufferSize = buffers.empty() ? 0 : buffers.front();
    d.sampleRates = std::move (rates);
    d.bufferSizes = std::move (buffers);
    return d;
}

inline FeasibilityPhysicalChannelSelection channelsOf (std::vector<std::int32_t> channels)
{
    // The first member is always false here; only the channel list varies.
    return { false, std::move (channels) };
}

} // namespace corvale::test
