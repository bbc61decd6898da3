/*
 * Reads a snapshot of this process's open descriptors, threads and memory from /proc. It also
 * counts the threads that run under a realtime scheduling policy. In the sanitizer build, memory
 * is the sanitizer allocator's live byte count in place of the resident set size.
 */
#include "support/ProcessResources.h"

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sstream>

#if defined(CORVALE_ASAN_RUNTIME)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvale::test
{

namespace
{
int countEntries (const char* folder)
{
    int count = 0;
    if (DIR* dir = ::opendir (folder))
    {
        // Names starting with '.' are skipped, which drops the '.' and '..' entries.
        while (const auto* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir (dir);
    }
    return count;
}
} // namespace

ProcessResources ProcessResources::read()
{
    ProcessResources resources;
    // The directory listing's own descriptor is one of the entries it lists.
    resources.descriptors = countEntries ("/proc/self/fd") - 1;
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
    {
        std::istringstream fields (line);
        std::string key;
        fields >> key;
        if (key == "Threads:")
            fields >> resources.threads;
#if ! defined(CORVALE_ASAN_RUNTIME)
        else if (key == "VmRSS:")
            fields >> resources.memoryKiB;
#endif
    }
#if defined(CORVALE_ASAN_RUNTIME)
    // Integer division turns bytes into KiB, the same unit VmRSS reports.
    resources.memoryKiB = static_cast<long> (__sanitizer_get_current_allocated_bytes() / 1024);
#endif
    return resources;
}

std::string ProcessResources::describe() const
{
#if defined(CORVALE_ASAN_RUNTIME)
    const char* memoryKind = "allocated";
#else
    const char* memoryKind = "resident";
#endif
    return std::to_string (descriptors) + " descriptors, " + std::to_string (threads) + " threads, "
         + std::to_string (memoryKiB) + " KiB " + memoryKind;
}

int ProcessResources::countRealtimeThreads()
{
    int count = 0;
    if (DIR* dir = ::opendir ("/proc/self/task"))
    {
        while (const auto* entry = ::readdir (dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            // The policy is field 41 of the task's stat; the command name before it (field 2,
            // in parentheses) may hold spaces, so count from its closing parenthesis.
            std::ifstream stat (std::string ("/proc/self/task/") + entry->d_name + "/stat");
            std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind (')');
            // A task that ended after the listing gives an empty text with no parenthesis, and it
            // is skipped.
            if (close == std::string::npos)
                continue;
            std::istringstream fields (text.substr (close + 1));
            std::string field;
            // The first token after the parenthesis is field 3, so the count starts there: in "7
            // (a b) S 1 …" the tokens S and 1 are fields 3 and 4. The policy is compared as
            // decimal text with SCHED_FIFO and SCHED_RR.
            for (int index = 3; index <= 41 && fields >> field; ++index)
                if (index == 41 && (field == std::to_string (SCHED_FIFO) || field == std::to_string (SCHED_RR)))
                    ++count;
        }
        ::closedir (dir);
    }
    return count;
}

} // namespace corvale::test
