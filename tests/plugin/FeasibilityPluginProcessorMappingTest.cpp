/*
 * Tests the processor's output mapping, its handling of a transport fallback request, and
 * project-state restore under fuzzing. Each processor sits on a fake backend that reads a shared
 * Script, so a test can list devices and later read the script's openCount. A parameterised table
 * selects one device, mode and policy per case, and settledOutput feeds the bridge real-time
 * blocks from both sides before it reads the last output sample of each channel. The fallback test
 * counts host change notifications through a listener. The fuzz test restores mutated copies of a
 * valid chunk and checks the state, counters and device opens after each one.
 */
#include "plugin/FeasibilityPluginProcessor.h"

#include "acquisition/FakeAcquisitionBackend.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "simulation/BridgeSimulator.h"
#include "support/RealtimeAllocationGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <random>

namespace corvale
{
namespace
{

using Script = test::FakeAcquisitionBackend::Script;

// Takes the script by value, so the caller keeps its own pointer and can still read openCount
// after the backend has taken this copy.
std::unique_ptr<FeasibilityPluginProcessor> makeProcessor (std::shared_ptr<Script> script)
{
    auto controller = std::make_shared<FeasibilityAcquisitionController> (
        std::make_unique<test::FakeAcquisitionBackend> (std::move (script)), 60000.0);
    return std::make_unique<FeasibilityPluginProcessor> (controller);
}

// Drives the processor's bridge with a constant left/right signal from a simulated device at
// the host's rate, until the output has settled, and returns the last block's outputs. Both
// sides of the bridge run on their real-time paths from the first block: neither allocates.
// The processor stamps its blocks with the real clock, so the loop keeps real time: the bridge
// anchors once both sides' stamps span a quarter second.
std::vector<float> settledOutput (FeasibilityPluginProcessor& processor, int hostOutputs)
{
    auto bridge = processor.getAudioBridge();
    const int block = 128;
    processor.setRateAndBufferSizeDetails (48000.0, block);
    processor.prepareToPlay (48000.0, block);
    // The stream generation 7 must match context.streamGeneration below, or the input blocks would
    // belong to a stream the bridge was never prepared for.
    EXPECT_EQ (bridge->prepareForStream (simulation::makeStreamFacts (48000.0, 128, 2, 7)),
               AudioInputStreamPreparationResult::Accepted);


    // Distinct constants let each expected value name its source: Left gives 1.0, Right gives 0.5,
    // and SumLR gives their mean, (1.0 + 0.5) / 2 = 0.75.
    std::vector<float> left (block, 1.0f), right (block, 0.5f);
    const float* channels[] = { left.data(), right.data() };
    // At least two channels even for a mono bus, so the test can check that the second buffer
    // channel stays at zero.
    juce::AudioBuffer<float> buffer (std::max (2, hostOutputs), block);
    juce::MidiBuffer midi;
    AudioInputBlockContext context;
    context.streamGeneration = 7;
    context.sampleRate = 48000.0;
    context.hostTimeValid = true;
    const auto start = std::chrono::steady_clock::now();
    // Created after all setup allocations, so only allocations made inside the loop are counted.
    test::RealtimeAllocationGuard guard;
    for (int i = 0; i < 200; ++i)
    {
        // Sleeping until an absolute deadline keeps the schedule from drifting: block i is due at
        // i * 128 / 48000 s, so block 3 is due at 8000 µs. The 200 blocks span about 0.53 s, past
        // the quarter second the bridge needs before it anchors.
        std::this_thread::sleep_until (start + std::chrono::microseconds (i * block * 1000000LL / 48000));
        context.hostTimeNanoseconds = FeasibilityAudioBridge::currentHostTimeNanoseconds();
        bridge->processInputBlock (channels, 2, block, context);
        // Advancing by one block each time gives the bridge contiguous device frame positions.
        context.deviceFramePosition += block;
        processor.processBlock (buffer, midi);
    }
    EXPECT_EQ (guard.getAllocationCount(), 0u) << "the audio path allocated while mapping the bridge's channels";
    std::vector<float> out;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        out.push_back (buffer.getSample (ch, block - 1));
    bridge->releaseFromStream();
    return out;
}

struct MappingCase
{
    const char* name;
    juce::AudioChannelSet output;
    AcquisitionMode mode;
    StereoToMonoPolicy policy;
    // Buffer channels past the end of this vector must be silent.
    std::vector<float> expected; // per output channel
};

class OutputMapping : public ::testing::TestWithParam<MappingCase>
{
protected:
    juce::ScopedJuceInitialiser_GUI juceGui;
};

TEST_P (OutputMapping, MapsTheTwoBridgeChannelsOntoTheOutputBus)
{
    const auto& c = GetParam();
    auto script = std::make_shared<Script>();
    script->devices = { test::makeDevice ("usb-a", 2) };
    auto processor = makeProcessor (script);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (c.output);
    ASSERT_TRUE (processor->setBusesLayout (layout));

    processor->refreshAcquisitionDevices();
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("usb-a"));
    // Only the stereo cases request Stereo; the mono cases keep the mode left by the device
    // selection.
    if (c.mode == AcquisitionMode::Stereo)
    {
        ASSERT_TRUE (processor->setAcquisitionModeFromUser (AcquisitionMode::Stereo));
    }
    ASSERT_TRUE (processor->setStereoToMonoPolicyFromUser (c.policy));

