// Cost of the bridge's real-time paths, side by side with established resamplers at the same
// ratios: zita-resampler's VResampler, libsamplerate and soxr (variable rate). Every figure is
// nanoseconds per host sample (all channels); the table at the end prints Corvale's cost as a
// multiple of each peer's, from the medians of the repetitions in this run.
#include "bridge/FeasibilityAudioBridge.h"
#include "bridge/FeasibilityBandlimitedKernel.h"
#include "simulation/BridgeSimulator.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace corvale;

namespace
{
constexpr double kDeviceRate = 48000.0;
constexpr int kDeviceBuffer = 256;
// Kind 0: 48000 into 44100, the 192-tap kernel. Kind 1: equal nominal rates, the 20-tap kernel.
double hostRateFor (int kind) { return kind == 0 ? 44100.0 : 48000.0; }
// The peers run at the same ratio, with the small correction a drifting clock asks for.
double outputPerInput (int kind) { return hostRateFor (kind) / kDeviceRate * (1.0 - 50e-6); }

std::vector<float> makeNoise (std::size_t count)
{
    std::mt19937 random (17);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> v (count);
    for (auto& x : v)
        x = dist (random);
    return v;
}

// A bridge fed in lockstep, as a device and a host at the same pace would feed it.
class BridgeUnderTest
{
public:
    BridgeUnderTest (int kind, int channels, int block)
        : hostRate (hostRateFor (kind)), numChannels (channels), hostBlock (block),
          noise (makeNoise (static_cast<std::size_t> (kDeviceBuffer) * 64)), buffer (channels, block)
    {
        bridge->prepareHost (hostRate, block, channels);
        bridge->prepareForStream (simulation::makeStreamFacts (kDeviceRate, kDeviceBuffer, channels, 1));
        for (int ch = 0; ch < channels; ++ch)
            pointers.push_back (noise.data() + ch * kDeviceBuffer);

        // Two seconds to anchor, settle and render steadily.
        while (static_cast<double> (hostPosition) / hostRate < 2.0)
        {
            feed();
            pull();
        }
    }

    // Device blocks that have completed by the time of the next host block.
    void feed() { feedUntil (hostPosition); }

    void feedUntil (std::uint64_t position)
    {
        const double hostTime = static_cast<double> (position) / hostRate;
        while (static_cast<double> (deviceFrames + kDeviceBuffer) / kDeviceRate <= hostTime)
            push();
    }

    void push()
    {
        AudioInputBlockContext context;
        context.streamGeneration = 1;
        context.deviceFramePosition = deviceFrames;
        context.sampleRate = kDeviceRate;
        deviceFrames += kDeviceBuffer;
        context.hostTimeNanoseconds = toNanoseconds (static_cast<double> (deviceFrames) / kDeviceRate);
        context.hostTimeValid = true;
        pointers[0] = noise.data() + (deviceFrames / kDeviceBuffer % 32) * kDeviceBuffer;
        for (int ch = 1; ch < numChannels; ++ch)
            pointers[static_cast<std::size_t> (ch)] = pointers[0] + ch * kDeviceBuffer;
        bridge->processInputBlock (pointers.data(), numChannels, kDeviceBuffer, context);
    }

    void pull()
    {
        buffer.clear();
        bridge->processHostBlock (buffer, false, hostPosition, toNanoseconds (static_cast<double> (hostPosition) / hostRate));
        hostPosition += static_cast<std::uint64_t> (hostBlock);
    }

    static std::uint64_t toNanoseconds (double seconds)
    {
        return static_cast<std::uint64_t> ((seconds + 1.0) * 1.0e9);
    }

    std::shared_ptr<FeasibilityAudioBridge> bridge = std::make_shared<FeasibilityAudioBridge>();
    double hostRate;
    int numChannels;
    int hostBlock;
    std::vector<float> noise;
    std::vector<const float*> pointers;
    juce::AudioBuffer<float> buffer;
    std::uint64_t deviceFrames = 0;
    std::uint64_t hostPosition = 0;
};

// Calls are timed in batches of about 2048 host samples, so that reading the clock costs
// nothing that matters even for small blocks.
int batchFor (int block) { return std::max (1, 2048 / block); }

// The machine is shared: the time this thread spent on the CPU is what a call costs, whatever
// else was scheduled meanwhile.
double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_nsec) * 1.0e-9;
}

template <typename Work>
void timeManually (benchmark::State& state, int batch, Work&& work)
{
    for (auto _ : state)
    {
        const auto start = threadSeconds();
        for (int i = 0; i < batch; ++i)
            work();
        state.SetIterationTime (threadSeconds() - start);
    }
}

