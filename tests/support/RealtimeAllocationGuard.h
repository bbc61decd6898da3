#pragma once

#include <cstddef>

namespace corvale::test
{

// Counts heap allocations made on the current thread while a guard is alive. The global
// operator new of every test executable is replaced to feed it, so a test can wrap a
// real-time entry point and assert that nothing was allocated.
class RealtimeAllocationGuard
{
public:
    RealtimeAllocationGuard() noexcept;
    ~RealtimeAllocationGuard();

    RealtimeAllocationGuard (const RealtimeAllocationGuard&) = delete;
    RealtimeAllocationGuard& operator= (const RealtimeAllocationGuard&) = delete;

    std::size_t getAllocationCount() const noexcept;

    // Allocations counted on this thread since it started, whether guarded or not.
    static std::size_t allocationsOnThisThread() noexcept;

private:
    std::size_t startCount;
};

} // namespace corvale::test
