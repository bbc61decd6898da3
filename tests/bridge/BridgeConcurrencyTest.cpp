#include "bridge/FeasibilityAudioBridge.h"
#include "simulation/BridgeSimulator.h"

#include <gtest/gtest.h>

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

// Producer and consumer run at their own pace on real threads while a third thread keeps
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
    const auto nowNs = [start]
    {
        return static_cast<std::uint64_t> (std::chrono::duration_cast<std::chrono::nanoseconds> (
                                               std::chrono::steady_clock::now() - start)
                                               .count())
               + 1000000000ULL;
    };

    std::thread producer (
        [&]
        {
            std::vector<float> samples (128, 0.5f);
            const float* pointers[] = { samples.data(), samples.data() };
            std::uint64_t frames = 0;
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
                std::this_thread::sleep_for (std::chrono::microseconds (700));
            }
        });

    std::thread consumer (
        [&]
        {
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
                std::this_thread::sleep_for (std::chrono::microseconds (1500));
            }
        });

    int preparations = 1;
    std::thread control (
        [&]
        {
            for (int round = 0; round < 30; ++round)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (25));
                bridge->requestTransportPolicy (round % 2 == 0 ? AudioTransportPolicy::Live : AudioTransportPolicy::Protected,
                                                AudioInputStreamTransitionReason::TransportPolicyChange);
                (void) bridge->getDiagnostics();
                if (round % 3 == 2)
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

} // namespace
} // namespace corvale
