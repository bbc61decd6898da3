#pragma once

#include "bridge/AudioTransportPolicy.h"
#include "bridge/FeasibilityTransportDelay.h"
#include "bridge/LatencyComparison.h"

#include <cstdint>

namespace corvale
{

// The bridge's delay arithmetic: how far behind the producer the read cursor is anchored for
// a given stream, host and policy, how much backlog is tolerated before it is discarded, and
// what latency is reported to the host. Pure functions of their arguments, callable from any
// thread without blocking or allocating.
class TransportDelayCalculator
{
public:
    // The block Live is designed for: hosts that send larger blocks are not served by it.
    static constexpr int kLiveBlockSize = 128;
    // The largest target the ring (65536 frames) can hold with room for the producer's block.
    static constexpr std::int32_t kMaximumTargetFrames = 65535;
    static constexpr std::int32_t kMaximumMarginFrames = 16384;

    // The delay for a stream of `deviceBuffer` frames at `deviceRate` read in blocks of
    // `designBlock` host samples by a kernel reaching `lookAhead` frames ahead; invalid
    // (all zeros) when any input is out of range.
    static FeasibilityTransportDelay calculate (double deviceRate, double hostRate, int deviceBuffer, int designBlock,
                                                int lookAhead) noexcept;

    // The delay `policy` asks for and the block it is designed for; invalid (target 0) when
    // the target is out of range.
    static FeasibilityTransportDelay forPolicy (AudioTransportPolicy policy, double deviceRate, double hostRate,
                                                int deviceBuffer, int hostMaximumBlock, int lookAhead,
                                                int& designBlock) noexcept;

    // The margin the bridge keeps for a delay: the delay's own, bounded.
    static int marginFor (const FeasibilityTransportDelay& delay) noexcept;

    // The fill beyond which the consumer discards the whole backlog: 32 of the larger of a
    // device buffer and a host block (in device frames), plus the margin, bounded.
    static int backlogLimit (int deviceBuffer, int hostMaximumBlock, double deviceRate, double hostRate,
                             int marginFrames) noexcept;

    // The latency the host is told, in host samples: the target distance plus the device's own
    // input latency, converted to the host's rate and rounded up; 0 when there is no delay.
    static std::int32_t reportedLatencySamples (double deviceRate, double hostRate, int targetFrames,
                                                int deviceInputLatencySamples) noexcept;

    // Both policies' delays for the current stream and what switching to Live would save.
    static LatencyComparison compare (double deviceRate, double hostRate, int deviceBuffer, int hostMaximumBlock,
                                      int lookAhead, bool available, std::uint64_t blocksAboveLiveSize,
                                      int largestHostBlock, bool fallbackRequested) noexcept;
};

} // namespace corvale
