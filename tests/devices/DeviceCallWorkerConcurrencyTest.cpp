#include "FakeInputDevices.h"
#include "devices/DeviceCallWorker.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace corvale
{
namespace
{
using Outcome = DeviceCallWorker::Outcome;
using namespace std::chrono_literals;

// What a hung call leaves behind, shared with the worker as a device call's captures are.
struct HungCall
{
    test::Gate gate;
    std::atomic<bool> returned { false }, abandoned { false }, postedRan { false };
};

TEST (DeviceCallWorker, CallThatOverrunsIsAbandonedAndLaterCallsAreRefusedUntilItReturns)
{
    DeviceCallWorker worker;
    int value = 0;
    EXPECT_EQ (worker.call ([&value] { value = 1; }, {}, 1s), Outcome::Finished);
    EXPECT_EQ (value, 1); // the caller sees what the work wrote

    auto hung = std::make_shared<HungCall>();
    EXPECT_EQ (worker.call ([hung] { hung->gate.wait(); hung->returned = true; }, [hung] { hung->abandoned = true; },
                            50ms),
               Outcome::TimedOut);
    EXPECT_TRUE (worker.isBusy());

    bool ran = false;
    EXPECT_EQ (worker.call ([&ran] { ran = true; }, {}, 1s), Outcome::Busy);
    worker.post ([hung] { hung->postedRan = hung->returned.load() && hung->abandoned.load(); });

    hung->gate.open();
    ASSERT_TRUE (test::eventually ([&worker] { return ! worker.isBusy(); }));
    EXPECT_TRUE (hung->abandoned);
    EXPECT_TRUE (hung->postedRan); // posted work waits for the hung call and its disposal
    EXPECT_FALSE (ran);

    EXPECT_EQ (worker.call ([&ran] { ran = true; }, {}, 1s), Outcome::Finished);
    EXPECT_TRUE (ran);
}

// The owner of a hung call may go (a plug-in removed while its device hangs): the worker's
// destructor does not wait, and the call still returns and is disposed of afterwards.
TEST (DeviceCallWorker, DestroyedWhileACallHangsLetsTheCallFinishAlone)
{
    auto hung = std::make_shared<HungCall>();
    {
        DeviceCallWorker worker;
        EXPECT_EQ (worker.call ([hung] { hung->gate.wait(); hung->returned = true; },
                                [hung] { hung->abandoned = true; }, 20ms),
                   Outcome::TimedOut);
    }
    EXPECT_FALSE (hung->returned);
    hung->gate.open();
    EXPECT_TRUE (test::eventually ([&hung] { return hung->abandoned.load(); }));
    EXPECT_TRUE (test::eventually ([&hung] { return hung.use_count() == 1; })); // the worker let go
}

} // namespace
} // namespace corvale
