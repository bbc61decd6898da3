// Faults a studio meets, on the test device, with the host's audio thread running blocks
// throughout: what the user sees (phase, status sentence, output level, the project the host
// saves) and what the process keeps (descriptors, threads, memory) afterwards.

#include "PluginOnDeviceRig.h"

#include "support/ChildProcess.h"
#include "support/JackDummyServer.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <unistd.h>

namespace corvale
{
namespace
{

using namespace test;

const char* const deviceUnavailable = "The selected input device stopped or became unavailable. The input device "
                                      "reported an error it cannot recover from.";
const char* const callbacksStopped =
    "Independent input callbacks stopped advancing. Acquisition closed without automatic reopen.";

class PluginUnderFault : public PluginOnDeviceRig
{
protected:
    PluginProjectState withdrawn (PluginProjectState state)
    {
        state.acquisitionIntentEnabled = false;
        return state;
    }

    // Nothing opens the device by itself, and the output stays silent, for a second.
    void expectNothingReopens (Phase phase)
    {
        EXPECT_TRUE (host->staysSilent (blocksPerSecond));
        EXPECT_EQ (snapshot().phase, phase);
        EXPECT_EQ (device.getOpenStreamCount(), 0);
    }

    // The user starts again: how long until the tones are back.
    double restartFromUser()
    {
        const auto started = Clock::now();
        EXPECT_TRUE (enableFromUser (true)) << snapshot().statusMessage;
        EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 5s)) << snapshot().statusMessage;
        return secondsUntilLoud (*host, started);
    }
};

// While Active: a device that fails is lost by the rule that fits how it failed, the host hears
// silence from then on, nothing reopens when the device comes back, the saved project keeps
// everything but the running flag (acquisition ended on its own, so the intent to acquire is
// withdrawn), and the user's own start brings the tones back in the same processor with the
// process holding what it held before. A burst of lost frames is no loss of the device.
TEST_F (PluginUnderFault, DeviceFailingWhileActive)
{
    struct Case
    {
        const char* name;
        void (*fault) (TestDevice&);
        void (*mend) (TestDevice&);
        const char* status; // null: acquisition goes on
        double faultSeconds;
    };
    const Case cases[] = {
        { "unplugged (-ENODEV)", [] (TestDevice& d) { d.unplug(); }, [] (TestDevice& d) { d.clearFaults(); },
          deviceUnavailable, 0.0 },
        { "failing with -EIO", [] (TestDevice& d) { d.failWithIoError(); }, [] (TestDevice& d) { d.clearFaults(); },
          deviceUnavailable, 0.0 },
        { "stalled 3 s, then resuming with its frames", [] (TestDevice& d) { d.stall (3000, true); },
          [] (TestDevice&) {}, callbacksStopped, 3.0 },
        { "losing a burst of 4800 frames", [] (TestDevice& d) { d.loseFrames (4800); }, [] (TestDevice&) {}, nullptr,
          0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startRunning();
        ASSERT_FALSE (HasFatalFailure());
        const auto running = makeRunningTestDeviceProject();
        ASSERT_EQ (saved(), encodeProject (running));
        std::this_thread::sleep_for (500ms);
        const auto before = ProcessResources::read();
        const auto diagnosticsBefore = processor->getAudioBridge()->getDiagnostics();

        const auto faulted = Clock::now();
        c.fault (device);
        if (c.status != nullptr)
        {
            ASSERT_TRUE (waitForPhase (Phase::DeviceLost, 6s)) << snapshot().statusMessage;
            const auto detected = secondsSince (faulted);
            EXPECT_EQ (snapshot().statusMessage, c.status);
            EXPECT_TRUE (host->staysSilent (blocksPerSecond / 4));

            // The fault ends (plugged back in, the clock running again).
            std::this_thread::sleep_until (faulted + std::chrono::duration<double> (c.faultSeconds));
            c.mend (device);
            expectNothingReopens (Phase::DeviceLost);
            std::this_thread::sleep_for (200ms); // a tick or two after the loss
            EXPECT_EQ (saved(), encodeProject (withdrawn (running)));

            const auto recovery = restartFromUser();
            EXPECT_EQ (saved(), encodeProject (running));
            std::cout << "[ measured ] " << c.name << ": lost after " << detected << " s, the user's start back to "
                      << "sound in " << recovery << " s\n";
        }
        else
        {
            EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 3s));
            const auto recovery = secondsUntilLoud (*host, faulted);
            std::this_thread::sleep_for (2s);
            const auto after = snapshot();
            EXPECT_EQ (after.phase, Phase::Active) << after.statusMessage;
            EXPECT_EQ (saved(), encodeProject (running));
            const auto& d = after.bridgeDiagnostics;
            std::cout << "[ measured ] " << c.name << ": still Active, sound whole again " << recovery << " s after "
                      << "the burst began; underrun blocks " << d.underrunBlocks - diagnosticsBefore.underrunBlocks
                      << ", steady underruns " << d.steadyUnderruns << ", read resets "
                      << d.readResets - diagnosticsBefore.readResets << "\n";
        }

        std::this_thread::sleep_for (500ms);
        const auto after = ProcessResources::read();
        EXPECT_EQ (after.descriptors, before.descriptors) << before.describe() << " / " << after.describe();
        EXPECT_EQ (after.threads, before.threads) << before.describe() << " / " << after.describe();
        device.clearFaults();
    }
}

