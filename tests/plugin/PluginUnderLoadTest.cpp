// Every core of the machine busy for a stretch while the plug-in acquires, with real-time
// scheduling granted and denied: under- and overruns are counted, nothing crashes, and the
// stream is whole again afterwards without anyone starting it again. The load takes the
// whole machine, so CTest runs these tests alone. CORVALE_LOAD_SECONDS shortens the stretch
// while developing (20 s otherwise).

#include "PluginOnDeviceRig.h"

#include <cstdlib>
#include <iostream>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvale
{
namespace
{

using namespace test;

double loadSeconds()
{
    const char* chosen = std::getenv ("CORVALE_LOAD_SECONDS");
    return chosen != nullptr && std::atof (chosen) > 0.0 ? std::atof (chosen) : 20.0;
}

// The capture thread asks for SCHED_FIFO and goes on without it when refused. As root the
// right comes from CAP_SYS_NICE (the real-time priority limit does not bind root): taking it out
// of the calling thread's effective set denies it to that thread and to every thread it starts
// afterwards, and putting it back restores it, since it stays permitted.
bool allowRealtime (bool allowed)
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall (SYS_capget, &header, data) != 0)
        return false;
    const auto bit = 1u << CAP_SYS_NICE;
    data[0].effective = allowed ? (data[0].effective | bit) : (data[0].effective & ~bit);
    return ::syscall (SYS_capset, &header, data) == 0;
}

// Busy loops on every core, at the priority of an ordinary process.
class MachineLoad
{
public:
    explicit MachineLoad (unsigned cores)
    {
        for (unsigned i = 0; i < cores; ++i)
            threads.emplace_back ([this] {
                volatile std::uint64_t spin = 0;
                while (! stop.load (std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }

    ~MachineLoad()
    {
        stop.store (true);
        for (auto& t : threads)
            t.join();
    }

private:
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
};

class PluginUnderLoad : public PluginOnDeviceRig
{
};

TEST_F (PluginUnderLoad, EveryCoreBusyWhileActive)
{
    const auto seconds = loadSeconds();
    const auto cores = std::max (2u, std::thread::hardware_concurrency());
    rlimit previousLimit {};
    ASSERT_EQ (::getrlimit (RLIMIT_RTPRIO, &previousLimit), 0);

    for (const bool realtime : { true, false })
    {
        SCOPED_TRACE (realtime ? "with real-time scheduling" : "without real-time scheduling");
        // The device layer's threads are started from the message thread (the capture thread from
        // a worker it starts at the first refresh), the host's audio thread from this one.
        bool changed = false;
        onMessageThread ([&] { changed = allowRealtime (realtime); });
        ASSERT_TRUE (changed && allowRealtime (realtime));
        if (! realtime)
        {
            rlimit none = previousLimit;
            none.rlim_cur = 0;
            ASSERT_EQ (::setrlimit (RLIMIT_RTPRIO, &none), 0);
        }

        startRunning (realtime);
        ASSERT_FALSE (HasFatalFailure());
        if (realtime)
        {
            EXPECT_TRUE (host->gotRealtime());
            EXPECT_GE (ProcessResources::countRealtimeThreads(), 2); // the capture and the host threads
        }
        else
            EXPECT_EQ (ProcessResources::countRealtimeThreads(), 0);

        std::this_thread::sleep_for (1s);
        const auto before = snapshot().bridgeDiagnostics;
        const auto overrunsBefore = device.getOverrunCount();
        const auto lateBefore = host->getLateBlocks();
        device.resetLongestWakeDelay();
        {
            MachineLoad load (cores);
            std::this_thread::sleep_for (std::chrono::duration<double> (seconds));
        }
        const auto loadEnded = Clock::now();
        const auto during = snapshot();
        const auto& d = during.bridgeDiagnostics;
        std::cout << "[ measured ] " << (realtime ? "real-time" : "ordinary") << " scheduling, " << cores
                  << " cores busy for " << seconds << " s: card overruns " << device.getOverrunCount() - overrunsBefore
                  << " (longest wake delay " << device.getLongestWakeDelayMilliseconds() << " ms), bridge steady "
                  << "underruns " << d.steadyUnderruns - before.steadyUnderruns << ", underrun blocks "
                  << d.underrunBlocks - before.underrunBlocks << ", steady overruns "
                  << d.steadyOverruns - before.steadyOverruns << ", dropped frames "
                  << d.droppedFrames - before.droppedFrames << ", read resets " << d.readResets - before.readResets
                  << ", host blocks late " << host->getLateBlocks() - lateBefore << "; phase " << toString (during.phase)
                  << "\n";

        // Whole again without a restart: still Active, and a full second of unbroken tone. (Not
        // "no underrun from here on": the machine is shared, and a later hiccup is someone else's.)
        EXPECT_EQ (during.phase, Phase::Active) << during.statusMessage;
        EXPECT_TRUE (host->becomesLoud (blocksPerSecond, 5s)) << snapshot().statusMessage;
        std::cout << "[ measured ] an unbroken second of tone from " << secondsUntilLoud (*host, loadEnded)
                  << " s after the load ended\n";
        EXPECT_EQ (snapshot().phase, Phase::Active) << snapshot().statusMessage;
        EXPECT_EQ (saved(), encodeProject (makeRunningTestDeviceProject()));

        host.reset();
        processor.reset();
        onMessageThread ([&] { changed = allowRealtime (true); });
        allowRealtime (true);
        ::setrlimit (RLIMIT_RTPRIO, &previousLimit);
    }
}

} // namespace
} // namespace corvale
