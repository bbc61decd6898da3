/*
 * Maps a transport policy to its display text; anything other than Live reads "Protected".
 */
#include "bridge/AudioTransportPolicy.h"

namespace corvale
{

const char* getTransportPolicyDisplayText (AudioTransportPolicy policy) noexcept
{
    return policy == AudioTransportPolicy::Live ? "Live" : "Protected";
}

} // namespace corvale