// The device gone between the refresh that listed it and the user's Start, held by another
// application at the open, or asked for by a restored project at a rate it does not have: the
// start is refused with the reason, the host hears silence, the saved project keeps the choice
// but not the running flag, nothing opens once the cause is gone, and the user's own start
// then works.
TEST_F (PluginUnderFault, DeviceRefusingTheOpen)
{
    struct Case
    {
        const char* name;
        void (*cause) (TestDevice&, PluginProjectState&);
        bool startedByRestore; // otherwise by the user's Start, which refreshes nothing
        const char* status;
    };
    const Case cases[] = {
        { "gone between refresh and open", [] (TestDevice& d, PluginProjectState&) { d.unplug(); }, false,
          "Input-device open/start failed. The input device could not be opened. The device \"corvale_test_tone\" "
          "is not available." },
        { "busy at open", [] (TestDevice& d, PluginProjectState&) { ASSERT_TRUE (d.occupy()); }, false,
          "Input-device open/start failed. The input device could not be opened. The device \"corvale_test_tone\" "
          "is busy (another application is using it)." },
        { "at a rate it lacks", [] (TestDevice&, PluginProjectState& s) { s.requestedPhysicalSampleRate = 44100.0; },
          true,
          "Enable rejected because the selected device does not advertise the requested Corvale physical sample "
          "rate." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        createProcessor();
        host->start();
        auto project = makeRunningTestDeviceProject();
        restore (withdrawn (project));
        ASSERT_TRUE (waitForPhase (Phase::DevicesAvailable, 5s)) << snapshot().statusMessage;
        c.cause (device, project);
        ASSERT_FALSE (HasFatalFailure());
        if (c.startedByRestore)
            restore (project);
        else
            EXPECT_FALSE (enableFromUser (true));
        EXPECT_TRUE (waitForPhase (Phase::Error, 5s)) << snapshot().statusMessage;
        EXPECT_EQ (snapshot().statusMessage, c.status);
        std::this_thread::sleep_for (300ms);
        EXPECT_EQ (saved(), encodeProject (withdrawn (project)));

        device.clearFaults();
        device.release();
        EXPECT_TRUE (host->staysSilent (blocksPerSecond));
        EXPECT_EQ (snapshot().phase, Phase::Error);
        EXPECT_EQ (device.getOpenStreamCount(), 0);

        onMessageThread ([&] { processor->setRequestedPhysicalSampleRateFromUser (48000.0); });
        EXPECT_TRUE (enableFromUser (true)) << snapshot().statusMessage;
        EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 5s)) << snapshot().statusMessage;
    }
}

