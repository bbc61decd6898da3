#pragma once

#include "bridge/AudioInputBlockConsumer.h"
#include "bridge/AudioInputStreamFacts.h"
#include "bridge/AudioInputStreamPreparationResult.h"
#include "bridge/AudioInputStreamTransitionReason.h"

#include <cstdint>

namespace corvale
{

// How the device side tells the bridge about the streams it opens and closes. The device
// controller and the input engine hold this and never the bridge's own class.
class AudioInputStreamLifecycle
{
public:
    virtual ~AudioInputStreamLifecycle() = default;

    // Message thread, once per opened stream, before the device starts.
    virtual AudioInputStreamPreparationResult prepareForStream (const AudioInputStreamFacts& facts) = 0;

    // Message thread, or the host's real-time thread: lock-free.
    virtual void beginStreamTransition (AudioInputStreamTransitionReason reason) noexcept = 0;

    // Device notification threads; ignored unless the generation is the accepted stream's.
    virtual void noteProducerStopped (std::uint64_t streamGeneration) noexcept = 0;
    virtual void confirmProducerDeviceLoss (std::uint64_t streamGeneration) noexcept = 0;

    // Message thread, after the engine was released.
    virtual void releaseFromStream() = 0;

    // Null while no stream is accepted.
    virtual AudioInputBlockConsumer* getRealtimeInputConsumer() noexcept = 0;
};

} // namespace corvale
