#pragma once

#include <cstdint>

namespace corvale
{

// What the bridge answers when a stream is offered to it. The device side does not
// branch on it: a rejected stream simply yields a null consumer.
enum class AudioInputStreamPreparationResult : std::uint32_t
{
    Accepted = 1,
    Rejected = 2
};

} // namespace corvale