// Devices that are a sound server's clients are never listed (opening one inside a host on the
// same server can take the host's connection down, and it blocks while the server does not
// answer). What a user can still meet: a project that names one, restored while the server
// hangs (stopped) and after it was killed. The refresh returns within the device-call bound,
// the start is refused with the reason, and nothing ever opens.
TEST_F (PluginUnderFault, SoundServerDevicesAreRefusedWhileTheServerHangsOrDies)
{
    // A private configuration on top of the test device's: a JACK capture PCM and one stacked on it.
    const auto folder = juce::File::createTempFile ("corvale-jack-config");
    ASSERT_TRUE (folder.createDirectory());
    const auto config = folder.getChildFile ("asound.conf");
    ASSERT_TRUE (config.replaceWithText ("pcm.corvale_jack {\n"
                                         "    type jack\n"
                                         "    capture_ports { 0 system:capture_1 1 system:capture_2 }\n"
                                         "    hint { show on description \"JACK capture\" }\n"
                                         "}\n"
                                         "pcm.corvale_over_jack {\n"
                                         "    type plug\n"
                                         "    slave.pcm \"corvale_jack\"\n"
                                         "    hint { show on description \"Plug over JACK\" }\n"
                                         "}\n"));
    const std::string previousPath = std::getenv ("ALSA_CONFIG_PATH");
    ::setenv ("ALSA_CONFIG_PATH", (previousPath + ":" + config.getFullPathName().toStdString()).c_str(), 1);

    JackDummyServer server (folder.getFullPathName().toStdString());
    ASSERT_TRUE (server.start (48000, 256)) << server.getLastError();
    for (const auto& [name, value] : server.getEnvironment())
        ::setenv (name.c_str(), value.c_str(), 1);

    createProcessor();
    host->start();
    for (const auto* uid : { "corvale_jack", "corvale_over_jack" })
        for (const auto serverState : { "stopped", "killed" })
        {
            SCOPED_TRACE (std::string (uid) + ", server " + serverState);
            if (std::string (serverState) == "stopped")
                server.suspend();
            else
                server.stop();

            auto project = makeRunningTestDeviceProject();
            project.selectedDeviceUid = uid;
            const auto restored = Clock::now();
            restore (project);
            ASSERT_TRUE (waitForPhase (Phase::SelectedDeviceUnavailable, 5s)) << snapshot().statusMessage;
            EXPECT_LT (secondsSince (restored), 2.0);
            const auto refused = snapshot();
            EXPECT_EQ (refused.statusMessage, "Enable rejected because the exact selected device UID is not present in "
                                              "the explicit refresh inventory.");
            std::set<juce::String> listed;
            for (const auto& d : refused.devices)
                listed.insert (d.uid);
            EXPECT_EQ (listed.count (uid), 0u);
            EXPECT_EQ (listed.count (TestDevice::uid), 1u);

            bool refreshed = false;
            const auto refreshing = Clock::now();
            onMessageThread ([&] { refreshed = processor->refreshAcquisitionDevices(); });
            EXPECT_TRUE (refreshed);
            EXPECT_LT (secondsSince (refreshing), 2.0);

            EXPECT_TRUE (host->staysSilent (blocksPerSecond / 2));
            EXPECT_FALSE (snapshot().processHasOwner);
            EXPECT_EQ (device.getOpenStreamCount(), 0);
            if (std::string (serverState) == "stopped")
                server.resume();
            else
                ASSERT_TRUE (server.start (48000, 256)) << server.getLastError();
        }

    // ALSA's JACK plug-in is not installed everywhere (it is not on the build machine), and a
    // JACK PCM that cannot be loaded would stay unlisted even if the sound-server rule were
    // gone. Here JACK's PCM type is given the test card's library: a PCM of that type opens
    // and plays, so only the rule keeps it out of the list.
    const auto disguised = folder.getChildFile ("disguised.conf");
    ASSERT_TRUE (disguised.replaceWithText ("pcm_type.jack {\n"
                                            "    lib \""
                                            + juce::String (TestDevice::findCardLibrary()) + "\"\n"
                                                                                             "    open \"_snd_pcm_corvale_open\"\n"
                                                                                             "}\n"
                                                                                             "pcm.corvale_jack_typed {\n"
                                                                                             "    type jack\n"
                                                                                             "    control \""
                                            + juce::String (device.getControlFolder()) + "\"\n"
                                                                                         "    hint { show on description \"Card typed as JACK\" }\n"
                                                                                         "}\n"));
    ::setenv ("ALSA_CONFIG_PATH", (previousPath + ":" + disguised.getFullPathName().toStdString()).c_str(), 1);
    auto project = makeRunningTestDeviceProject();
    project.selectedDeviceUid = "corvale_jack_typed";
    restore (project);
    ASSERT_TRUE (waitForPhase (Phase::SelectedDeviceUnavailable, 5s)) << snapshot().statusMessage;
    std::set<juce::String> listed;
    for (const auto& d : snapshot().devices)
        listed.insert (d.uid);
    EXPECT_EQ (listed, std::set<juce::String> { TestDevice::uid });
    EXPECT_EQ (device.getOpenStreamCount(), 0);

    host.reset();
    processor.reset();
    server.stop();
    for (const auto& variable : server.getEnvironment())
        ::unsetenv (variable.first.c_str());
    ::setenv ("ALSA_CONFIG_PATH", previousPath.c_str(), 1);
    folder.deleteRecursively();
}

