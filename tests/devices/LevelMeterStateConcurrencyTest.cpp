#include "devices/LevelMeterState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvale
{
namespace
{

// A writer publishes pairs that belong together (rms = peak / 2, both growing); a reader
// must never see a torn pair, a count that goes backwards, or levels from the future.
TEST (LevelMeterStateConcurrencyTest, ReadersNeverSeeATornPublicationWhileTheWriterRuns)
{
    LevelMeterState meters (2, juce::BigInteger (0b11));
    constexpr int readsWanted = 20000;
    std::atomic<bool> stop { false };
    std::atomic<int> published { 0 };

    std::thread writer (
        [&] {
            int i = 0;
            while (! stop.load (std::memory_order_relaxed))
            {
                ++i;
                meters.publish (1, (float) i, (float) i * 0.5f);
                meters.publish (0, 1.0f, 1.0f);
                published.store (i, std::memory_order_relaxed);
            }
        });

    // Read until enough reads met the writer at work (the writer may start late).
    std::uint64_t lastCount = 0;
    std::uint64_t consistentReads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    for (int read = 0; (read < readsWanted || consistentReads < 1000) && std::chrono::steady_clock::now() < deadline;
         ++read)
    {
        const auto reading = meters.read (1);
        if (reading.publicationCount == 0)
        {
            // Either nothing yet, or two attempts met a publication in progress: zero levels.
            ASSERT_EQ (reading.peak, 0.0f);
            continue;
        }
        ASSERT_GE (reading.publicationCount, lastCount);
        ASSERT_EQ (reading.rms, reading.peak * 0.5f);
        ASSERT_EQ ((std::uint64_t) reading.peak, reading.publicationCount);
        lastCount = reading.publicationCount;
        ++consistentReads;
    }
    stop.store (true);
    writer.join();

    EXPECT_GE (consistentReads, 1000u);
    const auto total = (std::uint64_t) published.load();
    const auto final = meters.read (1);
    EXPECT_EQ (final.publicationCount, total);
    EXPECT_EQ (final.peak, (float) total);
    EXPECT_EQ (meters.read (0).publicationCount, total);
}

} // namespace
} // namespace corvale
