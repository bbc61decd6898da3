/*
 * Unit tests for the plug-in processor, all built on one fixture. The fixture gives a fake backend
 * four devices: two-channel, one-channel, four-channel, and a two-channel device limited to 48 kHz
 * and 128 samples. It also attaches a lifecycle monitor and refreshes the device list, so tests
 * can select devices at once. The tests check the host-facing buses and parameter, the block-size
 * contract, allocation-free audio, bypass stopping acquisition, state save and restore
 * bookkeeping, deferred and withdrawn starts, and how the mode, channel, rate and policy setters
 * validate their input. The script's openCount shows each time a device was really opened.
 */
#include "plugin/FeasibilityPluginProcessor.h"

#include "acquisition/FakeAcquisitionBackend.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "support/RealtimeAllocationGuard.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

using Phase = FeasibilityAcquisitionPhase;
using Script = test::FakeAcquisitionBackend::Script;
using test::makeDevice;

class PluginProcessor : public ::testing::Test
{
protected:
    PluginProcessor()
    {
        script->devices = { makeDevice ("usb-a", 2), makeDevice ("mono-b", 1), makeDevice ("quad-c", 4),
                            makeDevice ("only48-d", 2, { 48000.0 }, { 128 }) };
        controller = std::make_shared<FeasibilityAcquisitionController> (
            std::make_unique<test::FakeAcquisitionBackend> (script), 60000.0);
        // The monitor counts lifecycle events such as construction and state restores, which the
        // tests read back.
        processor = std::make_unique<FeasibilityPluginProcessor> (controller, monitor);
        processor->refreshAcquisitionDevices();
    }

    // Destroys the processor before the other members, while the controller and monitor it was
    // built with are still held.
    ~PluginProcessor() override { processor.reset(); }

    // A failed encode is reported through EXPECT and returns a block that may be empty.
    juce::MemoryBlock encode (const PluginProjectState& state)
    {
        juce::MemoryBlock block;
        juce::String error;
        EXPECT_TRUE (encodePluginProjectState (state, block, error)) << error;
        return block;
    }

    // Sets bypass the way host automation would, through setValueNotifyingHost.
    void setBypass (float value)
    {
        processor->getBypassParameter()->setValueNotifyingHost (value);
    }

    // Declared first, so JUCE is initialised before the other members are built and shut down
    // after they are gone.
    juce::ScopedJuceInitialiser_GUI juce;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<FeasibilityAcquisitionController> controller;
    std::shared_ptr<FeasibilityLifecycleMonitor> monitor = std::make_shared<FeasibilityLifecycleMonitor>();
    std::unique_ptr<FeasibilityPluginProcessor> processor;
};

TEST_F (PluginProcessor, HostShape)
{
    EXPECT_EQ (processor->getName(), "Corvale");
    EXPECT_EQ (processor->getBus (true, 0)->getName(), "Host Input");
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "Acquired Output");
    auto* bypass = dynamic_cast<juce::AudioParameterBool*> (processor->getBypassParameter());
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass->getParameterID(), "bypass");
    EXPECT_FALSE (processor->acceptsMidi());
    EXPECT_EQ (monitor->constructed.load(), 1);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    // A mono input with a stereo output is accepted, but a 5.1 output bus is refused.
    EXPECT_TRUE (processor->isBusesLayoutSupported (layout));
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE (processor->isBusesLayoutSupported (layout));
}

TEST_F (PluginProcessor, BlocksLargerThanPreparedAreSilentAndCounted)
{
    // A block size of 0 is clamped to one sample, as hostMaximumBlockSize then reports.
    processor->prepareToPlay (48000.0, 0); // prepares for one sample
    EXPECT_EQ (processor->getProductionRuntimeSnapshot().hostMaximumBlockSize, 1);

    juce::MidiBuffer midi;
    // One sample is within the prepared size and two samples exceed it. Both blocks come out
    // silent even though 0.7 was written, and only the two-sample block counts as a contract
    // violation.
    for (int samples : { 1, 2 })
    {
        juce::AudioBuffer<float> buffer (2, samples);
        buffer.applyGain (0.0f);
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, 0, 0.7f);
        processor->processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, samples), 0.0f);
    }
    EXPECT_EQ (processor->getAudioBridge()->getDiagnostics().hostBlockContractViolations, 1u);
}

