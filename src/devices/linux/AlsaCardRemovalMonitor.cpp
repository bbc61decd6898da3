#include "devices/linux/AlsaCardRemovalMonitor.h"

#if defined(__linux__)

#include "devices/LivenessReportGate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace corvale::detail
{

namespace
{
class AlsaCardRemovalMonitorImpl final : public CoreAudioDeviceLivenessMonitor
{
public:
    AlsaCardRemovalMonitorImpl (const juce::File& dir, const juce::String& node, std::uint64_t generation,
                                CoreAudioDeviceLivenessListener& listener)
        : directory (dir),
          nodeName (node),
          gate (generation, &listener)
    {
    }

    ~AlsaCardRemovalMonitorImpl() override
    {
        stopMonitoring();
        closeDescriptors();
    }

    juce::Result establish()
    {
        inotifyFd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotifyFd < 0 || wakeFd < 0
            || ::inotify_add_watch (inotifyFd, directory.getFullPathName().toRawUTF8(),
                                    IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)
                   < 0)
            return juce::Result::fail ("The sound card's device directory could not be watched.");

        gate.arm();
        watcher = std::thread ([this] { watch(); });

        if (nodeIsPresent())
        {
            if (gate.isArmed())
                return juce::Result::ok();
            return juce::Result::fail (
                "The selected Core Audio device became unavailable while its device-alive monitor was being established.");
        }

        gate.report();
        return juce::Result::fail ("The selected Core Audio device was not alive after listener registration.");
    }

    juce::Result stopMonitoring() override
    {
        if (watcher.joinable())
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
            watcher.join();
        }
        gate.disarmAndWait();
        return juce::Result::ok();
    }

private:
    bool nodeIsPresent() const { return directory.getChildFile (nodeName).exists(); }

    void watch()
    {
        alignas (inotify_event) char buffer[4096];

        for (;;)
        {
            pollfd fds[2] = { { inotifyFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
            if (::poll (fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }

            if ((fds[1].revents & POLLIN) != 0)
                return;

            if ((fds[0].revents & POLLIN) == 0)
                continue;

            // Drain the events; whatever they name, the node's presence decides.
            while (::read (inotifyFd, buffer, sizeof (buffer)) > 0)
            {
            }

            if (gate.isArmed() && ! nodeIsPresent())
                gate.report();
        }
    }

    void closeDescriptors()
    {
        if (inotifyFd >= 0)
            ::close (inotifyFd);
        if (wakeFd >= 0)
            ::close (wakeFd);
        inotifyFd = wakeFd = -1;
    }

    const juce::File directory;
    const juce::String nodeName;
    LivenessReportGate gate;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::thread watcher;
};
} // namespace

LivenessMonitorStart startAlsaCardRemovalMonitor (const juce::File& watchedDirectory, const juce::String& nodeName,
                                                  std::uint64_t streamGeneration,
                                                  CoreAudioDeviceLivenessListener& listener)
{
    LivenessMonitorStart start;
    auto monitor = std::make_unique<AlsaCardRemovalMonitorImpl> (watchedDirectory, nodeName, streamGeneration, listener);
    start.status = monitor->establish();

    if (start.status.wasOk())
        start.monitor = std::move (monitor);
    else
        monitor->stopMonitoring();

    return start;
}

} // namespace corvale::detail

#endif
