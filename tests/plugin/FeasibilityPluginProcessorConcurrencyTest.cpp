#include "plugin/FeasibilityPluginProcessor.h"

#include "acquisition/FakeAcquisitionBackend.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "support/PluginMessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvale
{
namespace
{

// The host's audio thread runs blocks while the message thread does everything a window, a
// host and the supervision timer do. Run under ThreadSanitizer by the test command: the only
// shared state is the bridge, the relaxed real-time copies and the bypass value.
TEST (PluginProcessorConcurrency, AudioThreadAgainstMessageThreadOperations)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    auto script = std::make_shared<test::FakeAcquisitionBackend::Script>();
    script->devices = { test::makeDevice ("usb-a", 2) };
    auto controller = std::make_shared<FeasibilityAcquisitionController> (
        std::make_unique<test::FakeAcquisitionBackend> (script), 60000.0);
    FeasibilityPluginProcessor processor (controller);
    processor.stopTimer(); // ticks are driven below, on this (the message) thread
    processor.prepareToPlay (48000.0, 256);
    processor.refreshAcquisitionDevices();
    ASSERT_TRUE (processor.selectAcquisitionDeviceFromUser ("usb-a"));

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);

    std::atomic<bool> running { true };
    std::atomic<bool> audioStarted { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        audioStarted.store (true);
        while (running.load())
        {
            processor.processBlock (buffer, midi);
            if (processor.getBypassParameter()->getValue() >= 0.5f)
                processor.processBlockBypassed (buffer, midi);
        }
    });

    // The operations only race the audio thread if it is already running, and a fast machine
    // finishes a fixed number of them before a new thread is scheduled: start once it runs,
    // and go on until the bridge has seen a fair number of blocks.
    while (! audioStarted.load())
        std::this_thread::yield();

    const auto blocksSeen = [&] { return processor.getAudioBridge()->getDiagnostics().hostBlocks; };
    const char junk[] = "definitely not a project";
    for (int i = 0; i < 300 || (blocksSeen() < 200 && i < 200000); ++i)
    {
        processor.requestAcquisitionEnabledFromUser (i % 3 != 0);
        processor.setAcquisitionModeFromUser (i % 2 == 0 ? AcquisitionMode::Stereo : AcquisitionMode::Mono);
        processor.setStereoToMonoPolicyFromUser (static_cast<StereoToMonoPolicy> (i % 3));
        processor.setTransportPolicyFromUser (i % 4 == 0 ? AudioTransportPolicy::Live : AudioTransportPolicy::Protected);
        processor.getBypassParameter()->setValueNotifyingHost (i % 10 == 0 ? 1.0f : 0.0f);
        processor.setStateInformation (i % 2 == 0 ? saved.getData() : static_cast<const void*> (junk),
                                       i % 2 == 0 ? static_cast<int> (saved.getSize()) : static_cast<int> (sizeof (junk)));
        processor.timerCallback();
        (void) processor.getProductionRuntimeSnapshot();
    }

    running.store (false);
    audio.join();
    EXPECT_GT (processor.getAudioBridge()->getDiagnostics().hostBlocks, 0u);
}

// A host restoring a project saved running, on its own thread, while the wrapper's message
// thread runs the processor's timer, as Ardour loads a session: the host prepares, restores,
// re-prepares and releases over and over, then destroys the processor from its thread while
// the message thread still runs. Everything that reaches the controller must happen on the
// message thread, so ThreadSanitizer finds nothing, and the last restore is what runs.
TEST (PluginProcessorConcurrency, HostThreadRestoresRunningProjectWhileMessageThreadSupervises)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    test::PluginMessageThread messageThread;

    auto script = std::make_shared<test::FakeAcquisitionBackend::Script>();
    script->devices = { test::makeDevice ("usb-a", 2) };
    auto controller = std::make_shared<FeasibilityAcquisitionController> (
        std::make_unique<test::FakeAcquisitionBackend> (script), 60000.0);
    auto processor = std::make_unique<FeasibilityPluginProcessor> (controller);

    PluginProjectState running;
    running.selectedDeviceUid = "usb-a";
    running.acquisitionIntentEnabled = true;
    auto idle = running;
    idle.acquisitionIntentEnabled = false;
    juce::MemoryBlock runningChunk, idleChunk;
    juce::String error;
    ASSERT_TRUE (encodePluginProjectState (running, runningChunk, error)) << error;
    ASSERT_TRUE (encodePluginProjectState (idle, idleChunk, error)) << error;

    // Long enough for a few dozen timer ticks to land among the host's calls.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (2500);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
    {
        processor->prepareToPlay (i % 2 == 0 ? 48000.0 : 44100.0, 128 << (i % 3));
        const auto& chunk = i % 5 == 4 ? idleChunk : runningChunk;
        processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
        juce::MemoryBlock saved;
        processor->getStateInformation (saved);
        EXPECT_EQ (saved, chunk); // the host reads back what it restored, at once
        if (i % 7 == 6)
            processor->releaseResources();
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    processor->prepareToPlay (48000.0, 256);
    processor->setStateInformation (runningChunk.getData(), static_cast<int> (runningChunk.getSize()));
    bool engaged = false;
    messageThread.run ([&] { engaged = isEngagedPhase (processor->getAcquisitionSnapshot().phase); });
    EXPECT_TRUE (engaged);
    EXPECT_TRUE (processor->getProjectState().acquisitionIntentEnabled);

    processor.reset(); // on this, the host's, thread while the message thread runs
}

} // namespace
} // namespace corvale
