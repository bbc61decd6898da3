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
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvale
{
namespace
{

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

// A project saved running on the test device: restoring it starts acquisition, and the
// host's output carries the device's tones at the host's rate with the bridge's latency.
TEST_F (PluginOnTestDevice, RestoredRunningProjectDeliversTheToneInProcess)
{
    FeasibilityPluginProcessor processor;
    const double hostRate = 44100.0;
    const int block = 256;
    processor.setPlayConfigDetails (2, 2, hostRate, block);
    processor.prepareToPlay (hostRate, block);

    const auto state = test::makeRunningTestDeviceProject();
    juce::MemoryBlock chunk;
    juce::String error;
    ASSERT_TRUE (encodePluginProjectState (state, chunk, error)) << error;
    processor.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));

    const auto blockDuration = std::chrono::duration<double> (block / hostRate);
    const int totalBlocks = static_cast<int> (4.0 * hostRate / block);
    std::vector<float> left, right;
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    auto next = std::chrono::steady_clock::now();
    auto nextTick = next;
    for (int b = 0; b < totalBlocks; ++b)
    {
        processor.processBlock (buffer, midi);
        left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + block);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
        if (std::chrono::steady_clock::now() >= nextTick)
        {
            processor.timerCallback();
            nextTick += std::chrono::milliseconds (100);
        }
        std::this_thread::sleep_until (next);
    }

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
    EXPECT_TRUE (test::eventually ([&]
    {
        messageThread.run ([&] { snapshot = processor->getAcquisitionSnapshot(); });
        return snapshot.phase == FeasibilityAcquisitionPhase::Active;
    })) << snapshot.statusMessage;

    processor.reset();
}

// jalv runs the LV2 binary as a JACK client on the test device's server.
TEST_F (PluginOnTestDevice, RunsInJalvOnTheTestServer)
{
#if defined(CORVALE_LV2_BUNDLE)
    const auto bundle = juce::File (CORVALE_LV2_BUNDLE).getLinkedTarget();
    const auto work = juce::File::createTempFile ("jalv");
    ASSERT_TRUE (work.createDirectory());
    const auto log = work.getChildFile ("jalv.log").getFullPathName().toStdString();
    const auto ports = work.getChildFile ("ports.txt").getFullPathName().toStdString();
    const auto rc = work.getChildFile ("rc.txt").getFullPathName().toStdString();

    // jalv runs until its standard input closes: keep it open for three seconds and list the
    // server's ports while it runs.
    const std::string script = "export LV2_PATH='" + bundle.getParentDirectory().getFullPathName().toStdString()
                             + "'; (sleep 3 | timeout 20 jalv -x -n corvale_jalv '" JucePlugin_LV2URI "' > '" + log
                             + "' 2>&1; echo $? > '" + rc + "') & sleep 2; jack_lsp > '" + ports + "' 2>&1; wait";
    ASSERT_EQ (std::system (script.c_str()), 0);

    EXPECT_NE (readFile (ports).find ("corvale_jalv:audio_out_1"), std::string::npos) << readFile (ports) << readFile (log);
    EXPECT_NE (readFile (log).find ("Plugin:"), std::string::npos) << readFile (log);
    EXPECT_EQ (readFile (rc).substr (0, 1), "0") << readFile (log);
    work.deleteRecursively();
#else
    GTEST_SKIP() << "the LV2 binary is not built in this configuration";
#endif
}

} // namespace
} // namespace corvale
