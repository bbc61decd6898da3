/*
 * Maps a stream transition reason to the short text shown in diagnostics, with "unknown" for any
 * value past the table.
 */
#include "bridge/AudioInputStreamTransitionReason.h"

#include <array>

namespace corvale
{

const char* getTransitionReasonDisplayText (AudioInputStreamTransitionReason reason) noexcept
{
    // Indexed by the reason's numeric value starting at 0, so entry order must match the reasons'
    // values; a reason numbered 14 or more reads as "unknown".
    static constexpr std::array<const char*, 14> texts { "none",
                                                         "stream preparation",
                                                         "host release",
                                                         "host reprepare",
                                                         "bypass shutdown",
                                                         "explicit disable",
                                                         "device close/change",
                                                         "acquisition shutdown",
                                                         "confirmed device loss",
                                                         "unexplained producer cessation",
                                                         "project-state restore",
                                                         "transport policy change",
                                                         "oversized Live render",
                                                         "automatic Protected fallback" };
    // A negative underlying value would wrap to a huge index when converted to size_t, so this one
    // comparison rejects values off both ends of the table.
    const auto index = static_cast<std::size_t> (reason);
    return index < texts.size() ? texts[index] : "unknown";
}

} // namespace corvale
