#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace corvale
{

// What an opened device actually runs at, handed to the bridge once per opened stream.
struct AudioInputStreamFacts
{
    juce::String deviceUid;
    std::int32_t deviceInputChannelCount = 0;
    std::vector<std::int32_t> activeInputChannels; // zero-based physical indices, ascending
    juce::BigInteger activeChannelMask;
    double sampleRate = 0.0;
    std::int32_t bufferSizeSamples = 0;
    std::uint64_t streamGeneration = 0; // never 0 for a real stream
};

} // namespace corvale