TEST_F (PluginProcessor, AudioPathNeverAllocates)
{
    processor->prepareToPlay (44100.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::AudioBuffer<float> oversized (2, 513);
    juce::MidiBuffer midi;
    // The guard covers blocks of the prepared size, oversized blocks of 513 samples and bypassed
    // blocks.
    test::RealtimeAllocationGuard guard;
    for (int i = 0; i < 50; ++i)
    {
        processor->processBlock (buffer, midi);
        processor->processBlock (oversized, midi);
        processor->processBlockBypassed (buffer, midi);
    }
    EXPECT_EQ (guard.getAllocationCount(), 0u);
}

TEST_F (PluginProcessor, BypassAtExactlyHalfSilencesAndStopsAcquisition)
{
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("usb-a"));
    ASSERT_TRUE (processor->requestAcquisitionEnabledFromUser (true));
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);

    processor->prepareToPlay (48000.0, 256);
    // Exactly 0.5 counts as bypassed.
    setBypass (0.5f);
    juce::AudioBuffer<float> buffer (2, 256);
    buffer.setSample (0, 3, 1.0f);
    juce::MidiBuffer midi;
    // The block is silenced even though sample 3 was set to 1.0.
    processor->processBlock (buffer, midi);
    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);

    // Acquisition is stopped on the timer tick, not inside processBlock.
    processor->timerCallback();
    const auto snap = processor->getAcquisitionSnapshot();
    EXPECT_EQ (snap.phase, Phase::Suspended);
    EXPECT_EQ (snap.statusMessage, "Plug-in bypass stopped acquisition. Re-enabling is explicit.");
    // An acquisition that ended on its own is not saved as running.
    EXPECT_FALSE (processor->getProjectState().acquisitionIntentEnabled);

    setBypass (0.0f);
    // Clearing bypass and ticking again leaves acquisition Suspended.
    processor->timerCallback();
    EXPECT_EQ (processor->getAcquisitionSnapshot().phase, Phase::Suspended); // nothing restarts by itself
}

TEST_F (PluginProcessor, RejectedStateChangesNothing)
{
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("usb-a"));
    ASSERT_TRUE (processor->requestAcquisitionEnabledFromUser (true));
    const auto before = processor->getProjectState();

    // Three bad inputs are tried: null with size 0, a negative size, and junk bytes. Each adds one
    // failure.
    processor->setStateInformation (nullptr, 0);
    const char junk[] = "not a project";
    processor->setStateInformation (junk, -5);
    processor->setStateInformation (junk, sizeof (junk));

    const auto snap = processor->getProductionRuntimeSnapshot();
    EXPECT_EQ (snap.projectStateRestoreFailures, 3u);
    EXPECT_EQ (snap.projectStateRestoreSuccesses, 0u);
    EXPECT_TRUE (snap.lastRestoreRejected);
    EXPECT_TRUE (snap.projectState == before);
    EXPECT_EQ (snap.acquisition.phase, Phase::AwaitingCallbacks);
    // The single open comes from enabling acquisition above, so no rejected restore reopened the
    // device.
    EXPECT_EQ (script->openCount, 1);
    // Rejected restores are not reported to the monitor.
    EXPECT_EQ (monitor->stateRestored.load(), 0);

    processor->setStateInformation (nullptr, 0);
    EXPECT_EQ (processor->getProductionRuntimeSnapshot().lastRestoreMessage, "The project-state payload size is invalid.");
}