// Corvale's consumer: processHostBlock per host sample. Args: kind, channels, host block.
// The device blocks a batch needs are handed over before the batch, untimed.
void timeConsumer (benchmark::State& state, int kind, int channels, int block)
{
    const int batch = batchFor (block);
    BridgeUnderTest b (kind, channels, block);
    const auto before = b.bridge->getDiagnostics();
    for (auto _ : state)
    {
        b.feedUntil (b.hostPosition + static_cast<std::uint64_t> (batch * block));
        const auto start = threadSeconds();
        for (int i = 0; i < batch; ++i)
            b.pull();
        state.SetIterationTime (threadSeconds() - start);
    }
    const auto after = b.bridge->getDiagnostics();
    if (after.underrunBlocks != before.underrunBlocks || after.framesConsumed == before.framesConsumed)
        state.SkipWithError ("the bridge did not render steadily");
    state.SetItemsProcessed (state.iterations() * batch * block);
}

void Corvale (benchmark::State& state)
{
    timeConsumer (state, static_cast<int> (state.range (0)), static_cast<int> (state.range (1)),
                  static_cast<int> (state.range (2)));
}

// The same with the kernel kept to one path (args: path as in FeasibilityBandlimitedKernel::Path,
// then as above): what the bridge costs on a processor without the faster paths.
void CorvaleOnPath (benchmark::State& state)
{
    using Path = FeasibilityBandlimitedKernel::Path;
    const auto path = static_cast<Path> (state.range (0));
    if (! FeasibilityBandlimitedKernel::isAvailable (path))
    {
        state.SkipWithError ("this processor lacks the path");
        return;
    }
    FeasibilityBandlimitedKernel::limitPaths (path);
    timeConsumer (state, static_cast<int> (state.range (1)), static_cast<int> (state.range (2)),
                  static_cast<int> (state.range (3)));
    FeasibilityBandlimitedKernel::limitPaths (Path::avx512);
    state.SetLabel (FeasibilityBandlimitedKernel::getPathName (path));
}

// Corvale's producer: processInputBlock per device frame, stereo, 256-frame blocks.
void CorvaleProducer (benchmark::State& state)
{
    BridgeUnderTest b (0, 2, 512);
    for (auto _ : state)
    {
        b.feed();
        const auto start = threadSeconds();
        b.push();
        state.SetIterationTime (threadSeconds() - start);
        b.pull(); // keeps the ring from filling up; not timed
    }
    state.SetItemsProcessed (state.iterations() * kDeviceBuffer);
}

// The kernel alone on each path this processor has (args: path as in
// FeasibilityBandlimitedKernel::Path, kind, channels, block), at the bridge's ratio with the
// peers' correction: what the render costs on a processor that lacks the faster paths.
void KernelPath (benchmark::State& state)
{
    using Path = FeasibilityBandlimitedKernel::Path;
    const auto path = static_cast<Path> (state.range (0));
    const int kind = static_cast<int> (state.range (1));
    const int channels = static_cast<int> (state.range (2));
    const int block = static_cast<int> (state.range (3));
    if (! FeasibilityBandlimitedKernel::isAvailable (path))
    {
        state.SkipWithError ("this processor lacks the path");
        return;
    }

    const double ratio = kDeviceRate / hostRateFor (kind) * (1.0 + 50e-6);
    auto kernel = std::make_unique<FeasibilityBandlimitedKernel>();
    kernel->configure (kDeviceRate / hostRateFor (kind));

    constexpr std::uint32_t mask = 8191;
    const auto noise = makeNoise ((mask + 1) * static_cast<std::size_t> (channels));
    std::vector<std::vector<float>> rings;
    std::vector<const float*> history;
    std::vector<std::vector<float>> outputs (static_cast<std::size_t> (channels), std::vector<float> (block));
    std::vector<float*> outputPointers;
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* first = noise.data() + static_cast<std::size_t> (ch) * (mask + 1);
        auto& ring = rings.emplace_back (first, first + mask + 1);
        ring.insert (ring.end(), first, first + FeasibilityBandlimitedKernel::kMaxTaps);
        outputPointers.push_back (outputs[static_cast<std::size_t> (ch)].data());
    }
    for (const auto& ring : rings)
        history.push_back (ring.data());

    double cursor = 200.0;
    timeManually (state, batchFor (block),
                  [&] {
                      cursor = kernel->interpolateWith (path, history.data(), mask, outputPointers.data(), channels,
                                                        block, cursor, ratio);
                      if (cursor > 1.0e6)
                          cursor -= static_cast<double> (mask + 1) * 100.0;
                  });
    benchmark::DoNotOptimize (outputs.front().data());
    state.SetLabel (FeasibilityBandlimitedKernel::getPathName (path));
    state.SetItemsProcessed (state.iterations() * batchFor (block) * block);
}

