#pragma once

#include "bridge/AudioInputBlockConsumer.h"
#include "bridge/AudioInputStreamLifecycle.h"
#include "devices/LevelMeterState.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace corvale
{

// The opened stream as the device controller hands it to the input engine, filled right
// after the device has opened and before it is started.
struct AudioInputStreamPreparation
{
    std::int32_t deviceInputChannelCount = 0;
    std::vector<std::int32_t> activeInputChannels; // zero-based physical indices, ascending
    double sampleRate = 0.0;
    std::int32_t bufferSizeSamples = 0;
    std::int64_t highResolutionTicksPerSecond = 0; // 0 or less switches overrun timing off
    std::uint64_t streamGeneration = 0;
    std::shared_ptr<LevelMeterState> meters;
    AudioInputBlockConsumer* blockConsumer = nullptr;
    AudioInputStreamLifecycle* lifecycle = nullptr;
};

} // namespace corvale
