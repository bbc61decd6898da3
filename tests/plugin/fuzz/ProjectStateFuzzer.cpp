#include "../ProjectStateRestoreCheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// libFuzzer's entry point: each input is a project chunk as a host hands it to the plug-in on a
// load. A broken rule is a finding like a crash: print it and stop, so that libFuzzer keeps the
// input.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto broken = corvale::test::ProjectStateRestoreCheck::run (data, size);
    if (broken.isEmpty())
        return 0;

    for (const auto& rule : broken)
        std::fprintf (stderr, "project-state rule broken: %s\n", rule.toRawUTF8());
    std::abort();
}
