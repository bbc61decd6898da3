#pragma once

#include <atomic>
#include <cstdint>

namespace corvale
{

// Where the producer's newest block landed: its ring position and length, the device's frame
// count at its start and its host-clock stamp. The device thread publishes it after every
// block it writes; the host thread reads one block's values together or learns that it could
// not. A sequence count (odd while a write is in progress) guards the fields, so neither side
// ever waits.
class ProducerAnchor
{
public:
    struct Values
    {
        std::uint64_t writePosition = 0;
        std::uint64_t frames = 0;
        std::uint64_t deviceFramePosition = 0;
        std::uint64_t hostTimeNanoseconds = 0;
        bool valid = false;
    };

    // Device thread (or the message thread while no producer runs): never blocks or allocates.
    void publish (const Values& values) noexcept;

    // Message thread, while a stream is being prepared: back to no anchor.
    void clear() noexcept;

    // Host thread: never blocks or allocates. False when a publication kept overlapping the
    // read; `out` is then left as it was.
    bool read (Values& out) const noexcept;

    // For diagnostics: single fields, not a consistent set.
    std::uint64_t getDeviceFramePosition() const noexcept { return deviceFramePosition.load (std::memory_order_relaxed); }
    std::uint64_t getHostTimeNanoseconds() const noexcept { return hostTimeNanoseconds.load (std::memory_order_relaxed); }
    bool isValid() const noexcept { return valid.load (std::memory_order_relaxed); }

private:
    // Twice the publications and clears so far, plus one while one is in progress: a reader
    // that sees it odd, or changed across its read, reads again.
    std::atomic<std::uint64_t> sequence { 0 };
    std::atomic<std::uint64_t> writePosition { 0 };
    std::atomic<std::uint64_t> frames { 0 };
    std::atomic<std::uint64_t> deviceFramePosition { 0 };
    std::atomic<std::uint64_t> hostTimeNanoseconds { 0 };
    std::atomic<bool> valid { false };
};

} // namespace corvale
