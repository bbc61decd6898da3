#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace corvale::test
{

// How a child process ended.
struct ChildOutcome
{
    bool exited = false;   // returned from main or called exit
    int exitCode = -1;     // when exited
    int signal = 0;        // the signal that ended it, 0 when it exited
    bool timedOut = false; // still running at the deadline, then killed

    bool crashed() const { return signal != 0 && ! timedOut; }
    bool succeeded() const { return exited && exitCode == 0; }
    // "exit 0", "exit 1", "killed by SIGSEGV", "hung (killed after the deadline)"
    std::string describe() const;
};

// A child process of the test with its own environment and a log file for its standard
// output and error. It is told to die with the thread that started it, so a crashed test
// leaves nothing behind, and it is stopped by its process id when the object goes.
class ChildProcess
{
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    ChildProcess() = default;
    ~ChildProcess();

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    // The environment is this process's, with `overrides` set on top. False when fork fails.
    bool start (const std::vector<std::string>& arguments, const Environment& overrides, const std::string& logPath);

    bool isRunning();
    // Waits for the end; past the timeout the child is killed and reported as hung.
    ChildOutcome waitForExit (std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL when it does not go within a few seconds.
    void stop();
    // Sends a signal to the running child (SIGSTOP and SIGCONT to freeze and thaw it).
    void sendSignal (int signal);

    // Starts, waits and returns the outcome in one step.
    static ChildOutcome run (const std::vector<std::string>& arguments, const Environment& overrides,
                             const std::string& logPath, std::chrono::milliseconds timeout);

private:
    pid_t pid = -1;
    ChildOutcome outcome;
};

} // namespace corvale::test
