#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <thread>

namespace corvale::detail
{

// Calls a function on a thread of its own whenever entries of one directory are created,
// removed or renamed (inotify), until stopped. Stopping waits for a call in progress.
class DirectoryWatcher
{
public:
    DirectoryWatcher();
    ~DirectoryWatcher();

    DirectoryWatcher (const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator= (const DirectoryWatcher&) = delete;

    // False when the directory cannot be watched.
    bool start (const juce::File& directory, std::function<void()> onChange);

    // Harmless when not started; must not be called from onChange.
    void stop();

private:
    void run();

    std::function<void()> changed;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::thread thread;
};

} // namespace corvale::detail
