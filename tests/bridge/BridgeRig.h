#pragma once

#include "bridge/FeasibilityAudioBridge.h"
#include "simulation/BridgeSimulator.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvale::test
{

// Drives one bridge by hand: blocks are pushed and pulled one at a time with explicit stamps,
// so a test controls exactly what the bridge sees. Times are nanoseconds on a clock that starts
// at one second.
class BridgeRig
{
public:
    static constexpr std::uint64_t kClockBase = 1000000000ULL;

    BridgeRig() : bridge (std::make_shared<FeasibilityAudioBridge>()) {}

    static AudioInputStreamFacts makeFacts (double rate, int buffer, int channels, std::uint64_t generation)
    {
        return simulation::makeStreamFacts (rate, buffer, channels, generation);
    }

    bool prepareHost (double rate = 48000.0, int maximumBlock = 256)
    {
        hostRate = rate;
        return bridge->prepareHost (rate, maximumBlock, 2);
    }

    bool prepareStream (double rate = 48000.0, int buffer = 256, int channels = 2)
    {
        deviceRate = rate;
        deviceBuffer = buffer;
        deviceFrames = 0;
        block.assign (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (buffer), 0.0f));
        pointers.clear();
        for (auto& channel : block)
            pointers.push_back (channel.data());
        return bridge->prepareForStream (makeFacts (rate, buffer, channels, ++generation))
            == AudioInputStreamPreparationResult::Accepted;
    }

    // The stamp of the device block that ends at device frame `endFrame`.
    std::uint64_t stampForFrame (std::uint64_t endFrame) const
    {
        return kClockBase + static_cast<std::uint64_t> (std::llround (static_cast<double> (endFrame) * 1.0e9 / deviceRate));
    }

    // Pushes one full device block whose samples are value(frame index).
    template <typename Signal>
    void pushBlock (Signal&& value)
    {
        for (std::size_t ch = 0; ch < block.size(); ++ch)
            for (int i = 0; i < deviceBuffer; ++i)
                block[ch][static_cast<std::size_t> (i)] = value (deviceFrames + static_cast<std::uint64_t> (i));
        AudioInputBlockContext context;
        context.streamGeneration = generation;
        context.deviceFramePosition = deviceFrames;
        context.sampleRate = deviceRate;
        context.hostTimeNanoseconds = stampForFrame (deviceFrames + static_cast<std::uint64_t> (deviceBuffer));
        context.hostTimeValid = true;
        bridge->processInputBlock (pointers.data(), static_cast<int> (pointers.size()), deviceBuffer, context);
        deviceFrames += static_cast<std::uint64_t> (deviceBuffer);
    }

    void pushBlock (float value = 0.25f)
    {
        pushBlock ([value] (std::uint64_t) { return value; });
    }

    // One host block at host sample position `position`; its time follows from the position.
    bool pullBlock (juce::AudioBuffer<float>& buffer, std::uint64_t position)
    {
        buffer.clear();
        const auto time = kClockBase + static_cast<std::uint64_t> (std::llround (static_cast<double> (position) * 1.0e9 / hostRate));
        bridge->processHostBlock (buffer, false, position, time);
        return ! buffer.hasBeenCleared();
    }

    // Pulls the next host block of the buffer's size, keeping a running position.
    bool pullNext (juce::AudioBuffer<float>& buffer)
    {
        const bool rendered = pullBlock (buffer, hostPosition);
        hostPosition += static_cast<std::uint64_t> (buffer.getNumSamples());
        return rendered;
    }

    // Device and host in lockstep at equal rates: one device block, then host blocks until
    // the host has caught up with it.
    void runLockstep (juce::AudioBuffer<float>& buffer, int deviceBlocks)
    {
        for (int b = 0; b < deviceBlocks; ++b)
        {
            pushBlock();
            const auto deviceTime = static_cast<double> (deviceFrames) / deviceRate;
            while (static_cast<double> (hostPosition) / hostRate <= deviceTime)
                pullNext (buffer);
        }
    }

    FeasibilityBridgeDiagnostics diagnostics() const { return bridge->getDiagnostics(); }

    std::shared_ptr<FeasibilityAudioBridge> bridge;
    double hostRate = 48000.0;
    double deviceRate = 48000.0;
    int deviceBuffer = 256;
    std::uint64_t generation = 0;
    std::uint64_t deviceFrames = 0;
    std::uint64_t hostPosition = 0;
    std::vector<std::vector<float>> block;
    std::vector<const float*> pointers;
};

} // namespace corvale::test
