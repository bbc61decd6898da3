#pragma once

#include <cstdint>

namespace corvale
{

// Protected sizes the bridge's delay for the host's largest announced block; Live sizes it
// for blocks of 128 samples and silences larger ones.
enum class AudioTransportPolicy : std::uint8_t
{
    Protected = 0,
    Live = 1
};

const char* getTransportPolicyDisplayText (AudioTransportPolicy policy) noexcept;

} // namespace corvale
