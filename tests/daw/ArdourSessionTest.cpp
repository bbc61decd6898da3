#include "daw/ArdourPluginState.h"
#include "daw/ArdourRig.h"
#include "plugin/PluginProjectState.h"
#include "support/JackDummyServer.h"
#include "support/PluginBundles.h"
#include "support/TestDevice.h"
#include "support/TestDeviceProject.h"
#include "support/ToneMeasurement.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvale
{
namespace
{

using test::ArdourPluginState;
using test::ArdourRig;
using test::ArdourRun;

// Ardour 7 running the VST3 and LV2 binaries (the build tree's, or installed ones: PluginBundles)
// headless: sessions saved, reopened and loaded again and again, on Ardour's dummy backend and
// on a JACK server, with the plug-in acquiring the test device.

constexpr int loadsOfTheRunningSession = 20;
constexpr const char* secondsPerLoad = "1.5";
constexpr auto loadDeadline = std::chrono::seconds (30); // a load takes about 5 s; a hung one fails
constexpr const char* secondsRecorded = "4";
constexpr double analysedSeconds = 2.0; // the end of the take, well after acquisition started
constexpr double sessionRate = 48000.0;
constexpr double levelToleranceDb = 1.0;
constexpr double pitchTolerance = 0.005; // relative: under 9 cents

struct DawFormat
{
    const char* name; // as ardour-session.lua and the report line spell it
    ArdourPluginState::Format stateFormat;
    std::string pluginId; // what Ardour's Lua looks the plug-in up by
    std::string bundle;
    const char* searchPathVariable;
};

void PrintTo (const DawFormat& format, std::ostream* out)
{
    *out << format.name;
}

std::vector<DawFormat> dawFormats()
{
    const auto bundles = test::pluginBundlesUnderTest();
    return { { "LV2", ArdourPluginState::Format::LV2, JucePlugin_LV2URI, bundles.lv2, "LV2_PATH" },
             { "VST3", ArdourPluginState::Format::VST3, "Corvale", bundles.vst3, "VST3_PATH" } };
}

juce::MemoryBlock encode (const PluginProjectState& state)
{
    juce::MemoryBlock chunk;
    juce::String error;
    EXPECT_TRUE (encodePluginProjectState (state, chunk, error)) << error;
    return chunk;
}

// A project edited away from every default, not running.
PluginProjectState editedState()
{
    auto state = test::makeRunningTestDeviceProject();
    state.acquisitionIntentEnabled = false;
    state.firstPhysicalChannel = 1;
    state.secondPhysicalChannel = 0;
    state.stereoToMonoPolicy = StereoToMonoPolicy::Right;
    state.requestedBufferSize = 256;
    state.transportPolicy = AudioTransportPolicy::Live;
    return state;
}

std::string parentFolder (const std::string& path)
{
    return juce::File (path).getLinkedTarget().getParentDirectory().getFullPathName().toStdString();
}

double decibels (double gain)
{
    return 20.0 * std::log10 (gain);
}

// Makes the binaries visible to the rig's Ardour through its search paths, as a user's Ardour
// finds them where they were installed (a VST3 only after a scan).
void prepareRig (ArdourRig& rig, const DawFormat& format)
{
    const auto problem = ArdourRig::findProblem();
    ASSERT_TRUE (problem.empty()) << problem;
    rig.addEnvironment ({ { format.searchPathVariable, parentFolder (format.bundle) } });
    if (format.stateFormat == ArdourPluginState::Format::VST3)
    {
        std::string error;
        ASSERT_TRUE (rig.scanVst3 (juce::File (format.bundle).getLinkedTarget().getFullPathName().toStdString(), error))
            << error;
    }
}

// A new session on the dummy backend: a stereo track with the plug-in inserted, saved.
std::string createSession (ArdourRig& rig, const DawFormat& format, const std::string& label)
{
    const auto folder = rig.makeSessionFolder (std::string (format.name) + "-" + label);
    const auto run = rig.run ({ "create", folder, ArdourRig::sessionName, ArdourRig::dummyBackend, format.name, format.pluginId });
    EXPECT_TRUE (run.outcome.succeeded() && run.fact ("created")) << run.describe();
    return folder;
}

ArdourPluginState stateOf (const std::string& folder, const DawFormat& format)
{
    return ArdourPluginState (folder, ArdourRig::sessionName, format.stateFormat);
}

void writeState (const std::string& folder, const DawFormat& format, const PluginProjectState& state)
{
    juce::String error;
    ASSERT_TRUE (stateOf (folder, format).write (encode (state), error)) << error;
}

// The latency Ardour reads from the plug-in and the one it compensates for the track.
struct ReportedLatency
{
    int plugin = -1;
    int track = -1;
};

std::optional<ReportedLatency> latencyOf (const ArdourRun& run)
{
    const auto plugin = run.fact ("plugin");
    const auto track = run.fact ("track-latency");
    if (! plugin || plugin->size() != 3 || ! track || track->size() != 1)
        return std::nullopt;
    return ReportedLatency { std::stoi (plugin->at (2)), std::stoi (track->front()) };
}

std::vector<float> readMono (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer (1, static_cast<int> (reader->lengthInSamples));
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, false);
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

std::vector<float> lastSeconds (const std::vector<float>& samples, double seconds)
{
    const auto count = std::min (samples.size(), static_cast<std::size_t> (seconds * sessionRate));
    return { samples.end() - static_cast<std::ptrdiff_t> (count), samples.end() };
}

class DawSession : public ::testing::TestWithParam<DawFormat>
{
protected:
    void SetUp() override
    {
        if (const auto missing = ArdourRig::findMissingBackend (ArdourRig::dummyBackend); ! missing.empty())
            GTEST_SKIP() << missing;
        ASSERT_NO_FATAL_FAILURE (prepareRig (rig, GetParam()));
    }

    void startTestDevice()
    {
        ASSERT_TRUE (device.start (static_cast<int> (sessionRate), 128)) << device.getLastError();
        rig.addEnvironment (device.getEnvironment());
    }

    ArdourRig rig;
    test::TestDevice device;
};

// Inserted, saved, closed, reopened and saved again: the plug-in comes back once, in its
// format, and saves exactly the project it was given.
TEST_P (DawSession, ReopenedSessionKeepsThePluginAndItsStateByteForByte)
{
    const auto& format = GetParam();
    const auto folder = createSession (rig, format, "reopen");
    const auto state = stateOf (folder, format);
    juce::MemoryBlock inserted;
    juce::String error;
    ASSERT_TRUE (state.read (inserted, error)) << error;
    EXPECT_EQ (inserted, encode (PluginProjectState {})) << "a newly inserted plug-in saves the default project";

    struct Case
    {
        const char* what;
        std::optional<PluginProjectState> written;
    };
    for (const auto& c : { Case { "as inserted", std::nullopt }, Case { "edited", editedState() } })
    {
        SCOPED_TRACE (c.what);
        auto expected = inserted;
        if (c.written)
        {
            expected = encode (*c.written);
            ASSERT_TRUE (state.write (expected, error)) << error;
        }

        const auto run = rig.run ({ "open", folder, ArdourRig::sessionName, ArdourRig::dummyBackend, "1", "save" });
        ASSERT_TRUE (run.outcome.succeeded()) << run.describe();
        const auto plugins = run.facts ("plugin");
        ASSERT_EQ (plugins.size(), 1u) << run.describe();
        EXPECT_EQ (plugins.front().at (0), format.name);
        if (format.stateFormat == ArdourPluginState::Format::LV2)
        {
            EXPECT_EQ (plugins.front().at (1), format.pluginId);
        }

        juce::MemoryBlock reopened;
        ASSERT_TRUE (state.read (reopened, error)) << error;
        EXPECT_EQ (reopened, expected);
    }
}

// Ardour restores the plug-in's state on its own thread while the wrapper's message thread
// runs the plug-in's timer: a session saved running must load again and again, and play.
TEST_P (DawSession, SessionSavedRunningLoadsRepeatedlyWithoutACrashAndPlaysTheTones)
{
    const auto& format = GetParam();
    ASSERT_NO_FATAL_FAILURE (startTestDevice());
    const auto folder = createSession (rig, format, "running");
    ASSERT_NO_FATAL_FAILURE (writeState (folder, format, test::makeRunningTestDeviceProject()));

    const auto expectedDb = decibels (test::TestDevice::toneAmplitude);
    // Counted over all loads; the first of each kind is shown in full.
    int crashes = 0, failures = 0;
    std::string firstCrash, firstFailure;
    for (int load = 1; load <= loadsOfTheRunningSession; ++load)
    {
        const auto run = rig.run ({ "open", folder, ArdourRig::sessionName, ArdourRig::dummyBackend, secondsPerLoad, "nosave" },
                                  loadDeadline);
        const auto where = "load " + std::to_string (load) + ": ";
        if (run.outcome.crashed())
        {
            if (crashes++ == 0)
                firstCrash = where + run.describe();
            continue;
        }
        const auto peaks = run.fact ("master-peak-db");
        std::string failure;
        if (! run.outcome.succeeded() || ! peaks || peaks->size() != 2)
            failure = run.describe();
        else
            for (const auto& peak : *peaks)
                if (! (std::abs (std::atof (peak.c_str()) - expectedDb) <= levelToleranceDb))
                    failure = "master peaks " + peaks->front() + " " + peaks->back() + " dBFS, the tones are at "
                            + std::to_string (expectedDb);
        if (! failure.empty() && failures++ == 0)
            firstFailure = where + failure;
    }

    EXPECT_EQ (crashes, 0) << "ardour7-lua crashed in " << crashes << " of " << loadsOfTheRunningSession
                           << " loads of a " << format.name << " session saved running; the first:\n"
                           << firstCrash;
    EXPECT_EQ (failures, 0) << failures << " of the other loads did not play the tones; the first:\n"
                            << firstFailure;
}

// On a JACK server (the host's clock) with the device on its own clock: a take of the master
// output carries each tone on its own channel, at its pitch and level.
TEST_P (DawSession, RecordedMasterOutputOnAJackServerCarriesBothTonesAtTheirPitch)
{
    const auto& format = GetParam();
    if (const auto missing = ArdourRig::findMissingBackend (ArdourRig::jackBackend); ! missing.empty())
        GTEST_SKIP() << missing;
    ASSERT_NO_FATAL_FAILURE (startTestDevice());

    test::JackDummyServer host (rig.getFolder());
    if (! host.start (static_cast<int> (sessionRate), 128))
        GTEST_SKIP() << "no JACK dummy server can run on this machine: " << host.getLastError();
    rig.addEnvironment (host.getEnvironment());

    const auto folder = createSession (rig, format, "jack");
    ASSERT_NO_FATAL_FAILURE (writeState (folder, format, test::makeRunningTestDeviceProject()));

    // Ardour 7.3 on this JACK now and then corrupts its own connection while it loads a
    // session: two of its threads interleave requests (the server logs "Unknown request" or a
    // size error, with a port-metadata URL in the bytes), and the server drops Ardour ("JACK
    // HALTED") or refuses its ports, and Ardour may then crash in its own error path. It
    // happens as often with no plug-in in the session at all, so it is the host's, not ours:
    // a load during which the server logged such a request, or in which Ardour could not
    // create its own track's port (seen once under the address sanitizer, with nothing in the
    // server's log that the test kept), or in which Ardour aborted on an exception of its own
    // boost code (once under the address sanitizer, after the server reported Ardour's process
    // cycles unfinished: an empty boost::optional read in Ardour; our code throws no boost
    // types), is tried again; anything else fails at once.
    constexpr int hostLoadAttempts = 8;
    const auto takes = juce::File (folder).getChildFile ("interchange");
    ArdourRun run;
    std::string logDuring;
    int corruptedLoads = 0;
    for (;;)
    {
        for (const auto& partial : takes.findChildFiles (juce::File::findFiles, true, "*Master capture*"))
            partial.deleteFile(); // a load that lost its server may have begun a take
        const auto logBefore = host.readLog().size();
        run = rig.run ({ "record", folder, ArdourRig::sessionName, ArdourRig::jackBackend, secondsRecorded });
        logDuring = host.readLog().substr (logBefore);
        const bool corrupted = logDuring.find ("Unknown request") != std::string::npos
                            || logDuring.find ("CheckSize error") != std::string::npos
                            || run.output.find ("unable to create port") != std::string::npos
                            || run.output.find ("terminate called after throwing an instance of 'boost::")
                                   != std::string::npos;
        if (! corrupted || ++corruptedLoads == hostLoadAttempts)
            break;
    }
    if (corruptedLoads > 0)
        std::cout << "[ host ] Ardour corrupted its JACK connection or aborted on its own while loading in "
                  << corruptedLoads << " loads\n";
    ASSERT_TRUE (run.outcome.succeeded() && run.fact ("recorded")) << run.describe() << "\nthe JACK server's log meanwhile:\n"
                                                                   << logDuring;
    const auto loaded = run.fact ("loaded");
    ASSERT_TRUE (loaded && loaded->size() == 2) << run.describe();
    EXPECT_EQ (loaded->at (0), "48000") << "the session runs at the server's rate";

    // Ardour keeps the takes under interchange/<session folder name>/audiofiles.
    for (int channel = 0; channel < test::TestDevice::channelCount; ++channel)
    {
        SCOPED_TRACE ("channel " + std::to_string (channel));
        const auto files = takes.findChildFiles (juce::File::findFiles, true,
                                                 juce::String ("*Master capture*%") + (channel == 0 ? "L" : "R") + ".wav");
        ASSERT_EQ (files.size(), 1) << "no single take in " << takes.getFullPathName() << "\n"
                                    << run.describe();
        const auto take = readMono (files.getFirst());
        ASSERT_GE (take.size(), static_cast<std::size_t> (analysedSeconds * sessionRate)) << run.describe();
        const auto end = lastSeconds (take, analysedSeconds);

        const auto expectedHz = test::TestDevice::toneFrequenciesHz[channel];
        EXPECT_NEAR (test::measureFrequency (end, sessionRate), expectedHz, expectedHz * pitchTolerance);
        EXPECT_NEAR (decibels (test::sineAmplitudeFromRms (end)), decibels (test::TestDevice::toneAmplitude), levelToleranceDb);
    }
}

INSTANTIATE_TEST_SUITE_P (Ardour, DawSession, ::testing::ValuesIn (dawFormats()),
                          [] (const auto& info) { return std::string (info.param.name); });

// The latency the plug-in reports is the one Ardour compensates for its track, and for the
// same project, rate and block size both formats report the same.
TEST (DawLatency, TrackCompensatesTheReportedLatencyAndBothFormatsAgree)
{
    if (const auto missing = ArdourRig::findMissingBackend (ArdourRig::dummyBackend); ! missing.empty())
        GTEST_SKIP() << missing;
    test::TestDevice device;
    ASSERT_TRUE (device.start (static_cast<int> (sessionRate), 128)) << device.getLastError();

    std::map<std::string, int> reported;
    for (const auto& format : dawFormats())
    {
        SCOPED_TRACE (format.name);
        ArdourRig rig;
        ASSERT_NO_FATAL_FAILURE (prepareRig (rig, format));
        rig.addEnvironment (device.getEnvironment());
        const auto folder = createSession (rig, format, "latency");
        ASSERT_NO_FATAL_FAILURE (writeState (folder, format, test::makeRunningTestDeviceProject()));

        const auto run = rig.run ({ "open", folder, ArdourRig::sessionName, ArdourRig::dummyBackend, "2", "nosave" });
        ASSERT_TRUE (run.outcome.succeeded()) << run.describe();
        const auto latency = latencyOf (run);
        ASSERT_TRUE (latency) << run.describe();
        EXPECT_GT (latency->plugin, 0) << "a running plug-in reports its bridge's delay";
        EXPECT_EQ (latency->track, latency->plugin) << "the track compensates what the plug-in reports";
        reported[format.name] = latency->plugin;
    }
    EXPECT_EQ (reported["LV2"], reported["VST3"]) << "LV2 and VST3 report different latencies for the same project";
}

} // namespace
} // namespace corvale
