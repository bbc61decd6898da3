#pragma once

#include "devices/RealtimeDiagnosticSnapshot.h"

namespace corvale
{

// What happened to the stream since the last read; the flags are sticky until read.
struct AudioInputEngineEvents
{
    bool stopped = false;
    bool errored = false;           // device error, or a stop or loss notice from the liveness path
    bool deviceUnavailable = false; // device loss confirmed
    RealtimeDiagnosticSnapshot realtime;
};

} // namespace corvale
