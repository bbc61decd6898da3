#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace corvale
{

// Runs the device layer's blocking calls (listing, opening and closing devices) on a thread
// of its own, in order, so that the thread asking (the message thread, which a host's
// window shares) waits a bounded time however long a call takes. A sound server that hangs
// can hold a PCM's open or close for as long as it hangs; the caller then gives up after
// its bound and the call goes on alone.
//
// While a call that overran its bound still runs, further calls are refused at once
// instead of queueing behind it, so the caller never waits twice for the same hung device.
// When a late call returns, the worker runs that call's `abandon` step (on its own thread)
// to dispose of what the call produced.
//
// Work and abandon steps must own what they touch (capture shared pointers, never a
// caller's `this`): an abandoned call may outlive its caller, and even this object, whose
// destructor leaves a hung call to finish on its own.
class DeviceCallWorker
{
public:
    DeviceCallWorker();
    ~DeviceCallWorker();

    DeviceCallWorker (const DeviceCallWorker&) = delete;
    DeviceCallWorker& operator= (const DeviceCallWorker&) = delete;

    enum class Outcome
    {
        Finished, // work ran and returned within the bound
        TimedOut, // work has not returned in time; abandon will follow it
        Busy      // an earlier call that timed out still runs; work was not started
    };

    Outcome call (std::function<void()> work, std::function<void()> abandon, std::chrono::milliseconds bound);

    // Queues work that nobody waits for (releasing a device, say); it runs after the calls
    // before it, even after one that hangs.
    void post (std::function<void()> work);

    // True while a call that timed out, or posted work, has not returned yet.
    bool isBusy() const;

private:
    struct State;
    std::shared_ptr<State> state;
    std::thread thread;
};

} // namespace corvale
