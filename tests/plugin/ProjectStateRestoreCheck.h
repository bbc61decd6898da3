#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <set>
#include <vector>

namespace corvale::test
{

// One chunk through a restore, as a host's project load reaches the plug-in, and the rules that
// must hold afterwards whatever the bytes were. The coverage-guided fuzzer and the corpus replay
// test both run chunks through this one check, so what the fuzzer explores is what the test
// command holds the decoder to.
//
// The rules, each broken one reported as one sentence:
// - a refused chunk is refused with one of the known messages and leaves the bytes of the state
//   applied before it exactly as they were;
// - an accepted chunk gives a state that validates and encodes to a non-empty chunk, which
//   decodes again to the same state (current schema, nothing migrated) and encodes to the same
//   bytes; afterwards the target saves exactly that chunk.
class ProjectStateRestoreCheck
{
public:
    // What holds the applied state: the processor itself, or for the fuzzer (which builds nothing
    // but the decoder) the restore reduced to what the processor does with the decoder's answer.
    class Target
    {
    public:
        virtual ~Target() = default;
        virtual void restore (const void* data, int sizeInBytes) = 0;
        virtual juce::MemoryBlock save() = 0;
    };

    // Restores a known state first, then the chunk over it.
    static juce::StringArray run (const void* data, std::size_t size, Target& target);

    // The same, against the reduced restore.
    static juce::StringArray run (const void* data, std::size_t size);

    // Every message a refusal may give.
    static const std::set<juce::String>& knownRefusals();

    // A valid chunk of every form the decoder reads, in this order: the current schema's defaults
    // and a stereo, enabled, Live state, then schemas 4 and 3, the older production schemas 1
    // and 2, and the feasibility schemas 1 to 3.
    static std::vector<juce::MemoryBlock> validChunksOfEverySchema();

    // Every saved form, as the decoder's source values (0 to this minus 1).
    static constexpr int numSources = 8;
};

} // namespace corvale::test
