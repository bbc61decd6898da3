/*
 * Runs one project chunk through a restore target and reports each broken rule as one sentence.
 * run first brings the target to a fixed prior state, restoring it only when the target's saved
 * bytes differ from it. It then decodes the chunk itself, hands the same bytes to the target, and
 * compares what the target saves. On a refusal the saved bytes must equal the prior bytes; on an
 * acceptance they must equal the round-tripped chunk from checkAccepted. DecoderRestore is the
 * target for the two-argument run: it keeps only the applied chunk.
 */
#include "ProjectStateRestoreCheck.h"

#include "plugin/PluginProjectState.h"

#include <juce_data_structures/juce_data_structures.h>

#include <algorithm>
#include <climits>

namespace corvale::test
{
namespace
{

// Serializes the tree in ValueTree's binary stream form, the form every chunk below takes.
juce::MemoryBlock chunkOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    return out.getMemoryBlock();
}

// The encoder's success flag and error text are dropped, so callers can tell a failed encode only
// by an empty block.
juce::MemoryBlock encodedOrEmpty (const PluginProjectState& state)
{
    juce::MemoryBlock chunk;
    juce::String error;
    encodePluginProjectState (state, chunk, error);
    return chunk;
}

// Applied before every chunk: nothing in it is a default, so a refusal that resets or touches
// any field shows in the bytes.
PluginProjectState priorState()
{
    PluginProjectState state;
    state.selectedDeviceUid = "hw:CARD=Prior,DEV=0";
    state.acquisitionMode = AcquisitionMode::Stereo;
    state.firstPhysicalChannel = 3;
    state.secondPhysicalChannel = 6;
    state.stereoToMonoPolicy = StereoToMonoPolicy::Left;
    state.requestedBufferSize = 256;
    state.requestedPhysicalSampleRate = 96000.0;
    state.transportPolicy = AudioTransportPolicy::Live;
    return state;
}

// The three legacy feasibility sources; checkAccepted requires that a state migrated from any of
// them comes out with acquisition disabled.
bool isFeasibilityForm (PluginProjectStateSource source)
{
    return source == PluginProjectStateSource::LegacyFeasibilitySchema1 || source == PluginProjectStateSource::LegacyFeasibilitySchema2 || source == PluginProjectStateSource::LegacyFeasibilitySchema3;
}

// What setStateInformation does with the decoder's answer: the decoded state replaces the applied
// one only when it also encodes, and a save writes the applied state's chunk (kept from the
// restore: encoding is pure, and the replays save twice per chunk).
class DecoderRestore final : public ProjectStateRestoreCheck::Target
{
public:
    // Constructed from priorState, a fresh instance already saves the prior bytes, so run's first
    // restore is skipped for it.
    explicit DecoderRestore (const PluginProjectState& initial) : appliedChunk (encodedOrEmpty (initial)) {}

    void restore (const void* data, int sizeInBytes) override
    {
        // A negative size is clamped to 0 before the unsigned cast. For example, -5 reaches the
        // decoder as an empty input instead of a huge length.
        juce::String error;
        const auto decoded =
            decodePluginProjectState (data, static_cast<std::size_t> (std::max (sizeInBytes, 0)), error);
        // A refusal leaves appliedChunk untouched, which is what run checks against the prior
        // bytes.
        if (! decoded.has_value())
            return;
        // A decoded state that fails to encode is ignored in the same way, and the previous chunk
        // stays applied.
        if (auto chunk = encodedOrEmpty (decoded->state); ! chunk.isEmpty())
            appliedChunk = std::move (chunk);
    }

