#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

// Exactly what to open: no part of it is ever silently substituted.
struct AudioDeviceOpenRequest
{
    juce::String deviceUid;
    juce::BigInteger inputChannelMask;  // bit i = zero-based physical channel i
    double sampleRate = 0.0;            // 0 or less: the device's default rate
    std::int32_t bufferSizeSamples = 0; // 0 or less: 128
};

} // namespace corvale
