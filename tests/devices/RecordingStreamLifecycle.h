/*
 * Defines a test double that both answers the stream lifecycle and consumes realtime blocks, so
 * device tests can check call order and block contents afterwards. Lifecycle calls append strings
 * under a mutex, and takeCalls drains them. prepareForStream copies acceptStreams into accepted,
 * which decides whether getRealtimeInputConsumer hands this object out; releaseFromStream clears
 * it. Blocks land in a fixed array indexed by an atomic count.
 */
#pragma once

#include "bridge/AudioInputStreamLifecycle.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace corvale::test
{

// Stands in for the bridge: records the lifecycle calls in order (message and
// notification threads) and the context, channel count and frame count of each block it
// consumes (device thread, into preallocated storage).
class RecordingStreamLifecycle final : public AudioInputStreamLifecycle, public AudioInputBlockConsumer
{
public:
    static constexpr size_t capacity = 8192;

    struct Block
    {
        AudioInputBlockContext context;
        int numChannels = 0;
        int numFrames = 0;
    };

    // Read only at prepare time: changing it later does not affect a stream already prepared.
    bool acceptStreams = true;

    AudioInputStreamPreparationResult prepareForStream (const AudioInputStreamFacts& facts) override
    {
        record ("prepare " + std::to_string (facts.streamGeneration));
        lastFacts = facts;
        accepted = acceptStreams;
        return accepted ? AudioInputStreamPreparationResult::Accepted : AudioInputStreamPreparationResult::Rejected;
    }

    void beginStreamTransition (AudioInputStreamTransitionReason) noexcept override {}

    void noteProducerStopped (std::uint64_t generation) noexcept override
    {
        record ("stopped " + std::to_string (generation));
    }

    void confirmProducerDeviceLoss (std::uint64_t generation) noexcept override
    {
        record ("lost " + std::to_string (generation));
    }

    void releaseFromStream() override
    {
        record ("release");
        accepted = false;
    }

    AudioInputBlockConsumer* getRealtimeInputConsumer() noexcept override { return accepted ? this : nullptr; }

    // Called on the device thread: never blocks or allocates.
    void processInputBlock (const float* const*, int numChannels, int numFrames,
                            const AudioInputBlockContext& context) noexcept override
    {
        const auto index = blockCount.load (std::memory_order_relaxed);
        // Blocks past capacity are dropped but still counted, so getBlockCount can exceed capacity
        // and readers must clamp the index.
        if (index < capacity)
            blocks[index] = { context, numChannels, numFrames };
        // The release store pairs with the acquire in getBlockCount, so a reader that sees the new
        // count also sees the block written before it.
        blockCount.store (index + 1, std::memory_order_release);
    }

    std::vector<std::string> takeCalls()
    {
        std::lock_guard<std::mutex> lock (callsMutex);
        // Copying and clearing under one lock hands each recorded call to exactly one takeCalls.
        auto taken = calls;
        calls.clear();
        return taken;
    }

    size_t getBlockCount() const { return blockCount.load (std::memory_order_acquire); }
    // No bounds check: the index must be below both getBlockCount and capacity.
    const Block& getBlock (size_t index) const { return blocks[index]; }

    AudioInputStreamFacts lastFacts;

private:
    void record (std::string call)
    {
        std::lock_guard<std::mutex> lock (callsMutex);
        calls.push_back (std::move (call));
    }

    bool accepted = false;
    std::mutex callsMutex;
    std::vector<std::string> calls;
    std::array<Block, capacity> blocks {};
    std::atomic<size_t> blockCount { 0 };
};

} // namespace corvale::test
