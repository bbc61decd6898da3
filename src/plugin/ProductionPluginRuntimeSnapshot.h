#pragma once

#include "acquisition/FeasibilityAcquisitionSnapshot.h"
#include "plugin/PluginProjectState.h"

#include <cstdint>

namespace corvale
{

// Everything the window shows, read in one go on the message thread.
struct ProductionPluginRuntimeSnapshot
{
    PluginProjectState projectState;
    FeasibilityAcquisitionSnapshot acquisition;
    std::uint64_t projectStateRestoreSuccesses = 0;
    std::uint64_t projectStateRestoreFailures = 0;
    bool lastRestoreRejected = false;
    bool lastRestoreMigrated = false;
    juce::String lastRestoreMessage;
    std::int32_t reportedLatencySamples = 0;
    std::int32_t hostMaximumBlockSize = 0;
    bool hostPrepared = false;
};

} // namespace corvale
