/*
 * Converts an acquisition mode to its display name; anything not Mono reads "Stereo".
 */
#include "acquisition/AcquisitionMode.h"

namespace corvale
{

juce::String toString (AcquisitionMode mode)
{
    return mode == AcquisitionMode::Mono ? "Mono" : "Stereo";
}

} // namespace corvale
