#pragma once

#include "support/ChildProcess.h"

#include <string>

namespace corvale::test
{

// A private JACK server with the dummy driver (its clock is the system timer), for a host
// that needs a JACK server. Clients reach it through getEnvironment(); nothing else on the
// machine sees it. Stopped by its process id when the object goes.
class JackDummyServer
{
public:
    explicit JackDummyServer (std::string logFolder);
    ~JackDummyServer();

    JackDummyServer (const JackDummyServer&) = delete;
    JackDummyServer& operator= (const JackDummyServer&) = delete;

    // False with getLastError() (the server's own words) when it did not come up.
    bool start (int sampleRateHz, int periodFrames);
    void stop();
    // Freezes the server, as a server that hangs: it keeps its clients and answers none.
    void suspend();
    void resume();

    const std::string& getName() const { return name; }
    // What the server has written to its log so far.
    std::string readLog() const;
    const std::string& getLastError() const { return lastError; }
    ChildProcess::Environment getEnvironment() const;

private:
    std::string logFolder;
    std::string name;
    std::string lastError;
    ChildProcess server;
};

} // namespace corvale::test
