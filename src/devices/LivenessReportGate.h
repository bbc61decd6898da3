#pragma once

#include "devices/CoreAudioDeviceLivenessListener.h"

#include <atomic>
#include <cstdint>

namespace corvale::detail
{

// The exactly-once report of a liveness monitor and its stop guarantee. A report must win
// the change of armed from true to false; a stop disarms, then waits for a report already
// inside the listener, so that after it returns no report runs and none can start.
class LivenessReportGate
{
public:
    LivenessReportGate (std::uint64_t streamGeneration, CoreAudioDeviceLivenessListener* listener) noexcept;

    void arm() noexcept { armed.store (true); }
    bool isArmed() const noexcept { return armed.load(); }

    // Any thread. Calls the listener at most once over the gate's life.
    void report() noexcept;

    // Disarms and waits (yielding) until no report is in flight, then forgets the listener.
    void disarmAndWait() noexcept;

private:
    void waitForReportsInFlight() noexcept;

    const std::uint64_t generation;
    std::atomic<CoreAudioDeviceLivenessListener*> listener;
    std::atomic<bool> armed { false };
    std::atomic<int> callbacksInFlight { 0 };
};

} // namespace corvale::detail
