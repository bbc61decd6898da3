#include "bridge/FeasibilityAudioBridge.h"
#include "simulation/BridgeSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace corvale
{
namespace
{

AudioInputStreamFacts makeFacts (std::uint64_t generation)
{
    return simulation::makeStreamFacts (48000.0, 128, 2, generation);
}

// Producer and consumer run at their own rates on real threads while a third thread keeps
// re-preparing the stream, changing the policy and reading diagnostics, as the device side,
// the host and the message thread do. Under ThreadSanitizer this shows any data race; in any
// build it shows torn audio (the input is a constant, so every rendered sample is bounded).
TEST (BridgeConcurrency, ProducerConsumerAndControlThreadsRunTogether)
{
    auto bridge = std::make_shared<FeasibilityAudioBridge>();
    ASSERT_TRUE (bridge->prepareHost (44100.0, 256, 2));
    std::atomic<std::uint64_t> generation { 1 };
    ASSERT_EQ (bridge->prepareForStream (makeFacts (1)), AudioInputStreamPreparationResult::Accepted);

    std::atomic<bool> running { true };
    std::atomic<int> badSamples { 0 };
    std::atomic<std::uint64_t> renderedBlocks { 0 };
    const auto start = std::chrono::steady_clock::now();
    const auto nowNs = [start] {
        return static_cast<std::uint64_t> (std::chrono::duration_cast<std::chrono::nanoseconds> (
                                               std::chrono::steady_clock::now() - start)
                                               .count())
             + 1000000000ULL;
    };

    std::thread producer (
        [&] {
            std::vector<float> samples (128, 0.5f);
            const float* pointers[] = { samples.data(), samples.data() };
            std::uint64_t frames = 0;
            std::uint64_t producedFrames = 128;
            std::uint64_t seenGeneration = 0;
            while (running.load())
            {
                const auto g = generation.load();
                if (g != seenGeneration)
                {
                    seenGeneration = g;
                    frames = 0;
                }
                AudioInputBlockContext context;
                context.streamGeneration = g;
                context.deviceFramePosition = frames;
                context.sampleRate = 48000.0;
                context.hostTimeNanoseconds = nowNs();
                context.hostTimeValid = true;
                bridge->processInputBlock (pointers, 2, 128, context);
                frames += 128;
                // At the stream's rate on the clock its stamps come from, as a device would.
                std::this_thread::sleep_until (start + std::chrono::microseconds (producedFrames * 1000000 / 48000));
                producedFrames += 128;
            }
        });

    std::thread consumer (
        [&] {
            juce::AudioBuffer<float> buffer (2, 256);
            std::uint64_t position = 0;
            int size = 64;
            while (running.load())
            {
                size = size == 64 ? 256 : (size == 256 ? 129 : 64);
                buffer.setSize (2, size, false, false, true);
                buffer.clear();
                bridge->processHostBlock (buffer, false, position, nowNs());
                position += static_cast<std::uint64_t> (size);
                if (! buffer.hasBeenCleared())
                {
                    ++renderedBlocks;
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < size; ++i)
                        {
                            const float x = buffer.getSample (ch, i);
                            if (! std::isfinite (x) || std::abs (x) > 0.6f)
                                ++badSamples;
                        }
                }
                std::this_thread::sleep_until (start + std::chrono::microseconds (static_cast<std::int64_t> (position) * 1000000 / 44100));
            }
        });

    int preparations = 1;
    std::thread control (
        [&] {
            // Re-preparations in the first half only: a stream renders once its stamps span a
            // quarter second, and the second half lets the last one get there.
            for (int round = 0; round < 40; ++round)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (25));
                bridge->requestTransportPolicy (round % 2 == 0 ? AudioTransportPolicy::Live : AudioTransportPolicy::Protected,
                                                AudioInputStreamTransitionReason::TransportPolicyChange);
                (void) bridge->getDiagnostics();
                if (round % 3 == 2 && round < 20)
                {
                    bridge->beginStreamTransition (AudioInputStreamTransitionReason::DeviceCloseOrChange);
                    bridge->releaseFromStream();
                    const auto next = generation.load() + 1;
                    if (bridge->prepareForStream (makeFacts (next)) == AudioInputStreamPreparationResult::Accepted)
                        ++preparations;
                    generation.store (next);
                    bridge->noteProducerStopped (next - 1); // a late notice of the old stream
                }
                if (round == 20)
                    bridge->confirmProducerDeviceLoss (generation.load());
            }
            running.store (false);
        });

    control.join();
    producer.join();
    consumer.join();

    const auto d = bridge->getDiagnostics();
    EXPECT_EQ (badSamples.load(), 0);
    EXPECT_EQ (d.streamsPrepared, static_cast<std::uint64_t> (preparations));
    EXPECT_GT (d.framesWritten, 0u);
    EXPECT_GT (renderedBlocks.load(), 0u);
    EXPECT_EQ (d.confirmedDeviceLosses, 1u);
    EXPECT_EQ (d.unexplainedProducerCessations, 0u);
}