// An old project whose device UID is longer than any state can hold: taking it would leave an
// intent that cannot be saved, and the host would save an empty chunk over the good one. The
// restore is refused and the next save writes the project as it was.
TEST_F (PluginProcessor, StateThatCannotBeSavedAgainIsRefusedAndTheGoodOneIsKept)
{
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("usb-a"));
    juce::MemoryBlock good;
    processor->getStateInformation (good);
    ASSERT_GT (good.getSize(), 0u);

    // Writes an old-schema tree by hand, with a 5000-character UID that encodePluginProjectState
    // could not produce.
    juce::ValueTree oldProject ("CorvaleFeasibilityState");
    oldProject.setProperty ("schemaVersion", 2, nullptr);
    oldProject.setProperty ("selectedDeviceUid", juce::String::repeatedString ("x", 5000), nullptr);
    juce::MemoryOutputStream hostile;
    oldProject.writeToStream (hostile);
    processor->setStateInformation (hostile.getData(), static_cast<int> (hostile.getDataSize()));

    const auto snap = processor->getProductionRuntimeSnapshot();
    EXPECT_TRUE (snap.lastRestoreRejected);
    EXPECT_EQ (snap.lastRestoreMessage, "The selected device UID exceeds the project-state limit.");
    EXPECT_EQ (snap.projectState.selectedDeviceUid, "usb-a");

    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    // The next save is byte-identical to the chunk taken before the refused restore.
    EXPECT_EQ (saved, good);
}

TEST_F (PluginProcessor, SavedStateRoundTripsAndRestoreBookkeeping)
{
    // This is the message shown before any restore has been attempted.
    EXPECT_EQ (processor->getProductionRuntimeSnapshot().lastRestoreMessage,
               "No project-state restore has been attempted.");
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("quad-c"));
    ASSERT_TRUE (processor->setAcquisitionModeFromUser (AcquisitionMode::Stereo));
    // Channels 2 and 3 exist only on the four-channel device.
    ASSERT_TRUE (processor->setPhysicalChannelsFromUser (2, 3));

    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    ASSERT_GT (saved.getSize(), 0u);

    // The second processor shares the same script and never refreshes its device list, yet it
    // still takes the saved state.
    FeasibilityPluginProcessor other (std::make_shared<FeasibilityAcquisitionController> (
        std::make_unique<test::FakeAcquisitionBackend> (script), 60000.0));
    other.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    const auto snap = other.getProductionRuntimeSnapshot();
    EXPECT_TRUE (snap.projectState == processor->getProjectState());
    EXPECT_EQ (snap.lastRestoreMessage, "Project state restored.");
    EXPECT_EQ (snap.projectStateRestoreSuccesses, 1u);
    // The chunk has the current schema, so no migration was needed.
    EXPECT_FALSE (snap.lastRestoreMigrated);

    juce::MemoryBlock again;
    other.getStateInformation (again);
    // Saving the restored state reproduces the original bytes exactly.
    EXPECT_EQ (again, saved);
}

TEST_F (PluginProcessor, RestoredRunningProjectWhoseDeviceFailsIsWithdrawnOnTheNextTick)
{
    PluginProjectState state;
    state.selectedDeviceUid = "usb-a";
    state.acquisitionIntentEnabled = true;
    // Every open now fails, so the restored start ends in Error.
    script->openResult = juce::Result::fail ("The device is busy.");
    const auto chunk = encode (state);
    processor->prepareToPlay (48000.0, 512);
    processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));

    // Right after the restore the saved intent is still set, even though the start failed.
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);
    EXPECT_EQ (processor->getAcquisitionSnapshot().phase, Phase::Error);
    processor->timerCallback();
    // The next tick withdraws the intent, so a later save does not record a running acquisition.
    EXPECT_FALSE (processor->getProjectState().acquisitionIntentEnabled);
}

