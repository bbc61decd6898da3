#include "devices/DeviceCallWorker.h"

#include <condition_variable>
#include <deque>
#include <dlfcn.h>
#include <mutex>

namespace corvale
{

struct DeviceCallWorker::State
{
    struct Job
    {
        std::function<void()> work, abandon;
        bool done = false;
        bool abandoned = false; // nobody waits for it (posted, or its caller timed out)
    };

    std::mutex mutex;
    std::condition_variable wake;          // the worker: a job arrived, or time to end
    std::condition_variable finished;      // callers: a job returned
    std::deque<std::shared_ptr<Job>> jobs; // the front one runs
    bool exit = false;

    bool hasUnwaitedJob() const
    {
        for (const auto& job : jobs)
            if (job->abandoned)
                return true;
        return false;
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            wake.wait (lock, [this] { return exit || ! jobs.empty(); });
            if (jobs.empty())
                return;

            auto job = jobs.front();
            auto work = std::move (job->work);
            lock.unlock();
            work();
            work = nullptr; // what the call captured is released here, on this thread
            lock.lock();

            job->done = true;
            if (job->abandoned && job->abandon)
            {
                auto abandon = std::move (job->abandon);
                lock.unlock();
                abandon();
                abandon = nullptr;
                lock.lock();
            }
            job->abandon = nullptr;
            jobs.pop_front(); // only now is the worker free: the abandon step has run too
            finished.notify_all();
        }
    }
};

namespace
{
// A worker left behind in a hung call runs our code when the call returns; keep this
// library loaded even if its host unloads it meanwhile.
void keepThisLibraryLoaded()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<const void*> (&keepThisLibraryLoaded), &info) != 0 && info.dli_fname != nullptr)
        ::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
} // namespace

DeviceCallWorker::DeviceCallWorker() : state (std::make_shared<State>()), thread ([s = state] { s->loop(); })
{
}

DeviceCallWorker::~DeviceCallWorker()
{
    bool hung = false;
    {
        const std::lock_guard<std::mutex> lock (state->mutex);
        state->exit = true;
        hung = state->hasUnwaitedJob();
    }
    state->wake.notify_all();

    if (! hung)
    {
        thread.join();
        return;
    }

    // The thread owns the shared state and the jobs' captures; it ends by itself once the
    // jobs still queued have returned.
    keepThisLibraryLoaded();
    thread.detach();
}

DeviceCallWorker::Outcome DeviceCallWorker::call (std::function<void()> work, std::function<void()> abandon,
                                                  std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock (state->mutex);
    if (state->hasUnwaitedJob())
        return Outcome::Busy;

    auto job = std::make_shared<State::Job>();
    job->work = std::move (work);
    job->abandon = std::move (abandon);
    state->jobs.push_back (job);
    state->wake.notify_all();

    if (state->finished.wait_for (lock, bound, [&job] { return job->done; }))
        return Outcome::Finished;

    job->abandoned = true;
    return Outcome::TimedOut;
}

void DeviceCallWorker::post (std::function<void()> work)
{
    auto job = std::make_shared<State::Job>();
    job->work = std::move (work);
    job->abandoned = true;
    const std::lock_guard<std::mutex> lock (state->mutex);
    state->jobs.push_back (std::move (job));
    state->wake.notify_all();
}

bool DeviceCallWorker::isBusy() const
{
    const std::lock_guard<std::mutex> lock (state->mutex);
    return state->hasUnwaitedJob();
}

} // namespace corvale
