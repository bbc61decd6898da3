#include "bridge/FeasibilityAudioBridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace corvale
{

namespace
{
using Reason = AudioInputStreamTransitionReason;

constexpr std::uint64_t kRingFrames = FeasibilityAudioBridge::kRingFrames;
constexpr std::uint32_t kRingMask = FeasibilityAudioBridge::kRingFrames - 1;
// Each channel's ring is followed by a copy of its first frames, so the interpolation window
// of any position is one contiguous run of memory, wrap or not.
constexpr std::size_t kMirrorFrames = FeasibilityBandlimitedKernel::kMaxTaps;
constexpr std::size_t kChannelStride = kRingFrames + kMirrorFrames;

constexpr std::int32_t kMaximumTargetFrames = 65535;
constexpr std::uint64_t kCountMask = 0xffffffffULL;
constexpr double kMaxRatioHeadroom = 1.0004; // the clock's full +400 ppm
constexpr double kMarginSeconds = 0.002;
constexpr std::int32_t kMaximumMarginFrames = 16384;
constexpr std::int32_t kMaximumBacklogFrames = 32768;
constexpr int kBacklogBlocks = 32;
constexpr int kBacklogExtraFrames = 96;
constexpr double kCorrectionLimitPpm = 399.0;

// Producer tail word: bits 24..63 completed callbacks, bit 23 frozen, bits 0..22 the steady
// underruns since the last completed callback.
constexpr int kTailCallbackShift = 24;
constexpr std::uint64_t kTailFrozen = 1ULL << 23;
constexpr std::uint64_t kTailCountMask = kTailFrozen - 1;

constexpr std::uint64_t tailCallbacks (std::uint64_t tail) noexcept { return tail >> kTailCallbackShift; }

bool isPositiveFinite (double x) noexcept { return std::isfinite (x) && x > 0.0; }

std::int32_t saturateToInt32 (long double x) noexcept
{
    if (! (x > 0.0L))
        return 0;
    if (x >= static_cast<long double> (std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t> (x);
}

std::uint64_t readActivationCount (const std::atomic<std::uint64_t>& counter, std::uint64_t stamp) noexcept
{
    const auto v = counter.load (std::memory_order_acquire);
    if ((stamp & 1) == 0 || (v >> 32) != (stamp & kCountMask))
        return 0;
    return v & kCountMask;
}

// Raises a tagged activation counter to at least `value`.
void raiseActivationMaximum (std::atomic<std::uint64_t>& counter, std::uint64_t stamp, std::uint64_t value) noexcept
{
    if ((stamp & 1) == 0)
        return;
    auto v = counter.load (std::memory_order_relaxed);
    for (;;)
    {
        if ((v >> 32) != (stamp & kCountMask) || (v & kCountMask) >= value)
            return;
        if (counter.compare_exchange_weak (v, (v & ~kCountMask) | std::min (value, kCountMask),
                                           std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    }
}

// Adds up to `amount` to a tagged counter of the activation `stamp` (saturating); returns
// what was added.
std::uint64_t addToActivationCounter (std::atomic<std::uint64_t>& counter, std::uint64_t stamp,
                                      std::uint64_t amount) noexcept
{
    if ((stamp & 1) == 0)
        return 0;
    auto v = counter.load (std::memory_order_relaxed);
    for (;;)
    {
        if ((v >> 32) != (stamp & kCountMask))
            return 0;
        const auto added = std::min (amount, kCountMask - (v & kCountMask));
        if (added == 0)
            return 0;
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
    while (current < value
           && ! target.compare_exchange_weak (current, value, std::memory_order_relaxed, std::memory_order_relaxed))
    {
    }
}

void increment (std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) noexcept
{
    counter.fetch_add (amount, std::memory_order_relaxed);
}
} // namespace

struct FeasibilityAudioBridge::Bank
{
    std::vector<float> samples = std::vector<float> (kChannelStride * FeasibilityAudioBridge::kMaxChannels, 0.0f);
    std::atomic<std::uint64_t> writePosition { 0 };
    std::atomic<std::uint64_t> readPosition { 0 };

    float* channel (int c) noexcept { return samples.data() + kChannelStride * static_cast<std::size_t> (c); }
};

//==============================================================================
FeasibilityAudioBridge::FeasibilityAudioBridge()
    : banks (std::make_unique<Bank[]> (kBankCount)),
      kernels (std::make_unique<FeasibilityBandlimitedKernel[]> (kBankCount)),
      ticksPerSecond (juce::Time::getHighResolutionTicksPerSecond())
{
    for (auto& bucket : loadHistogram)
        bucket.store (0, std::memory_order_relaxed);
}

FeasibilityAudioBridge::~FeasibilityAudioBridge() = default;

std::int64_t FeasibilityAudioBridge::readTicks() noexcept { return juce::Time::getHighResolutionTicks(); }

std::uint64_t FeasibilityAudioBridge::currentHostTimeNanoseconds() noexcept
{
    const std::int64_t ticks = juce::Time::getHighResolutionTicks();
    const std::int64_t rate = juce::Time::getHighResolutionTicksPerSecond();
    if (ticks <= 0 || rate <= 0)
        return 0;
    const auto whole = static_cast<std::uint64_t> (ticks / rate) * 1000000000ULL;
    const auto part = static_cast<long double> (ticks % rate) * 1.0e9L / static_cast<long double> (rate);
    return whole + static_cast<std::uint64_t> (part);
}

//==============================================================================
// Transitions

void FeasibilityAudioBridge::storeTransitionRecord (std::uint64_t sequenceValue, Reason reason) noexcept
{
    transitionRecord.store ((sequenceValue / 2) * 256 + static_cast<std::uint64_t> (reason), std::memory_order_release);
}

std::uint64_t FeasibilityAudioBridge::openTransition (Reason reason) noexcept
{
    auto current = transitionSequence.load (std::memory_order_relaxed);
    std::uint64_t opened = 0;
    do
    {
        opened = (current | 1) + 2;
    } while (! transitionSequence.compare_exchange_weak (current, opened, std::memory_order_acq_rel,
                                                         std::memory_order_relaxed));
    hostOwnedTransition.store (0, std::memory_order_release);
    storeTransitionRecord (opened, reason);
    return opened;
}

void FeasibilityAudioBridge::closeTransition (std::uint64_t openedValue) noexcept
{
    if ((openedValue & 1) == 0)
        return;
    auto expected = openedValue;
    transitionSequence.compare_exchange_strong (expected, openedValue & ~1ULL, std::memory_order_acq_rel,
                                                std::memory_order_relaxed);
}

void FeasibilityAudioBridge::beginStreamTransition (Reason reason) noexcept { openTransition (reason); }

//==============================================================================
// Host side

bool FeasibilityAudioBridge::prepareHost (double sampleRate, int maximumBlockSize, int numHostChannels)
{
    const bool valid = std::isfinite (sampleRate) && sampleRate >= 8000.0 && sampleRate <= 384000.0
                       && maximumBlockSize >= 1 && maximumBlockSize <= kMaxHostBlockSize && numHostChannels >= 1
                       && numHostChannels <= kMaxChannels;
    if (! valid)
    {
        openTransition (Reason::HostReprepare);
        hostPrepared.store (false, std::memory_order_release);
        return false;
    }

    const bool active = streamActive.load (std::memory_order_acquire);
    std::uint64_t transition = 0;
    if (active)
    {
        const auto released = hostReleaseTransition.load (std::memory_order_acquire);
        if (released != 0 && transitionSequence.load (std::memory_order_acquire) == released)
            transition = released; // the release's transition is still open: this preparation ends it
        else
            transition = openTransition (Reason::HostReprepare);
        storeTransitionRecord (transitionSequence.load (std::memory_order_acquire), Reason::HostReprepare);
    }

    hostPrepared.store (false, std::memory_order_release);
    hostSampleRate.store (sampleRate, std::memory_order_relaxed);
    hostMaximumBlockSize.store (maximumBlockSize, std::memory_order_relaxed);
    hostChannelCount.store (numHostChannels, std::memory_order_relaxed);
    ownHostPosition = 0;

    reconfigureActiveStreamForHost (sampleRate, maximumBlockSize);

    if (active && transition != 0 && transitionSequence.load (std::memory_order_acquire) == transition)
        hostOwnedTransition.store (transition, std::memory_order_release);

    hostPrepared.store (true, std::memory_order_release);
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    return true;
}

void FeasibilityAudioBridge::releaseHost()
{
    hostReleaseTransition.store (openTransition (Reason::HostRelease), std::memory_order_release);
    hostPrepared.store (false, std::memory_order_release);
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
}

int FeasibilityAudioBridge::backlogLimitFor (int deviceBuffer, int hostMaximumBlock, double deviceRate,
                                             double hostRate, int margin) noexcept
{
    const double hostBlockInDeviceFrames = std::ceil (hostMaximumBlock * deviceRate / hostRate);
    const double larger = std::max (static_cast<double> (deviceBuffer), hostBlockInDeviceFrames);
    const double limit = larger * kBacklogBlocks + margin + kBacklogExtraFrames;
    return static_cast<int> (std::min (static_cast<double> (kMaximumBacklogFrames), limit));
}

void FeasibilityAudioBridge::reconfigureActiveStreamForHost (double hostRate, int hostMaximumBlock)
{
    if (! streamActive.load (std::memory_order_acquire))
        return;

    const double deviceRate = deviceSampleRate.load (std::memory_order_relaxed);
    const int deviceBuffer = deviceBufferSize.load (std::memory_order_relaxed);
    if (! isPositiveFinite (deviceRate) || ! isPositiveFinite (hostRate) || hostMaximumBlock <= 0 || deviceBuffer <= 0)
    {
        reportedLatencySamples.store (0, std::memory_order_release);
        return;
    }

    // The host is not calling processHostBlock while it prepares, so the active bank's
    // kernel may be rebuilt in place.
    auto& kernel = kernels[activeBank.load (std::memory_order_acquire)];
    kernel.configure (deviceRate / hostRate);
    legacyKernelActive.store (kernel.legacyShape, std::memory_order_relaxed);

    const auto requestNumber = policyRequestCount.load (std::memory_order_acquire);
    const auto policy = requestedPolicy.load (std::memory_order_relaxed);
    int designBlock = 0;
    const auto delay = delayForPolicy (policy, deviceRate, hostRate, deviceBuffer, hostMaximumBlock, kernel.lookAhead,
                                       designBlock);
    if (! delay.isValid())
    {
        targetFrames.store (0, std::memory_order_relaxed);
        reportedLatencySamples.store (0, std::memory_order_release);
        return;
    }

    const int margin = std::min (delay.marginFrames, kMaximumMarginFrames);
    publishTransportDelay (delay, policy, designBlock);
    marginFrames.store (margin, std::memory_order_relaxed);
    appliedRequestNumber.store (requestNumber, std::memory_order_release);
    backlogLimitFrames.store (backlogLimitFor (deviceBuffer, hostMaximumBlock, deviceRate, hostRate, margin),
                              std::memory_order_relaxed);
    currentRatio.store (deviceRate / hostRate, std::memory_order_relaxed);
    correctionPpm.store (0.0, std::memory_order_relaxed);
    anchorEstablished.store (false, std::memory_order_relaxed);
}

//==============================================================================
// Stream side

AudioInputStreamPreparationResult FeasibilityAudioBridge::prepareForStream (const AudioInputStreamFacts& facts)
{
    const auto transition = openTransition (Reason::StreamPreparation);
    streamActive.store (false, std::memory_order_release);

    // Each active channel must be the next set bit of the mask and exist on the device.
    const auto& channels = facts.activeInputChannels;
    bool layoutValid = ! channels.empty() && channels.size() <= static_cast<std::size_t> (kMaxChannels)
                       && facts.deviceInputChannelCount > 0
                       && facts.activeChannelMask.countNumberOfSetBits() == static_cast<int> (channels.size());
    if (layoutValid)
    {
        int bit = facts.activeChannelMask.findNextSetBit (0);
        for (const auto channel : channels)
        {
            if (channel != bit || channel >= facts.deviceInputChannelCount)
            {
                layoutValid = false;
                break;
            }
            bit = facts.activeChannelMask.findNextSetBit (bit + 1);
        }
    }

    const double deviceRate = facts.sampleRate;
    const double hostRate = hostSampleRate.load (std::memory_order_relaxed);
    if (! layoutValid || ! hostPrepared.load (std::memory_order_acquire) || facts.bufferSizeSamples < 1
        || facts.bufferSizeSamples > kMaxDeviceBufferSize || ! std::isfinite (deviceRate) || deviceRate < 8000.0
        || deviceRate > 384000.0 || facts.streamGeneration == 0 || ! (hostRate > 0.0))
        return AudioInputStreamPreparationResult::Rejected;

    // The bank nobody reads: the consumer is on the active one (or switches to it next).
    const int newBank = (activeBank.load (std::memory_order_acquire) + 1) % kBankCount;
    auto& bank = banks[newBank];
    auto& kernel = kernels[newBank];
    // Taking the positions over with read-modify-writes orders this preparation after the
    // last block either real-time thread handled in this bank.
    bank.writePosition.exchange (0, std::memory_order_acq_rel);
    bank.readPosition.exchange (0, std::memory_order_acq_rel);
    kernel.configure (deviceRate / hostRate);

    const auto requestNumber = policyRequestCount.load (std::memory_order_acquire);
    const auto policy = requestedPolicy.load (std::memory_order_relaxed);
    const int hostMaximum = hostMaximumBlockSize.load (std::memory_order_relaxed);
    int designBlock = 0;
    const auto delay = delayForPolicy (policy, deviceRate, hostRate, facts.bufferSizeSamples, hostMaximum,
                                       kernel.lookAhead, designBlock);
    if (! delay.isValid())
        return AudioInputStreamPreparationResult::Rejected;

    const int margin = std::min (delay.marginFrames, kMaximumMarginFrames);
    const int backlogLimit = backlogLimitFor (facts.bufferSizeSamples, hostMaximum, deviceRate, hostRate, margin);

    // A new activation: counters are re-tagged under an even stamp, then the odd one is published.
    const auto previousStamp = activationStamp.load (std::memory_order_acquire);
    const auto evenStamp = (previousStamp | 1) + 1;
    const auto newStamp = evenStamp + 1;
    activationStamp.store (evenStamp, std::memory_order_release);
    resetActivationHealthCounters (newStamp);

    stopNotedGeneration.store (0, std::memory_order_release);
    lossNotedGeneration.store (0, std::memory_order_release);

    deviceSampleRate.store (deviceRate, std::memory_order_relaxed);
    channelCount.store (static_cast<std::int32_t> (channels.size()), std::memory_order_relaxed);
    deviceBufferSize.store (facts.bufferSizeSamples, std::memory_order_relaxed);
    publishTransportDelay (delay, policy, designBlock);
    appliedRequestNumber.store (requestNumber, std::memory_order_release);
    marginFrames.store (margin, std::memory_order_relaxed);
    backlogLimitFrames.store (backlogLimit, std::memory_order_relaxed);
    legacyKernelActive.store (kernel.legacyShape, std::memory_order_relaxed);

    anchorSequence.fetch_add (1, std::memory_order_acq_rel);
    anchorValid.store (false, std::memory_order_relaxed);
    anchorWritePosition.store (0, std::memory_order_relaxed);
    anchorFrames.store (0, std::memory_order_relaxed);
    anchorDeviceFramePosition.store (0, std::memory_order_relaxed);
    anchorHostTimeNanoseconds.store (0, std::memory_order_relaxed);
    anchorSequence.fetch_add (1, std::memory_order_acq_rel);

    streamGeneration.store (facts.streamGeneration, std::memory_order_release);
    activeBank.store (newBank, std::memory_order_release);
    streamEpoch.fetch_add (1, std::memory_order_acq_rel);
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    increment (streamsPrepared);
    activationStamp.store (newStamp, std::memory_order_release);

    closeTransition (transition);
    streamActive.store (true, std::memory_order_release);
    recomputeReportedLatency();
    return AudioInputStreamPreparationResult::Accepted;
}

void FeasibilityAudioBridge::releaseFromStream()
{
    if ((transitionSequence.load (std::memory_order_acquire) & 1) == 0)
        openTransition (Reason::DeviceCloseOrChange);
    streamActive.store (false, std::memory_order_release);
    deviceInputLatencySamples.store (0, std::memory_order_relaxed);
    reportedLatencySamples.store (0, std::memory_order_release);
    streamEpoch.fetch_add (1, std::memory_order_acq_rel);
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
}

AudioInputBlockConsumer* FeasibilityAudioBridge::getRealtimeInputConsumer() noexcept
{
    return streamActive.load (std::memory_order_acquire) ? static_cast<AudioInputBlockConsumer*> (this) : nullptr;
}

//==============================================================================
// Producer

void FeasibilityAudioBridge::processInputBlock (const float* const* channels, int numChannels, int numFrames,
                                                const AudioInputBlockContext& context) noexcept
{
    const auto startTicks = readTicks();
    increment (producerCallbacks);

    const auto sequenceAtStart = transitionSequence.load (std::memory_order_acquire);
    const auto generation = streamGeneration.load (std::memory_order_acquire);
    const auto stamp = activationStamp.load (std::memory_order_acquire);
    const auto token = context.streamGeneration == generation ? stamp : 0;

    const auto finish = [&]
    {
        recordWork (startTicks, numFrames, context.sampleRate);
        completeProducerCallback (token);
    };

    if (channels == nullptr || ! streamActive.load (std::memory_order_acquire) || numFrames <= 0
        || numChannels != channelCount.load (std::memory_order_relaxed)
        || numFrames > deviceBufferSize.load (std::memory_order_relaxed))
    {
        increment (invalidBlocks);
        finish();
        return;
    }
    if (context.streamGeneration != generation)
    {
        increment (staleGenerationBlocks);
        finish();
        return;
    }
    for (int c = 0; c < numChannels; ++c)
    {
        if (channels[c] == nullptr)
        {
            increment (invalidBlocks);
            finish();
            return;
        }
    }

    auto& bank = banks[activeBank.load (std::memory_order_acquire)];
    const auto w = bank.writePosition.load (std::memory_order_relaxed);
    const auto r = bank.readPosition.load (std::memory_order_acquire);
    const auto frames = static_cast<std::uint64_t> (numFrames);
    const auto fill = w - r;

    // The ring never overwrites unread frames: a block that does not fit is dropped whole.
    if (fill > kRingFrames || kRingFrames - fill < frames)
    {
        increment (droppedFrames, frames);
        const auto sequenceNow = transitionSequence.load (std::memory_order_acquire);
        const bool steady = sequenceNow == sequenceAtStart && (sequenceNow & 1) == 0;
        incrementActivationCounter (steady ? steadyOverruns : transitionOverruns, token);
        resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
        finish();
        return;
    }

    const auto slot = static_cast<std::size_t> (w & kRingMask);
    const auto firstRun = std::min (static_cast<std::size_t> (numFrames), static_cast<std::size_t> (kRingFrames) - slot);
    const auto secondRun = static_cast<std::size_t> (numFrames) - firstRun;
    for (int c = 0; c < numChannels; ++c)
    {
        float* ring = bank.channel (c);
        std::memcpy (ring + slot, channels[c], firstRun * sizeof (float));
        if (secondRun > 0)
            std::memcpy (ring, channels[c] + firstRun, secondRun * sizeof (float));

        // Keep the mirror of the ring's first frames current.
        if (slot < kMirrorFrames)
        {
            const auto end = std::min (slot + firstRun, kMirrorFrames);
            std::memcpy (ring + kRingFrames + slot, ring + slot, (end - slot) * sizeof (float));
        }
        if (secondRun > 0)
            std::memcpy (ring + kRingFrames, ring, std::min (secondRun, kMirrorFrames) * sizeof (float));
    }

    anchorSequence.fetch_add (1, std::memory_order_acq_rel);
    anchorWritePosition.store (w, std::memory_order_relaxed);
    anchorFrames.store (frames, std::memory_order_relaxed);
    anchorDeviceFramePosition.store (context.deviceFramePosition, std::memory_order_relaxed);
    anchorHostTimeNanoseconds.store (context.hostTimeNanoseconds, std::memory_order_relaxed);
    anchorValid.store (context.hostTimeValid, std::memory_order_relaxed);
    anchorSequence.fetch_add (1, std::memory_order_release);

    increment (framesWritten, frames);
    bank.writePosition.store (w + frames, std::memory_order_release);
    finish();
}

bool FeasibilityAudioBridge::readAnchor (Anchor& out) const noexcept
{
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = anchorSequence.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        Anchor a;
        a.writePosition = anchorWritePosition.load (std::memory_order_relaxed);
        a.frames = anchorFrames.load (std::memory_order_relaxed);
        a.deviceFramePosition = anchorDeviceFramePosition.load (std::memory_order_relaxed);
        a.hostTimeNanoseconds = anchorHostTimeNanoseconds.load (std::memory_order_relaxed);
        a.valid = anchorValid.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if (anchorSequence.load (std::memory_order_relaxed) == before)
        {
            out = a;
            return true;
        }
    }
    return false;
}

//==============================================================================
// Consumer

void FeasibilityAudioBridge::publishReadCursor (double cursor) noexcept
{
    readCursor = cursor;
    publishedReadCursor.store (cursor, std::memory_order_relaxed);
}

void FeasibilityAudioBridge::performConsumerReset() noexcept
{
    resetConsumerTo (banks[consumerBank].writePosition.load (std::memory_order_acquire));
}

void FeasibilityAudioBridge::forgetTiming() noexcept
{
    // Rendering waits for the next anchor, which restarts both stamp lines and the clock.
    renderStarted.store (false, std::memory_order_relaxed);
    anchored = false;
    anchorEstablished.store (false, std::memory_order_relaxed);
    inUnderrun = false;
    underrunStreak = 0;
    clockResetPending = true;
}

void FeasibilityAudioBridge::resetConsumerTo (std::uint64_t position) noexcept
{
    banks[consumerBank].readPosition.store (position, std::memory_order_release);
    publishReadCursor (static_cast<double> (position));
    forgetTiming();
    increment (readResets);
    increment (anchorResets);
}

void FeasibilityAudioBridge::processHostBlock (juce::AudioBuffer<float>& buffer, bool nonRealtime,
                                               std::uint64_t hostPosition, std::uint64_t hostTimeNs) noexcept
{
    const auto startTicks = readTicks();
    const auto stamp = activationStamp.load (std::memory_order_acquire);
    const auto sequenceAtStart = transitionSequence.load (std::memory_order_acquire);
    const int n = buffer.getNumSamples();
    const auto samples = static_cast<std::uint64_t> (std::max (n, 0));
    const double hostRate = hostSampleRate.load (std::memory_order_relaxed);

    const auto position = hostPosition != 0 ? hostPosition : ownHostPosition;
    ownHostPosition = position + samples;
    lastHostPosition.store (position + samples, std::memory_order_relaxed);
    increment (hostBlocks);
    increment (hostSamples, samples);

    const auto finish = [&] { recordWork (startTicks, n, hostRate); };

    buffer.clear(); // a no-op when the buffer is already flagged clear

    if (n > hostMaximumBlockSize.load (std::memory_order_relaxed))
    {
        increment (hostBlockContractViolations);
        finish();
        return;
    }
    if (n <= 0 || nonRealtime || ! hostPrepared.load (std::memory_order_acquire)
        || ! streamActive.load (std::memory_order_acquire))
    {
        finish();
        return;
    }

    raiseActivationMaximum (largestHostBlock, stamp, samples);
    const bool oversized = n > kLiveBlockSize;
    if (oversized)
        incrementActivationCounter (blocksAbove128, stamp);

    if (applyPendingTransportPolicyOnConsumer())
    {
        finish();
        return;
    }
    if (oversized && appliedPolicy.load (std::memory_order_relaxed) == AudioTransportPolicy::Live)
    {
        handleOversizedLiveRender (n, position, hostRate, stamp);
        finish();
        return;
    }

    // Resynchronise to a new stream, a new bank or a request to drop timing.
    const auto epoch = streamEpoch.load (std::memory_order_acquire);
    const auto resync = resyncEpoch.load (std::memory_order_acquire);
    if (epoch != seenStreamEpoch)
    {
        oversizeStreak = 0;
        oversizeStreakStart = 0;
        const double streamRate = deviceSampleRate.load (std::memory_order_relaxed);
        producerRateEstimate.reset (streamRate > 0.0 ? 1.0e9 / streamRate : 1.0);
    }
    if (epoch != seenStreamEpoch || resync != seenResyncEpoch)
    {
        const bool wasAnchored = anchored;
        const bool streamSeenBefore = seenStreamEpoch != 0;
        seenStreamEpoch = epoch;
        seenResyncEpoch = resync;
        consumerBank = activeBank.load (std::memory_order_acquire);
        forgetTiming();

        auto& bank = banks[consumerBank];
        const auto w = bank.writePosition.load (std::memory_order_acquire);
        if (streamSeenBefore || wasAnchored)
            bank.readPosition.store (w, std::memory_order_release);
        publishReadCursor (static_cast<double> (w));
        if (wasAnchored)
            increment (anchorResets);
        incrementActivationCounter (transitionUnderruns, stamp);

        const auto hostOwned = hostOwnedTransition.exchange (0, std::memory_order_acq_rel);
        closeTransition (hostOwned);
        const auto policyOwned = policyTransition.exchange (0, std::memory_order_acq_rel);
        closeTransition (policyOwned);
    }
    const auto bankAtSync = consumerBank;

    auto& bank = banks[consumerBank];
    const auto r = bank.readPosition.load (std::memory_order_acquire);
    const auto w = bank.writePosition.load (std::memory_order_acquire);
    const auto fill = w - r;
    if (fill > kRingFrames)
    {
        performConsumerReset();
        incrementActivationCounter (transitionOverruns, stamp);
        resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
        finish();
        return;
    }

    const auto backlogLimit = backlogLimitFrames.load (std::memory_order_relaxed);
    if (backlogLimit > 0 && fill > static_cast<std::uint64_t> (backlogLimit))
    {
        if (streamEpoch.load (std::memory_order_acquire) == epoch
            && activeBank.load (std::memory_order_acquire) == bankAtSync)
            recoverFromExcessiveBacklog (w, fill, stamp);
        else
            incrementActivationCounter (transitionUnderruns, stamp);
        finish();
        return;
    }

    const double deviceRate = deviceSampleRate.load (std::memory_order_relaxed);
    const auto& kernel = kernels[consumerBank];
    const int lookBehind = kernel.lookBehind;
    const int lookAhead = kernel.lookAhead;
    const int target = targetFrames.load (std::memory_order_relaxed);
    const bool ratesValid = deviceRate > 0.0 && hostRate > 0.0;

    Anchor anchor;
    const bool haveAnchor = readAnchor (anchor) && anchor.valid;
    const auto anchorEnd = anchor.writePosition + anchor.frames;

    // The block's time: the host's callback time, or else the time the producer anchor
    // implies for this host position.
    std::uint64_t effectiveTime = hostTimeNs;
    if (effectiveTime == 0 && haveAnchor && ratesValid)
    {
        const long double deviceFrame = static_cast<long double> (position) * deviceRate / hostRate;
        const long double frameOffset = deviceFrame - static_cast<long double> (anchor.deviceFramePosition)
                                        - static_cast<long double> (anchor.frames);
        const long double t = static_cast<long double> (anchor.hostTimeNanoseconds) + frameOffset * 1.0e9L / deviceRate;
        effectiveTime = t > 0.0L ? static_cast<std::uint64_t> (t) : 0;
    }

    const auto [feedForward, phaseAuthority, rateMeasured] = measureDrift (anchor, haveAnchor, position, hostTimeNs, hostRate, ratesValid);

    // Anchor: the producer position at this time, extrapolated from the end of the newest
    // stamped block, minus the target distance.
    const int margin = marginFrames.load (std::memory_order_relaxed);
    const int deviceBuffer = deviceBufferSize.load (std::memory_order_relaxed);
    if (! anchored && haveAnchor && anchor.hostTimeNanoseconds != 0 && target > 0 && ratesValid)
    {
        const double sinceStamp = static_cast<double> (static_cast<std::int64_t> (effectiveTime - anchor.hostTimeNanoseconds));
        const double producerPosition = static_cast<double> (anchorEnd) + sinceStamp * deviceRate * 1.0e-9;
        publishReadCursor (producerPosition - target);
        anchored = true;
        anchorEstablished.store (true, std::memory_order_relaxed);
        producerLine.reset (static_cast<double> (anchorEnd), static_cast<double> (anchor.hostTimeNanoseconds),
                            1.0e9 / deviceRate);
        hostLine.reset (static_cast<double> (position), static_cast<double> (effectiveTime), 1.0e9 / hostRate);
        clock.reset (deviceRate, hostRate, margin, deviceBuffer, feedForward);
        clockResetPending = false;
    }
    else
    {
        if (clockResetPending)
        {
            clock.reset (deviceRate, hostRate, margin, deviceBuffer, feedForward);
            clockResetPending = false;
        }
        if (anchored)
        {
            if (haveAnchor && anchor.hostTimeNanoseconds != 0)
                producerLine.update (static_cast<double> (anchorEnd), static_cast<double> (anchor.hostTimeNanoseconds));
            if (effectiveTime != 0)
                hostLine.update (static_cast<double> (position), static_cast<double> (effectiveTime));
        }
    }

    // The clock holds the distance between the smoothed producer position and the cursor at
    // the block's smoothed time; the raw fill below still decides what can be rendered.
    double ratio = clock.nominalRatio;
    if (anchored && ratesValid)
    {
        const double blockTime = hostLine.timeAt (static_cast<double> (position));
        const double producerPosition = producerLine.positionAt (blockTime);
        const double clockFill = producerPosition - readCursor + lookBehind;
        const double setPoint = static_cast<double> (target) + lookBehind;
        const double baseTarget = setPoint - clock.getSetPoint (0.0);
        ratio = clock.ratioForFill (clockFill, baseTarget, static_cast<double> (n), n / hostRate, feedForward,
                                    phaseAuthority, rateMeasured);
    }
    currentRatio.store (ratio, std::memory_order_relaxed);
    const double correction = clock.smoothedCorrection * 1.0e6;
    correctionPpm.store (correction, std::memory_order_relaxed);

    // The window of frames this block reads.
    const double c = anchored ? readCursor : 0.0;
    const auto first = static_cast<std::int64_t> (std::floor (c)) - lookBehind;
    const auto last = static_cast<std::int64_t> (std::floor (c + (n - 1) * ratio)) + lookAhead;
    const auto rSigned = static_cast<std::int64_t> (r);
    const bool headUsable = first >= rSigned || (r == 0 && last >= 0);
    const bool canRender = headUsable && anchored && last >= first && last < static_cast<std::int64_t> (w);
    const auto needed = static_cast<std::uint64_t> (std::max<std::int64_t> (0, last - rSigned + 1));

    const auto slack = fill > needed ? fill - needed : 0;
    const auto bufferFrames = static_cast<std::uint64_t> (std::max (1, deviceBuffer));
    if (slack < std::max<std::uint64_t> (4, bufferFrames / 8))
        increment (lowSlackBlocks);
    if (fill > needed + static_cast<std::uint64_t> (std::max (margin, 0)) + 2 * bufferFrames)
        increment (excessFillBlocks);
    if (std::abs (correction) >= kCorrectionLimitPpm)
        increment (correctionLimitBlocks);

    const bool started = renderStarted.load (std::memory_order_relaxed);
    if (! started && ! canRender)
    {
        increment (prefillWaitBlocks);
        if (anchored)
            publishReadCursor (readCursor + n * ratio);
        finish();
        return;
    }

    if (canRender && fill >= needed)
    {
        if (inUnderrun)
        {
            increment (underrunRecoveries);
            inUnderrun = false;
        }
        underrunStreak = 0;
        renderStarted.store (true, std::memory_order_relaxed);

        const int outputs = std::min ({ buffer.getNumChannels(), channelCount.load (std::memory_order_relaxed),
                                        hostChannelCount.load (std::memory_order_relaxed) });
        double endCursor = 0.0;
        if (outputs > 0)
        {
            endCursor = renderBlock (buffer, outputs, n, c, ratio);
        }
        else
        {
            increment (invalidBlocks);
            endCursor = c;
            for (int i = 0; i < n; ++i)
                endCursor += ratio;
        }

        const auto newReadCandidate = static_cast<std::int64_t> (std::floor (endCursor)) - lookBehind;
        const auto newRead = (newReadCandidate > 0 && newReadCandidate > rSigned) ? static_cast<std::uint64_t> (newReadCandidate) : r;

        if (streamEpoch.load (std::memory_order_acquire) == epoch
            && activeBank.load (std::memory_order_acquire) == bankAtSync)
        {
            increment (framesConsumed, newRead - r);
            publishReadCursor (endCursor);
            bank.readPosition.store (newRead, std::memory_order_release);
        }
        else
        {
            buffer.clear();
            incrementActivationCounter (transitionUnderruns, stamp);
        }
        finish();
        return;
    }

    // Underrun: rendering had started but this block's frames are not all there.
    const auto sequenceNow = transitionSequence.load (std::memory_order_acquire);
    if (sequenceNow == sequenceAtStart && (sequenceNow & 1) == 0)
    {
        const auto tail = producerTail.load (std::memory_order_acquire);
        if (incrementActivationCounter (steadyUnderruns, stamp))
            recordSteadyUnderrunProvenance (tail, stamp);
    }
    else
    {
        incrementActivationCounter (transitionUnderruns, stamp);
    }
    increment (underrunBlocks);
    increment (silentBlocks);
    publishReadCursor (readCursor + n * ratio);
    ++underrunStreak;
    inUnderrun = true;
    if (underrunStreak >= static_cast<std::uint64_t> (kUnderrunResetStreak))
        performConsumerReset();
    finish();
}

FeasibilityAudioBridge::DriftMeasure FeasibilityAudioBridge::measureDrift (const Anchor& anchor, bool haveAnchor,
                                                                         std::uint64_t hostPosition,
                                                                         std::uint64_t hostTimeNs, double hostRate,
                                                                         bool ratesValid) noexcept
{
    if (! ratesValid)
        return {};
    if (hostRate != hostRateEstimateNominal)
    {
        hostRateEstimate.reset (1.0e9 / hostRate);
        hostRateEstimateNominal = hostRate;
    }

    if (haveAnchor && anchor.hostTimeNanoseconds != 0)
    {
        // A step in the stamps (frames lost upstream, a stall) moves the estimate's line and
        // keeps the rate it learned; the bridge's own resynchronisation handles the audio.
        producerRateEstimate.add (static_cast<double> (anchor.deviceFramePosition + anchor.frames),
                                  static_cast<double> (anchor.hostTimeNanoseconds));
    }
    if (hostTimeNs != 0)
        hostRateEstimate.add (static_cast<double> (hostPosition), static_cast<double> (hostTimeNs));

    // Until both rates are known (and without stamps on both sides they never are) the PI keeps
    // its full authority and its integral: the first moments also settle the phase the anchor
    // left while the time lines were still converging.
    if (! producerRateEstimate.hasRate() || ! hostRateEstimate.hasRate())
        return {};

    // Device frames per host sample against the nominal ratio, shrunk towards 0 by what the
    // stamps cannot yet tell apart; the phase controller may cover that much, and never less
    // than a few ppm, so the authority narrows as the measurement firms up.
    const double offset = (1.0 + producerRateEstimate.getRateOffset()) / (1.0 + hostRateEstimate.getRateOffset()) - 1.0;
    const double uncertainty = kRateConfidence * std::hypot (producerRateEstimate.getRateStandardError(),
                                                             hostRateEstimate.getRateStandardError());
    const double shrunk = offset > 0.0 ? std::max (0.0, offset - uncertainty) : std::min (0.0, offset + uncertainty);
    constexpr double limit = FeasibilityAdaptiveClock::kCorrectionLimit;
    return { std::clamp (shrunk, -limit, limit), std::max (kMinimumPhaseAuthority, uncertainty), true };
}

double FeasibilityAudioBridge::renderBlock (juce::AudioBuffer<float>& buffer, int numOutputChannels, int numSamples,
                                            double cursor, double ratio) noexcept
{
    auto& bank = banks[consumerBank];
    const auto& kernel = kernels[consumerBank];

    std::array<const float*, kMaxChannels> history {};
    std::array<float*, kMaxChannels> outputs {};
    for (int ch = 0; ch < numOutputChannels; ++ch)
    {
        history[static_cast<std::size_t> (ch)] = bank.channel (ch);
        outputs[static_cast<std::size_t> (ch)] = buffer.getWritePointer (ch);
    }

    // Only the very start of a stream reaches before frame 0: those windows are built with
    // zeros in front, the rest read the ring directly.
    int i = 0;
    double c = cursor;
    while (i < numSamples && static_cast<std::int64_t> (std::floor (c)) - kernel.lookBehind < 0)
    {
        const double fl = std::floor (c);
        const float* row = kernel.rowForFraction (c - fl);
        const auto base = static_cast<std::int64_t> (fl) - kernel.lookBehind;
        std::array<float, FeasibilityBandlimitedKernel::kMaxTaps> window {};
        for (int ch = 0; ch < numOutputChannels; ++ch)
        {
            const float* ring = history[static_cast<std::size_t> (ch)];
            for (int k = 0; k < kernel.tapCount; ++k)
            {
                const auto index = base + k;
                window[static_cast<std::size_t> (k)] = index >= 0 ? ring[static_cast<std::uint64_t> (index) & kRingMask] : 0.0f;
            }
            outputs[static_cast<std::size_t> (ch)][i] = static_cast<float> (
                FeasibilityBandlimitedKernel::dotProduct (row, window.data(), kernel.tapCount));
        }
        c += ratio;
        ++i;
    }

    if (i < numSamples)
    {
        std::array<float*, kMaxChannels> tails {};
        for (int ch = 0; ch < numOutputChannels; ++ch)
            tails[static_cast<std::size_t> (ch)] = outputs[static_cast<std::size_t> (ch)] + i;
        c = kernel.interpolate (history.data(), kRingMask, tails.data(), numOutputChannels, numSamples - i, c, ratio);
    }
    return c;
}

bool FeasibilityAudioBridge::applyPendingTransportPolicyOnConsumer() noexcept
{
    const auto requestNumber = policyRequestCount.load (std::memory_order_acquire);
    if (requestNumber == appliedRequestNumber.load (std::memory_order_acquire))
        return false;

    const auto policy = requestedPolicy.load (std::memory_order_relaxed);
    // The kernel the consumer will read after the resynchronisation that follows.
    const auto& kernel = kernels[activeBank.load (std::memory_order_acquire)];
    int designBlock = 0;
    const auto delay = delayForPolicy (policy, deviceSampleRate.load (std::memory_order_relaxed),
                                       hostSampleRate.load (std::memory_order_relaxed),
                                       deviceBufferSize.load (std::memory_order_relaxed),
                                       hostMaximumBlockSize.load (std::memory_order_relaxed), kernel.lookAhead,
                                       designBlock);
    if (! delay.isValid())
        return false;

    policyTransition.store (openTransition (pendingTransitionReason.load (std::memory_order_relaxed)),
                            std::memory_order_release);
    publishTransportDelay (delay, policy, designBlock);
    appliedRequestNumber.store (requestNumber, std::memory_order_release);

    performConsumerReset();
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    incrementActivationCounter (transitionUnderruns, activationStamp.load (std::memory_order_acquire));
    oversizeStreak = 0;
    oversizeStreakStart = 0;
    return true;
}

void FeasibilityAudioBridge::handleOversizedLiveRender (int blockSize, std::uint64_t hostPosition, double hostRate,
                                                        std::uint64_t stamp) noexcept
{
    increment (oversizedLiveRenders);
    raiseMaximum (largestOversizedBlock, static_cast<std::int32_t> (blockSize));
    policyTransition.store (openTransition (Reason::OversizedLiveRender), std::memory_order_release);

    performConsumerReset();
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    incrementActivationCounter (transitionUnderruns, stamp);
    increment (silentBlocks);

    // Three oversized blocks within two seconds of host time, counted from the first, ask the
    // owner to return to Protected; the window does not slide.
    const auto window = static_cast<std::uint64_t> (std::max (1.0, std::ceil (2.0 * hostRate)));
    if (oversizeStreak != 0 && hostPosition >= oversizeStreakStart && hostPosition - oversizeStreakStart <= window)
    {
        const auto before = oversizeStreak++;
        if (before >= 2 && ! automaticFallbackRequested.exchange (true, std::memory_order_acq_rel))
        {
            increment (automaticFallbackRequests);
            incrementActivationCounter (fallbackRequestedThisActivation, stamp);
        }
    }
    else
    {
        oversizeStreakStart = hostPosition;
        oversizeStreak = 1;
    }
}

void FeasibilityAudioBridge::recoverFromExcessiveBacklog (std::uint64_t writePosition, std::uint64_t fill,
                                                          std::uint64_t stamp) noexcept
{
    resetConsumerTo (writePosition); // the whole backlog is discarded
    increment (backlogRecoveries);
    increment (backlogDiscardedFrames, fill);
    incrementActivationCounter (transitionUnderruns, stamp);
    seenResyncEpoch = resyncEpoch.fetch_add (1, std::memory_order_acq_rel) + 1;
}

void FeasibilityAudioBridge::reportHostBlockContractViolation() noexcept { increment (hostBlockContractViolations); }

//==============================================================================
// Delay and policy

FeasibilityTransportDelay FeasibilityAudioBridge::calculateTransportDelay (double deviceRate, double hostRate,
                                                                          int deviceBuffer, int designBlock,
                                                                          int lookAhead) noexcept
{
    if (! isPositiveFinite (deviceRate) || ! isPositiveFinite (hostRate) || deviceBuffer <= 0 || designBlock <= 0
        || lookAhead < 0)
        return {};
    const double ratio = deviceRate / hostRate * kMaxRatioHeadroom;
    if (! isPositiveFinite (ratio))
        return {};

    FeasibilityTransportDelay d;
    d.maxRatio = ratio;
    d.marginFrames = std::max (1, saturateToInt32 (std::ceil (static_cast<long double> (kMarginSeconds * deviceRate))));
    d.minimumFrames = saturateToInt32 (static_cast<long double> (deviceBuffer) + d.marginFrames + lookAhead);

    // Nudged up before the floor so that a product that should be an integer is not lost to
    // rounding just below it.
    const long double reach = std::nextafter (static_cast<long double> (ratio) * (designBlock - 1),
                                              std::numeric_limits<long double>::infinity());
    d.blockConsumptionFrames = saturateToInt32 (std::floor (reach) + lookAhead + 1);

    // One distance serves the anchor, the clock and the host: what one design block reads,
    // plus the device buffer still on its way, plus the margin. Taking the larger of the
    // device-side and host-side needs instead would tell the host less than the real delay.
    d.targetFrames = saturateToInt32 (static_cast<long double> (d.blockConsumptionFrames) + deviceBuffer + d.marginFrames);
    return d;
}

FeasibilityTransportDelay FeasibilityAudioBridge::delayForPolicy (AudioTransportPolicy policy, double deviceRate,
                                                                  double hostRate, int deviceBuffer,
                                                                  int hostMaximumBlock, int lookAhead,
                                                                  int& designBlock) noexcept
{
    designBlock = policy == AudioTransportPolicy::Live ? kLiveBlockSize : hostMaximumBlock;
    const auto delay = calculateTransportDelay (deviceRate, hostRate, deviceBuffer, designBlock, lookAhead);
    if (! delay.isValid() || delay.targetFrames > kMaximumTargetFrames)
        return {};
    return delay;
}

LatencyComparison FeasibilityAudioBridge::calculateLatencyComparison (double deviceRate, double hostRate,
                                                                      int deviceBuffer, int hostMaximumBlock,
                                                                      int lookAhead, bool available,
                                                                      std::uint64_t blocksAboveLiveSize,
                                                                      int largestBlock, bool fallbackRequested) noexcept
{
    if (! available)
        return {};

    // Rates, buffer or look-ahead that give no delay give no comparison either.
    const auto protectedDelay = calculateTransportDelay (deviceRate, hostRate, deviceBuffer, hostMaximumBlock, lookAhead);
    const auto liveDelay = calculateTransportDelay (deviceRate, hostRate, deviceBuffer, kLiveBlockSize, lookAhead);
    if (protectedDelay.targetFrames <= 0 || liveDelay.targetFrames <= 0)
        return {};

    const auto toHostSamples = [&] (std::int32_t frames)
    { return saturateToInt32 (std::ceil (static_cast<long double> (hostRate) * frames / deviceRate)); };

    LatencyComparison result;
    result.available = true;
    result.protectedTargetFrames = protectedDelay.targetFrames;
    result.liveTargetFrames = liveDelay.targetFrames;
    result.protectedDelaySamples = toHostSamples (protectedDelay.targetFrames);
    result.liveDelaySamples = toHostSamples (liveDelay.targetFrames);
    result.savingSamples = std::max (0, result.protectedDelaySamples - result.liveDelaySamples);
    result.protectedDelayMs = result.protectedDelaySamples * 1000.0 / hostRate;
    result.liveDelayMs = result.liveDelaySamples * 1000.0 / hostRate;
    result.savingMs = result.savingSamples * 1000.0 / hostRate;

    if (fallbackRequested)
        result.verdict = LatencyComparisonVerdict::AutomaticFallback;
    else if (blocksAboveLiveSize > 0 || largestBlock > kLiveBlockSize)
        result.verdict = LatencyComparisonVerdict::LargerHostBlocksObserved;
    else if (result.savingSamples <= 0)
        result.verdict = LatencyComparisonVerdict::NoReduction;
    else if (result.savingMs < 1.0)
        result.verdict = LatencyComparisonVerdict::NegligibleReduction;
    else
        result.verdict = LatencyComparisonVerdict::Reduction;
    return result;
}

void FeasibilityAudioBridge::publishTransportDelay (const FeasibilityTransportDelay& delay, AudioTransportPolicy policy,
                                                    int designBlock) noexcept
{
    maxRatio.store (delay.maxRatio, std::memory_order_relaxed);
    minimumFrames.store (delay.minimumFrames, std::memory_order_relaxed);
    blockConsumptionFrames.store (delay.blockConsumptionFrames, std::memory_order_relaxed);
    targetFrames.store (delay.targetFrames, std::memory_order_relaxed);
    policyBlockSize.store (designBlock, std::memory_order_relaxed);
    appliedPolicy.store (policy, std::memory_order_relaxed);
    recomputeReportedLatency();
}

void FeasibilityAudioBridge::recomputeReportedLatency() noexcept
{
    const double deviceRate = deviceSampleRate.load (std::memory_order_relaxed);
    const double hostRate = hostSampleRate.load (std::memory_order_relaxed);
    const int target = targetFrames.load (std::memory_order_relaxed);
    int latency = 0;
    if (isPositiveFinite (deviceRate) && isPositiveFinite (hostRate) && target >= 1)
    {
        const auto frames = static_cast<long double> (target)
                            + std::max (0, deviceInputLatencySamples.load (std::memory_order_relaxed));
        latency = saturateToInt32 (std::ceil (frames * hostRate / deviceRate));
    }
    reportedLatencySamples.store (latency, std::memory_order_release);
}

void FeasibilityAudioBridge::setDeviceInputLatencySamples (int samples) noexcept
{
    deviceInputLatencySamples.store (std::max (0, samples), std::memory_order_relaxed);
    if (deviceSampleRate.load (std::memory_order_relaxed) > 0.0 && hostSampleRate.load (std::memory_order_relaxed) > 0.0)
        recomputeReportedLatency();
}

int FeasibilityAudioBridge::getReportedLatencySamples() const noexcept
{
    return reportedLatencySamples.load (std::memory_order_acquire);
}

void FeasibilityAudioBridge::requestTransportPolicy (AudioTransportPolicy policy, Reason reason) noexcept
{
    requestedPolicy.store (policy == AudioTransportPolicy::Live ? AudioTransportPolicy::Live
                                                                : AudioTransportPolicy::Protected,
                           std::memory_order_relaxed);
    pendingTransitionReason.store (reason, std::memory_order_relaxed);
    policyRequestCount.fetch_add (1, std::memory_order_acq_rel);
}

bool FeasibilityAudioBridge::consumeAutomaticProtectedFallbackRequest() noexcept
{
    return automaticFallbackRequested.exchange (false, std::memory_order_acq_rel);
}

void FeasibilityAudioBridge::markAutomaticProtectedFallbackPerformed() noexcept
{
    increment (automaticFallbacksPerformed);
}

//==============================================================================
// Health accounting

bool FeasibilityAudioBridge::incrementActivationCounter (std::atomic<std::uint64_t>& counter,
                                                         std::uint64_t stamp) noexcept
{
    return addToActivationCounter (counter, stamp, 1) == 1;
}

void FeasibilityAudioBridge::resetActivationHealthCounters (std::uint64_t newStamp) noexcept
{
    const auto tagged = (newStamp & kCountMask) << 32;
    for (auto* counter : { &steadyUnderruns, &transitionUnderruns, &steadyOverruns, &transitionOverruns,
                           &blocksAbove128, &largestHostBlock, &fallbackRequestedThisActivation })
        counter->store (tagged, std::memory_order_release);

    auto tail = producerTail.load (std::memory_order_relaxed);
    while (! producerTail.compare_exchange_weak (tail, (tailCallbacks (tail) + 1) << kTailCallbackShift,
                                                 std::memory_order_acq_rel, std::memory_order_relaxed))
    {
    }
}

void FeasibilityAudioBridge::completeProducerCallback (std::uint64_t stamp) noexcept
{
    if ((stamp & 1) == 0)
        return;
    auto tail = producerTail.load (std::memory_order_acquire);
    for (;;)
    {
        if ((tail & kTailFrozen) != 0 || activationStamp.load (std::memory_order_acquire) != stamp)
            return;
        if (producerTail.compare_exchange_weak (tail, (tailCallbacks (tail) + 1) << kTailCallbackShift,
                                                std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
}

void FeasibilityAudioBridge::recordSteadyUnderrunProvenance (std::uint64_t tail, std::uint64_t stamp) noexcept
{
    if (activationStamp.load (std::memory_order_acquire) != stamp)
        return;

    auto expected = tail;
    for (;;)
    {
        if ((expected & kTailFrozen) != 0)
        {
            // The device is already known lost: this underrun is its doing, not a fault.
            if (incrementActivationCounter (transitionUnderruns, stamp))
                takeFromActivationCounter (steadyUnderruns, stamp, 1);
            return;
        }
        const auto count = expected & kTailCountMask;
        if (count == kTailCountMask)
            return;
        const auto desired = (tailCallbacks (tail) << kTailCallbackShift) | (count + 1);
        if (producerTail.compare_exchange_weak (expected, desired, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
        if (activationStamp.load (std::memory_order_acquire) != stamp || tailCallbacks (expected) != tailCallbacks (tail))
            return; // a producer callback completed meanwhile: the producer is alive
    }
}

void FeasibilityAudioBridge::freezeAndReclassifyProducerTail (std::uint64_t stamp) noexcept
{
    auto tail = producerTail.load (std::memory_order_acquire);
    for (;;)
    {
        if (activationStamp.load (std::memory_order_acquire) != stamp || (tail & kTailFrozen) != 0)
            return;
        if (producerTail.compare_exchange_weak (tail, tail | kTailFrozen, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
            break;
    }

    const auto pending = tail & kTailCountMask;
    if ((stamp & 1) == 0 || pending == 0)
        return;

    const auto moved = addToActivationCounter (transitionUnderruns, stamp, pending);
    if (moved > 0)
        takeFromActivationCounter (steadyUnderruns, stamp, moved);
}

void FeasibilityAudioBridge::noteProducerStopped (std::uint64_t generation) noexcept
{
    if (generation == 0 || generation != streamGeneration.load (std::memory_order_acquire)
        || (activationStamp.load (std::memory_order_acquire) & 1) == 0)
        return;
    if (stopNotedGeneration.exchange (generation, std::memory_order_acq_rel) == generation)
        return;
    if ((transitionSequence.load (std::memory_order_acquire) & 1) != 0)
        return; // a transition already explains the stop
    increment (unexplainedProducerCessations);
    openTransition (Reason::UnexplainedProducerCessation);
}

void FeasibilityAudioBridge::confirmProducerDeviceLoss (std::uint64_t generation) noexcept
{
    const auto stamp = activationStamp.load (std::memory_order_acquire);
    if (generation == 0 || generation != streamGeneration.load (std::memory_order_acquire) || (stamp & 1) == 0)
        return;
    if (lossNotedGeneration.exchange (generation, std::memory_order_acq_rel) == generation)
        return;
    if (generation != streamGeneration.load (std::memory_order_acquire)
        || activationStamp.load (std::memory_order_acquire) != stamp)
        return;

    increment (confirmedDeviceLosses);
    const auto sequence = transitionSequence.load (std::memory_order_acquire);
    if ((sequence & 1) == 0)
        openTransition (Reason::ConfirmedDeviceLoss);
    else
        storeTransitionRecord (sequence, Reason::ConfirmedDeviceLoss);
    freezeAndReclassifyProducerTail (stamp);
}

void FeasibilityAudioBridge::recordWork (std::int64_t startTicks, int frames, double rate) noexcept
{
    const auto elapsed = static_cast<std::uint64_t> (std::max<std::int64_t> (0, readTicks() - startTicks));
    std::uint64_t budget = 0;
    if (frames > 0 && rate > 0.0 && ticksPerSecond > 0)
        budget = static_cast<std::uint64_t> (std::floor (static_cast<double> (ticksPerSecond) * frames / rate));

    increment (workTicks, elapsed);
    increment (budgetTicks, budget);
    raiseMaximum (maxWorkTicks, elapsed);
    if (budget > 0)
    {
        const auto bucket = std::min<std::uint64_t> (100, (elapsed * 100 + budget - 1) / budget);
        increment (loadHistogram[static_cast<std::size_t> (bucket)]);
        if (elapsed >= budget)
            increment (deadlineMisses);
    }
}

FeasibilityBridgeDiagnostics FeasibilityAudioBridge::getDiagnostics() const noexcept
{
    const auto relaxed = std::memory_order_relaxed;
    const auto stamp = activationStamp.load (std::memory_order_acquire);
    FeasibilityBridgeDiagnostics d;

    d.framesWritten = framesWritten.load (relaxed);
    d.framesConsumed = framesConsumed.load (relaxed);
    d.producerCallbacks = producerCallbacks.load (relaxed);
    d.hostBlocks = hostBlocks.load (relaxed);
    d.hostSamples = hostSamples.load (relaxed);
    d.prefillWaitBlocks = prefillWaitBlocks.load (relaxed);
    d.steadyUnderruns = readActivationCount (steadyUnderruns, stamp);
    d.transitionUnderruns = readActivationCount (transitionUnderruns, stamp);
    d.steadyOverruns = readActivationCount (steadyOverruns, stamp);
    d.transitionOverruns = readActivationCount (transitionOverruns, stamp);
    const auto record = transitionRecord.load (std::memory_order_acquire);
    d.transitionNumber = record / 256;
    d.confirmedDeviceLosses = confirmedDeviceLosses.load (relaxed);
    d.unexplainedProducerCessations = unexplainedProducerCessations.load (relaxed);
    d.droppedFrames = droppedFrames.load (relaxed);
    d.backlogRecoveries = backlogRecoveries.load (relaxed);
    d.backlogDiscardedFrames = backlogDiscardedFrames.load (relaxed);
    d.underrunBlocks = underrunBlocks.load (relaxed);
    d.silentBlocks = silentBlocks.load (relaxed);
    d.underrunRecoveries = underrunRecoveries.load (relaxed);
    d.readResets = readResets.load (relaxed);
    d.anchorResets = anchorResets.load (relaxed);
    d.lowSlackBlocks = lowSlackBlocks.load (relaxed);
    d.excessFillBlocks = excessFillBlocks.load (relaxed);
    d.correctionLimitBlocks = correctionLimitBlocks.load (relaxed);
    d.resyncEpoch = resyncEpoch.load (relaxed);
    d.streamsPrepared = streamsPrepared.load (relaxed);
    d.staleGenerationBlocks = staleGenerationBlocks.load (relaxed);
    d.invalidBlocks = invalidBlocks.load (relaxed);
    d.hostBlockContractViolations = hostBlockContractViolations.load (relaxed);
    d.oversizedLiveRenders = oversizedLiveRenders.load (relaxed);
    d.automaticFallbackRequests = automaticFallbackRequests.load (relaxed);
    d.automaticFallbacksPerformed = automaticFallbacksPerformed.load (relaxed);
    d.blocksAbove128 = readActivationCount (blocksAbove128, stamp);
    d.lastHostPosition = lastHostPosition.load (relaxed);
    d.deadlineMisses = deadlineMisses.load (relaxed);
    d.workTicks = workTicks.load (relaxed);
    d.budgetTicks = budgetTicks.load (relaxed);
    d.maxWorkTicks = maxWorkTicks.load (relaxed);
    d.averageLoad = d.budgetTicks != 0 ? static_cast<double> (d.workTicks) / static_cast<double> (d.budgetTicks) : 0.0;

    std::array<std::uint64_t, 101> histogram {};
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < histogram.size(); ++b)
    {
        histogram[b] = loadHistogram[b].load (relaxed);
        total += histogram[b];
    }
    if (total > 0)
    {
        const auto rank = (99 * total + 99) / 100 - 1;
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < histogram.size(); ++b)
        {
            cumulative += histogram[b];
            if (cumulative > rank)
            {
                d.p99Load = static_cast<double> (b) / 100.0;
                break;
            }
        }
    }

    d.anchorDeviceFramePosition = anchorDeviceFramePosition.load (relaxed);
    d.anchorHostTimeNanoseconds = anchorHostTimeNanoseconds.load (relaxed);
    d.streamEpoch = streamEpoch.load (relaxed);

    const int bankIndex = activeBank.load (std::memory_order_acquire);
    const auto& bank = banks[bankIndex];
    const auto w = bank.writePosition.load (std::memory_order_acquire);
    const auto r = bank.readPosition.load (std::memory_order_acquire);
    d.fillFrames = w >= r ? std::min<std::uint64_t> (kRingFrames, w - r) : 0;

    d.deviceSampleRate = deviceSampleRate.load (relaxed);
    d.hostSampleRate = hostSampleRate.load (relaxed);
    d.currentRatio = currentRatio.load (relaxed);
    d.correctionPpm = correctionPpm.load (relaxed);
    d.readCursor = publishedReadCursor.load (relaxed);
    d.channelCount = channelCount.load (relaxed);
    d.deviceBufferSize = deviceBufferSize.load (relaxed);
    d.hostMaximumBlockSize = hostMaximumBlockSize.load (relaxed);
    d.liveBlockSize = kLiveBlockSize;
    d.policyBlockSize = policyBlockSize.load (relaxed);
    d.largestOversizedBlock = largestOversizedBlock.load (relaxed);
    d.largestHostBlock = static_cast<std::int32_t> (readActivationCount (largestHostBlock, stamp));
    d.marginFrames = marginFrames.load (relaxed);
    d.maxRatio = maxRatio.load (relaxed);
    d.minimumFrames = minimumFrames.load (relaxed);
    d.blockConsumptionFrames = blockConsumptionFrames.load (relaxed);
    d.targetFrames = targetFrames.load (relaxed);
    const auto& kernel = kernels[bankIndex];
    d.kernelTapCount = kernel.tapCount;
    d.kernelLookAhead = kernel.lookAhead;
    d.backlogLimitFrames = backlogLimitFrames.load (relaxed);
    d.reportedLatencySamples = reportedLatencySamples.load (relaxed);
    d.anchorValid = anchorValid.load (relaxed);
    d.streamActive = streamActive.load (relaxed);
    d.hostPrepared = hostPrepared.load (relaxed);
    d.renderStarted = renderStarted.load (relaxed);
    d.anchorEstablished = anchorEstablished.load (relaxed);
    d.automaticFallbackRequestPending = automaticFallbackRequested.load (relaxed);
    d.fallbackRequestedThisActivation = readActivationCount (fallbackRequestedThisActivation, stamp) != 0;
    d.transitionOpen = (transitionSequence.load (relaxed) & 1) != 0;
    d.transitionReason = static_cast<Reason> (record & 0xff);
    d.requestedPolicy = requestedPolicy.load (relaxed);
    d.appliedPolicy = appliedPolicy.load (relaxed);
    d.legacyKernelActive = legacyKernelActive.load (relaxed);

    d.latency = calculateLatencyComparison (d.deviceSampleRate, d.hostSampleRate, d.deviceBufferSize,
                                            d.hostMaximumBlockSize, d.kernelLookAhead, d.streamActive && d.hostPrepared,
                                            d.blocksAbove128, d.largestHostBlock, d.fallbackRequestedThisActivation);
    return d;
}

} // namespace corvale
