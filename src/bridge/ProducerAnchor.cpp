/*
 * Publication under a sequence count. publish and clear bracket their relaxed field stores with
 * two increments, and read copies the fields between two loads of the count, keeping the copy only
 * when the count was even and unchanged. Neither side waits; the reader gives up after a bounded
 * number of tries.
 */
#include "bridge/ProducerAnchor.h"

namespace corvale
{

void ProducerAnchor::publish (const Values& values) noexcept
{
    // The first increment makes the count odd, so a reader starting now retries; its acquire half
    // keeps the field stores below it from moving above it.
    sequence.fetch_add (1, std::memory_order_acq_rel);
    writePosition.store (values.writePosition, std::memory_order_relaxed);
    frames.store (values.frames, std::memory_order_relaxed);
    deviceFramePosition.store (values.deviceFramePosition, std::memory_order_relaxed);
    hostTimeNanoseconds.store (values.hostTimeNanoseconds, std::memory_order_relaxed);
    valid.store (values.valid, std::memory_order_relaxed);
    // Release publishes the field stores to any reader whose acquire load sees this even value.
    sequence.fetch_add (1, std::memory_order_release);
}

void ProducerAnchor::clear() noexcept
{
    sequence.fetch_add (1, std::memory_order_acq_rel);
    valid.store (false, std::memory_order_relaxed);
    writePosition.store (0, std::memory_order_relaxed);
    frames.store (0, std::memory_order_relaxed);
    deviceFramePosition.store (0, std::memory_order_relaxed);
    hostTimeNanoseconds.store (0, std::memory_order_relaxed);
    sequence.fetch_add (1, std::memory_order_acq_rel);
}

bool ProducerAnchor::read (Values& out) const noexcept
{
    // Four attempts bound the time spent on the host thread; a writer that overlaps all of them
    // yields false.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = sequence.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        Values v;
        v.writePosition = writePosition.load (std::memory_order_relaxed);
        v.frames = frames.load (std::memory_order_relaxed);
        v.deviceFramePosition = deviceFramePosition.load (std::memory_order_relaxed);
        v.hostTimeNanoseconds = hostTimeNanoseconds.load (std::memory_order_relaxed);
        v.valid = valid.load (std::memory_order_relaxed);
        // The fence keeps the relaxed field loads ahead of the recheck, so an unchanged even count
        // means no publication or clear touched the copy.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (sequence.load (std::memory_order_relaxed) == before)
        {
            out = v;
            return true;
        }
    }
    return false;
}

} // namespace corvale
