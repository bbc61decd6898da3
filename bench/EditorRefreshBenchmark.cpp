// The window's cost on the message thread, and what it costs the host's audio thread, with the
// processor acquiring the test device: the state a user watches while recording.
//
// First the benchmarks: one 5 Hz refresh (`refresh`: snapshot, texts, selections, layout) and
// the same refresh with the repaint it asks for rendered into an image (`refresh+paint`). Then,
// in the same run, the audio thread's processBlock cost with the window open and closed.
#include "editor/FeasibilityPluginEditor.h"
#include "plugin/FeasibilityPluginProcessor.h"
#include "support/PluginMessageThread.h"
#include "support/TestDevice.h"
#include "support/TestDeviceProject.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <time.h>
#include <vector>

namespace
{

using namespace corvale;
using namespace std::chrono_literals;

constexpr double hostRate = 48000.0;
constexpr int hostBlock = 256;

double threadCpuNs()
{
    timespec t {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) * 1.0e9 + static_cast<double> (t.tv_nsec);
}

void dispatchPending()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// The host: a thread calling processBlock at the pace of real time, recording each block's CPU time.
class PacedHost
{
public:
    explicit PacedHost (FeasibilityPluginProcessor& p) : processor (p)
    {
        costs.reserve (200000);
        thread = std::thread ([this] { run(); });
    }

    ~PacedHost()
    {
        stop.store (true);
        thread.join();
    }

    // Starts a new measurement; returns the costs of the previous one.
    std::vector<double> take()
    {
        recording.store (false);
        std::this_thread::sleep_for (20ms);
        auto result = costs;
        costs.clear();
        recording.store (true);
        return result;
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, hostBlock);
        juce::MidiBuffer midi;
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> (hostBlock / hostRate));
        auto next = std::chrono::steady_clock::now();
        while (! stop.load())
        {
            const auto before = threadCpuNs();
            processor.processBlock (buffer, midi);
            const auto cost = threadCpuNs() - before;
            if (recording.load() && costs.size() < costs.capacity())
                costs.push_back (cost);
            next += period;
            std::this_thread::sleep_until (next);
        }
    }

    FeasibilityPluginProcessor& processor;
    std::vector<double> costs;
    std::atomic<bool> stop { false }, recording { true };
    std::thread thread;
};

struct Rig
{
    juce::ScopedJuceInitialiser_GUI gui;
    test::TestDevice device;
    std::unique_ptr<FeasibilityPluginProcessor> processor;
    std::unique_ptr<PacedHost> host;
    std::unique_ptr<FeasibilityPluginEditor> editor;

    bool start()
    {
        if (! device.start (48000, 128))
        {
            std::fprintf (stderr, "test device: %s\n", device.getLastError().c_str());
            return false;
        }
        processor = std::make_unique<FeasibilityPluginProcessor>();
        processor->setPlayConfigDetails (2, 2, hostRate, hostBlock);
        processor->prepareToPlay (hostRate, hostBlock);
        host = std::make_unique<PacedHost> (*processor);
        auto state = test::makeRunningTestDeviceProject();
        state.acquisitionIntentEnabled = false;
        processor->setProjectStateIntent (state);
        processor->refreshAcquisitionDevices();
        processor->requestAcquisitionEnabledFromUser (true);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (processor->getAcquisitionSnapshot().phase != FeasibilityAcquisitionPhase::Active)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                std::fprintf (stderr, "not receiving: %s\n",
                              processor->getAcquisitionSnapshot().statusMessage.toRawUTF8());
                return false;
            }
            dispatchPending();
            std::this_thread::sleep_for (5ms);
        }
        editor = std::make_unique<FeasibilityPluginEditor> (*processor);
        return true;
    }

    // Lets the message thread run its timers (the processor's, and the window's when open).
    void runMessageThread (std::chrono::milliseconds duration)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end)
        {
            dispatchPending();
            std::this_thread::sleep_for (2ms);
        }
    }
};

Rig* rig = nullptr;

void EditorRefresh (benchmark::State& state)
{
    const bool paint = state.range (0) != 0;
    auto& editor = *rig->editor;
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
    double worstNs = 0.0;
    for (auto _ : state)
    {
        const auto before = threadCpuNs();
        editor.refresh (false);
        if (paint)
        {
            juce::Graphics g (image);
            editor.paintEntireComponent (g, true);
        }
        benchmark::ClobberMemory();
        worstNs = std::max (worstNs, threadCpuNs() - before);
    }
    // The slowest single refresh in CPU time: a rebuild of the lists or a first paint shows here.
    state.counters["worst_us"] = worstNs / 1000.0;
    state.SetLabel (paint ? "refresh+paint" : "refresh");
}

void summarise (const char* label, std::vector<double> costs)
{
    if (costs.empty())
        return;
    std::sort (costs.begin(), costs.end());
    double sum = 0.0;
    for (auto c : costs)
        sum += c;
    const auto budget = hostBlock / hostRate * 1.0e9;
    const auto at = [&] (double q) { return costs[std::min (costs.size() - 1, static_cast<std::size_t> (q * costs.size()))]; };
    std::printf ("%-14s blocks %6zu  mean %7.1f us  median %7.1f us  p99 %7.1f us  max %7.1f us  mean load %.2f %%\n",
                 label, costs.size(), sum / costs.size() / 1000.0, at (0.5) / 1000.0, at (0.99) / 1000.0,
                 costs.back() / 1000.0, 100.0 * sum / costs.size() / budget);
}

} // namespace

BENCHMARK (EditorRefresh)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond)->MinTime (0.5);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    Rig r;
    rig = &r;
    if (! r.start())
        return 1;
    benchmark::RunSpecifiedBenchmarks();

    std::printf ("\nAudio thread, processBlock at %d samples / %.0f Hz, acquiring the test device (10 s each):\n",
                 hostBlock, hostRate);
    for (int round = 0; round < 2; ++round)
    {
        r.host->take();
        r.runMessageThread (10s);
        summarise (round == 0 ? "window open" : "window closed", r.host->take());
        if (round == 0)
            r.editor.reset();
    }
    r.host.reset();
    r.processor.reset();
    benchmark::Shutdown();
    return 0;
}
