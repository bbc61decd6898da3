#pragma once

#include <string>

namespace corvale::test
{

// What this process holds right now, read from /proc/self: open descriptors, threads and
// memory. A test compares two readings to show that repeated work leaks nothing.
struct ProcessResources
{
    int descriptors = 0;
    int threads = 0;
    // Resident memory. In the address build the sanitizer's allocator holds freed blocks back in
    // a quarantine of a quarter gigabyte (so that a use after free lands on poisoned memory), and
    // resident memory grows with every block freed until that fills: there this is what the heap
    // holds allocated and not yet freed, which grows only with what is kept.
    long memoryKiB = 0;

    static ProcessResources read();
    std::string describe() const;

    // Threads of this process the kernel runs under SCHED_FIFO or SCHED_RR.
    static int countRealtimeThreads();
};

} // namespace corvale::test