// The host prepares again while acquisition runs: the stream goes on (the bridge takes the
// host's new timing), and the tones are back within a second. A block larger than the host
// announced is silenced and counted, never read past the prepared storage.
TEST_F (PluginUnderFault, HostPreparingAgainWhileActive)
{
    struct Case
    {
        const char* name;
        double rate;
        int block;
        void (*change) (FeasibilityPluginProcessor&);
        bool silencedWhileChanged;
    };
    const Case cases[] = {
        { "a new rate", 44100.0, 256, [] (FeasibilityPluginProcessor& p) { p.prepareToPlay (44100.0, 256); }, false },
        { "a new maximum block", 48000.0, 1024, [] (FeasibilityPluginProcessor& p) { p.prepareToPlay (48000.0, 1024); },
          false },
        { "releaseResources, then prepareToPlay", 48000.0, 256,
          [] (FeasibilityPluginProcessor& p) {
              p.releaseResources();
              p.prepareToPlay (48000.0, 256);
          },
          false },
        { "a block larger than announced", 48000.0, 512, [] (FeasibilityPluginProcessor&) {}, true },
    };

    startRunning();
    ASSERT_FALSE (HasFatalFailure());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto violationsBefore = processor->getAudioBridge()->getDiagnostics().hostBlockContractViolations;
        auto changed = Clock::now();
        host->hold ([&] {
            c.change (*processor);
            host->setTiming (c.rate, c.block);
        });

        if (c.silencedWhileChanged)
        {
            EXPECT_TRUE (host->staysSilent (blocksPerSecond / 2));
            EXPECT_GT (processor->getAudioBridge()->getDiagnostics().hostBlockContractViolations, violationsBefore);
            host->hold ([&] { host->setTiming (hostRate, hostBlock); });
            changed = Clock::now();
        }

        EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 3s)) << snapshot().statusMessage;
        std::cout << "[ measured ] " << c.name << ": sound again " << secondsUntilLoud (*host, changed)
                  << " s after the change began\n";
        EXPECT_EQ (snapshot().phase, Phase::Active) << snapshot().statusMessage;
        EXPECT_EQ (saved(), encodeProject (makeRunningTestDeviceProject()));
        host->hold ([&] {
            processor->prepareToPlay (hostRate, hostBlock);
            host->setTiming (hostRate, hostBlock);
        });
        ASSERT_TRUE (host->becomesLoud (blocksPerSecond / 4, 3s));
    }
}

// The host stops its audio thread and destroys the processor from a thread of its own while
// the capture thread delivers: the device closes and the process is left with what it had.
TEST_F (PluginUnderFault, ProcessorDestroyedWhileTheCaptureThreadDelivers)
{
    std::optional<ProcessResources> afterFirst;
    for (int i = 0; i < 10; ++i)
    {
        SCOPED_TRACE (i);
        startRunning();
        ASSERT_FALSE (HasFatalFailure());
        host.reset();
        processor.reset();
        EXPECT_EQ (device.getOpenStreamCount(), 0);
        const auto now = ProcessResources::read();
        if (! afterFirst.has_value())
            afterFirst = now;
        EXPECT_EQ (now.descriptors, afterFirst->descriptors) << afterFirst->describe() << " / " << now.describe();
        EXPECT_EQ (now.threads, afterFirst->threads) << afterFirst->describe() << " / " << now.describe();
    }
}

