/*
 * Implements the bridge's lock-free health accounting. Monotonic counters use relaxed fetch_add.
 * Each activation counter packs a 32-bit tag and a 32-bit count into one word, and every update is
 * a compare-exchange loop that first checks the tag against the caller's stamp. beginActivation
 * re-tags the counters and resets the producer tail, and publishActivation makes the new stamp
 * current. Underruns are noted in the producer tail until a producer callback clears them, and
 * freezeProducerTail moves them to the transition column. recordWork feeds the load totals and
 * histogram, which fillDiagnostics turns into an average and a 99th percentile.
 */
#include "bridge/BridgeHealthAccounting.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace corvale
{

namespace
{
// The low 32 bits of an activation word are its count; the high 32 bits are its tag.
constexpr std::uint64_t kCountMask = 0xffffffffULL;

// Producer tail layout: completed callbacks from bit 24 up, the frozen flag at bit 23, and the
// pending underrun count in bits 0..22, which caps it at 8388607.
constexpr int kTailCallbackShift = 24;
constexpr std::uint64_t kTailFrozen = 1ULL << 23;
constexpr std::uint64_t kTailCountMask = kTailFrozen - 1;

constexpr std::uint64_t tailCallbacks (std::uint64_t tail) noexcept { return tail >> kTailCallbackShift; }

// Adds up to `amount` to a tagged counter of the activation `stamp` (saturating); returns
// what was added.
std::uint64_t addToActivationCounter (std::atomic<std::uint64_t>& counter, std::uint64_t stamp,
                                      std::uint64_t amount) noexcept
{
    // An even stamp means a preparation is re-tagging the counters, so nothing is added.
    if ((stamp & 1) == 0)
        return 0;
    auto v = counter.load (std::memory_order_relaxed);
    for (;;)
    {
        // A word tagged by another activation is left alone, so stale real-time threads cannot
        // count into the new stream.
        if ((v >> 32) != (stamp & kCountMask))
            return 0;
        // Saturates at 2^32 - 1; for example, a count of 0xfffffffe with an amount of 5 adds only
        // 1.
        const auto added = std::min (amount, kCountMask - (v & kCountMask));
        if (added == 0)
            return 0;
        // On failure, v is reloaded, so the tag and headroom are checked again before retrying.
        if (counter.compare_exchange_weak (v, v + added, std::memory_order_acq_rel, std::memory_order_relaxed))
            return added;
    }
}

// Takes `amount` from a tagged counter if it holds at least that much.
void takeFromActivationCounter (std::atomic<std::uint64_t>& counter, std::uint64_t stamp, std::uint64_t amount) noexcept
{
    auto v = counter.load (std::memory_order_relaxed);
    for (;;)
    {
        // Subtracts all of `amount` or nothing, so the count never wraps below zero.
        if ((v >> 32) != (stamp & kCountMask) || (v & kCountMask) < amount)
            return;
        if (counter.compare_exchange_weak (v, v - amount, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    }
}

template <typename T>
void raiseMaximum (std::atomic<T>& target, T value) noexcept
{
    auto current = target.load (std::memory_order_relaxed);
    // Stops as soon as the stored value is at least `value`; a failed exchange refreshes `current`
    // for the next comparison.
    while (current < value
           && ! target.compare_exchange_weak (current, value, std::memory_order_relaxed, std::memory_order_relaxed))
    {
    }
}
} // namespace

// ticksPerSecond is read once and later converts frames into a tick budget.
BridgeHealthAccounting::BridgeHealthAccounting() : ticksPerSecond (juce::Time::getHighResolutionTicksPerSecond())
{
    for (auto& count : counts)
        count.store (0, std::memory_order_relaxed);
    for (auto& count : activationCounts)
        count.store (0, std::memory_order_relaxed);
    for (auto& bucket : loadHistogram)
        bucket.store (0, std::memory_order_relaxed);
}

std::int64_t BridgeHealthAccounting::readTicks() noexcept { return juce::Time::getHighResolutionTicks(); }

void BridgeHealthAccounting::raiseLargestOversizedBlock (std::int32_t blockSize) noexcept
{
    raiseMaximum (largestOversizedBlock, blockSize);
}

//==============================================================================
// Activations

std::uint64_t BridgeHealthAccounting::beginActivation() noexcept
{
    // The counters are re-tagged under an even stamp, so nothing counts while they change.
    const auto previousStamp = activationStamp.load (std::memory_order_acquire);
    // Always yields an even value above the previous stamp: 5 gives 6 (new 7), 0 gives 2 (new 3),
    // and an unpublished 6 gives 8 (new 9).
    const auto evenStamp = (previousStamp | 1) + 1;
    const auto newStamp = evenStamp + 1;
    // The even stamp is stored before re-tagging, so tail operations that compare against
    // activationStamp stop matching the old stream first.
    activationStamp.store (evenStamp, std::memory_order_release);

    // Every counter restarts at count 0 under the new tag.
    const auto tagged = (newStamp & kCountMask) << 32;
    for (auto& counter : activationCounts)
        counter.store (tagged, std::memory_order_release);

    auto tail = producerTail.load (std::memory_order_relaxed);
    // Clears the frozen flag and the pending count, and bumps the callback field so that a
    // provenance exchange still in flight for the old tail fails.
    while (! producerTail.compare_exchange_weak (tail, (tailCallbacks (tail) + 1) << kTailCallbackShift,
                                                 std::memory_order_acq_rel, std::memory_order_relaxed))
    {
    }
    // The caller must pass this to publishActivation once preparation is done; until then reads
    // return 0.
    return newStamp;
}

void BridgeHealthAccounting::publishActivation (std::uint64_t stamp) noexcept
{
    activationStamp.store (stamp, std::memory_order_release);
}

bool BridgeHealthAccounting::incrementActivationCounter (std::atomic<std::uint64_t>& counter,
                                                         std::uint64_t stamp) noexcept
{
    // True only when exactly one was added; a stale tag or a saturated count gives false.
    return addToActivationCounter (counter, stamp, 1) == 1;
}

bool BridgeHealthAccounting::increment (ActivationCount counter, std::uint64_t stamp) noexcept
{
    return incrementActivationCounter (activation (counter), stamp);
}

void BridgeHealthAccounting::raise (ActivationCount counter, std::uint64_t stamp, std::uint64_t value) noexcept
{
    if ((stamp & 1) == 0)
        return;
    auto& word = activation (counter);
    auto v = word.load (std::memory_order_relaxed);
    for (;;)
    {
        // Only raises the value; the tag bits are kept and the value is capped at 2^32 - 1.
        if ((v >> 32) != (stamp & kCountMask) || (v & kCountMask) >= value)
            return;
        if (word.compare_exchange_weak (v, (v & ~kCountMask) | std::min (value, kCountMask), std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
            return;
    }
}

std::uint64_t BridgeHealthAccounting::read (ActivationCount counter, std::uint64_t stamp) const noexcept
{
    const auto v = activationCounts[static_cast<std::size_t> (counter)].load (std::memory_order_acquire);
    // An even stamp or a mismatched tag reads as 0, for example while a preparation is running.
    if ((stamp & 1) == 0 || (v >> 32) != (stamp & kCountMask))
        return 0;
    return v & kCountMask;
}

//==============================================================================
// Producer tail

void BridgeHealthAccounting::completeProducerCallback (std::uint64_t stamp) noexcept
{
    // Stamp 0, or any even stamp, means there is no activation to credit.
    if ((stamp & 1) == 0)
        return;
    auto tail = producerTail.load (std::memory_order_acquire);
    for (;;)
    {
        // Once frozen, the tail stays frozen until the next beginActivation; a callback from a
        // superseded stamp changes nothing.
        if ((tail & kTailFrozen) != 0 || activationStamp.load (std::memory_order_acquire) != stamp)
            return;
        // Bumping the callback field also zeroes the pending count, because those underruns came
        // before a callback that completed.
        if (producerTail.compare_exchange_weak (tail, (tailCallbacks (tail) + 1) << kTailCallbackShift,
                                                std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
}

void BridgeHealthAccounting::recordSteadyUnderrun (std::uint64_t stamp) noexcept
{
    // The tail is read before counting, so a callback that completes in between changes the
    // callback field and makes the provenance exchange give up.
    const auto tail = producerTail.load (std::memory_order_acquire);
    // Only an underrun that was actually counted is noted in the tail.
    if (increment (ActivationCount::steadyUnderruns, stamp))
        recordSteadyUnderrunProvenance (tail, stamp);
}

void BridgeHealthAccounting::recordSteadyUnderrunProvenance (std::uint64_t tail, std::uint64_t stamp) noexcept
{
    if (activationStamp.load (std::memory_order_acquire) != stamp)
        return;

    auto expected = tail;
    for (;;)
    {
        // Transition is incremented first, and steady is decremented only if that succeeded, so
        // the underrun is never dropped from both columns.
        if ((expected & kTailFrozen) != 0)
        {
            // The device is already known lost: this underrun is its doing, not a fault.
            if (increment (ActivationCount::transitionUnderruns, stamp))
                takeFromActivationCounter (activation (ActivationCount::steadyUnderruns), stamp, 1);
            return;
        }
        const auto count = expected & kTailCountMask;
        // At 8388607 pending underruns, further ones stay steady without being tracked for a later
        // move.
        if (count == kTailCountMask)
            return;
        const auto desired = (tailCallbacks (tail) << kTailCallbackShift) | (count + 1);
        if (producerTail.compare_exchange_weak (expected, desired, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
        // If only the pending count or the frozen bit changed, the loop retries, and a newly set
        // frozen bit is handled on the next pass.
        if (activationStamp.load (std::memory_order_acquire) != stamp || tailCallbacks (expected) != tailCallbacks (tail))
            return; // a producer callback completed meanwhile: the producer is alive
    }
}

void BridgeHealthAccounting::freezeProducerTail (std::uint64_t stamp) noexcept
{
    auto tail = producerTail.load (std::memory_order_acquire);
    for (;;)
    {
        // A second freeze of the same activation returns here and moves nothing again.
        if (activationStamp.load (std::memory_order_acquire) != stamp || (tail & kTailFrozen) != 0)
            return;
        if (producerTail.compare_exchange_weak (tail, tail | kTailFrozen, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            break;
    }

    // After a successful exchange `tail` still holds the value from just before freezing, so this
    // is the number of underruns since the last completed callback.
    const auto pending = tail & kTailCountMask;
    if ((stamp & 1) == 0 || pending == 0)
        return;

    // For example, 3 pending moves 3 from steady to transition; steady loses only as much as
    // transition actually gained.
    const auto moved = addToActivationCounter (activation (ActivationCount::transitionUnderruns), stamp, pending);
    if (moved > 0)
        takeFromActivationCounter (activation (ActivationCount::steadyUnderruns), stamp, moved);
}

//==============================================================================
// Load statistics

void BridgeHealthAccounting::recordWork (std::int64_t startTicks, int frames, double rate) noexcept
{
    // Clamped to 0 if the tick reading goes backwards.
    const auto elapsed = static_cast<std::uint64_t> (std::max<std::int64_t> (0, readTicks() - startTicks));
    std::uint64_t budget = 0;
    if (frames > 0 && rate > 0.0 && ticksPerSecond > 0)
        budget = static_cast<std::uint64_t> (std::floor (static_cast<double> (ticksPerSecond) * frames / rate));

    workTicks.fetch_add (elapsed, std::memory_order_relaxed);
    budgetTicks.fetch_add (budget, std::memory_order_relaxed);
    raiseMaximum (maxWorkTicks, elapsed);
    // A zero budget (no frames or no rate) still adds work ticks but skips the histogram and the
    // deadline check.
    if (budget > 0)
    {
        // Rounds the percentage up and caps it at 100: an elapsed time of 2.5e6 against 1e7 lands
        // in bucket 25, and anything over budget lands in bucket 100.
        const auto bucket = std::min<std::uint64_t> (100, (elapsed * 100 + budget - 1) / budget);
        loadHistogram[static_cast<std::size_t> (bucket)].fetch_add (1, std::memory_order_relaxed);
        if (elapsed >= budget)
            add (Count::deadlineMisses);
    }
}

//==============================================================================
// Diagnostics

void BridgeHealthAccounting::fillDiagnostics (FeasibilityBridgeDiagnostics& d) const noexcept
{
    const auto relaxed = std::memory_order_relaxed;
    // One stamp snapshot makes every activation field come from the same activation; an even stamp
    // makes them all 0.
    const auto stamp = activationStamp.load (std::memory_order_acquire);

    d.framesWritten = read (Count::framesWritten);
    d.framesConsumed = read (Count::framesConsumed);
    d.producerCallbacks = read (Count::producerCallbacks);
    d.hostBlocks = read (Count::hostBlocks);
    d.hostSamples = read (Count::hostSamples);
    d.prefillWaitBlocks = read (Count::prefillWaitBlocks);
    d.steadyUnderruns = read (ActivationCount::steadyUnderruns, stamp);
    d.transitionUnderruns = read (ActivationCount::transitionUnderruns, stamp);
    d.steadyOverruns = read (ActivationCount::steadyOverruns, stamp);
    d.transitionOverruns = read (ActivationCount::transitionOverruns, stamp);
    d.confirmedDeviceLosses = read (Count::confirmedDeviceLosses);
    d.unexplainedProducerCessations = read (Count::unexplainedProducerCessations);
    d.droppedFrames = read (Count::droppedFrames);
    d.backlogRecoveries = read (Count::backlogRecoveries);
    d.backlogDiscardedFrames = read (Count::backlogDiscardedFrames);
    d.underrunBlocks = read (Count::underrunBlocks);
    d.silentBlocks = read (Count::silentBlocks);
    d.underrunRecoveries = read (Count::underrunRecoveries);
    d.readResets = read (Count::readResets);
    d.anchorResets = read (Count::anchorResets);
    d.lowSlackBlocks = read (Count::lowSlackBlocks);
    d.excessFillBlocks = read (Count::excessFillBlocks);
    d.correctionLimitBlocks = read (Count::correctionLimitBlocks);
    d.streamsPrepared = read (Count::streamsPrepared);
    d.staleGenerationBlocks = read (Count::staleGenerationBlocks);
    d.invalidBlocks = read (Count::invalidBlocks);
    d.hostBlockContractViolations = read (Count::hostBlockContractViolations);
    d.oversizedLiveRenders = read (Count::oversizedLiveRenders);
    d.automaticFallbackRequests = read (Count::automaticFallbackRequests);
    d.automaticFallbacksPerformed = read (Count::automaticFallbacksPerformed);
    d.blocksAbove128 = read (ActivationCount::blocksAbove128, stamp);
    d.lastHostPosition = lastHostPosition.load (relaxed);
    d.deadlineMisses = read (Count::deadlineMisses);
    d.workTicks = workTicks.load (relaxed);
    d.budgetTicks = budgetTicks.load (relaxed);
    d.maxWorkTicks = maxWorkTicks.load (relaxed);
    d.averageLoad = d.budgetTicks != 0 ? static_cast<double> (d.workTicks) / static_cast<double> (d.budgetTicks) : 0.0;

    // The rank is computed from the total of this copy, so the search below always ends within it.
    std::array<std::uint64_t, 101> histogram {};
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < histogram.size(); ++b)
    {
        histogram[b] = loadHistogram[b].load (relaxed);
        total += histogram[b];
    }
    if (total > 0)
    {
        // Zero-based index of the sample at ceil(0.99 * total): 200 samples give 197, and 1 sample
        // gives 0.
        const auto rank = (99 * total + 99) / 100 - 1;
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < histogram.size(); ++b)
        {
            cumulative += histogram[b];
            if (cumulative > rank)
            {
                // For example, bucket 37 reads as 0.37; with no samples, p99Load keeps its
                // previous value.
                d.p99Load = static_cast<double> (b) / 100.0;
                break;
            }
        }
    }

    d.largestOversizedBlock = largestOversizedBlock.load (relaxed);
    d.largestHostBlock = static_cast<std::int32_t> (read (ActivationCount::largestHostBlock, stamp));
    // The flag is set when its count is nonzero.
    d.fallbackRequestedThisActivation = read (ActivationCount::fallbackRequestedThisActivation, stamp) != 0;
}

} // namespace corvale