    const auto out = settledOutput (*processor, c.output.size());
    // A 1e-4 tolerance allows for small rounding in the mix, such as the 0.75 sum.
    for (std::size_t ch = 0; ch < c.expected.size(); ++ch)
        EXPECT_NEAR (out[ch], c.expected[ch], 1e-4f) << "channel " << ch;
    // A stereo input with a mono output: the second buffer channel is not an output.
    for (std::size_t ch = c.expected.size(); ch < out.size(); ++ch)
        EXPECT_EQ (out[ch], 0.0f) << "channel " << ch;
}

INSTANTIATE_TEST_SUITE_P (
    Table, OutputMapping,
    ::testing::Values (
        MappingCase { "monoOutMono", juce::AudioChannelSet::mono(), AcquisitionMode::Mono, StereoToMonoPolicy::SumLR, { 1.0f } },
        MappingCase { "monoOutStereoLeft", juce::AudioChannelSet::mono(), AcquisitionMode::Stereo, StereoToMonoPolicy::Left, { 1.0f } },
        MappingCase { "monoOutStereoRight", juce::AudioChannelSet::mono(), AcquisitionMode::Stereo, StereoToMonoPolicy::Right, { 0.5f } },
        MappingCase { "monoOutStereoSum", juce::AudioChannelSet::mono(), AcquisitionMode::Stereo, StereoToMonoPolicy::SumLR, { 0.75f } },
        MappingCase { "stereoOutMono", juce::AudioChannelSet::stereo(), AcquisitionMode::Mono, StereoToMonoPolicy::Right, { 1.0f, 1.0f } },
        MappingCase { "stereoOutStereo", juce::AudioChannelSet::stereo(), AcquisitionMode::Stereo, StereoToMonoPolicy::SumLR, { 1.0f, 0.5f } }),
    [] (const auto& info) { return std::string (info.param.name); });

// Counts only non-parameter change notifications, so bypass and other parameter changes do not
// count. A count of zero therefore means the project state was never touched.
struct ChangeCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++changes;
    }
    int changes = 0;
};

