/*
 * Gives each stereo-to-mono policy its display label, with the sum as the shared fallback.
 */
#include "acquisition/StereoToMonoPolicy.h"

namespace corvale
{

juce::String toString (StereoToMonoPolicy policy)
{
    switch (policy)
    {
    case StereoToMonoPolicy::Left:
        return "Left";
    case StereoToMonoPolicy::Right:
        return "Right";
    case StereoToMonoPolicy::SumLR:
        // SumLR falls through to the same return as out-of-range values.
        break;
    }
    return "Sum L+R";
}

} // namespace corvale
