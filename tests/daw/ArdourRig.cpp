/*
 * Gives Ardour a private temporary folder, runs its Lua session tool and VST3 scanner there, and
 * reads back what those runs print. The constructor creates the folder with a configuration that
 * shows the dummy backend, and the destructor removes it. Every child process gets its XDG and
 * HOME variables pointed into the folder, followed by the host's variables and then those from
 * addEnvironment. Each run writes to its own log file, which becomes the ArdourRun output that
 * facts parses.
 */
#include "daw/ArdourRig.h"

#include "support/OutsideHostEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace corvale::test
{

namespace
{
namespace fs = std::filesystem;

// findProblem looks this up on the PATH, and it is the first argument of every run.
constexpr const char* luaTool = "ardour7-lua";
// Debian's Ardour keeps its libraries, its backends and the VST3 scanner here, off the PATH.
constexpr const char* ardourLibraries = "/usr/lib/ardour7";
constexpr const char* vst3Scanner = "/usr/lib/ardour7/ardour-vst3-scanner";
constexpr const char* factPrefix = "corvale-daw: ";

// A file that cannot be opened gives an empty string, so a missing log reads as no output rather
// than an error.
std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// An unset PATH counts as empty and finds nothing. Empty entries are skipped rather than taken as
// the current folder, and a file only counts if it is executable.
bool isOnPath (const std::string& program)
{
    const char* path = std::getenv ("PATH");
    std::stringstream folders (path != nullptr ? path : "");
    std::string folder;
    while (std::getline (folders, folder, ':'))
        if (! folder.empty() && ::access ((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The dummy backend is hidden from ardour7-lua unless the configuration shows it.
constexpr const char* rcConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
)";
} // namespace

std::vector<std::vector<std::string>> ArdourRun::facts (const std::string& key) const
{
    std::vector<std::vector<std::string>> found;
    std::stringstream lines (output);
    std::string line;
    const auto prefix = factPrefix + key;
    while (std::getline (lines, line))
    {
        // The key must be followed by a space or the end of the line. With key "plugin", the line
        // "corvale-daw: plugin LV2 x 12" gives {"LV2","x","12"}, while "corvale-daw:
        // plugin-latency 5" is skipped. A line that is only the prefix gives an empty list.
        if (line.rfind (prefix, 0) != 0 || (line.size() > prefix.size() && line[prefix.size()] != ' '))
            continue;
        std::stringstream words (line.substr (prefix.size()));
        std::vector<std::string> result;
        std::string word;
        while (words >> word)
            result.push_back (word);
        found.push_back (std::move (result));
    }
    return found;
}

std::optional<std::vector<std::string>> ArdourRun::fact (const std::string& key) const
{
    auto found = facts (key);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

std::string ArdourRun::describe() const
{
    // Only the last 3000 characters are kept, so a 5000-character output shows "..." and then
    // characters 2000 to 4999.
    constexpr std::size_t tail = 3000;
    return "ardour7-lua: " + outcome.describe() + "; its last output:\n"
         + (output.size() > tail ? "..." + output.substr (output.size() - tail) : output);
}

ArdourRig::ArdourRig()
{
    // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the name of the folder it
    // created.
    char pattern[] = "/tmp/corvale-daw-XXXXXX";
    if (::mkdtemp (pattern) == nullptr)
        throw std::runtime_error ("no private folder for Ardour: " + std::string (std::strerror (errno)));
    folder = pattern;
    fs::create_directories (folder + "/config/ardour7");
    fs::create_directories (folder + "/cache");
    fs::create_directories (folder + "/data");
    fs::create_directories (folder + "/sessions");
    // This is the folder XDG_CONFIG_HOME names in environment(), so Ardour reads this file and not
    // the user's own.
    std::ofstream (folder + "/config/ardour7/config") << rcConfiguration;
}

ArdourRig::~ArdourRig()
{
    // Errors are ignored so the destructor cannot throw.
    std::error_code ignored;
    if (! folder.empty())
        fs::remove_all (folder, ignored);
}

std::string ArdourRig::findProblem()
{
    if (! isOnPath (luaTool))
        return std::string (luaTool) + " is not installed (the Debian package ardour; scripts/setup installs it)";
    return {};
}

std::string ArdourRig::findMissingBackend (const std::string& backend)
{
    // Any backend name other than JACK is checked against the dummy backend's module.
    const auto module = std::string (ardourLibraries) + "/backends/"
                      + (backend == jackBackend ? "libjack_audiobackend.so" : "libdummy_audiobackend.so");
    if (::access (module.c_str(), R_OK) == 0)
        return {};
    return "this Ardour build has no \"" + backend + "\" backend (" + module + " is missing)";
}

void ArdourRig::addEnvironment (const ChildProcess::Environment& variables)
{
    extraEnvironment.insert (extraEnvironment.end(), variables.begin(), variables.end());
}

ChildProcess::Environment ArdourRig::environment() const
{
    // The order is the private folders, then the host's variables, then the added ones in the
    // order they were added. Later entries can therefore replace earlier ones.
    ChildProcess::Environment result { { "HOME", folder },
                                       { "XDG_CONFIG_HOME", folder + "/config" },
                                       { "XDG_CACHE_HOME", folder + "/cache" },
                                       { "XDG_DATA_HOME", folder + "/data" } };
    const auto host = outsideHostEnvironment();
    result.insert (result.end(), host.begin(), host.end());
    result.insert (result.end(), extraEnvironment.begin(), extraEnvironment.end());
    return result;
}

bool ArdourRig::scanVst3 (const std::string& bundle, std::string& error)
{
    auto env = environment();
    // The scanner links against Ardour's libraries, which sit outside the default search path.
    env.emplace_back ("LD_LIBRARY_PATH", ardourLibraries);
    const auto log = folder + "/vst3-scan.log";
    const auto outcome = ChildProcess::run ({ vst3Scanner, "--force", bundle }, env, log, std::chrono::seconds (60));
    if (outcome.succeeded())
        return true;
    error = std::string (vst3Scanner) + ": " + outcome.describe() + "\n" + readFile (log);
    return false;
}

std::string ArdourRig::makeSessionFolder (const std::string& label)
{
    return folder + "/sessions/" + label;
}

ArdourRun ArdourRig::run (const std::vector<std::string>& scriptArguments, std::chrono::seconds timeout)
{
    std::vector<std::string> arguments { luaTool, CORVALE_ARDOUR_SESSION_SCRIPT };
    arguments.insert (arguments.end(), scriptArguments.begin(), scriptArguments.end());
    // The pre-increment numbers logs from 1, giving each run a fresh file so earlier output never
    // mixes in.
    const auto log = folder + "/run-" + std::to_string (++runs) + ".log";

    ArdourRun result;
    result.outcome = ChildProcess::run (arguments, environment(), log, timeout);
    // The log is read whatever the outcome, so failed or timed-out runs still show what they
    // printed.
    result.output = readFile (log);
    return result;
}

} // namespace corvale::test
