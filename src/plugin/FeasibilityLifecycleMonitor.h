#pragma once

#include <atomic>
#include <cstdint>

namespace corvale
{

// Counts a processor's lifecycle events for whoever created it (tests, hosts under
// investigation). The processor only ever adds to these.
struct FeasibilityLifecycleMonitor
{
    std::atomic<std::int32_t> constructed { 0 };
    std::atomic<std::int32_t> destroyed { 0 };
    std::atomic<std::int32_t> prepared { 0 };
    std::atomic<std::int32_t> released { 0 };
    std::atomic<std::int32_t> editorsCreated { 0 };
    std::atomic<std::int32_t> stateSaved { 0 };
    std::atomic<std::int32_t> stateRestored { 0 };
};

} // namespace corvale
