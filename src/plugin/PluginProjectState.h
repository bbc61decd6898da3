#pragma once

#include "acquisition/AcquisitionMode.h"
#include "acquisition/FeasibilityProductSet.h"
#include "acquisition/StereoToMonoPolicy.h"
#include "bridge/AudioTransportPolicy.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvale
{

// The user's acquisition intent as it is saved with the host's project: which device, which
// channels, how a stereo pair folds to mono, which buffer size and physical rate to request,
// whether acquisition should run and which transport policy to use. Everything here is pure:
// values in, values out, no devices and no threads.
struct PluginProjectState
{
    juce::String selectedDeviceUid; // empty: no device
    AcquisitionMode acquisitionMode = AcquisitionMode::Mono;
    std::int32_t firstPhysicalChannel = 0;
    std::int32_t secondPhysicalChannel = 1; // kept but ignored in Mono
    StereoToMonoPolicy stereoToMonoPolicy = StereoToMonoPolicy::SumLR;
    std::int32_t requestedBufferSize = defaultPhysicalBufferSize;
    double requestedPhysicalSampleRate = defaultPhysicalSampleRate;
    bool acquisitionIntentEnabled = false;
    AudioTransportPolicy transportPolicy = AudioTransportPolicy::Protected;

    // Ok, or the first rule the state breaks, with its message.
    juce::Result validate() const;

    // The schema-5 tree, or an invalid tree when the state does not validate.
    juce::ValueTree toValueTree() const;

    // Rates are equal when both are finite and less than 0.5 Hz apart; everything else exactly.
    bool operator== (const PluginProjectState& other) const;
    bool operator!= (const PluginProjectState& other) const { return ! (*this == other); }
};

// Which saved form a state was read from. The values are part of the diagnostics and never change.
enum class PluginProjectStateSource : std::int32_t
{
    CurrentSchema5 = 0,
    ProductionSchema4 = 1,
    LegacyProductionSchema1 = 2,
    LegacyProductionSchema2 = 3,
    ProductionSchema3 = 4,
    LegacyFeasibilitySchema1 = 5,
    LegacyFeasibilitySchema2 = 6,
    LegacyFeasibilitySchema3 = 7
};

struct PluginProjectStateDecodeResult
{
    PluginProjectState state;
    PluginProjectStateSource source = PluginProjectStateSource::CurrentSchema5;
    bool migrated = false; // converted from an older form or adjusted on the way in
    juce::String message;  // the migration or adjustment note; empty unless migrated
};

// Chunks are bounded in both directions.
inline constexpr std::size_t maxProjectStateChunkBytes = 65536;
inline constexpr int maxSelectedDeviceUidBytes = 4096;

// On success the block holds the chunk and the error is empty; on failure the block is
// untouched and the error says why.
bool encodePluginProjectState (const PluginProjectState& state, juce::MemoryBlock& chunk,
                               juce::String& error);

// Reads a chunk from any schema this plug-in ever wrote, in place. The bytes may come from
// anywhere (a damaged or hostile project file): a chunk that is not well formed is refused
// without reading outside it. When the result is empty the error says why; it is cleared on
// entry. Callers holding a signed size pass a negative one as 0.
std::optional<PluginProjectStateDecodeResult>
decodePluginProjectState (const void* data, std::size_t sizeInBytes, juce::String& error);

} // namespace corvale
