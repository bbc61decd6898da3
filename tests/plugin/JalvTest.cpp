#include "plugin/PluginProjectState.h"
#include "support/ChildProcess.h"
#include "support/JackDummyServer.h"
#include "support/OutsideHostEnvironment.h"
#include "support/PluginBundles.h"
#include "support/TestDevice.h"
#include "support/TestDeviceProject.h"
#include "support/ToneMeasurement.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace corvale
{
namespace
{

// jalv runs the LV2 bundle as a JACK client on a private JACK dummy server (the host's clock),
// from the build tree or from an install prefix (PluginBundles), finding it through LV2_PATH as
// any LV2 host does. jack_rec takes its output while it runs.

constexpr int hostRate = 48000;
constexpr const char* clientName = "corvale_jalv";
constexpr const char* secondsRunning = "6";                          // jalv runs until its standard input closes
constexpr auto acquisitionStarts = std::chrono::milliseconds (2500); // before the take begins
constexpr const char* secondsTaken = "2";
constexpr double levelToleranceDb = 1.0;
constexpr double pitchTolerance = 0.005; // relative: under 9 cents

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double decibels (double gain)
{
    return 20.0 * std::log10 (gain);
}

// Every channel of a WAV file, or nothing when it cannot be read.
std::vector<std::vector<float>> readChannels (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    std::vector<std::vector<float>> channels;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        channels.emplace_back (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + buffer.getNumSamples());
    return channels;
}

// A state folder as jalv saves one: the plug-in's JUCE state string under its own key.
void writeStateFolder (const juce::File& folder, const PluginProjectState& project)
{
    juce::MemoryBlock chunk;
    juce::String error;
    ASSERT_TRUE (encodePluginProjectState (project, chunk, error)) << error;
    ASSERT_TRUE (folder.createDirectory());
    const juce::String uri (JucePlugin_LV2URI);
    ASSERT_TRUE (folder.getChildFile ("state.ttl").replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                                                    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                                                    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                                                                    "<> a pset:Preset ;\n"
                                                                    "    lv2:appliesTo <"
                                                                    + uri + "> ;\n"
                                                                            "    state:state [ <"
                                                                    + uri + ":StateString> \"" + chunk.toBase64Encoding() + "\" ] .\n"));
}

struct JalvRun
{
    test::ChildOutcome outcome;
    std::string output;                   // jalv's
    std::vector<std::vector<float>> take; // its output ports, one vector each
};

class Jalv : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (work.createDirectory());
        ASSERT_TRUE (device.start (hostRate, 128)) << device.getLastError();
        if (! server.start (hostRate, 128))
            GTEST_SKIP() << "no JACK dummy server can run on this machine: " << server.getLastError();
    }

    void TearDown() override { work.deleteRecursively(); }

    // jalv with the bundle's folder on LV2_PATH (arguments go before the plug-in's URI), and a
    // take of its output while it runs.
    JalvRun run (const std::vector<std::string>& arguments)
    {
        const auto bundle = juce::File (test::pluginBundlesUnderTest().lv2).getLinkedTarget();
        auto environment = server.getEnvironment();
        for (const auto& variable : device.getEnvironment())
            environment.push_back (variable);
        environment.emplace_back ("LV2_PATH", bundle.getParentDirectory().getFullPathName().toStdString());

        std::string command = std::string ("sleep ") + secondsRunning + " | exec env";
        for (const auto& [variable, value] : test::outsideHostEnvironment())
            command += " '" + variable + "=" + value + "'";
        command += std::string (" jalv -x -n ") + clientName;
        for (const auto& argument : arguments)
            command += " '" + argument + "'";
        command += " '" JucePlugin_LV2URI "'";
        const auto name = [this] (const char* what, const char* extension) { return work.getChildFile (what + juce::String (runs) + extension).getFullPathName().toStdString(); };
        ++runs;

        test::ChildProcess jalv;
        JalvRun result;
        if (! jalv.start ({ "/bin/sh", "-c", command }, environment, name ("jalv-", ".log")))
            return result;
        std::this_thread::sleep_for (acquisitionStarts);
        const auto take = name ("take-", ".wav");
        const auto client = std::string (clientName);
        const auto recorded = test::ChildProcess::run (
            { "jack_rec", "-f", take, "-d", secondsTaken, client + ":audio_out_1", client + ":audio_out_2" },
            server.getEnvironment(), name ("jack_rec-", ".log"), std::chrono::seconds (20));
        result.outcome = jalv.waitForExit (std::chrono::seconds (30));
        result.output = readFile (name ("jalv-", ".log")) + "\njack_rec: " + recorded.describe() + "\n"
                      + readFile (name ("jack_rec-", ".log"));
        result.take = readChannels (juce::File (take));
        return result;
    }

    juce::File work { juce::File::createTempFile ("jalv") };
    test::TestDevice device;
    test::JackDummyServer server { work.getFullPathName().toStdString() };
    int runs = 0;
};

// A saved state restores in jalv: a project saved acquiring the test device plays both tones,
// each on its channel at its pitch and level; with no state the plug-in stays idle and silent.
TEST_F (Jalv, LoadsTheBundleAndRestoresASavedState)
{
    struct Case
    {
        const char* what;
        std::optional<PluginProjectState> saved;
    };
    for (const auto& c : { Case { "no state", std::nullopt },
                           Case { "saved acquiring the test device", test::makeRunningTestDeviceProject() } })
    {
        SCOPED_TRACE (c.what);
        std::vector<std::string> arguments;
        if (c.saved)
        {
            const auto folder = work.getChildFile ("state");
            ASSERT_NO_FATAL_FAILURE (writeStateFolder (folder, *c.saved));
            arguments = { "-l", folder.getFullPathName().toStdString() };
        }
        const auto run = this->run (arguments);
        ASSERT_TRUE (run.outcome.succeeded()) << run.outcome.describe() << "\n"
                                              << run.output;
        ASSERT_NE (run.output.find ("Plugin:"), std::string::npos) << run.output;
        ASSERT_EQ (run.take.size(), static_cast<std::size_t> (test::TestDevice::channelCount)) << run.output;

        for (int channel = 0; channel < test::TestDevice::channelCount; ++channel)
        {
            SCOPED_TRACE ("channel " + std::to_string (channel));
            const auto& samples = run.take[static_cast<std::size_t> (channel)];
            ASSERT_GT (samples.size(), static_cast<std::size_t> (hostRate)) << run.output;
            if (! c.saved)
            {
                float peak = 0.0f;
                for (const auto sample : samples)
                    peak = std::max (peak, std::abs (sample));
                EXPECT_EQ (peak, 0.0f) << "an idle plug-in plays nothing";
                continue;
            }
            const auto expectedHz = test::TestDevice::toneFrequenciesHz[channel];
            EXPECT_NEAR (test::measureFrequency (samples, hostRate), expectedHz, expectedHz * pitchTolerance);
            EXPECT_NEAR (decibels (test::sineAmplitudeFromRms (samples)), decibels (test::TestDevice::toneAmplitude), levelToleranceDb);
        }
    }
}

} // namespace
} // namespace corvale