// Starting and stopping a thousand times, and starts and stops racing restores from a host
// thread, leave no descriptor, thread or memory behind, every sentence is a specified one, and
// the plug-in still plays afterwards. The memory slack is the allocator's: glibc keeps freed
// blocks and thread stacks for reuse, so resident memory settles at a high-water mark rather
// than returning to it byte for byte; a leak of more than a kilobyte a cycle would exceed it.
// In the address build the figure is the heap's allocated bytes (ProcessResources says why).
TEST_F (PluginUnderFault, StartsAndStopsLeaveNothingBehind)
{
    constexpr long residentSlackKiB = 1024;
    startRunning();
    ASSERT_FALSE (HasFatalFailure());

    std::set<juce::String> sentences;
    const auto note = [&] { sentences.insert (processor->getAcquisitionSnapshot().statusMessage); };
    const auto cycle = [&] {
        onMessageThread ([&] {
            processor->requestAcquisitionEnabledFromUser (false);
            note();
            processor->requestAcquisitionEnabledFromUser (true);
            note();
        });
    };

    cycle();
    std::this_thread::sleep_for (300ms);
    const auto afterFirst = ProcessResources::read();
    const auto started = Clock::now();
    for (int i = 1; i < 1000; ++i)
        cycle();
    std::cout << "[ measured ] 999 starts and stops in " << secondsSince (started) << " s\n";
    std::this_thread::sleep_for (300ms);
    const auto afterThousand = ProcessResources::read();
    std::cout << "[ measured ] after the first cycle " << afterFirst.describe() << "; after 1000 "
              << afterThousand.describe() << "\n";
    EXPECT_LE (afterThousand.descriptors, afterFirst.descriptors);
    EXPECT_LE (afterThousand.threads, afterFirst.threads);
    EXPECT_LE (afterThousand.memoryKiB, afterFirst.memoryKiB + residentSlackKiB);
    ASSERT_TRUE (host->becomesLoud (blocksPerSecond / 4, 5s)) << processor->getAcquisitionSnapshot().statusMessage;

    // Starts and stops against restores of running and stopped projects from a host thread.
    const auto running = encodeProject (makeRunningTestDeviceProject());
    auto stopped = makeRunningTestDeviceProject();
    stopped.acquisitionIntentEnabled = false;
    const auto idle = encodeProject (stopped);
    std::atomic<bool> racing { true };
    std::thread restorer ([&] {
        for (int i = 0; racing.load(); ++i)
        {
            const auto& chunk = i % 2 == 0 ? running : idle;
            processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
            std::this_thread::sleep_for (std::chrono::milliseconds (i % 7));
        }
    });
    for (int i = 0; i < 300; ++i)
    {
        cycle();
        onMessageThread (note);
    }
    racing.store (false);
    restorer.join();

    restore (makeRunningTestDeviceProject());
    ASSERT_TRUE (waitForPhase (Phase::Active, 5s)) << snapshot().statusMessage;
    EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 5s));
    std::this_thread::sleep_for (300ms);
    const auto afterRaces = ProcessResources::read();
    std::cout << "[ measured ] after the races " << afterRaces.describe() << "\n";
    EXPECT_LE (afterRaces.descriptors, afterFirst.descriptors);
    EXPECT_LE (afterRaces.threads, afterFirst.threads);
    EXPECT_LE (afterRaces.memoryKiB, afterFirst.memoryKiB + residentSlackKiB);

    for (const auto& sentence : sentences)
        EXPECT_TRUE (isSpecifiedStatus (sentence)) << sentence;
}

