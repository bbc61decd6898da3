/*
 * Turns a permission state into a short lowercase label.
 */
#include "devices/AudioInputPermissionState.h"

namespace corvale
{

juce::String toString (AudioInputPermissionState state)
{
    switch (state)
    {
    case AudioInputPermissionState::NotDetermined:
        return "not determined";
    case AudioInputPermissionState::Denied:
        return "denied";
    case AudioInputPermissionState::Restricted:
        return "restricted";
    case AudioInputPermissionState::Granted:
        return "granted";
    case AudioInputPermissionState::Unknown:
        // Unknown breaks out to share the final return with any value the switch does not list.
        break;
    }
    return "unknown";
}

} // namespace corvale
