#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace corvale
{

// What the started device actually runs at.
struct ActiveInputFormat
{
    double sampleRate = 0.0;
    std::int32_t bufferSizeSamples = 0;
    std::int32_t inputLatencySamples = 0;
    std::int32_t deviceInputChannelCount = 0;
    juce::BigInteger activeChannelMask;
};

} // namespace corvale