    juce::MemoryBlock save() override { return appliedChunk; }

private:
    juce::MemoryBlock appliedChunk;
};

// The rules for an accepted chunk that concern the decoder alone; returns the chunk its state
// encodes to (empty when it does not encode).
juce::MemoryBlock checkAccepted (const PluginProjectStateDecodeResult& decoded, const juce::String& error,
                                 juce::StringArray& broken)
{
    if (error.isNotEmpty())
        broken.add ("Accepted with an error: " + error);
    // The flag and the note must agree: migrated requires a non-empty message, and not migrated
    // requires an empty one.
    if (decoded.migrated != decoded.message.isNotEmpty())
        broken.add ("The migration flag and its note disagree: \"" + decoded.message + "\".");
    if (isFeasibilityForm (decoded.source) && decoded.state.acquisitionIntentEnabled)
        broken.add ("A feasibility state was restored with acquisition enabled.");

    if (const auto valid = decoded.state.validate(); valid.failed())
        broken.add ("An accepted state does not validate: " + valid.getErrorMessage());

    juce::MemoryBlock chunk;
    juce::String encodeError;
    // The empty return makes run compare the target's save with an empty block, so a target that
    // still saves something is reported a second time.
    if (! encodePluginProjectState (decoded.state, chunk, encodeError) || chunk.isEmpty())
    {
        broken.add ("An accepted state does not encode: " + encodeError);
        return {};
    }

    juce::String againError;
    const auto again = decodePluginProjectState (chunk.getData(), chunk.getSize(), againError);
    if (! again.has_value())
    {
        broken.add ("An accepted state's own chunk is refused: " + againError);
        // The chunk is returned even though its re-decode failed, so run can still compare the
        // target's save with it.
        return chunk;
    }
    if (again->state != decoded.state)
        broken.add ("An accepted state changes through a save and a load.");
    // A re-read of the encoder's own output must come back as schema 5 with nothing migrated.
    if (again->migrated || again->source != PluginProjectStateSource::CurrentSchema5)
        broken.add ("An accepted state's own chunk is not read as the current schema.");
    // Byte stability: encode(decode(encode(s))) must equal encode(s), not merely decode to an
    // equal state.
    if (encodedOrEmpty (again->state) != chunk)
        broken.add ("An accepted state encodes to other bytes after a save and a load.");
    return chunk;
}

} // namespace

juce::StringArray ProjectStateRestoreCheck::run (const void* data, std::size_t size, Target& target)
{
    juce::StringArray broken;

    // A target already holding the known state (after a refusal, say) is not restored again:
    // a chunk costs a handful of tree reads and writes, and replays run thousands of them.
    static const auto prior = encodedOrEmpty (priorState());
    // prior is computed once per process and shared by every call, including fuzzer iterations.
    if (target.save() != prior)
    {
        target.restore (prior.getData(), static_cast<int> (prior.getSize()));
        // If the target cannot reproduce the prior bytes, every later comparison would be
        // meaningless, so the check stops here.
        if (target.save() != prior)
        {
            broken.add ("The known state did not restore to its own bytes.");
            return broken;
        }
    }

    // Seeding the error with a non-empty value means an acceptance that leaves it untouched trips
    // checkAccepted's first rule. A refusal that sets no message fails the known-refusal lookup.
    juce::String error = "stale";
    const auto decoded = decodePluginProjectState (data, size, error);
    // Target takes an int size, so sizes above INT_MAX are clamped for it, while the decoder above
    // sees the full size.
    target.restore (data, static_cast<int> (std::min<std::size_t> (size, INT_MAX)));
    const auto saved = target.save();

    if (! decoded.has_value())
    {
        // Messages must match the known set character for character.
        if (knownRefusals().count (error) == 0)
            broken.add ("Refused with an unknown message: \"" + error + "\".");
        if (saved != prior)
            broken.add ("A refused chunk changed the applied state's bytes.");
        return broken;
    }

    const auto chunk = checkAccepted (*decoded, error, broken);
    // The target's save must be exactly the bytes checkAccepted produced, which is empty when the
    // state did not encode.
    if (saved != chunk)
        broken.add ("After an accepted chunk the saved bytes are not the accepted state's chunk.");
    return broken;
}

juce::StringArray ProjectStateRestoreCheck::run (const void* data, std::size_t size)
{
    // A fresh target per call, so no state carries over between fuzzer inputs.
    DecoderRestore target (priorState());
    return run (data, size, target);
}

