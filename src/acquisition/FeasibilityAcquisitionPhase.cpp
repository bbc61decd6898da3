/*
 * Turns an acquisition phase into its display text and tells which phases count as engaged,
 * meaning a device is being opened or is already running.
 */
#include "acquisition/FeasibilityAcquisitionPhase.h"

#include <array>

namespace corvale
{

juce::String toString (FeasibilityAcquisitionPhase phase)
{
    // The names are indexed by the phase's numeric value from 0 to 11, so their order must follow
    // the enumeration exactly; adding or reordering a phase means changing this table and its size
    // of 12 too.
    static constexpr std::array<const char*, 12> names { "inactive",
                                                         "devices available",
                                                         "selected device unavailable",
                                                         "requesting permission",
                                                         "opening",
                                                         "awaiting callbacks",
                                                         "active",
                                                         "stopping",
                                                         "suspended",
                                                         "device lost",
                                                         "busy",
                                                         "error" };
    // Widening to a signed 64-bit index lets any int32 value cast into the enumeration be
    // range-checked, negative values included. For example, both -1 and 12 read as "unknown"
    // instead of indexing past the table.
    const auto index = static_cast<std::int64_t> (phase);
    return index >= 0 && index < static_cast<std::int64_t> (names.size()) ? names[static_cast<std::size_t> (index)]
                                                                          : "unknown";
}

bool isEngagedPhase (FeasibilityAcquisitionPhase phase) noexcept
{
    // Exactly the four phases RequestingPermission, Opening, AwaitingCallbacks and Active return
    // true; every earlier phase and every later one, from Stopping on, returns false.
    return phase == FeasibilityAcquisitionPhase::RequestingPermission || phase == FeasibilityAcquisitionPhase::Opening
        || phase == FeasibilityAcquisitionPhase::AwaitingCallbacks || phase == FeasibilityAcquisitionPhase::Active;
}

} // namespace corvale