constexpr std::size_t kPeerInputFrames = 1 << 16;

void Zita (benchmark::State& state, unsigned hlen)
{
    const int kind = static_cast<int> (state.range (0));
    const auto channels = static_cast<unsigned> (state.range (1));
    const auto block = static_cast<unsigned> (state.range (2));
    const auto input = makeNoise (kPeerInputFrames * channels);
    std::vector<float> output (block * channels);
    VResampler resampler;
    resampler.setup (hostRateFor (kind) / kDeviceRate, channels, hlen);
    resampler.set_rratio (1.0 - 50e-6);
    std::size_t offset = 0;
    std::int64_t produced = 0;
    timeManually (state, batchFor (static_cast<int> (block)),
                  [&] {
                      if (offset + 4 * block + 256 > kPeerInputFrames)
                          offset = 0;
                      const unsigned available = 4 * block + 256;
                      resampler.inp_data = const_cast<float*> (input.data() + offset * channels);
                      resampler.inp_count = available;
                      resampler.out_data = output.data();
                      resampler.out_count = block;
                      resampler.process();
                      offset += available - resampler.inp_count;
                      produced += block - resampler.out_count;
                  });
    state.SetItemsProcessed (produced);
}

void ZitaHlen32 (benchmark::State& state) { Zita (state, 32); }
void ZitaHlen48 (benchmark::State& state) { Zita (state, 48); }

void LibSamplerate (benchmark::State& state, int converter)
{
    const int kind = static_cast<int> (state.range (0));
    const auto channels = static_cast<int> (state.range (1));
    const auto block = static_cast<long> (state.range (2));
    const auto input = makeNoise (kPeerInputFrames * static_cast<std::size_t> (channels));
    std::vector<float> output (static_cast<std::size_t> (block * channels));
    int error = 0;
    SRC_STATE* src = src_new (converter, channels, &error);
    std::size_t offset = 0;
    std::int64_t produced = 0;
    timeManually (state, batchFor (static_cast<int> (block)),
                  [&] {
                      if (offset + static_cast<std::size_t> (4 * block + 256) > kPeerInputFrames)
                          offset = 0;
                      SRC_DATA data {};
                      data.data_in = input.data() + offset * static_cast<std::size_t> (channels);
                      data.input_frames = 4 * block + 256;
                      data.data_out = output.data();
                      data.output_frames = block;
                      data.src_ratio = outputPerInput (kind);
                      src_process (src, &data);
                      offset += static_cast<std::size_t> (data.input_frames_used);
                      produced += data.output_frames_gen;
                  });
    src_delete (src);
    state.SetItemsProcessed (produced);
}

void SamplerateSincFastest (benchmark::State& state) { LibSamplerate (state, SRC_SINC_FASTEST); }
void SamplerateSincMedium (benchmark::State& state) { LibSamplerate (state, SRC_SINC_MEDIUM_QUALITY); }

void SoxrHqVariable (benchmark::State& state)
{
    const int kind = static_cast<int> (state.range (0));
    const auto channels = static_cast<unsigned> (state.range (1));
    const auto block = static_cast<std::size_t> (state.range (2));
    const auto input = makeNoise (kPeerInputFrames * channels);
    std::vector<float> output (block * channels);
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_HQ, SOXR_VR);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create (kDeviceRate, hostRateFor (kind), channels, &error, &io, &quality, nullptr);
    soxr_set_io_ratio (soxr, 1.0 / outputPerInput (kind), 0);
    std::size_t offset = 0;
    std::int64_t produced = 0;
    // Fill its pipeline first so that every timed call produces a full block.
    for (int i = 0; i < 64; ++i)
    {
        std::size_t used = 0, done = 0;
        soxr_process (soxr, input.data(), block, &used, output.data(), block, &done);
    }
    timeManually (state, batchFor (static_cast<int> (block)),
                  [&] {
                      if (offset + 4 * block + 256 > kPeerInputFrames)
                          offset = 0;
                      const auto wanted = static_cast<std::size_t> (static_cast<double> (block) / outputPerInput (kind)) + 1;
                      std::size_t used = 0, done = 0;
                      soxr_process (soxr, input.data() + offset * channels, wanted, &used, output.data(), block, &done);
                      offset += used;
                      produced += static_cast<std::int64_t> (done);
                  });
    soxr_delete (soxr);
    state.SetItemsProcessed (produced);
}

