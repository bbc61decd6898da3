// What corvale-host does on its audio thread besides calling the processor: capturing the
// block for the WAV file and tracing the bridge. Neither may allocate there, and neither may
// lose or invent audio or events.

#include "RunTrace.h"
#include "WavCapture.h"
#include "bridge/FeasibilityAudioBridge.h"
#include "support/RealtimeAllocationGuard.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{
// Frames per pushed block. The WAV test pushes 100 of them, so 25600 frames per channel, which
// fits the 1 << 15 capacity it gives the capture.
constexpr int kBlock = 256;

class WavCaptureTest : public ::testing::Test
{
protected:
    // Each fixture instance gets its own temporary file, deleted here whether the test passed or
    // not.
    void TearDown() override { file.deleteFile(); }

    // Reopens the captured file as WAV. Passing true makes the format delete the released stream
    // if it cannot parse it, so a null reader means the file is not readable WAV.
    std::unique_ptr<juce::AudioFormatReader> readBack()
    {
        juce::WavAudioFormat format;
        return std::unique_ptr<juce::AudioFormatReader> (
            format.createReaderFor (file.createInputStream().release(), true));
    }

    // Sample i of a block starting at firstFrame is (firstFrame + i) * 1e-5: positive on channel
    // 0, negated on channel 1. A block starting at frame 512 begins with 0.00512. Consecutive
    // blocks continue one ramp, so a lost, repeated or reordered block shows up as a mismatch.
    static void fillRamp (juce::AudioBuffer<float>& block, int firstFrame)
    {
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (ch, i,
                                 (ch == 0 ? 1.0f : -1.0f) * static_cast<float> (firstFrame + i) * 1.0e-5f);
    }

    juce::File file = juce::File::createTempFile (".wav");
};

TEST_F (WavCaptureTest, KeepsEveryBlockInOrderWithoutAllocatingOnTheAudioThread)
{
    WavCapture capture (2, 1 << 15);
    ASSERT_TRUE (capture.open (file, 48000.0).wasOk());

    constexpr int blocks = 100;
    juce::AudioBuffer<float> block (2, kBlock);
    std::size_t allocations = 0;
    for (int b = 0; b < blocks; ++b)
    {
        fillRamp (block, b * kBlock);
        // The guard is scoped to the loop body and is read right after push, so only allocations
        // made during push are counted.
        test::RealtimeAllocationGuard guard;
        capture.push (block, kBlock);
        allocations += guard.getAllocationCount();
    }
    // Closed before the counts are checked and the file is read back, so everything accepted has
    // been written.
    capture.close();
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (capture.getSamplesDropped(), 0u);

    const auto reader = readBack();
    ASSERT_NE (reader, nullptr);
    EXPECT_TRUE (reader->usesFloatingPointData);
    ASSERT_EQ (reader->lengthInSamples, blocks * kBlock);
    juce::AudioBuffer<float> all (2, blocks * kBlock);
    ASSERT_TRUE (reader->read (&all, 0, blocks * kBlock, 0, true, true));
    juce::AudioBuffer<float> expected (2, blocks * kBlock);
    fillRamp (expected, 0);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blocks * kBlock; ++i)
            ASSERT_EQ (all.getSample (ch, i), expected.getSample (ch, i)) << ch << " " << i;

    const auto levels = capture.getLevels();
    EXPECT_EQ (levels.firstSoundFrame, 1); // frame 0 of the ramp is 0
    // Channel 1 holds the negated ramp, so its peak is the magnitude of the last frame: 25599 *
    // 1e-5, about 0.256.
    EXPECT_FLOAT_EQ (levels.peak[1], (blocks * kBlock - 1) * 1.0e-5f);
}

// A file that cannot keep up costs blocks, counted, never a wait on the audio thread; the
// file holds exactly what was accepted.
TEST_F (WavCaptureTest, BlockThatDoesNotFitIsDroppedAndCounted)
{
    WavCapture capture (1, 1024);
    ASSERT_TRUE (capture.open (file, 48000.0).wasOk());

    juce::AudioBuffer<float> tooLong (1, 2048), fits (1, kBlock);
    fillRamp (tooLong, 1);
    fillRamp (fits, 1);
    // A 2048-frame block cannot fit a 1024 capacity, so none of it is written; it is all counted
    // as dropped rather than split.
    capture.push (tooLong, 2048);
    capture.push (fits, kBlock);
    capture.close();

    EXPECT_EQ (capture.getSamplesDropped(), 2048u);
    // Only the block that fitted counts as pushed, and the file's length below matches it.
    EXPECT_EQ (capture.getSamplesPushed(), static_cast<std::uint64_t> (kBlock));
    const auto reader = readBack();
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, kBlock);
}

TEST (RunTraceTest, RecordingTheBridgeNeverAllocatesAndStopsAtItsCapacity)
{
    FeasibilityAudioBridge bridge;
    // Capacity 8 against 20 records: records past the eighth are not kept, and none of the 20 may
    // allocate.
    RunTrace trace (8);
    std::size_t allocations = 0;
    for (int i = 0; i < 20; ++i)
    {
        test::RealtimeAllocationGuard guard;
        trace.record (i * 0.01, bridge.getDiagnostics());
        allocations += guard.getAllocationCount();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (trace.getSamples().size(), 8u);
}

// Markers go where a counter rose; a counter that restarts with a new activation is no event.
TEST (RunTraceTest, EventsAreTheRisesOfEachCounter)
{
    RunTrace trace (8);
    // Only the two counters under test are set; every other diagnostic keeps its default.
    const auto record = [&] (double seconds, std::uint64_t steadyUnderruns, std::uint64_t transitionOverruns) {
        FeasibilityBridgeDiagnostics d;
        d.steadyUnderruns = steadyUnderruns;
        d.transitionOverruns = transitionOverruns;
        trace.record (seconds, d);
    };
    record (0.0, 0, 0);
    record (1.0, 2, 0);
    record (2.0, 2, 1);
    record (3.0, 0, 0); // a new activation
    record (4.0, 1, 0);

    using Kind = RunTrace::Event::Kind;
    // Rises are 0 to 2 at 1 s and 0 to 1 of the transition counter at 2 s. The fall to 0 at 3 s is
    // a restart, and the rise from that restart to 1 gives the third event at 4 s.
    const auto events = trace.findEvents();
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0].seconds, 1.0);
    EXPECT_EQ (events[0].kind, Kind::SteadyUnderrun);
    EXPECT_EQ (events[0].count, 2u);
    EXPECT_EQ (events[1].seconds, 2.0);
    EXPECT_EQ (events[1].kind, Kind::TransitionOverrun);
    EXPECT_EQ (events[2].seconds, 4.0);
    EXPECT_EQ (events[2].kind, Kind::SteadyUnderrun);
    EXPECT_EQ (events[2].count, 1u);
}

} // namespace
} // namespace corvale
