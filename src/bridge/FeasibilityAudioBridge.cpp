/*
 * Carries audio captured by a device input stream, which runs on its own clock, into host
 * processing blocks at the host's sample rate. The producer callback processInputBlock writes
 * whole blocks into the active ring bank and publishes a timing anchor; the host callback
 * processHostBlock claims a bank, resynchronises after epoch bumps, guards the fill, fits time
 * lines through the stamps, chooses a resampling ratio with the adaptive clock and renders through
 * the bandlimited kernel. Each bank has its own kernel, so a stream preparation can rebuild the
 * inactive one while a host block may still read the other, coordinated through activeBank and
 * bankInUse. Transitions live in an odd/even sequence counter, and bumps of streamEpoch or
 * resyncEpoch make the consumer drop its timing and restart at the write position.
 */
#include "bridge/FeasibilityAudioBridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace corvale
{

namespace
{
using Reason = AudioInputStreamTransitionReason;
using Count = BridgeHealthAccounting::Count;
using ActivationCount = BridgeHealthAccounting::ActivationCount;

// Ring geometry comes from RingBank, so producer writes, consumer fill checks and the kernel's
// masked reads all agree on the same size, mask and mirror span.
constexpr std::uint64_t kRingFrames = RingBank::kFrames;
constexpr std::uint32_t kRingMask = RingBank::kMask;
constexpr std::size_t kMirrorFrames = RingBank::kMirrorFrames;

// A block whose smoothed clock correction reaches this many ppm, in either direction, is counted
// under correctionLimitBlocks.
constexpr double kCorrectionLimitPpm = 399.0;

// NaN, infinities, zero and negative values all fail, so a rate that was never set cannot pass as
// usable.
bool isPositiveFinite (double x) noexcept { return std::isfinite (x) && x > 0.0; }
} // namespace

//==============================================================================
FeasibilityAudioBridge::FeasibilityAudioBridge()
    : banks (std::make_unique<RingBank[]> (kBankCount)),
      kernels (std::make_unique<FeasibilityBandlimitedKernel[]> (kBankCount))
{
    // Bank 0 is the active bank before any preparation, so its kernel shape is what diagnostics
    // report until a stream is prepared.
    publishKernelShape (kernels[0]);
}

FeasibilityAudioBridge::~FeasibilityAudioBridge() = default;

std::uint64_t FeasibilityAudioBridge::currentHostTimeNanoseconds() noexcept
{
    // Ticks are split into whole seconds plus a remainder so that ticks times 1e9 is never formed
    // and cannot overflow; for example 2,500,000 ticks at 1,000,000 per second gives 2e9 plus 5e8,
    // which is 2.5e9 ns.
    const std::int64_t ticks = juce::Time::getHighResolutionTicks();
    const std::int64_t rate = juce::Time::getHighResolutionTicksPerSecond();
    // Zero is returned for unusable tick readings, and elsewhere in this file a time of 0 means no
    // time is known.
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
    // The reason goes in the low byte and half the sequence in the bits above it; for example
    // sequence 7 with reason r stores 3*256 + r, and getDiagnostics recovers 3 as the transition
    // number and r with a 0xff mask.
    transitionRecord.store ((sequenceValue / 2) * 256 + static_cast<std::uint64_t> (reason), std::memory_order_release);
}

std::uint64_t FeasibilityAudioBridge::openTransition (Reason reason) noexcept
{
    // The counter is odd while a transition is open and even otherwise.
    auto current = transitionSequence.load (std::memory_order_relaxed);
    std::uint64_t opened = 0;
    do
    {
        // The new value is always odd and always newer than the current one: from 4 it becomes 5 +
        // 2 = 7, and from 5 (already open) also 7, so an open transition is taken over by a fresh
        // one instead of being reused.
        opened = (current | 1) + 2;
    } while (! transitionSequence.compare_exchange_weak (current, opened, std::memory_order_acq_rel,
                                                         std::memory_order_relaxed));
    // Any transition earlier handed to the consumer by prepareHost is dropped here, since the
    // newly opened one supersedes it.
    hostOwnedTransition.store (0, std::memory_order_release);
    storeTransitionRecord (opened, reason);
    return opened;
}

void FeasibilityAudioBridge::closeTransition (std::uint64_t openedValue) noexcept
{
    // Even values, including the 0 left by an empty exchange of hostOwnedTransition or
    // policyTransition, mean there is nothing to close.
    if ((openedValue & 1) == 0)
        return;
    auto expected = openedValue;
    // The transition closes, e.g. 7 to 6, only while it is still the newest one; if another opened
    // meanwhile (9) the exchange fails and the newer transition stays open.
    transitionSequence.compare_exchange_strong (expected, openedValue & ~1ULL, std::memory_order_acq_rel,
                                                std::memory_order_relaxed);
}

void FeasibilityAudioBridge::beginStreamTransition (Reason reason) noexcept { openTransition (reason); }

//==============================================================================
// Host side

bool FeasibilityAudioBridge::prepareHost (double sampleRate, int maximumBlockSize, int numHostChannels)
{
    // The host's rate must lie between 8 kHz and 384 kHz, and its block size and channel count
    // must fit the fixed capacities the bridge was built with.
    const bool valid = std::isfinite (sampleRate) && sampleRate >= 8000.0 && sampleRate <= 384000.0
                    && maximumBlockSize >= 1 && maximumBlockSize <= kMaxHostBlockSize && numHostChannels >= 1
                    && numHostChannels <= kMaxChannels;
    if (! valid)
    {
        // A rejected preparation marks a transition and leaves the host unprepared, so
        // admitHostBlock refuses every host block until a valid preparation.
        openTransition (Reason::HostReprepare);
        hostPrepared.store (false, std::memory_order_release);
        return false;
    }

    const bool active = streamActive.load (std::memory_order_acquire);
    std::uint64_t transition = 0;
    if (active)
    {
        // releaseHost stores the transition it opened; if nothing has opened since, this
        // preparation carries that same transition rather than opening another.
        const auto released = hostReleaseTransition.load (std::memory_order_acquire);
        if (released != 0 && transitionSequence.load (std::memory_order_acquire) == released)
            transition = released; // the release's transition is still open: this preparation ends it
        else
            transition = openTransition (Reason::HostReprepare);
        // Whichever transition is current is relabelled as a host re-preparation so the
        // diagnostics show the latest cause.
        storeTransitionRecord (transitionSequence.load (std::memory_order_acquire), Reason::HostReprepare);
    }

    // The host stays unprepared while the rates, sizes and kernel change, so host blocks racing
    // this call are not admitted.
    hostPrepared.store (false, std::memory_order_release);
    hostSampleRate.store (sampleRate, std::memory_order_relaxed);
    hostMaximumBlockSize.store (maximumBlockSize, std::memory_order_relaxed);
    hostChannelCount.store (numHostChannels, std::memory_order_relaxed);
    // The fallback host position counts again from zero for hosts that do not supply a position.
    ownHostPosition = 0;

    reconfigureActiveStreamForHost (sampleRate, maximumBlockSize);

    // Only if the transition is still the current one is it handed to the consumer, whose next
    // resynchronise closes it; a newer transition opened meanwhile is left for its own owner.
    if (active && transition != 0 && transitionSequence.load (std::memory_order_acquire) == transition)
        hostOwnedTransition.store (transition, std::memory_order_release);

    hostPrepared.store (true, std::memory_order_release);
    // The epoch bump makes the next host block drop its timing and start again from the ring's
    // write position.
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    return true;
}

void FeasibilityAudioBridge::releaseHost()
{
    // The transition is remembered so that the next prepareHost can finish it instead of opening
    // another.
    hostReleaseTransition.store (openTransition (Reason::HostRelease), std::memory_order_release);
    hostPrepared.store (false, std::memory_order_release);
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
}

void FeasibilityAudioBridge::reconfigureActiveStreamForHost (double hostRate, int hostMaximumBlock)
{
    // With no active stream there is nothing to reconfigure; prepareForStream reads the host
    // settings when the stream is next prepared.
    if (! streamActive.load (std::memory_order_acquire))
        return;

    const double deviceRate = deviceSampleRate.load (std::memory_order_relaxed);
    const int deviceBuffer = deviceBufferSize.load (std::memory_order_relaxed);
    if (! isPositiveFinite (deviceRate) || ! isPositiveFinite (hostRate) || hostMaximumBlock <= 0 || deviceBuffer <= 0)
    {
        // Without both rates and both buffer sizes no delay can be worked out, so zero latency is
        // reported.
        reportedLatencySamples.store (0, std::memory_order_release);
        return;
    }

    // The host is not calling processHostBlock while it prepares, so the active bank's
    // kernel may be rebuilt in place.
    auto& kernel = kernels[activeBank.load (std::memory_order_acquire)];
    // The kernel is rebuilt for device frames per host sample, e.g. 48000 / 44100 is about 1.0884.
    kernel.configure (deviceRate / hostRate);
    publishKernelShape (kernel);

    // The request number is read before the policy so that, at worst, a request arriving in
    // between is applied again later rather than marked applied without being used.
    const auto requestNumber = policyRequestCount.load (std::memory_order_acquire);
    const auto policy = requestedPolicy.load (std::memory_order_relaxed);
    int designBlock = 0;
    const auto delay = TransportDelayCalculator::forPolicy (policy, deviceRate, hostRate, deviceBuffer, hostMaximumBlock, kernel.getLookAhead(),
                                                            designBlock);
    if (! delay.isValid())
    {
        // A zero target stops the consumer from anchoring, so nothing renders until a valid delay
        // is published.
        targetFrames.store (0, std::memory_order_relaxed);
        reportedLatencySamples.store (0, std::memory_order_release);
        return;
    }

    const int margin = TransportDelayCalculator::marginFor (delay);
    publishTransportDelay (delay, policy, designBlock);
    marginFrames.store (margin, std::memory_order_relaxed);
    // Marking the pending request as applied means the consumer will not apply it again and cause
    // a second reset.
    appliedRequestNumber.store (requestNumber, std::memory_order_release);
    backlogLimitFrames.store (TransportDelayCalculator::backlogLimit (deviceBuffer, hostMaximumBlock, deviceRate, hostRate, margin),
                              std::memory_order_relaxed);
    // The ratio restarts at nominal with no correction, and the anchor is dropped so the next host
    // block re-anchors at the new rates.
    currentRatio.store (deviceRate / hostRate, std::memory_order_relaxed);
    correctionPpm.store (0.0, std::memory_order_relaxed);
    anchorEstablished.store (false, std::memory_order_relaxed);
}

//==============================================================================
// Stream side

AudioInputStreamPreparationResult FeasibilityAudioBridge::prepareForStream (const AudioInputStreamFacts& facts)
{
    // The transition opened here stays open on every rejected path below and is closed only once
    // the stream is accepted.
    const auto transition = openTransition (Reason::StreamPreparation);
    // With the stream inactive, getRealtimeInputConsumer returns null and any producer block still
    // arriving is counted as invalid.
    streamActive.store (false, std::memory_order_release);

    // Each active channel must be the next set bit of the mask and exist on the device.
    const auto& channels = facts.activeInputChannels;
    // The count check plus the walk below require the channel list to be exactly the set bits of
    // the mask in order; for example mask bits {0, 2} accept [0, 2] and reject [0, 1] or [2, 0].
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
    // The host must already be prepared, since the kernel ratio and delay both need the host's
    // rate; a generation of 0 is refused because 0 is used elsewhere to mean no generation.
    if (! layoutValid || ! hostPrepared.load (std::memory_order_acquire) || facts.bufferSizeSamples < 1
        || facts.bufferSizeSamples > kMaxDeviceBufferSize || ! std::isfinite (deviceRate) || deviceRate < 8000.0
        || deviceRate > 384000.0 || facts.streamGeneration == 0 || ! (hostRate > 0.0))
        return AudioInputStreamPreparationResult::Rejected;

    // The bank that is not active; a host block that began before the last preparation may
    // still be reading it, and its kernel is rebuilt only once that block is over.
    const int newBank = (activeBank.load (std::memory_order_seq_cst) + 1) % kBankCount;
    // If a host block keeps the bank claimed for the whole wait, the preparation is refused
    // instead of rebuilding memory still being read.
    if (! waitUntilNoBlockReads (newBank))
        return AudioInputStreamPreparationResult::Rejected;
    auto& bank = banks[newBank];
    auto& kernel = kernels[newBank];
    // Taking the positions over with read-modify-writes orders this preparation after the
    // last block either real-time thread handled in this bank.
    bank.writePosition.exchange (0, std::memory_order_acq_rel);
    bank.readPosition.exchange (0, std::memory_order_acq_rel);
    // The kernel is rebuilt only after the wait above, because a host block could still have been
    // reading it.
    kernel.configure (deviceRate / hostRate);

    const auto requestNumber = policyRequestCount.load (std::memory_order_acquire);
    const auto policy = requestedPolicy.load (std::memory_order_relaxed);
    const int hostMaximum = hostMaximumBlockSize.load (std::memory_order_relaxed);
    int designBlock = 0;
    const auto delay = TransportDelayCalculator::forPolicy (policy, deviceRate, hostRate, facts.bufferSizeSamples, hostMaximum,
                                                            kernel.getLookAhead(), designBlock);
    // The bank positions were already reset when an invalid delay is found, but the bank is not
    // active, so the producer and consumer are not affected.
    if (! delay.isValid())
        return AudioInputStreamPreparationResult::Rejected;

    const int margin = TransportDelayCalculator::marginFor (delay);
    const int backlogLimit = TransportDelayCalculator::backlogLimit (facts.bufferSizeSamples, hostMaximum, deviceRate, hostRate, margin);

    // A new activation: counters are re-tagged under an even stamp, then the odd one is published.
    const auto newStamp = health.beginActivation();

    // Clearing these lets the stop and loss notifications count once again for the new generation.
    stopNotedGeneration.store (0, std::memory_order_release);
    lossNotedGeneration.store (0, std::memory_order_release);

    deviceSampleRate.store (deviceRate, std::memory_order_relaxed);
    channelCount.store (static_cast<std::int32_t> (channels.size()), std::memory_order_relaxed);
    deviceBufferSize.store (facts.bufferSizeSamples, std::memory_order_relaxed);
    publishTransportDelay (delay, policy, designBlock);
    appliedRequestNumber.store (requestNumber, std::memory_order_release);
    marginFrames.store (margin, std::memory_order_relaxed);
    backlogLimitFrames.store (backlogLimit, std::memory_order_relaxed);
    publishKernelShape (kernel);

    // The old stream's timing anchor must not survive into the new stream, where device frame
    // positions and ring positions start over.
    producerAnchor.clear();

    // The generation is published before the bank switch, so producer blocks from the old stream
    // are counted stale against the new one.
    streamGeneration.store (facts.streamGeneration, std::memory_order_release);
    // This switch is the point the bankInUse handshake in claimActiveBank is ordered against.
    activeBank.store (newBank, std::memory_order_seq_cst);
    // The stream epoch bump makes the consumer reset its producer rate estimate and move to the
    // new bank on its next block.
    streamEpoch.fetch_add (1, std::memory_order_acq_rel);
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    health.add (Count::streamsPrepared);
    health.publishActivation (newStamp);

    // The stream is activated only after its transition closes, so a producer block arriving right
    // away sees a steady state.
    closeTransition (transition);
    streamActive.store (true, std::memory_order_release);
    recomputeReportedLatency();
    return AudioInputStreamPreparationResult::Accepted;
}

void FeasibilityAudioBridge::releaseFromStream()
{
    // A transition already open, such as a preparation's own, is kept rather than replaced by a
    // device-close one.
    if ((transitionSequence.load (std::memory_order_acquire) & 1) == 0)
        openTransition (Reason::DeviceCloseOrChange);
    streamActive.store (false, std::memory_order_release);
    // The device's input latency belongs to the old stream and is cleared along with the reported
    // latency.
    deviceInputLatencySamples.store (0, std::memory_order_relaxed);
    reportedLatencySamples.store (0, std::memory_order_release);
    streamEpoch.fetch_add (1, std::memory_order_acq_rel);
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
}

bool FeasibilityAudioBridge::waitUntilNoBlockReads (int bank) const noexcept
{
    // A host block lasts a few milliseconds; a host thread stuck inside one for a second is
    // not coming back soon, and the preparation is refused rather than racing it.
    constexpr int kWaitSteps = 10000;
    // At most 10000 checks of 100 microseconds, about one second in all.
    for (int step = 0; step < kWaitSteps; ++step)
    {
        // Any value other than this bank, including -1 after a host block finishes, means no block
        // reads it.
        if (bankInUse.load (std::memory_order_seq_cst) != bank)
            return true;
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    return false;
}

void FeasibilityAudioBridge::publishKernelShape (const FeasibilityBandlimitedKernel& kernel) noexcept
{
    // These are published as atomics so getDiagnostics can read the shape without touching the
    // kernel while it may be rebuilt.
    legacyKernelActive.store (kernel.isLegacyShape(), std::memory_order_relaxed);
    activeKernelTapCount.store (kernel.getTapCount(), std::memory_order_relaxed);
    activeKernelLookAhead.store (kernel.getLookAhead(), std::memory_order_relaxed);
}

AudioInputBlockConsumer* FeasibilityAudioBridge::getRealtimeInputConsumer() noexcept
{
    // Callers get the consumer interface only while a stream is active, and null in between
    // preparations.
    return streamActive.load (std::memory_order_acquire) ? static_cast<AudioInputBlockConsumer*> (this) : nullptr;
}

//==============================================================================
// Producer

void FeasibilityAudioBridge::processInputBlock (const float* const* channels, int numChannels, int numFrames,
                                                const AudioInputBlockContext& context) noexcept
{
    // The ticks are read first so the recorded work covers every path, including the early
    // returns.
    const auto startTicks = BridgeHealthAccounting::readTicks();
    health.add (Count::producerCallbacks);

    const auto sequenceAtStart = transitionSequence.load (std::memory_order_acquire);
    const auto generation = streamGeneration.load (std::memory_order_acquire);
    const auto stamp = health.getActivationStamp();
    // Activation-tagged counts from a block of another generation get token 0 instead of the
    // current activation's stamp.
    const auto token = context.streamGeneration == generation ? stamp : 0;

    // Each return below goes through this so every callback is timed and completed exactly once.
    const auto finish = [&] {
        health.recordWork (startTicks, numFrames, context.sampleRate);
        health.completeProducerCallback (token);
    };

    // A block larger than the prepared device buffer is refused, since the ring room and delay
    // were sized for that buffer.
    if (channels == nullptr || ! streamActive.load (std::memory_order_acquire) || numFrames <= 0
        || numChannels != channelCount.load (std::memory_order_relaxed)
        || numFrames > deviceBufferSize.load (std::memory_order_relaxed))
    {
        health.add (Count::invalidBlocks);
        finish();
        return;
    }
    // A block from an earlier or later stream than the prepared one is ignored rather than
    // written.
    if (context.streamGeneration != generation)
    {
        health.add (Count::staleGenerationBlocks);
        finish();
        return;
    }
    for (int c = 0; c < numChannels; ++c)
    {
        if (channels[c] == nullptr)
        {
            health.add (Count::invalidBlocks);
            finish();
            return;
        }
    }

    auto& bank = banks[activeBank.load (std::memory_order_acquire)];
    // Only this thread writes the write position, so a relaxed load reads its own last store; the
    // acquire on the read position pairs with the consumer's release stores.
    const auto w = bank.writePosition.load (std::memory_order_relaxed);
    const auto r = bank.readPosition.load (std::memory_order_acquire);
    const auto frames = static_cast<std::uint64_t> (numFrames);
    // Unsigned subtraction: if the consumer has set the read position past w, the result wraps to
    // a huge value and takes the first test below.
    const auto fill = w - r;

    // The ring never overwrites unread frames: a block that does not fit is dropped whole.
    if (fill > kRingFrames || kRingFrames - fill < frames)
    {
        health.add (Count::droppedFrames, frames);
        const auto sequenceNow = transitionSequence.load (std::memory_order_acquire);
        // The overrun counts as steady only if no transition opened during the block and none was
        // open at its start.
        const bool steady = sequenceNow == sequenceAtStart && (sequenceNow & 1) == 0;
        health.increment (steady ? ActivationCount::steadyOverruns : ActivationCount::transitionOverruns, token);
        // The epoch bump makes the consumer resynchronise to the write position, since a gap now
        // exists in the stream.
        resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
        finish();
        return;
    }

    bank.write (channels, numChannels, w, numFrames);

    // The anchor links ring position w with the device frame position and host time this block
    // reports; the consumer maps device frames to ring frames with it.
    producerAnchor.publish ({ w, frames, context.deviceFramePosition, context.hostTimeNanoseconds, context.hostTimeValid });

    health.add (Count::framesWritten, frames);
    // The write position is released after the samples and anchor are in place, so a consumer that
    // acquires it sees the block's frames.
    bank.writePosition.store (w + frames, std::memory_order_release);
    finish();
}

//==============================================================================
// Consumer

void FeasibilityAudioBridge::publishReadCursor (double cursor) noexcept
{
    // readCursor is the consumer's working value; the atomic copy is only for getDiagnostics on
    // other threads.
    readCursor = cursor;
    publishedReadCursor.store (cursor, std::memory_order_relaxed);
}

void FeasibilityAudioBridge::performConsumerReset() noexcept
{
    // Every unread frame is skipped by moving the read position to the producer's current write
    // position.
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
    // The clock is rebuilt on the next block even if no anchor arrives, through the
    // clockResetPending branch in advanceTimeLines.
    clockResetPending = true;
}

void FeasibilityAudioBridge::resetConsumerTo (std::uint64_t position) noexcept
{
    banks[consumerBank].readPosition.store (position, std::memory_order_release);
    publishReadCursor (static_cast<double> (position));
    forgetTiming();
    // Each reset counts both as a read reset and as an anchor reset, because timing is dropped
    // too.
    health.add (Count::readResets);
    health.add (Count::anchorResets);
}

void FeasibilityAudioBridge::processHostBlock (juce::AudioBuffer<float>& buffer, bool nonRealtime,
                                               std::uint64_t hostPosition, std::uint64_t hostTimeNs) noexcept
{
    HostBlock block;
    block.startTicks = BridgeHealthAccounting::readTicks();
    block.stamp = health.getActivationStamp();
    block.sequenceAtStart = transitionSequence.load (std::memory_order_acquire);
    block.n = buffer.getNumSamples();
    block.samples = static_cast<std::uint64_t> (std::max (block.n, 0));
    block.hostRate = hostSampleRate.load (std::memory_order_relaxed);
    block.hostTimeNs = hostTimeNs;

    // A host position of 0 means the host gave none, so the block continues from the end of the
    // previous one; blocks of 512 then run 0, 512, 1024.
    block.position = hostPosition != 0 ? hostPosition : ownHostPosition;
    ownHostPosition = block.position + block.samples;
    health.setLastHostPosition (block.position + block.samples);
    health.add (Count::hostBlocks);
    health.add (Count::hostSamples, block.samples);

    // Clearing first means every early return below leaves silence in the buffer.
    buffer.clear(); // a no-op when the buffer is already flagged clear

    // The steps run in order and stop at the first that returns false; each one relies on the
    // fields the previous ones filled in.
    if (admitHostBlock (block, nonRealtime) && resynchronise (block) && guardFill (block) && advanceTimeLines (block))
        renderOrUnderrun (buffer, block, chooseRatio (block));

    // The bank claim is released on every path, which is what waitUntilNoBlockReads waits for.
    bankInUse.store (-1, std::memory_order_release);
    health.recordWork (block.startTicks, block.n, block.hostRate);
}

bool FeasibilityAudioBridge::admitHostBlock (HostBlock& block, bool nonRealtime) noexcept
{
    // A block above the prepared maximum breaks the host's contract and is not rendered.
    if (block.n > hostMaximumBlockSize.load (std::memory_order_relaxed))
    {
        health.add (Count::hostBlockContractViolations);
        return false;
    }
    // Non-realtime renders and blocks before both sides are prepared stay silent and claim no
    // bank.
    if (block.n <= 0 || nonRealtime || ! hostPrepared.load (std::memory_order_acquire)
        || ! streamActive.load (std::memory_order_acquire))
        return false;

    health.raise (ActivationCount::largestHostBlock, block.stamp, block.samples);
    // Blocks above the live block size are counted under whichever policy is applied.
    const bool oversized = block.n > kLiveBlockSize;
    if (oversized)
        health.increment (ActivationCount::blocksAbove128, block.stamp);

    // From here on this block reads only the bank it claims.
    block.claimedBank = claimActiveBank();
    // Changing policy resets the consumer, so this block stays silent and the next one
    // resynchronises.
    if (applyPendingTransportPolicyOnConsumer (block.claimedBank))
        return false;
    // Under the Live policy the delay is sized for small blocks, so a larger one cannot be served
    // and is handled as an oversized render.
    if (oversized && appliedPolicy.load (std::memory_order_relaxed) == AudioTransportPolicy::Live)
    {
        handleOversizedLiveRender (block.n, block.position, block.hostRate, block.stamp);
        return false;
    }
    return true;
}

bool FeasibilityAudioBridge::resynchronise (HostBlock& block) noexcept
{
    const auto epoch = streamEpoch.load (std::memory_order_acquire);
    const auto resync = resyncEpoch.load (std::memory_order_acquire);
    block.epoch = epoch;
    if (epoch != seenStreamEpoch)
    {
        oversizeStreak = 0;
        oversizeStreakStart = 0;
        const double streamRate = deviceSampleRate.load (std::memory_order_relaxed);
        // The producer estimate restarts at the stream's nominal nanoseconds per frame, e.g. about
        // 20833.3 ns at 48 kHz.
        producerRateEstimate.reset (streamRate > 0.0 ? 1.0e9 / streamRate : 1.0);
    }
    if (epoch != seenStreamEpoch || resync != seenResyncEpoch)
    {
        const bool wasAnchored = anchored;
        // seenStreamEpoch is 0 only until the first resynchronise, so this tells the very first
        // stream apart.
        const bool streamSeenBefore = seenStreamEpoch != 0;
        seenStreamEpoch = epoch;
        seenResyncEpoch = resync;
        consumerBank = block.claimedBank;
        forgetTiming();

        auto& bank = banks[consumerBank];
        const auto w = bank.writePosition.load (std::memory_order_acquire);
        // On the very first stream, with nothing anchored yet, the read position is left where
        // preparation put it; otherwise unread frames are skipped.
        if (streamSeenBefore || wasAnchored)
            bank.readPosition.store (w, std::memory_order_release);
        publishReadCursor (static_cast<double> (w));
        if (wasAnchored)
            health.add (Count::anchorResets);
        // Every resynchronise counts as a transition underrun, because the block that performs it
        // stays silent.
        health.increment (ActivationCount::transitionUnderruns, block.stamp);

        // Exchanging with 0 hands each stored transition to exactly one resynchronise;
        // closeTransition ignores the 0.
        const auto hostOwned = hostOwnedTransition.exchange (0, std::memory_order_acq_rel);
        closeTransition (hostOwned);
        const auto policyOwned = policyTransition.exchange (0, std::memory_order_acq_rel);
        closeTransition (policyOwned);
    }
    if (consumerBank != block.claimedBank)
    {
        // A preparation switched banks after this block read the stream epoch: the bank it
        // was on may be rebuilt now, and the next block resynchronises to the new one.
        health.increment (ActivationCount::transitionUnderruns, block.stamp);
        return false;
    }
    // isStillSynchronised compares against this bank to detect a bank switch during the rest of
    // the block.
    block.bankAtSync = consumerBank;
    return true;
}

bool FeasibilityAudioBridge::isStillSynchronised (const HostBlock& block) const noexcept
{
    // Any new stream epoch or bank switch since resynchronise means this block must not write
    // positions into a bank a preparation may now own.
    return streamEpoch.load (std::memory_order_acquire) == block.epoch
        && activeBank.load (std::memory_order_acquire) == block.bankAtSync;
}

bool FeasibilityAudioBridge::guardFill (HostBlock& block) noexcept
{
    auto& bank = banks[consumerBank];
    block.r = bank.readPosition.load (std::memory_order_acquire);
    block.w = bank.writePosition.load (std::memory_order_acquire);
    // A fill above the ring size means the read position passed the write position, giving an
    // unsigned wrap, or the ring was overrun.
    block.fill = block.w - block.r;
    if (block.fill > kRingFrames)
    {
        // The consumer restarts at the write position and the epoch bump makes the next block
        // resynchronise too.
        performConsumerReset();
        health.increment (ActivationCount::transitionOverruns, block.stamp);
        resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
        return false;
    }

    block.deviceRate = deviceSampleRate.load (std::memory_order_relaxed);
    const auto& kernel = kernels[consumerBank];
    block.lookBehind = kernel.getLookBehind();
    block.lookAhead = kernel.getLookAhead();
    block.target = targetFrames.load (std::memory_order_relaxed);
    // A rate of zero means the stream or host was never prepared, and the later time mapping would
    // divide by it.
    block.ratesValid = block.deviceRate > 0.0 && block.hostRate > 0.0;
    block.margin = marginFrames.load (std::memory_order_relaxed);
    block.deviceBuffer = deviceBufferSize.load (std::memory_order_relaxed);

    // While the stamps do not yet span enough to anchor, only the frames the anchor will want
    // are kept: the rest would grow into a backlog before the first block renders.
    if (! anchored && block.target > 0)
    {
        // For example, target 480, look-behind 16, margin 64 and device buffer 256 keep 480 + 16 +
        // 64 + 2*256 = 1072 frames; with a fill of 3000 the read position moves to w - 1072.
        const auto keep = static_cast<std::uint64_t> (block.target + block.lookBehind + block.margin)
                        + 2 * static_cast<std::uint64_t> (std::max (block.deviceBuffer, 0));
        // The trim is written only if no preparation intervened, since the bank may otherwise be
        // rebuilt.
        if (block.fill > keep && isStillSynchronised (block))
        {
            block.r = block.w - keep;
            block.fill = keep;
            bank.readPosition.store (block.r, std::memory_order_release);
            publishReadCursor (static_cast<double> (block.r));
        }
    }

    const auto backlogLimit = backlogLimitFrames.load (std::memory_order_relaxed);
    // A limit of 0 or less turns the backlog check off.
    if (backlogLimit > 0 && block.fill > static_cast<std::uint64_t> (backlogLimit))
    {
        if (isStillSynchronised (block))
            recoverFromExcessiveBacklog (block.w, block.fill, block.stamp);
        else
            health.increment (ActivationCount::transitionUnderruns, block.stamp);
        // The block is silent either way: the backlog was discarded, or a preparation switched
        // banks.
        return false;
    }
    return true;
}

bool FeasibilityAudioBridge::advanceTimeLines (HostBlock& block) noexcept
{
    const double deviceRate = block.deviceRate;
    const double hostRate = block.hostRate;
    const auto position = block.position;
    const auto hostTimeNs = block.hostTimeNs;

    Anchor anchor;
    const bool haveAnchor = producerAnchor.read (anchor) && anchor.valid;
    if (haveAnchor)
        deviceToRing = static_cast<double> (anchor.writePosition) - static_cast<double> (anchor.deviceFramePosition);

    // The block's time: the host's callback time, or else the time the producer anchor
    // implies for this host position.
    std::uint64_t effectiveTime = hostTimeNs;
    if (effectiveTime == 0 && haveAnchor && block.ratesValid)
    {
        // The host position converted to device frames, e.g. host sample 44100 at 44.1 kHz with a
        // 48 kHz device is device frame 48000.
        const long double deviceFrame = static_cast<long double> (position) * deviceRate / hostRate;
        // The anchor's time is taken for the end of its block, hence the frames term; with device
        // frame 47000 and 256 frames the offset is 744 frames, so t is the anchor time plus 15.5
        // ms.
        const long double frameOffset = deviceFrame - static_cast<long double> (anchor.deviceFramePosition)
                                      - static_cast<long double> (anchor.frames);
        const long double t = static_cast<long double> (anchor.hostTimeNanoseconds) + frameOffset * 1.0e9L / deviceRate;
        effectiveTime = t > 0.0L ? static_cast<std::uint64_t> (t) : 0;
    }

    // A host whose callback times never settled on a line at its nominal rate (a timer-driven
    // engine running far off it) has no line to read the block's time from: its callback time
    // itself stands in, jitter and all, and its rate is not measured.
    const bool hostLineLost = hostRateEstimate.hasLostTheLine();
    // Passing 0 as the host time keeps a lost host line from being fed further stamps.
    block.drift = measureDrift (anchor, haveAnchor, position, hostLineLost ? 0 : hostTimeNs, hostRate,
                                block.ratesValid);
    const auto& drift = block.drift;

    // The producer's position (in ring frames) at this block's time, both read off the lines
    // fitted through the stamps. Until they span enough stamps, or while a step in either
    // waits for confirmation, there is no position to trust: the cursor waits to be anchored,
    // or keeps its ratio.
    const bool hostTimed = hostTimeNs != 0 && ! hostLineLost;
    // Lines are ready only if the producer has a rate and no pending step, and, when the block's
    // time comes from the host line, the host side meets the same two conditions.
    block.linesReady = block.ratesValid && effectiveTime != 0 && producerRateEstimate.hasRate()
                    && ! producerRateEstimate.isHoldingStep()
                    && (! hostTimed || (hostRateEstimate.hasRate() && ! hostRateEstimate.isHoldingStep()));
    block.producerPosition = 0.0;
    if (block.linesReady)
    {
        const double blockTime = hostTimed ? hostRateEstimate.timeAt (static_cast<double> (position))
                                           : static_cast<double> (effectiveTime);
        // The producer's ring position at the block's time, by mapping the time onto the
        // producer's device-frame line and adding the ring offset.
        block.producerPosition = producerRateEstimate.positionAt (blockTime) + deviceToRing;
    }

    if (! anchored && block.linesReady && block.target > 0)
    {
        // Anchor: the target distance behind the producer.
        publishReadCursor (block.producerPosition - block.target);
        anchored = true;
        anchorEstablished.store (true, std::memory_order_relaxed);
        // The clock starts at the nominal ratio, already adjusted by any measured rate difference.
        clock.reset (deviceRate, hostRate, block.margin, block.deviceBuffer, drift.feedForward);
        clockResetPending = false;
    }
    else if (clockResetPending)
    {
        clock.reset (deviceRate, hostRate, block.margin, block.deviceBuffer, drift.feedForward);
        clockResetPending = false;
    }
    else if (anchored && drift.producerStepNanoseconds != 0.0)
    {
        // The device lost frames (or its stamps stepped for another reason): the frames from
        // the step on were captured that much later than their count says. The cursor follows
        // them back by as many frames, playing again what it just played, so the delay stays
        // the reported one and the clock sees no phase error to chase.
        const double stepFrames = drift.producerStepNanoseconds * deviceRate * 1.0e-9;
        // Only positive steps move the read position back; a negative step moves the cursor
        // forward and frees nothing.
        const auto back = static_cast<std::uint64_t> (std::ceil (std::max (0.0, stepFrames)));
        // Steps that are too large, that would reach before ring frame 0, or that would leave less
        // than the mirror span of room for the producer cause a full reset instead.
        if (std::abs (stepFrames) > kMaximumStepFrames || back > block.r
            || block.w - (block.r - back) > kRingFrames - kMirrorFrames)
        {
            performConsumerReset();
            resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
            health.increment (ActivationCount::transitionUnderruns, block.stamp);
            return false;
        }
        publishReadCursor (readCursor - stepFrames);
        if (back > 0)
        {
            // Reading again what was released only narrows the producer's room.
            block.r -= back;
            block.fill = block.w - block.r;
            banks[consumerBank].readPosition.store (block.r, std::memory_order_release);
        }
    }
    return true;
}

double FeasibilityAudioBridge::chooseRatio (const HostBlock& block) noexcept
{
    // The clock holds the distance between the producer's position on its line and the cursor
    // at the block's time on the host's line; the raw fill still decides what can be rendered.
    double ratio = (1.0 + clock.getSmoothedCorrection()) * clock.getNominalRatio();
    if (anchored && block.linesReady)
    {
        // The look-behind is added to both the fill and the set point, so the clock sees fill as
        // the frames available from the window's start.
        const double clockFill = block.producerPosition - readCursor + block.lookBehind;
        const double setPoint = static_cast<double> (block.target) + block.lookBehind;
        const double baseTarget = setPoint - clock.getSetPointOffset();
        // The clock receives the block's length in samples and seconds together with the drift
        // measure's feed-forward, authority and measured flag.
        ratio = clock.ratioForFill (clockFill, baseTarget, static_cast<double> (block.n), block.n / block.hostRate,
                                    block.drift.feedForward, block.drift.phaseAuthority, block.drift.measured);
    }
    currentRatio.store (ratio, std::memory_order_relaxed);
    const double correction = clock.getSmoothedCorrection() * 1.0e6;
    correctionPpm.store (correction, std::memory_order_relaxed);
    if (std::abs (correction) >= kCorrectionLimitPpm)
        health.add (Count::correctionLimitBlocks);
    return ratio;
}

void FeasibilityAudioBridge::renderOrUnderrun (juce::AudioBuffer<float>& buffer, const HostBlock& block,
                                               double ratio) noexcept
{
    const int n = block.n;
    const auto r = block.r;
    const auto w = block.w;
    const auto fill = block.fill;

    // The window of frames this block reads.
    const double c = anchored ? readCursor : 0.0;
    // For example, cursor 1000.3, 512 samples, ratio 1.0884 and 16 taps either side give first 984
    // and last floor(1000.3 + 511*1.0884) + 16 = 1556 + 16 = 1572.
    const auto first = static_cast<std::int64_t> (std::floor (c)) - block.lookBehind;
    const auto last = static_cast<std::int64_t> (std::floor (c + (n - 1) * ratio)) + block.lookAhead;
    const auto rSigned = static_cast<std::int64_t> (r);
    // A window reaching behind the read position is only usable at the very start of the ring,
    // where renderBlock pads with zeros.
    const bool headUsable = first >= rSigned || (r == 0 && last >= 0);
    const bool canRender = headUsable && anchored && last >= first && last < static_cast<std::int64_t> (w);
    // needed counts from the read position through the window's last frame; with r 900 and last
    // 1572 it is 673.
    const auto needed = static_cast<std::uint64_t> (std::max<std::int64_t> (0, last - rSigned + 1));

    const auto slack = fill > needed ? fill - needed : 0;
    const auto bufferFrames = static_cast<std::uint64_t> (std::max (1, block.deviceBuffer));
    // Slack below an eighth of a device buffer, with a floor of 4 frames, is counted as a
    // low-slack block.
    if (slack < std::max<std::uint64_t> (4, bufferFrames / 8))
        health.add (Count::lowSlackBlocks);
    // A fill more than two device buffers plus the margin above what is needed is counted as
    // excess.
    if (fill > needed + static_cast<std::uint64_t> (std::max (block.margin, 0)) + 2 * bufferFrames)
        health.add (Count::excessFillBlocks);

    const bool started = renderStarted.load (std::memory_order_relaxed);
    if (! started && ! canRender)
    {
        health.add (Count::prefillWaitBlocks);
        // While waiting to start, the anchored cursor still moves as if it had rendered, so it
        // keeps pace with the producer.
        if (anchored)
            publishReadCursor (readCursor + n * ratio);
        return;
    }

    if (canRender && fill >= needed)
    {
        if (inUnderrun)
        {
            health.add (Count::underrunRecoveries);
            inUnderrun = false;
        }
        underrunStreak = 0;
        renderStarted.store (true, std::memory_order_relaxed);

        // Channels go out only where the buffer, the stream and the host all have one.
        const int outputs = std::min ({ buffer.getNumChannels(), channelCount.load (std::memory_order_relaxed),
                                        hostChannelCount.load (std::memory_order_relaxed) });
        double endCursor = 0.0;
        if (outputs > 0)
        {
            endCursor = renderBlock (buffer, outputs, n, c, ratio);
        }
        else
        {
            health.add (Count::invalidBlocks);
            endCursor = c;
            // The cursor is advanced by repeated additions, as renderBlock does sample by sample,
            // so it ends at the same value rendering would have produced.
            for (int i = 0; i < n; ++i)
                endCursor += ratio;
        }

        const auto newReadCandidate = static_cast<std::int64_t> (std::floor (endCursor)) - block.lookBehind;
        // The read position only moves forward and keeps the look-behind frames the next window
        // still needs.
        const auto newRead = (newReadCandidate > 0 && newReadCandidate > rSigned) ? static_cast<std::uint64_t> (newReadCandidate) : r;

        if (isStillSynchronised (block))
        {
            health.add (Count::framesConsumed, newRead - r);
            publishReadCursor (endCursor);
            banks[consumerBank].readPosition.store (newRead, std::memory_order_release);
        }
        else
        {
            // A preparation intervened, so the rendered audio came from a bank that may be rebuilt
            // and is replaced by silence.
            buffer.clear();
            health.increment (ActivationCount::transitionUnderruns, block.stamp);
        }
        return;
    }

    // Underrun: rendering had started but this block's frames are not all there.
    const auto sequenceNow = transitionSequence.load (std::memory_order_acquire);
    // The underrun counts as steady only if no transition opened during the block and none was
    // open at its start.
    if (sequenceNow == block.sequenceAtStart && (sequenceNow & 1) == 0)
        health.recordSteadyUnderrun (block.stamp);
    else
        health.increment (ActivationCount::transitionUnderruns, block.stamp);
    health.add (Count::underrunBlocks);
    health.add (Count::silentBlocks);
    // The cursor advances through the frames it missed so that, when they arrive, it has stayed at
    // the producer's pace.
    publishReadCursor (readCursor + n * ratio);
    ++underrunStreak;
    inUnderrun = true;
    // After kUnderrunResetStreak consecutive underruns the consumer gives up on the missing frames
    // and restarts at the write position.
    if (underrunStreak >= static_cast<std::uint64_t> (kUnderrunResetStreak))
        performConsumerReset();
}

FeasibilityAudioBridge::DriftMeasure FeasibilityAudioBridge::measureDrift (const Anchor& anchor, bool haveAnchor,
                                                                           std::uint64_t hostPosition,
                                                                           std::uint64_t hostTimeNs, double hostRate,
                                                                           bool ratesValid) noexcept
{
    // An invalid rate gives a measure with no step, no feed-forward and nothing measured.
    if (! ratesValid)
        return {};
    if (hostRate != hostRateEstimateNominal)
    {
        // A change of host rate restarts the host line at the new nominal nanoseconds per sample.
        hostRateEstimate.reset (1.0e9 / hostRate);
        hostRateEstimateNominal = hostRate;
    }

    DriftMeasure measure;
    if (haveAnchor && anchor.hostTimeNanoseconds != 0)
    {
        // A step in the stamps (frames lost upstream, a stall) moves the estimate's line and
        // keeps the rate it learned; the caller moves the cursor by the same step.
        measure.producerStepNanoseconds = producerRateEstimate.add (
            static_cast<double> (anchor.deviceFramePosition + anchor.frames), static_cast<double> (anchor.hostTimeNanoseconds));
    }
    if (hostTimeNs != 0)
        hostRateEstimate.add (static_cast<double> (hostPosition), static_cast<double> (hostTimeNs));

    // Until both rates are known (and without stamps on both sides they never are) the PI keeps
    // its full authority and its integral.
    if (! producerRateEstimate.hasRate() || ! hostRateEstimate.hasRate())
        return measure;

    // Device frames per host sample against the nominal ratio, shrunk towards 0 by what the
    // stamps cannot yet tell apart; the phase controller may cover that much, and never less
    // than a few ppm, so the authority narrows as the measurement firms up.
    const double offset = (1.0 + producerRateEstimate.getRateOffset()) / (1.0 + hostRateEstimate.getRateOffset()) - 1.0;
    const double uncertainty = kRateConfidence * std::hypot (producerRateEstimate.getRateStandardError(), hostRateEstimate.getRateStandardError());
    // With 15 ppm of uncertainty, +40 ppm shrinks to +25 ppm; an offset smaller than the
    // uncertainty becomes 0, and negative offsets shrink upward the same way.
    const double shrunk = offset > 0.0 ? std::max (0.0, offset - uncertainty) : std::min (0.0, offset + uncertainty);
    constexpr double limit = FeasibilityAdaptiveClock::kCorrectionLimit;
    measure.feedForward = std::clamp (shrunk, -limit, limit);
    // The phase controller keeps at least kMinimumPhaseAuthority and covers whatever the
    // feed-forward cannot yet trust.
    measure.phaseAuthority = std::max (kMinimumPhaseAuthority, uncertainty);
    measure.measured = true;
    return measure;
}

double FeasibilityAudioBridge::renderBlock (juce::AudioBuffer<float>& buffer, int numOutputChannels, int numSamples,
                                            double cursor, double ratio) noexcept
{
    auto& bank = banks[consumerBank];
    const auto& kernel = kernels[consumerBank];

    // Per-channel pointers are gathered once so the kernel can run all channels for each output
    // sample.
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
    // Only windows whose first tap falls before ring frame 0 take this path; once past it, every
    // remaining window reads the ring.
    while (i < numSamples && static_cast<std::int64_t> (std::floor (c)) - kernel.getLookBehind() < 0)
    {
        const double fl = std::floor (c);
        const float* row = kernel.rowForFraction (c - fl);
        const auto base = static_cast<std::int64_t> (fl) - kernel.getLookBehind();
        std::array<float, FeasibilityBandlimitedKernel::kMaxTaps> window {};
        for (int ch = 0; ch < numOutputChannels; ++ch)
        {
            const float* ring = history[static_cast<std::size_t> (ch)];
            for (int k = 0; k < kernel.getTapCount(); ++k)
            {
                const auto index = base + k;
                // Taps before frame 0 read as zeros; the others are masked into the ring.
                window[static_cast<std::size_t> (k)] = index >= 0 ? ring[static_cast<std::uint64_t> (index) & kRingMask] : 0.0f;
            }
            outputs[static_cast<std::size_t> (ch)][i] = static_cast<float> (
                FeasibilityBandlimitedKernel::dotProduct (row, window.data(), kernel.getTapCount()));
        }
        c += ratio;
        ++i;
    }

    if (i < numSamples)
    {
        std::array<float*, kMaxChannels> tails {};
        for (int ch = 0; ch < numOutputChannels; ++ch)
            tails[static_cast<std::size_t> (ch)] = outputs[static_cast<std::size_t> (ch)] + i;
        // The kernel renders the remaining samples directly from the ring and returns the cursor
        // after the last one.
        c = kernel.interpolate (history.data(), kRingMask, tails.data(), numOutputChannels, numSamples - i, c, ratio);
    }
    return c;
}

int FeasibilityAudioBridge::claimActiveBank() noexcept
{
    // Announce the bank, then check it is still the active one: a preparation that has not
    // seen the announcement has already made another bank active, so the check fails and the
    // claim moves on; one that has seen it waits before rebuilding this bank.
    for (;;)
    {
        // The seq_cst load, store and reload pair with prepareForStream's seq_cst read of
        // activeBank and waitUntilNoBlockReads' read of bankInUse.
        const int bank = activeBank.load (std::memory_order_seq_cst);
        bankInUse.store (bank, std::memory_order_seq_cst);
        if (activeBank.load (std::memory_order_seq_cst) == bank)
            return bank;
    }
}

bool FeasibilityAudioBridge::applyPendingTransportPolicyOnConsumer (int bank) noexcept
{
    const auto requestNumber = policyRequestCount.load (std::memory_order_acquire);
    // Equal request numbers mean no request is pending, including one already applied by a
    // preparation.
    if (requestNumber == appliedRequestNumber.load (std::memory_order_acquire))
        return false;

    const auto policy = requestedPolicy.load (std::memory_order_relaxed);
    // The kernel the consumer will read after the resynchronisation that follows.
    const auto& kernel = kernels[bank];
    int designBlock = 0;
    const auto delay = TransportDelayCalculator::forPolicy (policy, deviceSampleRate.load (std::memory_order_relaxed),
                                                            hostSampleRate.load (std::memory_order_relaxed),
                                                            deviceBufferSize.load (std::memory_order_relaxed),
                                                            hostMaximumBlockSize.load (std::memory_order_relaxed), kernel.getLookAhead(),
                                                            designBlock);
    // With an invalid delay the request stays pending and is tried again on every following block.
    if (! delay.isValid())
        return false;

    // The transition opened here is closed by the next resynchronise, which the epoch bump below
    // forces.
    policyTransition.store (openTransition (pendingTransitionReason.load (std::memory_order_relaxed)),
                            std::memory_order_release);
    publishTransportDelay (delay, policy, designBlock);
    appliedRequestNumber.store (requestNumber, std::memory_order_release);

    performConsumerReset();
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    health.increment (ActivationCount::transitionUnderruns, health.getActivationStamp());
    // The oversized-render streak restarts under the new policy.
    oversizeStreak = 0;
    oversizeStreakStart = 0;
    return true;
}

void FeasibilityAudioBridge::handleOversizedLiveRender (int blockSize, std::uint64_t hostPosition, double hostRate,
                                                        std::uint64_t stamp) noexcept
{
    health.add (Count::oversizedLiveRenders);
    health.raiseLargestOversizedBlock (static_cast<std::int32_t> (blockSize));
    // The transition opened here is closed by the next resynchronise, which the epoch bump below
    // forces.
    policyTransition.store (openTransition (Reason::OversizedLiveRender), std::memory_order_release);

    performConsumerReset();
    resyncEpoch.fetch_add (1, std::memory_order_acq_rel);
    health.increment (ActivationCount::transitionUnderruns, stamp);
    health.add (Count::silentBlocks);

    // Three oversized blocks within two seconds of host time, counted from the first, ask the
    // owner to return to Protected; the window does not slide.
    const auto window = static_cast<std::uint64_t> (std::max (1.0, std::ceil (2.0 * hostRate)));
    // A position before the streak's start, or beyond the window, starts a new streak at this
    // block.
    if (oversizeStreak != 0 && hostPosition >= oversizeStreakStart && hostPosition - oversizeStreakStart <= window)
    {
        const auto before = oversizeStreak++;
        // The third oversized block in the window asks for fallback; the exchange makes it a
        // single request until consumeAutomaticProtectedFallbackRequest takes it.
        if (before >= 2 && ! automaticFallbackRequested.exchange (true, std::memory_order_acq_rel))
        {
            health.add (Count::automaticFallbackRequests);
            health.increment (ActivationCount::fallbackRequestedThisActivation, stamp);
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
    // resetConsumerTo also drops the timing, so the cursor re-anchors before rendering again.
    resetConsumerTo (writePosition); // the whole backlog is discarded
    health.add (Count::backlogRecoveries);
    health.add (Count::backlogDiscardedFrames, fill);
    health.increment (ActivationCount::transitionUnderruns, stamp);
    // Taking the new epoch as already seen stops this consumer from resynchronising again for its
    // own bump, while a later bump by another thread still triggers one.
    seenResyncEpoch = resyncEpoch.fetch_add (1, std::memory_order_acq_rel) + 1;
}

void FeasibilityAudioBridge::reportHostBlockContractViolation() noexcept { health.add (Count::hostBlockContractViolations); }

//==============================================================================
// Delay and policy

void FeasibilityAudioBridge::publishTransportDelay (const FeasibilityTransportDelay& delay, AudioTransportPolicy policy,
                                                    int designBlock) noexcept
{
    maxRatio.store (delay.maxRatio, std::memory_order_relaxed);
    minimumFrames.store (delay.minimumFrames, std::memory_order_relaxed);
    blockConsumptionFrames.store (delay.blockConsumptionFrames, std::memory_order_relaxed);
    targetFrames.store (delay.targetFrames, std::memory_order_relaxed);
    policyBlockSize.store (designBlock, std::memory_order_relaxed);
    appliedPolicy.store (policy, std::memory_order_relaxed);
    // The reported latency follows every published delay, since it depends on the target frames.
    recomputeReportedLatency();
}

void FeasibilityAudioBridge::recomputeReportedLatency() noexcept
{
    reportedLatencySamples.store (TransportDelayCalculator::reportedLatencySamples (
                                      deviceSampleRate.load (std::memory_order_relaxed),
                                      hostSampleRate.load (std::memory_order_relaxed),
                                      targetFrames.load (std::memory_order_relaxed),
                                      deviceInputLatencySamples.load (std::memory_order_relaxed)),
                                  std::memory_order_release);
}

void FeasibilityAudioBridge::setDeviceInputLatencySamples (int samples) noexcept
{
    // Negative latencies are stored as 0.
    deviceInputLatencySamples.store (std::max (0, samples), std::memory_order_relaxed);
    // Until both rates are known, recomputation is deferred to the next preparation.
    if (deviceSampleRate.load (std::memory_order_relaxed) > 0.0 && hostSampleRate.load (std::memory_order_relaxed) > 0.0)
        recomputeReportedLatency();
}

int FeasibilityAudioBridge::getReportedLatencySamples() const noexcept
{
    return reportedLatencySamples.load (std::memory_order_acquire);
}

void FeasibilityAudioBridge::requestTransportPolicy (AudioTransportPolicy policy, Reason reason) noexcept
{
    // Any policy other than Live is stored as Protected.
    requestedPolicy.store (policy == AudioTransportPolicy::Live ? AudioTransportPolicy::Live
                                                                : AudioTransportPolicy::Protected,
                           std::memory_order_relaxed);
    pendingTransitionReason.store (reason, std::memory_order_relaxed);
    // The count is bumped last so a consumer that sees the new number also sees the policy and
    // reason stored before it.
    policyRequestCount.fetch_add (1, std::memory_order_acq_rel);
}

bool FeasibilityAudioBridge::consumeAutomaticProtectedFallbackRequest() noexcept
{
    // Returns true once per request and clears it, so the owner acts on each fallback request
    // once.
    return automaticFallbackRequested.exchange (false, std::memory_order_acq_rel);
}

void FeasibilityAudioBridge::markAutomaticProtectedFallbackPerformed() noexcept
{
    health.add (Count::automaticFallbacksPerformed);
}

//==============================================================================
// Health accounting

void FeasibilityAudioBridge::noteProducerStopped (std::uint64_t generation) noexcept
{
    // Only the current generation counts, and only while an activation is published, as the odd
    // stamp shows.
    if (generation == 0 || generation != streamGeneration.load (std::memory_order_acquire)
        || (health.getActivationStamp() & 1) == 0)
        return;
    // A repeated stop for the same generation is counted once.
    if (stopNotedGeneration.exchange (generation, std::memory_order_acq_rel) == generation)
        return;
    // A stop during an open transition is expected, so it is not counted as unexplained.
    if ((transitionSequence.load (std::memory_order_acquire) & 1) != 0)
        return; // a transition already explains the stop
    health.add (Count::unexplainedProducerCessations);
    openTransition (Reason::UnexplainedProducerCessation);
}

void FeasibilityAudioBridge::confirmProducerDeviceLoss (std::uint64_t generation) noexcept
{
    const auto stamp = health.getActivationStamp();
    if (generation == 0 || generation != streamGeneration.load (std::memory_order_acquire) || (stamp & 1) == 0)
        return;
    // A repeated loss for the same generation is confirmed once.
    if (lossNotedGeneration.exchange (generation, std::memory_order_acq_rel) == generation)
        return;
    // The generation and stamp are checked again, so a preparation that ran after the first check
    // does not get this loss counted against it.
    if (generation != streamGeneration.load (std::memory_order_acquire)
        || health.getActivationStamp() != stamp)
        return;

    health.add (Count::confirmedDeviceLosses);
    const auto sequence = transitionSequence.load (std::memory_order_acquire);
    // With a transition already open, only its recorded reason changes to the device loss.
    if ((sequence & 1) == 0)
        openTransition (Reason::ConfirmedDeviceLoss);
    else
        storeTransitionRecord (sequence, Reason::ConfirmedDeviceLoss);
    health.freezeProducerTail (stamp);
}

FeasibilityBridgeDiagnostics FeasibilityAudioBridge::getDiagnostics() const noexcept
{
    const auto relaxed = std::memory_order_relaxed;
    FeasibilityBridgeDiagnostics d;
    health.fillDiagnostics (d);

    const auto record = transitionRecord.load (std::memory_order_acquire);
    // The high bits hold half the sequence, i.e. the transition's number.
    d.transitionNumber = record / 256;
    d.resyncEpoch = resyncEpoch.load (relaxed);
    d.anchorDeviceFramePosition = producerAnchor.getDeviceFramePosition();
    d.anchorHostTimeNanoseconds = producerAnchor.getHostTimeNanoseconds();
    d.streamEpoch = streamEpoch.load (relaxed);

    const int bankIndex = activeBank.load (std::memory_order_acquire);
    // The figures come from the active bank, which for a moment may differ from the bank the
    // consumer still reads.
    const auto& bank = banks[bankIndex];
    const auto w = bank.writePosition.load (std::memory_order_acquire);
    const auto r = bank.readPosition.load (std::memory_order_acquire);
    // A read position past the write position gives 0 rather than a wrapped value, and the fill is
    // capped at the ring size.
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
    d.marginFrames = marginFrames.load (relaxed);
    d.maxRatio = maxRatio.load (relaxed);
    d.minimumFrames = minimumFrames.load (relaxed);
    d.blockConsumptionFrames = blockConsumptionFrames.load (relaxed);
    d.targetFrames = targetFrames.load (relaxed);
    d.kernelTapCount = activeKernelTapCount.load (relaxed);
    d.kernelLookAhead = activeKernelLookAhead.load (relaxed);
    d.backlogLimitFrames = backlogLimitFrames.load (relaxed);
    d.reportedLatencySamples = reportedLatencySamples.load (relaxed);
    d.anchorValid = producerAnchor.isValid();
    d.streamActive = streamActive.load (relaxed);
    d.hostPrepared = hostPrepared.load (relaxed);
    d.renderStarted = renderStarted.load (relaxed);
    d.anchorEstablished = anchorEstablished.load (relaxed);
    d.automaticFallbackRequestPending = automaticFallbackRequested.load (relaxed);
    d.transitionOpen = (transitionSequence.load (relaxed) & 1) != 0;
    d.transitionReason = static_cast<Reason> (record & 0xff);
    d.requestedPolicy = requestedPolicy.load (relaxed);
    d.appliedPolicy = appliedPolicy.load (relaxed);
    d.legacyKernelActive = legacyKernelActive.load (relaxed);

    // The latency comparison is worked out from the same snapshot of rates, sizes and block counts
    // copied into the diagnostics above.
    d.latency = TransportDelayCalculator::compare (d.deviceSampleRate, d.hostSampleRate, d.deviceBufferSize,
                                                   d.hostMaximumBlockSize, d.kernelLookAhead,
                                                   d.streamActive && d.hostPrepared, d.blocksAbove128,
                                                   d.largestHostBlock, d.fallbackRequestedThisActivation);
    return d;
}

} // namespace corvale
