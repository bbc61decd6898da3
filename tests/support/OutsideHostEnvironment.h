#pragma once

#include "support/ChildProcess.h"

namespace corvale::test
{

// What a host we do not build (jalv, Ardour and its plug-in scanner) needs in its environment to
// load our plug-in. In the address build the plug-in is instrumented and the host is not: the
// sanitizer's runtime must be the first library the host loads (with the shim that lets it start
// inside Ardour, support/SanitizerStartShim.cpp), and the host's own allocations left at its exit
// are not ours to answer for (the plug-in's are checked where our own test processes load it).
// Elsewhere nothing.
inline ChildProcess::Environment outsideHostEnvironment()
{
#if defined(CORVALE_ASAN_RUNTIME)
    return { { "LD_PRELOAD", CORVALE_ASAN_RUNTIME " " CORVALE_SANITIZER_START_SHIM }, { "ASAN_OPTIONS", "detect_leaks=0" } };
#else
    return {};
#endif
}

} // namespace corvale::test