// The bridge asks to return to Protected after oversized Live blocks. When the intent is
// already Protected the request is consumed without touching the project.
TEST (PluginProcessorFallback, RequestWhileIntentIsProtectedIsConsumedSilently)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    auto script = std::make_shared<Script>();
    auto processor = makeProcessor (script);
    ChangeCounter counter;
    processor->addListener (&counter);

    auto bridge = processor->getAudioBridge();
    processor->prepareToPlay (48000.0, 512);
    // Live is requested before the stream is prepared, so the four 256-sample host blocks below
    // run under Live and must raise at least one fallback request.
    bridge->requestTransportPolicy (AudioTransportPolicy::Live, AudioInputStreamTransitionReason::TransportPolicyChange);
    ASSERT_EQ (bridge->prepareForStream (simulation::makeStreamFacts (48000.0, 128, 2, 3)),
               AudioInputStreamPreparationResult::Accepted);

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 4; ++i)
        processor->processBlock (buffer, midi);
    ASSERT_GE (bridge->getDiagnostics().automaticFallbackRequests, 1u);

    // A single timer tick takes the request. Because the intent is already Protected, no fallback
    // is performed and no change is reported.
    processor->timerCallback();
    EXPECT_EQ (processor->getProjectState().transportPolicy, AudioTransportPolicy::Protected);
    EXPECT_FALSE (bridge->consumeAutomaticProtectedFallbackRequest()); // consumed by the tick
    EXPECT_EQ (bridge->getDiagnostics().automaticFallbacksPerformed, 0u);
    EXPECT_EQ (counter.changes, 0);
    processor->removeListener (&counter);
}

// Random and mutated chunks from a hostile or damaged project: nothing crashes, and a
// rejected chunk leaves the intent and a running acquisition exactly as they were.
TEST (PluginProcessorStateFuzz, RejectedChunksChangeNothing)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    auto script = std::make_shared<Script>();
    script->devices = { test::makeDevice ("usb-a", 2) };
    auto processor = makeProcessor (script);
    processor->prepareToPlay (48000.0, 512);
    processor->refreshAcquisitionDevices();
    ASSERT_TRUE (processor->selectAcquisitionDeviceFromUser ("usb-a"));
    ASSERT_TRUE (processor->requestAcquisitionEnabledFromUser (true));

    juce::MemoryBlock valid;
    processor->getStateInformation (valid);
    const auto running = processor->getProjectState();

    // A fixed seed makes every mutated chunk the same on each run, so a failure can be reproduced.
    std::mt19937 rng (20261213);
    int rejected = 0;
    for (int i = 0; i < 3000; ++i)
    {
        juce::MemoryBlock chunk = valid;
        // One chunk in three is 0 to 199 random bytes. The rest are the valid chunk with 1 to 4
        // bytes overwritten. For i % 3 == 2 the chunk is also resized to anywhere from 0 to its
        // size + 7 bytes, and any added bytes are zeroed.
        if (i % 3 == 0)
        {
            chunk.setSize (static_cast<std::size_t> (rng() % 200));
            for (std::size_t b = 0; b < chunk.getSize(); ++b)
                chunk[b] = static_cast<char> (rng());
        }
        else
        {
            const int edits = 1 + static_cast<int> (rng() % 4);
            for (int e = 0; e < edits && chunk.getSize() > 0; ++e)
                chunk[rng() % chunk.getSize()] = static_cast<char> (rng());
            if (i % 3 == 2)
                chunk.setSize (rng() % (chunk.getSize() + 8), true);
        }

        const auto failuresBefore = processor->getProductionRuntimeSnapshot().projectStateRestoreFailures;
        const auto opensBefore = script->openCount;
        processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
        const auto snap = processor->getProductionRuntimeSnapshot();
        // An unchanged failure counter is the only sign that the chunk was accepted.
        if (snap.projectStateRestoreFailures == failuresBefore)
        {
            // The mutation happened to decode: put the running project back.
            processor->setStateInformation (valid.getData(), static_cast<int> (valid.getSize()));
            continue;
        }
        ++rejected;
        ASSERT_TRUE (snap.lastRestoreRejected);
        ASSERT_TRUE (snap.projectState == running);
        // AwaitingCallbacks is the phase the enabled acquisition held before the restore, and a
        // rejection must leave it there.
        ASSERT_EQ (snap.acquisition.phase, FeasibilityAcquisitionPhase::AwaitingCallbacks);
        ASSERT_EQ (script->openCount, opensBefore);
    }
    // The purely random third alone gives 1000 chunks, so more than 1000 rejections shows the
    // mutated copies were rejected too, not just accepted.
    EXPECT_GT (rejected, 1000);
}

} // namespace
} // namespace corvale
