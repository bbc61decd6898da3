/*
 * Test doubles for the JUCE device layer and the Core Audio identity provider. The device type
 * creates fake devices from a behaviour struct. The devices, liveness monitors and provider all
 * append to one caller-owned call log, so tests can assert the exact order of scans, opens,
 * starts, stops and destructions. Devices raise and lower a live-device counter held by their
 * type, letting tests see whether every device was destroyed. The log and counter are held by
 * reference, so their owners must outlive every fake.
 */
#pragma once

#include "devices/CoreAudioDeviceIdentityProvider.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvale::test
{

// Ordered record of what the fakes were asked to do, shared by all of them.
using CallLog = std::vector<std::string>;

// How a fake device behaves; every field has the well-behaved default.
struct FakeDeviceBehaviour
{
    // Sets how many input channel names the device reports, numbered from "channel 1".
    int channelCount = 2;
    juce::String openError;
    double reportedRateOverride = 0.0; // reports this instead of the requested rate when > 0
    bool activateExtraChannel = false; // activates channel 0 in addition to the request
    bool playsAfterStart = true;
    juce::String lastError;
    int xruns = 0;
    std::function<void()> beforeOpen, beforeClose; // a device that hangs in the platform
};

// A gate that calls wait at until the test opens it: a device call that does not return.
class Gate
{
public:
    // The predicate covers spurious wakeups, and it also lets a wait that starts after open return
    // at once.
    void wait()
    {
        std::unique_lock<std::mutex> lock (mutex);
        opened.wait (lock, [this] { return isOpen; });
    }
    void open()
    {
        {
            // isOpen is set under the mutex so a waiter cannot test the predicate and then miss
            // the notification. The notify comes after the lock is released.
            const std::lock_guard<std::mutex> lock (mutex);
            isOpen = true;
        }
        opened.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
};

class FakeAudioIODevice final : public juce::AudioIODevice
{
public:
    // The behaviour is copied here, so later edits to the type's behaviour reach only devices
    // created afterwards.
    FakeAudioIODevice (const juce::String& name, FakeDeviceBehaviour b, CallLog& callLog, int& liveDevices)
        : juce::AudioIODevice (name, "Fake"), behaviour (b), log (callLog), live (liveDevices)
    {
        ++live;
    }

    ~FakeAudioIODevice() override
    {
        log.push_back ("device destroyed");
        --live;
    }

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override
    {
        juce::StringArray names;
        for (int i = 0; i < behaviour.channelCount; ++i)
            names.add ("channel " + juce::String (i + 1));
        return names;
    }
    juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 128 }; }
    int getDefaultBufferSize() override { return 128; }

    juce::String open (const juce::BigInteger& inputs, const juce::BigInteger&, double rate, int bufferSize) override
    {
        // The entry is logged before the hook and the error check, so a hanging or failing open
        // still shows up. With one decimal it reads, for example, "device open 48000.0 128".
        log.push_back ("device open " + juce::String (rate, 1).toStdString() + " " + std::to_string (bufferSize));
        if (behaviour.beforeOpen)
            behaviour.beforeOpen();
        // On an open error the device stays closed and keeps no channels, rate or buffer size.
        if (behaviour.openError.isNotEmpty())
            return behaviour.openError;
        isOpenFlag = true;
        active = inputs;
        if (behaviour.activateExtraChannel)
            active.setBit (0);
        currentRate = behaviour.reportedRateOverride > 0.0 ? behaviour.reportedRateOverride : rate;
        currentBufferSize = bufferSize;
        return {};
    }

    void close() override
    {
        // Logged before the hook so a close that hangs still appears in the log.
        log.push_back ("device close");
        if (behaviour.beforeClose)
            behaviour.beforeClose();
        isOpenFlag = false;
    }

    bool isOpen() override { return isOpenFlag; }

    // audioDeviceAboutToStart is called synchronously, before playing is set. playsAfterStart
    // false models a device that starts yet does not play.
    void start (juce::AudioIODeviceCallback* cb) override
    {
        log.push_back ("device start");
        callback = cb;
        if (callback != nullptr)
            callback->audioDeviceAboutToStart (this);
        playing = behaviour.playsAfterStart;
    }

    void stop() override
    {
        log.push_back ("device stop");
        playing = false;
        // The callback is cleared before it is notified, so a second stop notifies no one.
        if (auto* old = std::exchange (callback, nullptr))
            old->audioDeviceStopped();
    }

    bool isPlaying() override { return playing; }
    juce::String getLastError() override { return behaviour.lastError; }
    int getCurrentBufferSizeSamples() override { return currentBufferSize; }
    double getCurrentSampleRate() override { return currentRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override { return active; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 64; }
    int getXRunCount() const noexcept override { return behaviour.xruns; }

    // Public so tests can reach the callback the device was started with.
    juce::AudioIODeviceCallback* callback = nullptr;

private:
    FakeDeviceBehaviour behaviour;
    CallLog& log;
    int& live;
    bool isOpenFlag = false, playing = false;
    juce::BigInteger active;
    double currentRate = 0.0;
    int currentBufferSize = 0;
};

class FakeAudioIODeviceType final : public juce::AudioIODeviceType
{
public:
    explicit FakeAudioIODeviceType (CallLog& callLog) : juce::AudioIODeviceType ("Fake"), log (callLog) {}

    void scanForDevices() override { log.push_back ("type scan"); }
    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        return wantInputNames ? names : juce::StringArray();
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    // Always reports -1, whatever device is asked about.
    int getIndexOfDevice (juce::AudioIODevice*, bool) const override { return -1; }
    bool hasSeparateInputsAndOutputs() const override { return true; }

    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        // Both names are logged quoted, so an empty name is still visible as ''.
        log.push_back ("create '" + outputName.toStdString() + "' '" + inputName.toStdString() + "'");
        if (failCreation)
            return nullptr;
        // lastCreated does not own the device; the caller of createDevice does. A test must not
        // use lastCreated once that owner has destroyed the device.
        lastCreated = new FakeAudioIODevice (inputName, behaviour, log, liveDevices);
        return lastCreated;
    }

    // Lets a test fire the type's device-change listeners as if the device list had changed.
    void announceDeviceListChange() { callDeviceChangeListeners(); }

    juce::StringArray names;
    FakeDeviceBehaviour behaviour;
    bool failCreation = false;
    FakeAudioIODevice* lastCreated = nullptr;
    int liveDevices = 0;

private:
    CallLog& log;
};

