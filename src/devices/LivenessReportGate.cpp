/*
 * Runs the gate's report at most once and lets a stop wait out a report already inside the
 * listener, so the listener is forgotten only once no report can still reach it.
 */
#include "devices/LivenessReportGate.h"

#include <thread>

namespace corvale::detail
{

LivenessReportGate::LivenessReportGate (std::uint64_t streamGeneration, CoreAudioDeviceLivenessListener* l) noexcept
    : generation (streamGeneration),
      listener (l)
{
}

void LivenessReportGate::report() noexcept
{
    // Counted before the armed check, so a stop that disarms after this point still waits for this
    // call to leave the listener.
    callbacksInFlight.fetch_add (1);

    bool expected = true;
    if (armed.compare_exchange_strong (expected, false))
        if (auto* target = listener.load())
            target->coreAudioDeviceBecameUnavailable (generation);

    callbacksInFlight.fetch_sub (1);
}

void LivenessReportGate::waitForReportsInFlight() noexcept
{
    // Bounded by the duration of one listener call, which only sets atomics.
    while (callbacksInFlight.load() != 0)
        std::this_thread::yield();
}

void LivenessReportGate::disarmAndWait() noexcept
{
    armed.store (false);
    waitForReportsInFlight();
    listener.store (nullptr);
}

} // namespace corvale::detail
