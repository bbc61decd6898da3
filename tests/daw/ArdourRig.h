#pragma once

#include "support/ChildProcess.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvale::test
{

// What one run of the Lua session script said and how it ended.
struct ArdourRun
{
    ChildOutcome outcome;
    std::string output; // standard output and error

    // The words after "corvale-daw: KEY " on every line that has them, in order.
    std::vector<std::vector<std::string>> facts (const std::string& key) const;
    // The first of them.
    std::optional<std::vector<std::string>> fact (const std::string& key) const;
    // The outcome and the last lines of the output, for a failure message.
    std::string describe() const;
};

// Ardour 7 driven headless through ardour7-lua and tests/daw/ardour-session.lua, with
// everything it reads or writes in a private folder: its configuration (HOME and the XDG
// folders point there, so the user's own Ardour configuration is never read or touched), its
// plug-in caches and the sessions. The folder goes with the object.
class ArdourRig
{
public:
    static constexpr const char* dummyBackend = "None (Dummy)";
    static constexpr const char* jackBackend = "JACK";
    static constexpr const char* sessionName = "corvale";

    ArdourRig();
    ~ArdourRig();

    ArdourRig (const ArdourRig&) = delete;
    ArdourRig& operator= (const ArdourRig&) = delete;

    // Empty when the Lua session tool is on the PATH, else why the rig cannot run.
    static std::string findProblem();
    // Empty when Ardour has the backend, else a sentence saying it does not.
    static std::string findMissingBackend (const std::string& backend);

    // Ardour finds VST3 plug-ins only through its scanner's cache.
    bool scanVst3 (const std::string& bundle, std::string& error);

    // Variables for every later run (the test device's, a JACK server's); later ones win.
    void addEnvironment (const ChildProcess::Environment& variables);

    // A fresh session folder path (not created: Ardour creates it).
    std::string makeSessionFolder (const std::string& label);
    const std::string& getFolder() const { return folder; }

    ArdourRun run (const std::vector<std::string>& scriptArguments,
                   std::chrono::seconds timeout = std::chrono::seconds (90));

private:
    ChildProcess::Environment environment() const;

    std::string folder;
    ChildProcess::Environment extraEnvironment;
    int runs = 0;
};

} // namespace corvale::test
