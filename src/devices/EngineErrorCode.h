#pragma once

#include <cstdint>

namespace corvale
{

// Why an open failed. Values 1 and 3 are never produced.
enum class EngineErrorCode : std::int32_t
{
    Ok = 0,
    ChannelCountMismatch = 2,
    DeviceNotAvailable = 4,
    ChannelSelectionInvalid = 5,
    SampleRateUnavailable = 6,
    BufferSizeUnavailable = 7,
    DeviceCreationFailed = 8,
    OpenFailed = 9,
    StartFailed = 10,
    ChannelMaskMismatch = 11
};

} // namespace corvale
