#pragma once

#include "bridge/FeasibilityAudioBridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace corvale::simulation
{

// What a simulated device feeds in: a sample for a channel at a device frame index.
using SignalFunction = std::function<float (int channel, std::uint64_t frame)>;

struct SimulationConfig
{
    double deviceRate = 48000.0;
    int deviceBuffer = 256;
    double hostRate = 44100.0;
    int hostMaximumBlock = 512;
    std::vector<int> hostBlockPattern { 512 }; // cycled
    int channels = 2;
    int hostOutputChannels = 2;       // 0 renders nothing and only keeps time: fast long runs
    double driftPpm = 0.0;            // the device's true rate against its nominal rate
    double deviceJitterSeconds = 0.0; // each device callback runs up to this late
    double hostJitterSeconds = 0.0;   // each host callback runs up to this late
    // The host's callbacks come this far off its nominal rate while its callback times stay
    // true: a host whose stamps are not its sample clock's (a timer-driven engine running slow).
    double hostCallbackRateErrorPpm = 0.0;
    double deviceStartOffsetSeconds = 0.0; // start phase of the device against the host
    AudioTransportPolicy policy = AudioTransportPolicy::Protected;
    std::uint32_t seed = 1;
    bool keepOutput = true; // record every output sample
    bool keepTrace = true;  // record one entry per host block
    SignalFunction signal;  // default: silence
    // Called before each host block with the block's nominal time (seconds) and the bridge's
    // diagnostics as the block finds them, for a caller that keeps its own record of the run.
    std::function<void (double, const FeasibilityBridgeDiagnostics&)> onHostBlock;
};

// One host block as the simulator saw it.
struct BlockTrace
{
    double nominalTime = 0.0; // seconds since the simulation's start, without jitter
    std::uint64_t position = 0;
    int samples = 0;
    bool rendered = false;
    double correctionPpm = 0.0;
    double ratio = 0.0;
    double cursorAfter = 0.0;
    std::uint64_t fillAfter = 0;
};

// Drives a FeasibilityAudioBridge with a simulated device and a simulated host on two clocks,
// deterministically. Time is simulated: nothing sleeps. The device stamps each block with the
// time of the I/O cycle that delivered it (its last frame is in), plus scheduling jitter; the
// host passes each block's callback time and its running sample position, as the processor
// does. The host's sample clock is the reference; the device runs drift ppm off nominal.
class BridgeSimulator
{
public:
    explicit BridgeSimulator (SimulationConfig config);
    ~BridgeSimulator();

    FeasibilityAudioBridge& getBridge() noexcept { return *bridge; }

    // Prepares host and stream (generation 1). Returns false if the bridge refused either.
    bool start();

    // Advances simulated time, running every callback that falls due.
    void runFor (double seconds);

    // Perturbations, from the current simulated time on.
    void stallConsumer (double seconds); // no host callbacks for this long (the host skips them)
    void dropDeviceBlocks (int count);   // the next blocks are lost before they reach the bridge
    void requestPolicy (AudioTransportPolicy policy);
    bool reprepareHost (double hostRate, int hostMaximumBlock, std::vector<int> blockPattern);
    bool reprepareStream(); // closes the stream and opens a new generation at the same settings

    double now() const noexcept { return currentTime; }

    // Host output per channel (host sample index from the simulation's start) and the trace.
    const std::vector<std::vector<float>>& getOutput() const noexcept { return output; }
    const std::vector<BlockTrace>& getTrace() const noexcept { return trace; }
    void clearOutput();

    // Seconds from the start until the first rendered block, or -1.
    double getFirstRenderTime() const noexcept { return firstRenderTime; }
    std::uint64_t getFirstRenderPosition() const noexcept { return firstRenderPosition; }

    // When device frame `frame` was captured, in seconds since the start (true clock).
    double captureTimeOfFrame (std::uint64_t frame) const noexcept;
    // The true producer position (frames captured) at a simulated time.
    double trueProducerPosition (double seconds) const noexcept;

private:
    void deviceCallback();
    void hostCallback();
    void scheduleNextDevice();
    void scheduleNextHost();
    int nextHostBlockSize();
    static std::uint64_t toNanoseconds (double seconds) noexcept;

    SimulationConfig config;
    std::shared_ptr<FeasibilityAudioBridge> bridge;
    std::mt19937_64 random;

    double currentTime = 0.0;
    double deviceTrueRate = 0.0;
    std::uint64_t deviceBlockIndex = 0; // blocks completed by the device
    std::uint64_t deliveredFrames = 0;  // frames handed to the bridge (the engine's count)
    std::uint64_t streamGeneration = 1;
    int blocksToDrop = 0;
    double nextDeviceTime = 0.0;
    double lastDeviceCallbackTime = 0.0;

    std::uint64_t hostPosition = 0;     // samples processed by the host so far
    std::uint64_t hostClockSamples = 0; // host periods elapsed on its clock, stalls included
    std::size_t patternIndex = 0;
    int pendingHostBlock = 0;
    double nextHostTime = 0.0;
    double lastHostCallbackTime = 0.0;
    double hostStallUntil = -1.0;

    std::vector<std::vector<float>> deviceScratch;
    std::vector<const float*> devicePointers;
    juce::AudioBuffer<float> hostBuffer;
    std::vector<std::vector<float>> output;
    std::vector<BlockTrace> trace;

    std::uint64_t underrunsSeen = 0;
    double firstRenderTime = -1.0;
    std::uint64_t firstRenderPosition = 0;
};

// The facts a device controller hands over for a device with `channels` inputs, all active.
AudioInputStreamFacts makeStreamFacts (double sampleRate, int bufferSize, int channels, std::uint64_t generation);

// Measurements on recorded output.
struct SineFit
{
    double amplitude = 0.0;
    double frequency = 0.0; // cycles per sample
    double snrDb = 0.0;     // fitted sine against everything else (THD+N)
};

// Fits a sine of free amplitude, phase, offset and frequency (starting near
// `cyclesPerSample`) to samples[start, start + count).
SineFit fitSine (const std::vector<float>& samples, std::size_t start, std::size_t count, double cyclesPerSample);

// RMS of samples[start, start + count) in dB relative to a full-scale sine (amplitude 1).
double levelDbfs (const std::vector<float>& samples, std::size_t start, std::size_t count);

// Clock behaviour from a trace, counting from the first rendered block.
struct ClockSummary
{
    double lockSeconds = -1.0;   // from the first render until |correction - drift| stays within tolerance
    double overshootPpm = 0.0;   // largest excursion beyond the true drift after first reaching it
    double steadyErrorPpm = 0.0; // mean correction error over the last quarter
    double wobblePpm = 0.0;      // standard deviation of the correction over the last quarter
    double stepWobblePpm = 0.0;  // largest block-to-block change over the last quarter
};

ClockSummary summariseClock (const std::vector<BlockTrace>& trace, double trueDriftPpm, double tolerancePpm = 5.0);

} // namespace corvale::simulation
