// Preloaded after the AddressSanitizer runtime into the hosts we do not build (Ardour and its
// VST3 scanner), so that the runtime can start inside them at all; built in the address build
// only, uninstrumented.
//
// The runtime starts at the first allocation in the process. In Ardour that allocation is made
// by a library's constructor (p11-kit's, reached through libcurl) inside glibc's newlocale, with
// glibc's locale lock held for writing. Starting, the runtime looks up an optional demangler with
// dlsym and clears the failed lookup's message with dlerror; dlerror translates the message, and
// the translation asks for the same lock for reading. glibc refuses the read lock to the thread
// that holds the write lock, but the translation's unlock still runs: it releases newlocale's
// write lock, and newlocale's own unlock then drives the lock's reader count below zero. Every
// later user of the lock (the library's destructor at exit, a later newlocale) waits forever, and
// the host hangs. Defining the symbol that the runtime looks up leaves dlerror nothing to
// translate. The runtime calls it only for names mangled the way it demangles, which nothing in
// these processes has.

#include <cstddef>

extern "C" char* swift_demangle (const char* /*mangled*/,
                                 std::size_t /*length*/,
                                 char* /*output*/,
                                 std::size_t* /*outputLength*/,
                                 unsigned /*flags*/)
{
    return nullptr;
}
