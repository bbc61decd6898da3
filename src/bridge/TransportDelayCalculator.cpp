/*
 * Works out the frame distances the bridge runs on. calculate derives the headroom-scaled rate
 * ratio, a margin of about 2 ms, the frames one design block consumes and the target anchor
 * distance. forPolicy and compare call it, and reportedLatencySamples and compare convert device
 * frames to host samples, rounding up. backlogLimit and marginFor bound values used elsewhere. The
 * functions share no state, so they can be called in any order.
 */
#include "bridge/TransportDelayCalculator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvale
{

namespace
{
// Scales the device-to-host ratio up so the frames one block consumes still cover a device clock
// running fast.
constexpr double kMaxRatioHeadroom = 1.0004; // the clock's full +400 ppm
// Margin in seconds; calculate turns it into device frames at the device rate.
constexpr double kMarginSeconds = 0.002;
// Upper bound on backlogLimit's result, however large the blocks or the margin are.
constexpr std::int32_t kMaximumBacklogFrames = 32768;
// Multiplier in backlogLimit: the larger of a device buffer and a host block, times this.
constexpr int kBacklogBlocks = 32;
// Added to every backlog limit on top of the blocks and the margin.
constexpr int kBacklogExtraFrames = 96;

// Rejects NaN, both infinities, zero and negatives.
bool isPositiveFinite (double x) noexcept { return std::isfinite (x) && x > 0.0; }

std::int32_t saturateToInt32 (long double x) noexcept
{
    // Written as a negated comparison so that NaN also lands here and yields 0.
    if (! (x > 0.0L))
        return 0;
    if (x >= static_cast<long double> (std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    // Truncates toward zero, so 349.9 becomes 349; callers round with ceil or floor first.
    return static_cast<std::int32_t> (x);
}
} // namespace

FeasibilityTransportDelay TransportDelayCalculator::calculate (double deviceRate, double hostRate,
                                                               int deviceBuffer, int designBlock,
                                                               int lookAhead) noexcept
{
    // Any bad input yields the default, invalid delay rather than a partial one.
    if (! isPositiveFinite (deviceRate) || ! isPositiveFinite (hostRate) || deviceBuffer <= 0 || designBlock <= 0
        || lookAhead < 0)
        return {};
    const double ratio = deviceRate / hostRate * kMaxRatioHeadroom;
    // Catches a quotient that overflows to infinity or underflows to zero for extreme rate pairs.
    if (! isPositiveFinite (ratio))
        return {};

    FeasibilityTransportDelay d;
    d.maxRatio = ratio;
    // At least one frame even for tiny rates. At 44100 Hz: 0.002 × 44100 = 88.2, rounded up to 89.
    d.marginFrames = std::max (1, saturateToInt32 (std::ceil (static_cast<long double> (kMarginSeconds * deviceRate))));
    // Example: buffer 128, margin 89, look-ahead 4 gives 221.
    d.minimumFrames = saturateToInt32 (static_cast<long double> (deviceBuffer) + d.marginFrames + lookAhead);

    // Nudged up before the floor so that a product that should be an integer is not lost to
    // rounding just below it.
    const long double reach = std::nextafter (static_cast<long double> (ratio) * (designBlock - 1),
                                              std::numeric_limits<long double>::infinity());
    // Frames spanned from the first to the last sample of a block, plus look-ahead, plus the
    // sample itself. Equal rates at 44100, block 128, look-ahead 4: 1.0004 × 127 = 127.05, floored
    // to 127, giving 127 + 4 + 1 = 132; the target is then 132 + 128 + 89 = 349.
    d.blockConsumptionFrames = saturateToInt32 (std::floor (reach) + lookAhead + 1);

    // One distance serves the anchor, the clock and the host: what one design block reads,
    // plus the device buffer still on its way, plus the margin. Taking the larger of the
    // device-side and host-side needs instead would tell the host less than the real delay.
    d.targetFrames = saturateToInt32 (static_cast<long double> (d.blockConsumptionFrames) + deviceBuffer + d.marginFrames);
    return d;
}

FeasibilityTransportDelay TransportDelayCalculator::forPolicy (AudioTransportPolicy policy, double deviceRate,
                                                               double hostRate, int deviceBuffer,
                                                               int hostMaximumBlock, int lookAhead,
                                                               int& designBlock) noexcept
{
    // Live always designs for 128 samples whatever the host sends. designBlock is written even
    // when the delay returned is invalid.
    designBlock = policy == AudioTransportPolicy::Live ? kLiveBlockSize : hostMaximumBlock;
    const auto delay = calculate (deviceRate, hostRate, deviceBuffer, designBlock, lookAhead);
    // A target the ring cannot hold is reported as invalid, not clamped.
    if (! delay.isValid() || delay.targetFrames > kMaximumTargetFrames)
        return {};
    return delay;
}

int TransportDelayCalculator::backlogLimit (int deviceBuffer, int hostMaximumBlock, double deviceRate,
                                            double hostRate, int margin) noexcept
{
    // The host block expressed in device frames, rounded up. Host 512 at 48000 with a device at
    // 44100 gives 470.4, which becomes 471.
    const double hostBlockInDeviceFrames = std::ceil (hostMaximumBlock * deviceRate / hostRate);
    const double larger = std::max (static_cast<double> (deviceBuffer), hostBlockInDeviceFrames);
    // Continuing the example with buffer 128 and margin 89: 471 × 32 + 89 + 96 = 15257.
    const double limit = larger * kBacklogBlocks + margin + kBacklogExtraFrames;
    return static_cast<int> (std::min (static_cast<double> (kMaximumBacklogFrames), limit));
}

int TransportDelayCalculator::marginFor (const FeasibilityTransportDelay& delay) noexcept
{
    // A delay's margin above 16384 frames is reduced to 16384.
    return std::min (delay.marginFrames, kMaximumMarginFrames);
}

std::int32_t TransportDelayCalculator::reportedLatencySamples (double deviceRate, double hostRate, int targetFrames,
                                                               int deviceInputLatencySamples) noexcept
{
    if (! isPositiveFinite (deviceRate) || ! isPositiveFinite (hostRate) || targetFrames < 1)
        return 0;
    // A negative device input latency counts as none.
    const auto frames = static_cast<long double> (targetFrames) + std::max (0, deviceInputLatencySamples);
    // Target 349 plus input latency 20 is 369 frames; at device 44100 and host 48000 that is
    // 401.6, reported as 402.
    return saturateToInt32 (std::ceil (frames * hostRate / deviceRate));
}

LatencyComparison TransportDelayCalculator::compare (double deviceRate, double hostRate,
                                                     int deviceBuffer, int hostMaximumBlock,
                                                     int lookAhead, bool available,
                                                     std::uint64_t blocksAboveLiveSize,
                                                     int largestBlock, bool fallbackRequested) noexcept
{
    if (! available)
        return {};

    // Rates, buffer or look-ahead that give no delay give no comparison either.
    const auto protectedDelay = calculate (deviceRate, hostRate, deviceBuffer, hostMaximumBlock, lookAhead);
    const auto liveDelay = calculate (deviceRate, hostRate, deviceBuffer, kLiveBlockSize, lookAhead);
    // Either delay being zero, which is what an invalid input produces, leaves the comparison
    // unavailable.
    if (protectedDelay.targetFrames <= 0 || liveDelay.targetFrames <= 0)
        return {};

    // Same rounding-up conversion as reportedLatencySamples, but without device input latency.
    const auto toHostSamples = [&] (std::int32_t frames) { return saturateToInt32 (std::ceil (static_cast<long double> (hostRate) * frames / deviceRate)); };

    LatencyComparison result;
    result.available = true;
    result.protectedTargetFrames = protectedDelay.targetFrames;
    result.liveTargetFrames = liveDelay.targetFrames;
    result.protectedDelaySamples = toHostSamples (protectedDelay.targetFrames);
    result.liveDelaySamples = toHostSamples (liveDelay.targetFrames);
    // Never negative, even if the Live target exceeds the protected one.
    result.savingSamples = std::max (0, result.protectedDelaySamples - result.liveDelaySamples);
    // Milliseconds come from the rounded host samples, so they match the reported sample counts.
    result.protectedDelayMs = result.protectedDelaySamples * 1000.0 / hostRate;
    result.liveDelayMs = result.liveDelaySamples * 1000.0 / hostRate;
    result.savingMs = result.savingSamples * 1000.0 / hostRate;

    // The checks run in order of precedence. A requested fallback wins, and any block above 128
    // outranks a saving, however large that saving is.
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

} // namespace corvale
