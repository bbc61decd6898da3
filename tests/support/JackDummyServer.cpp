/*
 * Runs jackd with the dummy driver under a name unique to this process, as a ChildProcess that
 * logs into the given folder. The server counts as up only once a jack_lsp client with the same
 * environment succeeds. suspend and resume freeze and thaw it with SIGSTOP and SIGCONT.
 */
#include "support/JackDummyServer.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace corvale::test
{

namespace
{
constexpr auto startupTimeout = std::chrono::seconds (10);
constexpr auto probeTimeout = std::chrono::seconds (5);

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
} // namespace

JackDummyServer::JackDummyServer (std::string folder) : logFolder (std::move (folder)) {}

JackDummyServer::~JackDummyServer()
{
    stop();
}

ChildProcess::Environment JackDummyServer::getEnvironment() const
{
    // JACK_DEFAULT_SERVER points clients at this server's name. JACK_NO_START_SERVER keeps a
    // client from launching a server of its own when none answers.
    return { { "JACK_DEFAULT_SERVER", name }, { "JACK_NO_START_SERVER", "1" }, { "JACK_NO_AUDIO_RESERVATION", "1" } };
}

bool JackDummyServer::start (int sampleRateHz, int periodFrames)
{
    stop();
    lastError.clear();
    static int serial = 0;
    // The process id keeps concurrent test processes apart, and the counter keeps restarts apart:
    // corvale-daw-4242-1, then corvale-daw-4242-2.
    name = "corvale-daw-" + std::to_string (::getpid()) + "-" + std::to_string (++serial);
    const auto log = logFolder + "/" + name + ".log";

    if (! server.start ({ "jackd", "-n", name, "-d", "dummy", "-r", std::to_string (sampleRateHz), "-p",
                          std::to_string (periodFrames) },
                        getEnvironment(), log))
    {
        lastError = "jackd could not be started";
        return false;
    }

    // Up once a client can list its ports.
    const auto deadline = std::chrono::steady_clock::now() + startupTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // A server that has exited ends the wait early, and its log then holds the reason.
        if (! server.isRunning())
            break;
        // A hung probe costs at most 5 seconds of the 10-second wait.
        if (ChildProcess::run ({ "jack_lsp" }, getEnvironment(), logFolder + "/jack_lsp.log", probeTimeout).succeeded())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    lastError = "jackd -d dummy did not come up: " + readFile (log);
    stop();
    return false;
}

std::string JackDummyServer::readLog() const
{
    return readFile (logFolder + "/" + name + ".log");
}

void JackDummyServer::stop()
{
    // Without SIGCONT a frozen server would stay a stopped child until the 3-second grace ends in
    // SIGKILL.
    server.sendSignal (SIGCONT); // a frozen server would take its SIGTERM only when thawed
    server.stop();
}

void JackDummyServer::suspend()
{
    server.sendSignal (SIGSTOP);
}

void JackDummyServer::resume()
{
    server.sendSignal (SIGCONT);
}

} // namespace corvale::test
