#pragma once

#include "bridge/AudioInputBlockContext.h"

namespace corvale
{

// The producer side of the bridge as the device callback sees it.
class AudioInputBlockConsumer
{
public:
    virtual ~AudioInputBlockConsumer() = default;

    // Called on the device's real-time thread once per callback: never blocks or allocates.
    // The pointers are the active channels in ascending physical order; they are only
    // valid for the duration of the call.
    virtual void processInputBlock (const float* const* channels, int numChannels, int numFrames,
                                    const AudioInputBlockContext& context) noexcept = 0;
};

} // namespace corvale