// Hosts often restore the project before they prepare the plug-in. The bridge cannot take a
// stream before the host side is prepared, so the saved start waits for the preparation
// instead of failing and withdrawing the saved intent.
TEST_F (PluginProcessor, RunningProjectRestoredBeforePreparationStartsAfterIt)
{
    PluginProjectState state;
    state.selectedDeviceUid = "usb-a";
    state.acquisitionIntentEnabled = true;
    const auto chunk = encode (state);
    processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));

    processor->timerCallback();
    // With the processor unprepared, the tick does not open the device, and the intent survives.
    EXPECT_EQ (script->openCount, 0);
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);

    processor->prepareToPlay (48000.0, 512);
    processor->timerCallback();
    EXPECT_EQ (script->openCount, 1);
    EXPECT_EQ (processor->getAcquisitionSnapshot().phase, Phase::AwaitingCallbacks);
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);

    // Turning acquisition off before the preparation cancels the deferred start.
    processor->releaseResources();
    // The device is turned off, the running chunk is restored while unprepared, and the device is
    // turned off again. The final call cancels the pending start, so preparing and ticking opens
    // nothing new.
    processor->requestAcquisitionEnabledFromUser (false);
    processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    processor->requestAcquisitionEnabledFromUser (false);
    processor->prepareToPlay (48000.0, 512);
    processor->timerCallback();
    EXPECT_EQ (script->openCount, 1);
}

TEST_F (PluginProcessor, StereoModeAdjustsOrRefusesTheChannelPair)
{
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("mono-b"));
    // A one-channel device refuses Stereo and keeps Mono.
    EXPECT_FALSE (processor->setAcquisitionModeFromUser (AcquisitionMode::Stereo));
    EXPECT_EQ (processor->getProjectState().acquisitionMode, AcquisitionMode::Mono);

    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("quad-c"));
    // Channels 2 and 2 are allowed in Mono. Switching to Stereo replaces that pair with 0 and 1.
    ASSERT_TRUE (processor->setPhysicalChannelsFromUser (2, 2)); // allowed in Mono
    ASSERT_TRUE (processor->setAcquisitionModeFromUser (AcquisitionMode::Stereo));
    const auto state = processor->getProjectState();
    EXPECT_EQ (state.firstPhysicalChannel, 0);
    EXPECT_EQ (state.secondPhysicalChannel, 1);
}

TEST_F (PluginProcessor, RequestedRateAndPolicyRanges)
{
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("usb-a"));
    // A request 0.4 Hz off 48000 is accepted, while 0.5 Hz off and NaN are refused.
    EXPECT_TRUE (processor->setRequestedPhysicalSampleRateFromUser (48000.4));
    EXPECT_FALSE (processor->setRequestedPhysicalSampleRateFromUser (48000.5));
    EXPECT_FALSE (processor->setRequestedPhysicalSampleRateFromUser (std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE (processor->setRequestedPhysicalSampleRateFromUser (44100.0));
    EXPECT_EQ (processor->getProjectState().requestedPhysicalSampleRate, 44100.0);

    // The value 2 is outside the policies the setter accepts.
    EXPECT_FALSE (processor->setTransportPolicyFromUser (static_cast<AudioTransportPolicy> (2)));
    EXPECT_TRUE (processor->setTransportPolicyFromUser (AudioTransportPolicy::Live));
    EXPECT_EQ (processor->getProjectState().transportPolicy, AudioTransportPolicy::Live);
    // The policy is passed on to the bridge as well as stored in the project.
    EXPECT_EQ (processor->getAudioBridge()->getDiagnostics().requestedPolicy, AudioTransportPolicy::Live);
}

TEST_F (PluginProcessor, PolicyChangesKeepAcquisitionAndSelectionChangesStopIt)
{
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("usb-a"));
    ASSERT_TRUE (processor->requestAcquisitionEnabledFromUser (true));

    // Changing the stereo-to-mono policy keeps acquisition running.
    ASSERT_TRUE (processor->setStereoToMonoPolicyFromUser (StereoToMonoPolicy::Right));
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);
    EXPECT_EQ (processor->getAcquisitionSnapshot().phase, Phase::AwaitingCallbacks);

    // Changing channels stops acquisition: the intent is cleared, the phase falls back to
    // DevicesAvailable, and the device is not reopened.
    ASSERT_TRUE (processor->setPhysicalChannelsFromUser (1, 0));
    EXPECT_FALSE (processor->getProjectState().acquisitionIntentEnabled);
    EXPECT_EQ (processor->getAcquisitionSnapshot().phase, Phase::DevicesAvailable);
    EXPECT_EQ (script->openCount, 1);
}

} // namespace
} // namespace corvale
