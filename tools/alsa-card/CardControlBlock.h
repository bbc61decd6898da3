#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace corvale::card
{

// The control channel of the virtual sound card: one small file in the card's private folder,
// mapped shared by every process that opens the card and by whoever commands it (a test, a
// script). Only lock-free atomics live in it, so a command never waits for the card and the card
// never waits for a command.
//
// Commands that happen once (a stall, lost frames, a rate change) are published by writing
// their arguments and then bumping their sequence number with release order; every open PCM
// remembers the sequence it last acted on and acts once on each new one. Faults that persist
// (a failure code, exclusive opening) are plain values, read at every call.
struct CardControlBlock
{
    static constexpr std::uint32_t expectedMagic = 0x43524431; // "CRD1"
    static constexpr const char* fileName = "card-control";
    static constexpr const char* lockFileName = "card-lock";
    static constexpr const char* impulseLogName = "impulses.log";

    std::uint32_t magic;
    std::uint32_t size; // sizeof (CardControlBlock) of the writer: a stale layout is ignored

    // 0, or the negative errno every call fails with from now on (-ENODEV: unplugged, -EIO).
    std::atomic<std::int32_t> failureCode;
    // Non-zero: the card admits one opener at a time and refuses the others with -EBUSY.
    std::atomic<std::int32_t> exclusive;

    // The pointer stops for stallMilliseconds; stallOwed non-zero: it then resumes with every
    // frame it owes (as a converter whose transfer was blocked), zero: those frames are lost.
    std::atomic<std::uint64_t> stallSequence;
    std::atomic<std::int64_t> stallMilliseconds;
    std::atomic<std::int32_t> stallOwed;

    // lostFrames frames of the signal never reach the buffer.
    std::atomic<std::uint64_t> lossSequence;
    std::atomic<std::int64_t> lostFrames;

    // The crystal's error, in parts per billion (the configured skew until the first command).
    std::atomic<std::uint64_t> skewSequence;
    std::atomic<std::int64_t> skewPartsPerBillion;

    // Non-zero: the converter hears silence (a muted input), the clock runs on.
    std::atomic<std::int32_t> muted;

    // Published by the card, for the tests: overruns it reported, PCMs open right now, and the
    // number of opens refused as busy.
    std::atomic<std::uint64_t> overruns;
    std::atomic<std::int32_t> openPcms;
    std::atomic<std::uint64_t> busyRefusals;
    // The longest a poller took to come for a period after the card woke it (microseconds): how
    // long the machine held a reader up, next to the overruns that it caused.
    std::atomic<std::int64_t> longestWakeDelayMicroseconds;
};

static_assert (std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
               "the control block is shared between processes: its atomics must not hide a lock");

// The commands, as a test or a script gives them.
inline void commandStall (CardControlBlock& block, std::int64_t milliseconds, bool owed)
{
    block.stallMilliseconds.store (milliseconds, std::memory_order_relaxed);
    block.stallOwed.store (owed ? 1 : 0, std::memory_order_relaxed);
    block.stallSequence.fetch_add (1, std::memory_order_release);
}

inline void commandLoss (CardControlBlock& block, std::int64_t frames)
{
    block.lostFrames.store (frames, std::memory_order_relaxed);
    block.lossSequence.fetch_add (1, std::memory_order_release);
}

inline void commandSkew (CardControlBlock& block, double ppm)
{
    block.skewPartsPerBillion.store ((std::int64_t) (ppm * 1000.0 + (ppm < 0.0 ? -0.5 : 0.5)),
                                     std::memory_order_relaxed);
    block.skewSequence.fetch_add (1, std::memory_order_release);
}

// A mapping of a card's control block. create() makes the file (zeroed, then stamped); open()
// maps an existing one and refuses a file of another layout.
class CardControlMapping
{
public:
    CardControlMapping() = default;
    ~CardControlMapping();

    CardControlMapping (const CardControlMapping&) = delete;
    CardControlMapping& operator= (const CardControlMapping&) = delete;

    bool create (const std::string& folder);
    bool open (const std::string& folder);
    void close();

    CardControlBlock* get() const noexcept { return block; }

private:
    bool map (const std::string& folder, bool creating);

    CardControlBlock* block = nullptr;
};

} // namespace corvale::card
