#include "support/TestDevice.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvale::test
{

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto startupTimeout = std::chrono::seconds (10);
constexpr auto stopTimeout = std::chrono::seconds (3);
constexpr auto pollInterval = std::chrono::milliseconds (20);

bool fileExists (const std::string& path)
{
    struct stat st {};
    return ::stat (path.c_str(), &st) == 0;
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The tone client sits in the build tree's tools/ directory; tests, benchmarks and tools
// run from siblings of it, so look upwards from our own executable.
std::string findToneExecutable()
{
    if (const char* explicitPath = std::getenv ("CORVALE_TEST_TONE"))
        return explicitPath;

    char buffer[PATH_MAX] {};
    const auto length = ::readlink ("/proc/self/exe", buffer, sizeof (buffer) - 1);
    if (length <= 0)
        return {};

    std::string dir (buffer, (size_t) length);
    for (int level = 0; level < 4; ++level)
    {
        const auto slash = dir.find_last_of ('/');
        if (slash == std::string::npos)
            break;
        dir.resize (slash);
        for (const char* candidate : { "/tools/corvale-test-tone", "/corvale-test-tone" })
            if (fileExists (dir + candidate))
                return dir + candidate;
    }
    return {};
}

// Children die with the thread that started them, so a crashed test leaves nothing behind.
pid_t spawn (const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& env,
             const std::string& logPath)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));
    argv.push_back (nullptr);

    const auto parent = ::getpid();
    const auto pid = ::fork();
    if (pid != 0)
        return pid;

    ::prctl (PR_SET_PDEATHSIG, SIGTERM);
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

    for (const auto& [name, value] : env)
        ::setenv (name.c_str(), value.c_str(), 1);

    ::execvp (argv[0], argv.data());
    ::_exit (127);
}

bool hasExited (pid_t pid)
{
    int status = 0;
    return ::waitpid (pid, &status, WNOHANG) == pid;
}

void terminate (pid_t& pid)
{
    if (pid <= 0)
        return;

    ::kill (pid, SIGTERM);
    const auto deadline = Clock::now() + stopTimeout;
    while (! hasExited (pid))
    {
        if (Clock::now() > deadline)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for (pollInterval);
    }
    pid = -1;
}

bool isRunning (pid_t& pid)
{
    if (pid <= 0)
        return false;
    if (hasExited (pid))
    {
        pid = -1;
        return false;
    }
    return true;
}

void removeDirectory (const std::string& path)
{
    if (path.empty())
        return;
    for (const char* name : { "/asound.conf", "/jackd.log", "/tone.log" })
        ::unlink ((path + name).c_str());
    ::rmdir (path.c_str());
}
} // namespace

TestDevice::TestDevice() = default;

TestDevice::~TestDevice()
{
    stop();
}

bool TestDevice::fail (const std::string& message)
{
    lastError = message;
    stop();
    return false;
}

std::vector<std::pair<std::string, std::string>> TestDevice::getEnvironment() const
{
    return { { "JACK_DEFAULT_SERVER", serverName },
             { "JACK_NO_AUDIO_RESERVATION", "1" },
             { "JACK_NO_START_SERVER", "1" },
             { "ALSA_CONFIG_PATH", alsaConfigPath } };
}

bool TestDevice::start (int sampleRateHz, int periodFrames)
{
    stop();
    lastError.clear();

    toneExecutable = findToneExecutable();
    if (toneExecutable.empty())
        return fail ("corvale-test-tone was not found next to this executable; build the tools first.");

    char pattern[] = "/tmp/corvale-testdevice-XXXXXX";
    if (::mkdtemp (pattern) == nullptr)
        return fail ("Could not create a private directory: " + std::string (std::strerror (errno)));
    directory = pattern;
    serverName = "corvale-" + std::to_string (::getpid()) + "-" + directory.substr (directory.size() - 6);

    // The system configuration first, so that everything else keeps working, then ours.
    alsaConfigPath = "/usr/share/alsa/alsa.conf:" + directory + "/asound.conf";
    {
        std::ofstream config (directory + "/asound.conf");
        config << "pcm." << uid << " {\n"
               << "    type jack\n"
               << "    capture_ports { 0 tone:out_1 1 tone:out_2 }\n"
               << "    hint { show on description \"" << description << "\" }\n"
               << "}\n";
        if (! config)
            return fail ("Could not write the private ALSA configuration.");
    }

    for (const auto& [name, value] : getEnvironment())
    {
        const char* previous = std::getenv (name.c_str());
        savedEnvironment.emplace_back (name, previous != nullptr ? previous : std::string (1, '\0'));
        ::setenv (name.c_str(), value.c_str(), 1);
    }

    // Real-time scheduling where the process may have it: without it the dummy clock slips
    // by whole periods on a loaded machine (measured 4 % short over a minute). Where it is
    // refused, jackd carries on without it.
    serverPid = spawn ({ "jackd", "-n", serverName, "-d", "dummy", "-r", std::to_string (sampleRateHz),
                         "-p", std::to_string (periodFrames), "-C", "2", "-P", "2" },
                       getEnvironment(), directory + "/jackd.log");
    if (serverPid < 0)
        return fail ("Could not start jackd.");

    return startTone();
}

bool TestDevice::startTone()
{
    stopTone();
    if (serverPid <= 0)
        return fail ("The test device's server is not running.");

    // The tone client cannot connect until the server is up; retry until it says it plays.
    const auto logPath = directory + "/tone.log";
    const auto deadline = Clock::now() + startupTimeout;

    while (Clock::now() < deadline)
    {
        if (! isServerRunning())
            return fail ("jackd stopped during start-up: " + readFile (directory + "/jackd.log"));

        ::unlink (logPath.c_str());
        tonePid = spawn ({ toneExecutable }, getEnvironment(), logPath);
        if (tonePid < 0)
            return fail ("Could not start corvale-test-tone.");

        while (Clock::now() < deadline && isRunning (tonePid))
        {
            if (readFile (logPath).find ("playing") != std::string::npos)
                return true;
            std::this_thread::sleep_for (pollInterval);
        }

        stopTone();
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    return fail ("corvale-test-tone did not come up: " + readFile (logPath) + readFile (directory + "/jackd.log"));
}

void TestDevice::stopTone()
{
    terminate (tonePid);
}

void TestDevice::stopServer()
{
    stopTone();
    terminate (serverPid);
}

bool TestDevice::isServerRunning()
{
    return isRunning (serverPid);
}

void TestDevice::stop()
{
    stopServer();
    removeDirectory (directory);
    directory.clear();

    for (const auto& [name, value] : savedEnvironment)
    {
        if (value == std::string (1, '\0'))
            ::unsetenv (name.c_str());
        else
            ::setenv (name.c_str(), value.c_str(), 1);
    }
    savedEnvironment.clear();
}

} // namespace corvale::test