class FakeLivenessMonitor final : public CoreAudioDeviceLivenessMonitor
{
public:
    FakeLivenessMonitor (CallLog& callLog, juce::Result stopResult) : log (callLog), result (stopResult) {}
    ~FakeLivenessMonitor() override { log.push_back ("monitor destroyed"); }

    // Returns the preset result. Destruction is logged separately, so a test can tell stopping
    // from teardown.
    juce::Result stopMonitoring() override
    {
        log.push_back ("monitor stop");
        return result;
    }

private:
    CallLog& log;
    juce::Result result;
};

class FakeIdentityProvider final : public CoreAudioDeviceIdentityProvider
{
public:
    explicit FakeIdentityProvider (CallLog& callLog) : log (callLog) {}

    std::vector<CoreAudioInputDeviceRecord> scanInputDevices() override
    {
        log.push_back ("provider scan");
        return records;
    }
    // Not logged, unlike scanInputDevices, and returns the same records.
    std::vector<CoreAudioInputDeviceRecord> scanAllInputDevicesForDiagnostics() override { return records; }

    juce::Result configureBufferFrameSize (const juce::String& uid, int frames) override
    {
        log.push_back ("configure " + uid.toStdString() + " " + std::to_string (frames));
        return configureResult;
    }

    LivenessMonitorStart monitorDeviceLiveness (const juce::String& uid, std::uint64_t generation,
                                                CoreAudioDeviceLivenessListener& l) override
    {
        log.push_back ("monitor " + uid.toStdString() + " " + std::to_string (generation));
        // The listener is kept so a test can deliver liveness events by hand.
        listener = &l;
        LivenessMonitorStart start;
        start.status = monitorResult;
        // A failed start returns its status with no monitor. Each monitor takes the stop result
        // current at creation.
        if (monitorResult.wasOk())
            start.monitor = std::make_unique<FakeLivenessMonitor> (log, monitorStopResult);
        return start;
    }

    std::vector<CoreAudioInputDeviceRecord> records;
    juce::Result configureResult = juce::Result::ok();
    juce::Result monitorResult = juce::Result::ok();
    juce::Result monitorStopResult = juce::Result::ok();
    CoreAudioDeviceLivenessListener* listener = nullptr;

private:
    CallLog& log;
};

// A record as the platform scan would give it for a plain stereo device.
inline CoreAudioInputDeviceRecord makeRecord (const juce::String& uid, const juce::String& name, int channels = 2)
{
    // A two-channel record by default, at 48000 Hz nominal with 256 frames, offering 44.1 and 48
    // kHz and five buffer sizes.
    CoreAudioInputDeviceRecord record;
    record.uid = uid;
    record.name = name;
    record.inputChannelCount = channels;
    // Channel names are one-based: "Input 1", "Input 2".
    for (int i = 1; i <= channels; ++i)
        record.inputChannelNames.add ("Input " + juce::String (i));
    record.availableSampleRates = { 44100.0, 48000.0 };
    record.availableBufferSizes = { 64, 96, 128, 256, 1024 };
    record.nominalSampleRate = 48000.0;
    record.bufferFrameSize = 256;
    return record;
}

} // namespace corvale::test
