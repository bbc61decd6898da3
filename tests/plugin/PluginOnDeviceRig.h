#pragma once

// A plug-in as a host runs it on the test device: the wrapper's message thread with the
// processor's timer, the host's audio thread running blocks throughout, and the project the
// user saved running. Shared by the fault and load suites.

#include "bridge/FeasibilityAudioBridge.h"
#include "devices/PlatformAudioLayer.h"
#include "plugin/FeasibilityPluginProcessor.h"
#include "support/Eventually.h"
#include "support/HostAudioThread.h"
#include "support/PluginMessageThread.h"
#include "support/ProcessResources.h"
#include "support/TestDevice.h"
#include "support/TestDeviceProject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace corvale::test
{

using Phase = FeasibilityAcquisitionPhase;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

// How long after `from` the host's output came back, by the first block of its loud run
// (zero when it never went quiet).
inline double secondsUntilLoud (const HostAudioThread& host, Clock::time_point from)
{
    return std::max (0.0, std::chrono::duration<double> (host.getLoudSince() - from).count());
}

inline juce::MemoryBlock encodeProject (const PluginProjectState& state)
{
    juce::MemoryBlock chunk;
    juce::String error;
    EXPECT_TRUE (encodePluginProjectState (state, chunk, error)) << error;
    return chunk;
}

// The status sentences the controller is specified to give, the variable parts as patterns.
inline bool isSpecifiedStatus (const juce::String& status)
{
    static const std::regex specified[] = {
        std::regex ("Inactive\\. Refresh devices to begin explicit acquisition\\."),
        std::regex ("Acquisition owner shut down\\."),
        std::regex ("Disable acquisition before refreshing devices\\."),
        std::regex ("Device refresh failed\\. .+"),
        std::regex ("No " CORVALE_AUDIO_LAYER " input devices are available\\."),
        std::regex ("Select an exact device UID, then enable acquisition\\."),
        std::regex ("Selected device is available\\. Enable remains explicit\\."),
        std::regex ("The selected exact device UID is unavailable; no substitute was selected\\."),
        std::regex ("The exact selected device UID is unresolved; no fallback device was chosen\\."),
        std::regex ("An acquisition activation is already in progress\\."),
        std::regex ("Enable rejected because the exact selected device UID is not present in the explicit refresh "
                    "inventory\\."),
        std::regex ("Enable rejected because the selected device does not advertise the requested Corvale physical "
                    "sample rate\\."),
        std::regex ("This host process permits one active Corvale acquisition owner\\. Process [0-9]+ already has an "
                    "active owner\\."),
        std::regex ("Input-device open/start failed\\. .+"),
        std::regex ("Opening the exact selected " CORVALE_AUDIO_LAYER " input device\\."),
        std::regex ("Input stream started; waiting for callback activity\\."),
        std::regex ("Acquisition disabled; device selection intent is preserved\\."),
        std::regex ("The selected input device stopped or became unavailable\\.( .+)?"),
        std::regex ("Independent input acquisition and the bounded realtime bridge are active\\."),
        std::regex ("Independent input callbacks stopped advancing\\. Acquisition closed without automatic reopen\\."),
        std::regex ("The input device started but published no callback activity before the bounded activation "
                    "deadline\\."),
        std::regex ("Physical-buffer request set to [0-9]+ frames\\."),
        std::regex ("Physical sample-rate request set to [0-9.]+ kHz\\."),
    };
    const auto text = status.toStdString();
    for (const auto& pattern : specified)
        if (std::regex_match (text, pattern))
            return true;
    return false;
}

class PluginOnDeviceRig : public ::testing::Test
{
protected:
    static constexpr double hostRate = 48000.0;
    static constexpr int hostBlock = 256;
    static constexpr std::uint64_t blocksPerSecond = 187; // 48000 / 256

    void SetUp() override
    {
        if (! device.start (48000, 128))
            FAIL() << "test device did not start: " << device.getLastError();
        messageThread = std::make_unique<PluginMessageThread>();
    }

    void TearDown() override
    {
        host.reset();
        processor.reset();
        messageThread.reset();
    }

    // A new processor, prepared as the host prepares it, with its own audio thread.
    void createProcessor()
    {
        host.reset();
        processor.reset();
        processor = std::make_unique<FeasibilityPluginProcessor>();
        processor->setPlayConfigDetails (2, 2, hostRate, hostBlock);
        processor->prepareToPlay (hostRate, hostBlock);
        host = std::make_unique<HostAudioThread> (*processor, hostRate, hostBlock);
    }

    // The host restores the project on a thread of its own, as hosts load sessions.
    void restore (const PluginProjectState& state)
    {
        const auto chunk = encodeProject (state);
        processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    }

    // A processor playing the saved running project: Active, with the tones in the output.
    void startRunning (bool realtimeHost = false)
    {
        createProcessor();
        host->start (realtimeHost);
        restore (makeRunningTestDeviceProject());
        ASSERT_TRUE (waitForPhase (Phase::Active, 5s)) << snapshot().statusMessage;
        ASSERT_TRUE (host->becomesLoud (blocksPerSecond / 4, 5s)) << "no tone in the host's output";
    }

    template <typename Function>
    void onMessageThread (Function f)
    {
        messageThread->run (f);
    }

    FeasibilityAcquisitionSnapshot snapshot()
    {
        FeasibilityAcquisitionSnapshot s;
        onMessageThread ([&] { s = processor->getAcquisitionSnapshot(); });
        return s;
    }

    bool waitForPhase (Phase phase, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline)
        {
            if (snapshot().phase == phase)
                return true;
            std::this_thread::sleep_for (20ms);
        }
        return snapshot().phase == phase;
    }

    // What the host would save now (any thread may ask).
    juce::MemoryBlock saved()
    {
        juce::MemoryBlock chunk;
        processor->getStateInformation (chunk);
        return chunk;
    }

    bool enableFromUser (bool enabled)
    {
        bool result = false;
        onMessageThread ([&] { result = processor->requestAcquisitionEnabledFromUser (enabled); });
        return result;
    }

    // The declaration order is the teardown order backwards: the audio thread stops before the
    // processor goes, the processor before the message thread, all before the device.
    juce::ScopedJuceInitialiser_GUI juceGui;
    TestDevice device;
    std::unique_ptr<PluginMessageThread> messageThread;
    std::unique_ptr<FeasibilityPluginProcessor> processor;
    std::unique_ptr<HostAudioThread> host;
};

} // namespace corvale::test
