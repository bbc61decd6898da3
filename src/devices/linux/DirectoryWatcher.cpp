/*
 * Runs a thread that blocks in poll on an inotify descriptor and an eventfd, and calls the stored
 * function once per batch of directory events. stop writes to the eventfd to end the loop, joins
 * the thread and then closes both descriptors. Because stop joins the thread, it must not be
 * called from the callback.
 */
#include "devices/linux/DirectoryWatcher.h"

#if defined(__linux__)

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace corvale::detail
{

DirectoryWatcher::DirectoryWatcher() = default;

DirectoryWatcher::~DirectoryWatcher()
{
    stop();
}

bool DirectoryWatcher::start (const juce::File& directory, std::function<void()> onChange)
{
    // Ends any earlier watch first, so start may be called again on the same object.
    stop();
    changed = std::move (onChange);
    inotifyFd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    // Self-deletion and self-move are in the mask, so losing the watched directory itself also
    // triggers a call.
    if (inotifyFd < 0 || wakeFd < 0
        || ::inotify_add_watch (inotifyFd, directory.getFullPathName().toRawUTF8(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF)
               < 0)
    {
        // Closes whichever of the two descriptors did open.
        stop();
        return false;
    }

    thread = std::thread ([this] { run(); });
    return true;
}

void DirectoryWatcher::stop()
{
    if (thread.joinable())
    {
        const std::uint64_t one = 1;
        // Wakes the poll in run; the thread is joined before its descriptors are closed.
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
        thread.join();
    }

    for (int* fd : { &inotifyFd, &wakeFd })
    {
        if (*fd >= 0)
            ::close (*fd);
        *fd = -1;
    }
}

void DirectoryWatcher::run()
{
    alignas (inotify_event) char buffer[4096];

    for (;;)
    {
        pollfd fds[2] = { { inotifyFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            // Any poll error other than EINTR ends the thread, and no further calls are made.
            return;
        }

        // The wake descriptor is checked first, so stop takes effect even while inotify events are
        // pending.
        if ((fds[1].revents & POLLIN) != 0)
            return;

        if ((fds[0].revents & POLLIN) == 0)
            continue;

        // What the events name does not matter: the receiver looks at the directory itself.
        while (::read (inotifyFd, buffer, sizeof (buffer)) > 0)
        {
        }

        // The non-blocking descriptor has been read until empty, so a burst of events yields a
        // single call.
        changed();
    }
}

} // namespace corvale::detail

#endif