// Two plug-ins in one host: the second is refused as the process's one acquisition owner
// allows, plays silence, and plays once the first has stopped.
TEST_F (PluginUnderFault, SecondProcessorInTheProcessIsRefusedUntilTheFirstStops)
{
    startRunning();
    ASSERT_FALSE (HasFatalFailure());

    FeasibilityPluginProcessor second;
    second.setPlayConfigDetails (2, 2, hostRate, hostBlock);
    second.prepareToPlay (hostRate, hostBlock);
    HostAudioThread secondHost (second, hostRate, hostBlock);
    secondHost.start();
    const auto chunk = encodeProject (makeRunningTestDeviceProject());
    second.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));

    FeasibilityAcquisitionSnapshot refused;
    ASSERT_TRUE (eventually ([&] {
        onMessageThread ([&] { refused = second.getAcquisitionSnapshot(); });
        return refused.phase == Phase::Busy;
    })) << refused.statusMessage;
    EXPECT_EQ (refused.statusMessage, "This host process permits one active Corvale acquisition owner. Process "
                                          + juce::String (::getpid()) + " already has an active owner.");
    EXPECT_TRUE (secondHost.staysSilent (blocksPerSecond / 2));
    EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 1s)); // the first plays on

    ASSERT_TRUE (enableFromUser (false));
    bool started = false;
    onMessageThread ([&] { started = second.requestAcquisitionEnabledFromUser (true); });
    EXPECT_TRUE (started);
    EXPECT_TRUE (secondHost.becomesLoud (blocksPerSecond / 4, 5s));
    EXPECT_TRUE (host->staysSilent (blocksPerSecond / 2));
    secondHost.stop();
}

// Two processes on a card that admits one opener (as hardware does): corvale-host is refused
// while the plug-in holds the card, the plug-in is refused while corvale-host holds it, and
// each plays once the other has let go.
TEST_F (PluginUnderFault, SecondProcessOnTheDeviceIsRefusedUntilTheFirstStops)
{
    device.admitOneOpener (true);
    startRunning();
    ASSERT_FALSE (HasFatalFailure());
    const auto log = juce::File::createTempFile (".log");
    const auto take = juce::File::createTempFile (".wav");
    const auto hostArguments = [&take] (const char* seconds) {
        return std::vector<std::string> { CORVALE_HOST_BINARY, "--device", TestDevice::uid, "--stereo", "0", "1",
                                          "--device-rate", "48000", "--device-buffer", "128", "--seconds", seconds,
                                          "--output", take.getFullPathName().toStdString() };
    };
    const auto busy = "The input device could not be opened. The device \"corvale_test_tone\" is busy (another "
                      "application is using it).";

    // A busy device is left out of the other process's list (its probe is refused): the start
    // names the device as not present.
    const auto refused = ChildProcess::run (hostArguments ("1"), {}, log.getFullPathName().toStdString(), 30s);
    EXPECT_EQ (refused.exitCode, 1) << refused.describe();
    EXPECT_TRUE (log.loadFileAsString().contains ("selected device unavailable: Enable rejected because the exact "
                                                  "selected device UID is not present in the explicit refresh "
                                                  "inventory."))
        << log.loadFileAsString();
    EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 1s)); // the plug-in plays on

    ASSERT_TRUE (enableFromUser (false));
    ChildProcess other;
    ASSERT_TRUE (other.start (hostArguments ("4"), {}, log.getFullPathName().toStdString()));
    // Its device probe opens the card for a moment too: only its own word that it is
    // acquiring says it holds the card (under the address sanitizer the probe lasts long
    // enough for the plug-in to slip in between).
    const auto otherHoldsTheCard = [&] {
        return device.getOpenStreamCount() == 1 && log.loadFileAsString().contains ("corvale-host: acquiring");
    };
    ASSERT_TRUE (eventually (otherHoldsTheCard, 15s)) << log.loadFileAsString();
    EXPECT_FALSE (enableFromUser (true));
    EXPECT_EQ (snapshot().phase, Phase::Error);
    EXPECT_EQ (snapshot().statusMessage, juce::String ("Input-device open/start failed. ") + busy);
    EXPECT_TRUE (host->staysSilent (blocksPerSecond / 2));

    const auto outcome = other.waitForExit (30s);
    EXPECT_TRUE (outcome.succeeded()) << outcome.describe() << log.loadFileAsString();
    EXPECT_TRUE (enableFromUser (true)) << snapshot().statusMessage;
    EXPECT_TRUE (host->becomesLoud (blocksPerSecond / 4, 5s));
    log.deleteFile();
    take.deleteFile();
}

} // namespace
} // namespace corvale