const std::set<juce::String>& ProjectStateRestoreCheck::knownRefusals()
{
    static const std::set<juce::String> errors {
        "The project-state payload size is invalid.",
        "The project-state payload is corrupt or truncated.",
        "The project-state schema is missing.",
        "The project-state container or schema is unsupported.",
        "The Corvale 1.0 project state is malformed.",
        "The project state contains an unsupported topology choice.",
        "The Corvale schema-4 project state is malformed.",
        "The Corvale schema-3 project state is malformed.",
        "The schema-3 project state contains an unsupported topology choice.",
        "The legacy Corvale project state is malformed.",
        "The legacy physical-channel selection is malformed.",
        "The legacy feasibility state is malformed.",
        "The selected device UID exceeds the project-state limit.",
        "Enabled acquisition has no selected device identity.",
        "A physical-channel selection is outside the supported range.",
        "Stereo acquisition requires two distinct physical channels.",
        "The requested device buffer is outside the supported product set.",
        "The requested physical sample rate is outside the supported product set.",
        "The transport policy is outside the supported product set.",
    };
    return errors;
}

std::vector<juce::MemoryBlock> ProjectStateRestoreCheck::validChunksOfEverySchema()
{
    // Every field is set away from its default, so the later schema forms still carry non-default
    // values after properties are dropped.
    PluginProjectState stereo;
    stereo.selectedDeviceUid = "hw:CARD=USB,DEV=0";
    stereo.acquisitionMode = AcquisitionMode::Stereo;
    stereo.firstPhysicalChannel = 2;
    stereo.secondPhysicalChannel = 5;
    stereo.requestedBufferSize = 64;
    stereo.requestedPhysicalSampleRate = 44100.0;
    stereo.acquisitionIntentEnabled = true;
    stereo.transportPolicy = AudioTransportPolicy::Live;

    // Schema 4 is the current tree without transportPolicy and with the version relabelled. Schema
    // 3 then also drops the sample rate.
    auto schema4 = stereo.toValueTree();
    schema4.removeProperty ("transportPolicy", nullptr);
    schema4.setProperty ("schemaVersion", 4, nullptr);

    auto schema3 = schema4.createCopy();
    schema3.removeProperty ("requestedPhysicalSampleRate", nullptr);
    schema3.setProperty ("schemaVersion", 3, nullptr);

    // The order is relied on: WriteStateCorpusSeeds reads index 1 as the stereo chunk and names
    // the chunks by position.
    std::vector<juce::MemoryBlock> chunks { chunkOf (PluginProjectState {}.toValueTree()),
                                            chunkOf (stereo.toValueTree()), chunkOf (schema4),
                                            chunkOf (schema3) };

    for (int schema : { 1, 2 })
    {
        juce::ValueTree legacy ("corvaleProjectState");
        legacy.setProperty ("schemaVersion", schema, nullptr);
        legacy.setProperty ("selectedDeviceUid", "hw:CARD=USB,DEV=0", nullptr);
        legacy.setProperty ("physicalChannelIntentKind", "explicit", nullptr);
        // Schema 1 carries a single index, "3", and schema 2 carries two, "0,1".
        legacy.setProperty ("physicalChannelIndices", schema == 1 ? "3" : "0,1", nullptr);
        legacy.setProperty ("acquisitionIntentEnabled", true, nullptr);
        chunks.push_back (chunkOf (legacy));
    }

    for (int schema : { 1, 2, 3 })
    {
        juce::ValueTree feasibility ("CorvaleFeasibilityState");
        feasibility.setProperty ("schemaVersion", schema, nullptr);
        feasibility.setProperty ("selectedDeviceUid", "hw:CARD=Old,DEV=0", nullptr);
        // Each feasibility tree also carries a levels array and an empty device child.
        feasibility.setProperty ("levels", juce::Array<juce::var> { 0.5, 1 }, nullptr);
        feasibility.appendChild (juce::ValueTree ("device"), nullptr);
        chunks.push_back (chunkOf (feasibility));
    }
    return chunks;
}

} // namespace corvale::test
