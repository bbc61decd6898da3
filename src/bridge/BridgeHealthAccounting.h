#pragma once

#include "bridge/FeasibilityBridgeDiagnostics.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvale
{

// What the bridge counts about its own health, updated lock-free from every thread and read
// field by field for diagnostics:
// - monotonic counters, which only ever grow;
// - activation counters, each a word (tag << 32) + count that counts only while its tag equals
//   the current activation stamp and the stamp is odd, so that a new stream's counters start
//   from 0 without racing the real-time threads still counting for the old one;
// - the producer tail, which tells which steady underruns came after the producer's last
//   completed callback and so belong to a device that was dying rather than to the bridge;
// - the load statistics: work and budget ticks of both callbacks and a histogram of each
//   callback's share of its budget, from which the 99th percentile is read.
//
// Every member function that an audio thread calls never blocks or allocates.
class BridgeHealthAccounting
{
public:
    enum class Count : std::size_t
    {
        framesWritten,
        framesConsumed,
        producerCallbacks,
        hostBlocks,
        hostSamples,
        prefillWaitBlocks,
        confirmedDeviceLosses,
        unexplainedProducerCessations,
        droppedFrames,
        backlogRecoveries,
        backlogDiscardedFrames,
        underrunBlocks,
        silentBlocks,
        underrunRecoveries,
        readResets,
        anchorResets,
        lowSlackBlocks,
        excessFillBlocks,
        correctionLimitBlocks,
        streamsPrepared,
        staleGenerationBlocks,
        invalidBlocks,
        hostBlockContractViolations,
        oversizedLiveRenders,
        automaticFallbackRequests,
        automaticFallbacksPerformed,
        deadlineMisses,
        numCounts
    };

    enum class ActivationCount : std::size_t
    {
        steadyUnderruns,
        transitionUnderruns,
        steadyOverruns,
        transitionOverruns,
        blocksAbove128,
        largestHostBlock, // a maximum, not a count
        fallbackRequestedThisActivation,
        numActivationCounts
    };

    BridgeHealthAccounting();

    //==============================================================================
    // Monotonic counters (any thread).
    void add (Count counter, std::uint64_t amount = 1) noexcept
    {
        counts[static_cast<std::size_t> (counter)].fetch_add (amount, std::memory_order_relaxed);
    }
    void raiseLargestOversizedBlock (std::int32_t blockSize) noexcept;
    void setLastHostPosition (std::uint64_t position) noexcept
    {
        lastHostPosition.store (position, std::memory_order_relaxed);
    }

    //==============================================================================
    // Activations. A stream preparation (message thread) calls beginActivation, finishes its
    // preparation and then publishes the stamp it returned with publishActivation: between the
    // two the stamp is even and nothing counts.
    std::uint64_t beginActivation() noexcept;
    void publishActivation (std::uint64_t stamp) noexcept;
    std::uint64_t getActivationStamp() const noexcept { return activationStamp.load (std::memory_order_acquire); }

    // Adds one to the counter if `stamp` is the counter's tag (and odd); false when it did not
    // count (another activation's stamp, or saturated at 2^32 - 1).
    bool increment (ActivationCount counter, std::uint64_t stamp) noexcept;
    static bool incrementActivationCounter (std::atomic<std::uint64_t>& counter, std::uint64_t stamp) noexcept;
    // Raises the counter to at least `value` under the same conditions.
    void raise (ActivationCount counter, std::uint64_t stamp, std::uint64_t value) noexcept;

    //==============================================================================
    // Producer tail.
    // Device thread: a producer callback of activation `stamp` (0 for none) completed.
    void completeProducerCallback (std::uint64_t stamp) noexcept;
    // Host thread: counts a steady underrun and remembers it as one since the producer's last
    // completed callback; if the device is already known lost it is counted as a transition
    // underrun instead.
    void recordSteadyUnderrun (std::uint64_t stamp) noexcept;
    // Device notification thread: the device of activation `stamp` is lost. The steady
    // underruns since its last completed callback move to the transition column, and so do
    // later ones of the same activation.
    void freezeProducerTail (std::uint64_t stamp) noexcept;

    //==============================================================================
    // Load statistics (either audio thread): a callback that started at `startTicks` and had
    // `frames` frames at `rate` to do.
    void recordWork (std::int64_t startTicks, int frames, double rate) noexcept;
    static std::int64_t readTicks() noexcept;

    //==============================================================================
    // Message thread: the counters, the current activation's counts and the load statistics
    // into their fields of `d`; the other fields are left as they are.
    void fillDiagnostics (FeasibilityBridgeDiagnostics& d) const noexcept;

private:
    std::atomic<std::uint64_t>& activation (ActivationCount counter) noexcept
    {
        return activationCounts[static_cast<std::size_t> (counter)];
    }
    std::uint64_t read (Count counter) const noexcept
    {
        return counts[static_cast<std::size_t> (counter)].load (std::memory_order_relaxed);
    }
    std::uint64_t read (ActivationCount counter, std::uint64_t stamp) const noexcept;
    void recordSteadyUnderrunProvenance (std::uint64_t tail, std::uint64_t stamp) noexcept;

    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t> (Count::numCounts)> counts {};
    std::atomic<std::int32_t> largestOversizedBlock { 0 };
    std::atomic<std::uint64_t> lastHostPosition { 0 };

    // Odd while an activation counts, even while a preparation re-tags the counters; grows by
    // two with every prepared stream.
    std::atomic<std::uint64_t> activationStamp { 0 };
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t> (ActivationCount::numActivationCounts)>
        activationCounts {};
    // Bits 24..63 the producer callbacks completed (plus one per activation), bit 23 frozen
    // (the device is lost), bits 0..22 the steady underruns since the last completed callback.
    std::atomic<std::uint64_t> producerTail { 0 };

    std::int64_t ticksPerSecond = 0;
    std::atomic<std::uint64_t> workTicks { 0 };
    std::atomic<std::uint64_t> budgetTicks { 0 };
    std::atomic<std::uint64_t> maxWorkTicks { 0 };
    std::array<std::atomic<std::uint64_t>, 101> loadHistogram {};
};

} // namespace corvale