// Preparations that follow each other faster than host blocks, cycling through three device
// rates against two banks, so every preparation rebuilds the kernel of the bank it takes. A block that began before the first of two such preparations
// still reads the bank the second rebuilds, and diagnostics read the kernel's shape at any
// time: under ThreadSanitizer either shows as a race on the kernel's tables.
TEST (BridgeConcurrency, BackToBackPreparationsNeverRebuildAKernelABlockReads)
{
    auto bridge = std::make_shared<FeasibilityAudioBridge>();
    ASSERT_TRUE (bridge->prepareHost (48000.0, 256, 2));
    constexpr double rates[] = { 44100.0, 48000.0, 96000.0 };
    std::atomic<std::uint64_t> generation { 1 };
    std::atomic<double> deviceRate { rates[0] };
    ASSERT_EQ (bridge->prepareForStream (simulation::makeStreamFacts (rates[0], 128, 2, 1)),
               AudioInputStreamPreparationResult::Accepted);
    const auto tapCounts = [&] {
        std::vector<int> counts;
        for (const auto rate : rates)
        {
            FeasibilityBandlimitedKernel kernel;
            kernel.configure (rate / 48000.0);
            counts.push_back (kernel.getTapCount());
        }
        return counts;
    }();

    std::atomic<bool> running { true };
    std::atomic<int> badSamples { 0 };
    std::atomic<int> badShapes { 0 };
    std::atomic<std::uint64_t> hostBlocks { 0 };

    std::thread producer (
        [&] {
            std::vector<float> samples (128, 0.5f);
            const float* pointers[] = { samples.data(), samples.data() };
            std::uint64_t frames = 0;
            std::uint64_t time = 1000000000ULL;
            while (running.load())
            {
                AudioInputBlockContext context;
                context.streamGeneration = generation.load();
                context.deviceFramePosition = frames;
                context.sampleRate = deviceRate.load();
                context.hostTimeNanoseconds = time;
                context.hostTimeValid = true;
                bridge->processInputBlock (pointers, 2, 128, context);
                frames += 128;
                time += 2666667;
                std::this_thread::yield();
            }
        });

    std::thread consumer (
        [&] {
            juce::AudioBuffer<float> buffer (2, 256);
            std::uint64_t position = 0;
            std::uint64_t time = 1000000000ULL;
            while (running.load())
            {
                buffer.clear();
                bridge->processHostBlock (buffer, false, position, time);
                position += 256;
                time += 5333333;
                ++hostBlocks;
                if (! buffer.hasBeenCleared())
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < 256; ++i)
                            if (const float x = buffer.getSample (ch, i); ! std::isfinite (x) || std::abs (x) > 0.6f)
                                ++badSamples;
            }
        });

    std::thread diagnostics (
        [&] {
            while (running.load())
            {
                const auto taps = bridge->getDiagnostics().kernelTapCount;
                if (std::find (tapCounts.begin(), tapCounts.end(), taps) == tapCounts.end())
                    ++badShapes;
            }
        });

    constexpr int rounds = 24;
    for (int round = 1; round <= rounds; ++round)
    {
        const auto rate = rates[round % 3];
        const auto next = generation.load() + 1;
        EXPECT_EQ (bridge->prepareForStream (simulation::makeStreamFacts (rate, 128, 2, next)),
                   AudioInputStreamPreparationResult::Accepted);
        deviceRate.store (rate);
        generation.store (next);
    }
    running.store (false);
    producer.join();
    consumer.join();
    diagnostics.join();

    EXPECT_EQ (badSamples.load(), 0);
    EXPECT_EQ (badShapes.load(), 0);
    EXPECT_GT (hostBlocks.load(), 0u);
    EXPECT_EQ (bridge->getDiagnostics().streamsPrepared, static_cast<std::uint64_t> (rounds + 1));
}

} // namespace
} // namespace corvale