void peerArguments (benchmark::internal::Benchmark* b)
{
    b->ArgNames ({ "kind", "ch", "block" });
    for (int kind : { 0, 1 })
        for (int channels : { 1, 2 })
            for (int block : { 128, 1024 })
                b->Args ({ kind, channels, block });
    b->UseManualTime()->MinTime (0.1);
}

void corvaleArguments (benchmark::internal::Benchmark* b)
{
    b->ArgNames ({ "kind", "ch", "block" });
    for (int kind : { 0, 1 })
        for (int channels : { 1, 2 })
            for (int block : { 32, 128, 512, 1024, 4096 })
                b->Args ({ kind, channels, block });
    b->UseManualTime()->MinTime (0.1);
}

BENCHMARK (Corvale)->Apply (corvaleArguments);
BENCHMARK (CorvaleProducer)->UseManualTime()->MinTime (0.1);
BENCHMARK (CorvaleOnPath)
    ->ArgNames ({ "path", "kind", "ch", "block" })
    ->ArgsProduct ({ { 0, 1, 2 }, { 0, 1 }, { 2 }, { 128 } })
    ->UseManualTime()
    ->MinTime (0.1);
BENCHMARK (KernelPath)
    ->ArgNames ({ "path", "kind", "ch", "block" })
    ->ArgsProduct ({ { 0, 1, 2 }, { 0, 1 }, { 2 }, { 128 } })
    ->UseManualTime()
    ->MinTime (0.1);
BENCHMARK (ZitaHlen32)->Apply (peerArguments);
BENCHMARK (ZitaHlen48)->Apply (peerArguments);
BENCHMARK (SamplerateSincFastest)->Apply (peerArguments);
BENCHMARK (SamplerateSincMedium)->Apply (peerArguments);
BENCHMARK (SoxrHqVariable)->Apply (peerArguments);

// Building the interpolation table, which happens on the message thread at every stream
// preparation whose ratio or shape changed: ratio 0 is 48000 into 44100 (192 taps), 1 is
// equal rates (20 taps).
void KernelBuild (benchmark::State& state)
{
    const double ratio = state.range (0) == 0 ? 48000.0 / 44100.0 : 1.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto kernel = std::make_unique<corvale::FeasibilityBandlimitedKernel>();
        state.ResumeTiming();
        kernel->configure (ratio);
        benchmark::DoNotOptimize (kernel->row (0));
    }
    state.SetLabel (state.range (0) == 0 ? "192-tap" : "20-tap");
}
BENCHMARK (KernelBuild)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);

// Prints the usual table, then Corvale's cost per host sample as a multiple of each peer's.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter (isatty (fileno (stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (run.error_occurred)
                continue;
            const auto it = run.counters.find ("items_per_second");
            if (it == run.counters.end() || it->second.value <= 0.0)
                continue;
            const double nanoseconds = 1.0e9 / it->second.value;
            // With aggregates only, the median is all there is; otherwise take every repetition.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.str()] = nanoseconds;
            else if (run.run_type == Run::RT_Iteration)
                samples[run.run_name.str()].push_back (nanoseconds);
        }
    }

    void printRatios()
    {
        for (const auto& [name, value] : medians)
            samples[name] = { value };

        std::printf ("\nns per host sample (median of repetitions); Corvale / peer\n");
        for (const auto& [name, values] : samples)
        {
            // Corvale/kind:K/ch:C/block:N, or CorvaleOnPath or KernelPath with /path:P before
            // that, against the peers' kind:K/ch:C/block:N.
            std::string arguments;
            if (name.rfind ("Corvale/", 0) == 0)
                arguments = name.substr (std::string ("Corvale").size());
            else if (name.rfind ("CorvaleOnPath/", 0) == 0 || name.rfind ("KernelPath/", 0) == 0)
                arguments = name.substr (name.find ('/', name.find ('/') + 1));
            else
                continue;
            const double corvale = median (values);
            std::printf ("%-40s %8.2f ns\n", name.c_str(), corvale);
            for (const char* peer : { "ZitaHlen32", "ZitaHlen48", "SamplerateSincFastest", "SamplerateSincMedium",
                                      "SoxrHqVariable" })
            {
                const auto found = samples.find (std::string (peer) + arguments);
                if (found == samples.end())
                    continue;
                const double cost = median (found->second);
                std::printf ("    %-36s %8.2f ns   Corvale / peer = %.2f\n", peer, cost, corvale / cost);
            }
        }
    }

private:
    static double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }

    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, double> medians;
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
