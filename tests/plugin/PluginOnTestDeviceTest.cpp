#include "bridge/FeasibilityAudioBridge.h"
#include "plugin/FeasibilityPluginProcessor.h"
#include "support/Eventually.h"
#include "support/PluginMessageThread.h"
#include "support/TestDevice.h"
#include "support/TestDeviceProject.h"
#include "support/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <time.h>

namespace corvale
{
namespace
{

class PluginOnTestDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! device.start (48000, 128))
            FAIL() << "test device did not start: " << device.getLastError();
    }

    juce::ScopedJuceInitialiser_GUI juceGui;
    test::TestDevice device;
};

// How the host runs: its rate, its block and the transport policy the project asks for.
struct HostSetup
{
    double rate = 44100.0;
    int block = 256;
    AudioTransportPolicy policy = AudioTransportPolicy::Protected;
};

std::int64_t monotonicNs()
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return (std::int64_t) now.tv_sec * 1000000000 + now.tv_nsec;
}

// A project saved running stereo on the test device, restored into a processor prepared as a
// host prepares it: restoring starts acquisition.
void restoreRunningProject (FeasibilityPluginProcessor& processor, const HostSetup& host = {})
{
    processor.setPlayConfigDetails (2, 2, host.rate, host.block);
    processor.prepareToPlay (host.rate, host.block);

    auto state = test::makeRunningTestDeviceProject();
    state.transportPolicy = host.policy;
    juce::MemoryBlock chunk;
    juce::String error;
    ASSERT_TRUE (encodePluginProjectState (state, chunk, error)) << error;
    processor.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
}

// Renders blocks paced in real time as a host's audio thread would, with the processor's timer
// at its 10 Hz, keeping each block's output and the monotonic time at which it was processed.
struct PacedRender
{
    HostSetup host;
    std::vector<float> left, right;
    std::vector<std::int64_t> blockTimesNs;
    std::vector<bool> blockOnTime; // woke within half a millisecond of its schedule

    void run (FeasibilityPluginProcessor& processor, double seconds)
    {
        const auto blockDuration = std::chrono::duration<double> (host.block / host.rate);
        const int totalBlocks = static_cast<int> (seconds * host.rate / host.block);
        juce::AudioBuffer<float> buffer (2, host.block);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        auto nextTick = next;
        for (int b = 0; b < totalBlocks; ++b)
        {
            blockOnTime.push_back (std::chrono::steady_clock::now() - next < std::chrono::microseconds (500));
            blockTimesNs.push_back (monotonicNs());
            processor.processBlock (buffer, midi);
            left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + host.block);
            right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + host.block);
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            if (std::chrono::steady_clock::now() >= nextTick)
            {
                processor.timerCallback();
                nextTick += std::chrono::milliseconds (100);
            }
            std::this_thread::sleep_until (next);
        }
    }

    // The host time of an output sample: its block's time plus its place in the block.
    std::int64_t timeOfSampleNs (std::size_t sample) const
    {
        const auto block = static_cast<std::size_t> (host.block);
        return blockTimesNs[sample / block]
             + static_cast<std::int64_t> (static_cast<double> (sample % block) * 1.0e9 / host.rate);
    }
};

// A project saved running on the test device: restoring it starts acquisition, and the
// host's output carries the device's tones at the host's rate with the bridge's latency.
TEST_F (PluginOnTestDevice, RestoredRunningProjectDeliversTheToneInProcess)
{
    FeasibilityPluginProcessor processor;
    restoreRunningProject (processor);
    ASSERT_FALSE (HasFatalFailure());
    PacedRender render;
    render.run (processor, 4.0);
    const double hostRate = render.host.rate;
    const auto& left = render.left;
    const auto& right = render.right;

    const auto snap = processor.getProductionRuntimeSnapshot();
    ASSERT_EQ (snap.acquisition.phase, FeasibilityAcquisitionPhase::Active) << snap.acquisition.statusMessage;
    EXPECT_TRUE (snap.projectState.acquisitionIntentEnabled);
    EXPECT_GT (snap.acquisition.bridgeDiagnostics.framesWritten, 0u);

    const auto latency = processor.getAudioBridge()->getReportedLatencySamples();
    EXPECT_GT (latency, 0);
    EXPECT_EQ (processor.getLatencySamples(), latency);
    EXPECT_EQ (snap.reportedLatencySamples, latency);

    // The last two seconds: both tones present at the host rate, at the tone's level.
    const auto tail = static_cast<std::size_t> (2.0 * hostRate);
    ASSERT_GT (left.size(), tail);
    const std::vector<float> l (left.end() - static_cast<std::ptrdiff_t> (tail), left.end());
    const std::vector<float> r (right.end() - static_cast<std::ptrdiff_t> (tail), right.end());
    EXPECT_NEAR (test::measureFrequency (l, hostRate), 440.0, 2.0);
    EXPECT_NEAR (test::measureFrequency (r, hostRate), 1000.0, 4.0);
    const auto peak = *std::max_element (l.begin(), l.end());
    EXPECT_NEAR (peak, test::TestDevice::toneAmplitude, 0.05);
}

