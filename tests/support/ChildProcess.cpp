#include "support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvale::test
{

namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto pollInterval = std::chrono::milliseconds (20);
constexpr auto stopGrace = std::chrono::seconds (3);

ChildOutcome outcomeFromStatus (int status)
{
    ChildOutcome outcome;
    if (WIFEXITED (status))
    {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS (status);
    }
    else if (WIFSIGNALED (status))
        outcome.signal = WTERMSIG (status);
    return outcome;
}
} // namespace

std::string ChildOutcome::describe() const
{
    if (timedOut)
        return "hung (killed after the deadline)";
    if (exited)
        return "exit " + std::to_string (exitCode);
    if (signal != 0)
        return std::string ("killed by SIG") + (sigabbrev_np (signal) != nullptr ? sigabbrev_np (signal) : "?");
    return "not run";
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start (const std::vector<std::string>& arguments, const Environment& overrides,
                          const std::string& logPath)
{
    stop();
    outcome = {};

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    argv.push_back (nullptr);

    const auto parent = ::getpid();
    pid = ::fork();
    if (pid < 0)
        return false;
    if (pid > 0)
        return true;

    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit (127);

    const int log = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0)
    {
        ::dup2 (log, STDOUT_FILENO);
        ::dup2 (log, STDERR_FILENO);
        ::close (log);
    }
    const int nothing = ::open ("/dev/null", O_RDONLY);
    if (nothing >= 0)
    {
        ::dup2 (nothing, STDIN_FILENO);
        ::close (nothing);
    }
    for (const auto& [name, value] : overrides)
        ::setenv (name.c_str(), value.c_str(), 1);

    ::execvp (argv[0], argv.data());
    std::fprintf (stderr, "could not run %s: %s\n", argv[0], std::strerror (errno));
    ::_exit (127);
}

bool ChildProcess::isRunning()
{
    if (pid <= 0)
        return false;
    int status = 0;
    if (::waitpid (pid, &status, WNOHANG) != pid)
        return true;
    outcome = outcomeFromStatus (status);
    pid = -1;
    return false;
}

ChildOutcome ChildProcess::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (isRunning())
    {
        if (Clock::now() > deadline)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
            pid = -1;
            outcome = {};
            outcome.timedOut = true;
            break;
        }
        std::this_thread::sleep_for (pollInterval);
    }
    return outcome;
}

void ChildProcess::stop()
{
    if (! isRunning())
        return;
    ::kill (pid, SIGTERM);
    waitForExit (stopGrace);
}

ChildOutcome ChildProcess::run (const std::vector<std::string>& arguments, const Environment& overrides,
                                const std::string& logPath, std::chrono::milliseconds timeout)
{
    ChildProcess child;
    if (! child.start (arguments, overrides, logPath))
        return {};
    return child.waitForExit (timeout);
}

} // namespace corvale::test
