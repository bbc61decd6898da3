/*
 * Starts a test's child process with a merged environment and its output in a log file, then
 * learns how it ended by polling. start forks and execs; isRunning reaps the child with a
 * non-blocking waitpid and stores its ChildOutcome; waitForExit polls isRunning every 20 ms until
 * a deadline and then kills; stop sends SIGTERM and falls back to that kill. A pid of -1 marks no
 * child, and every path that reaps the child sets it back, so later calls treat the object as
 * idle.
 */
#include "support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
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
    // Checked first, because a child killed at the deadline carries only timedOut, with its signal
    // left at 0.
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
    // Any earlier child is stopped and its outcome cleared, so one object runs one child at a
    // time.
    stop();
    outcome = {};

    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    argv.push_back (nullptr);

    // The child's environment is built here: between fork and exec a multithreaded parent's
    // child may only make async-signal-safe calls (setenv could wait forever on a lock another
    // thread held at the fork).
    std::vector<std::string> variables;
    // An inherited variable whose name is overridden is dropped, not kept beside the new value. An
    // entry without '=' is matched by its whole text. Every override is appended, so two overrides
    // of one name both reach the child.
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
        const std::string entry (*variable);
        const auto name = entry.substr (0, entry.find ('='));
        const bool overridden = std::any_of (overrides.begin(), overrides.end(),
                                             [&name] (const auto& o) { return o.first == name; });
        if (! overridden)
            variables.push_back (entry);
    }
    for (const auto& [name, value] : overrides)
        variables.push_back (name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back (variable.data());
    envp.push_back (nullptr);

    const auto parent = ::getpid();
    pid = ::fork();
    if (pid < 0)
        return false;
    if (pid > 0)
        return true;

    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only acts on a parent death after it is set. If the parent already went
    // between fork and prctl, the child has been reparented, so it quits with 127.
    if (::getppid() != parent)
        ::_exit (127);

    // Opened for appending, so children sharing one log keep the earlier output. When the log
    // cannot be opened, the child keeps the parent's output.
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
    ::execvpe (argv[0], argv.data(), envp.data());
    // Reached only when exec failed. The size drops the string's terminating null.
    static const char message[] = "could not run the program\n";
    [[maybe_unused]] const auto written = ::write (STDERR_FILENO, message, sizeof (message) - 1);
    ::_exit (127);
}

bool ChildProcess::isRunning()
{
    if (pid <= 0)
        return false;
    int status = 0;
    const auto waited = ::waitpid (pid, &status, WNOHANG);
    // A result of 0 means the child still runs, and an interrupted wait tells nothing, so both
    // count as running. A stopped child also counts, since WUNTRACED is not asked.
    if (waited == 0 || (waited < 0 && errno == EINTR))
        return true;
    if (waited < 0) // not ours to wait for any more
    {
        pid = -1;
        return false;
    }
    outcome = outcomeFromStatus (status);
    pid = -1;
    return false;
}

ChildOutcome ChildProcess::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (isRunning())
    {
        // The child is reaped after the kill so it leaves no zombie. Its real status is discarded,
        // and the outcome says only timedOut.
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
    // A child that outlives SIGTERM for 3 seconds is killed inside waitForExit and marked as timed
    // out.
    waitForExit (stopGrace);
}

void ChildProcess::sendSignal (int signal)
{
    if (isRunning())
        ::kill (pid, signal);
}

ChildOutcome ChildProcess::run (const std::vector<std::string>& arguments, const Environment& overrides,
                                const std::string& logPath, std::chrono::milliseconds timeout)
{
    ChildProcess child;
    // A failed fork returns the default outcome, which describe() reports as "not run".
    if (! child.start (arguments, overrides, logPath))
        return {};
    return child.waitForExit (timeout);
}

} // namespace corvale::test