// The whole path's true delay, measured: the card records when its converter captured each
// impulse, and each impulse's peak in the host's output has the host time of its block. The
// latency reported to the host must be that delay, to within a millisecond, or the host's
// compensation misplaces the input: in Protected into a host at another rate with large
// blocks, and in Live at the card's own rate and block.
TEST_F (PluginOnTestDevice, ReportedLatencyIsTheMeasuredDelayFromCaptureToOutput)
{
    test::TestDevice::Options impulses;
    impulses.impulses = true;
    impulses.impulseIntervalFrames = 12000; // four a second, far apart against any latency
    ASSERT_TRUE (device.start (impulses)) << device.getLastError();

    const HostSetup setups[] = { { 44100.0, 512, AudioTransportPolicy::Protected },
                                 { 48000.0, 128, AudioTransportPolicy::Live } };
    for (const auto& host : setups)
    {
        SCOPED_TRACE (juce::String (host.rate) + " Hz, " + juce::String (host.block) + " frames, "
                      + (host.policy == AudioTransportPolicy::Live ? "Live" : "Protected"));
        FeasibilityPluginProcessor processor;
        restoreRunningProject (processor, host);
        ASSERT_FALSE (HasFatalFailure());
        PacedRender render { host };
        render.run (processor, 4.0);
        const auto latency = processor.getLatencySamples();
        ASSERT_GT (latency, 0);
        const auto captured = device.readImpulses();
        ASSERT_GT (captured.size(), 10u);

        // The peaks of the band-limited impulses in the last two seconds, each against the
        // latest capture before it.
        std::vector<double> delays;
        const auto& out = render.left;
        const auto from = out.size() - static_cast<std::size_t> (2.0 * host.rate);
        for (std::size_t i = from + 1; i + 1 < out.size(); ++i)
        {
            // A block the machine held up is stamped late; its delay is the machine's, not ours.
            if (out[i] < 0.2f || out[i] < out[i - 1] || out[i] < out[i + 1]
                || ! render.blockOnTime[i / static_cast<std::size_t> (host.block)])
                continue;
            const auto heard = render.timeOfSampleNs (i);
            std::int64_t capturedNs = 0;
            for (const auto& impulse : captured)
                if (impulse.monotonicNs <= heard)
                    capturedNs = std::max (capturedNs, impulse.monotonicNs);
            delays.push_back (static_cast<double> (heard - capturedNs) * 1.0e-9 * host.rate);
        }
        ASSERT_GE (delays.size(), 6u);
        std::sort (delays.begin(), delays.end());
        std::cout << "[ measured ] " << host.rate << " Hz / " << host.block << ": end-to-end delay " << delays.front()
                  << " to " << delays.back() << " host samples over " << delays.size()
                  << " impulses; reported latency " << latency << "\n";
        const auto millisecond = host.rate / 1000.0;
        EXPECT_NEAR (delays.front(), latency, millisecond);
        EXPECT_NEAR (delays.back(), latency, millisecond);
    }
}

// A session loaded as Ardour loads it: the host prepares and restores a project saved running
// on a thread of its own, again and again, while the plug-in wrapper's message thread runs
// the processor's timer (whose supervision can close the device at any moment); then it
// destroys the processor from that thread. Nothing may crash, and the last restore runs.
TEST_F (PluginOnTestDevice, HostThreadRestoresRunningProjectWhileTheWrapperMessageThreadSupervises)
{
    test::PluginMessageThread messageThread;
    auto processor = std::make_unique<FeasibilityPluginProcessor>();
    processor->setPlayConfigDetails (2, 2, 48000.0, 128);

    juce::MemoryBlock running, idle;
    juce::String error;
    ASSERT_TRUE (encodePluginProjectState (test::makeRunningTestDeviceProject(), running, error)) << error;
    auto stopped = test::makeRunningTestDeviceProject();
    stopped.acquisitionIntentEnabled = false;
    ASSERT_TRUE (encodePluginProjectState (stopped, idle, error)) << error;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (3);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
    {
        processor->prepareToPlay (48000.0, i % 2 == 0 ? 128 : 1024);
        const auto& chunk = i % 4 == 3 ? idle : running;
        processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
        if (i % 3 == 2)
            processor->releaseResources();
        std::this_thread::sleep_for (std::chrono::milliseconds (i % 20));
    }

    processor->prepareToPlay (48000.0, 128);
    processor->setStateInformation (running.getData(), static_cast<int> (running.getSize()));
    FeasibilityAcquisitionSnapshot snapshot;
    EXPECT_TRUE (test::eventually ([&] {
        messageThread.run ([&] { snapshot = processor->getAcquisitionSnapshot(); });
        return snapshot.phase == FeasibilityAcquisitionPhase::Active;
    })) << snapshot.statusMessage;

    processor.reset();
}

} // namespace
} // namespace corvale
