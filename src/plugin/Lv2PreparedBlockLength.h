#pragma once

#include <cstdint>
#include <optional>

namespace corvale
{

// The block size the LV2 plug-in is prepared for, from the two sizes an LV2 host may announce
// at instantiation: the largest block it could ever send (buf-size maxBlockLength) and the
// block it will send in normal running (buf-size nominalBlockLength). Hosts size the maximum
// for their worst case (Ardour announces 8192 for every engine and for export, and runs at its
// engine's block); the Protected delay sized for that maximum would add latency for blocks
// that never come. So the nominal size wins when it is given and lies in 1 ... maximum (or
// no maximum is given); otherwise the maximum. A larger block than the prepared one is the
// processor's oversized-block case (silent and counted), and JUCE's wrapper grows its own
// buffer for it once, on the audio thread: the host cannot re-announce its size to a JUCE LV2
// plug-in, which has no options interface. 0 when neither size is usable.
int lv2PreparedBlockLength (std::optional<std::int64_t> maxBlockLength, std::optional<std::int64_t> nominalBlockLength);

} // namespace corvale
