#pragma once

#include <cstdint>

namespace corvale
{

// Why a stream is going away or changing; recorded by the bridge so that audio lost
// while it happens is booked as a transition and not as a fault.
enum class AudioInputStreamTransitionReason : std::uint8_t
{
    None = 0,
    StreamPreparation = 1,
    HostRelease = 2,
    HostReprepare = 3,
    BypassShutdown = 4,
    ExplicitDisable = 5,
    DeviceCloseOrChange = 6,
    AcquisitionShutdown = 7,
    ConfirmedDeviceLoss = 8,
    UnexplainedProducerCessation = 9,
    ProjectStateRestore = 10,
    TransportPolicyChange = 11,
    OversizedLiveRender = 12,
    AutomaticProtectedFallback = 13
};

// The text the diagnostics report shows; values outside the enumeration read "unknown".
const char* getTransitionReasonDisplayText (AudioInputStreamTransitionReason reason) noexcept;

} // namespace corvale
