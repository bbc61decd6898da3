#include "devices/HostClockTimebase.h"

#if defined(__linux__)

namespace corvale::detail
{

// The Linux device layer stamps blocks with CLOCK_MONOTONIC nanoseconds already.
bool readHostClockTimebase (std::uint64_t& numerator, std::uint64_t& denominator) noexcept
{
    numerator = 1;
    denominator = 1;
    return true;
}

} // namespace corvale::detail

#endif
