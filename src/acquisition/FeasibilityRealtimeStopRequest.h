#pragma once

#include <cstdint>

namespace corvale
{

// Why the host's audio thread asks acquisition to stop; answered at the next poll.
enum class FeasibilityRealtimeStopRequest : std::int32_t
{
    None = 0,
    PluginBypass = 1,
    HostCallbacksStopped = 2
};

} // namespace corvale
