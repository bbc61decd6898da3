/*
 * Holds decodePluginProjectState to hostile hand-built chunks, to an old-form tree that must still
 * decode, and to two seeded random fuzz loops. The hostile chunks are built byte by byte in the
 * framework's value-tree stream layout. That layout is a null-terminated type name, a compressed
 * property count, each property's null-terminated name and length-prefixed value whose first byte
 * is its type, and then a compressed child count. One fuzz loop starts from
 * ProjectStateRestoreCheck's valid chunk of every schema and the other from random bytes. Both
 * hand each result to the same restore checks the corpus replay uses and count accepted and
 * refused chunks.
 */
#include "plugin/PluginProjectState.h"

#include "ProjectStateRestoreCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace corvale
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// Every hostile chunk must be refused with exactly this message, not merely refused.
const char* const corrupt = "The project-state payload is corrupt or truncated.";

// Serializes a tree with the framework's own writer, giving bytes that the tests then patch or
// decode.
Bytes bytesOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    const auto* data = static_cast<const std::uint8_t*> (out.getData());
    return Bytes (data, data + out.getDataSize());
}

std::optional<PluginProjectStateDecodeResult> decodeBytes (const Bytes& bytes, juce::String& error)
{
    return decodePluginProjectState (bytes.data(), bytes.size(), error);
}

// The null byte ends a name in the stream; `terminate = false` builds a type name that runs to the
// chunk's end.
void append (Bytes& bytes, const std::string& text, bool terminate = true)
{
    bytes.insert (bytes.end(), text.begin(), text.end());
    if (terminate)
        bytes.push_back (0);
}

// The framework's variable-length integer: size byte (bit 7 = negative), then little-endian.
void appendCompressed (Bytes& bytes, std::uint32_t magnitude, bool negative = false)
{
    // Uses the fewest bytes that hold the magnitude: 300 (0x12C) gives length 2, so the output is
    // 0x02, 0x2C, 0x01, and zero is the single byte 0x00.
    std::uint8_t length = magnitude == 0        ? 0
                        : magnitude < 0x100     ? 1
                        : magnitude < 0x10000   ? 2
                        : magnitude < 0x1000000 ? 3
                                                : 4;
    bytes.push_back (static_cast<std::uint8_t> (length | (negative ? 0x80 : 0)));
    for (int i = 0; i < length; ++i)
        bytes.push_back (static_cast<std::uint8_t> (magnitude >> (8 * i)));
}

// 2^31-1, the largest positive 32-bit int, used as a count or size that the chunk never backs with
// data.
constexpr std::uint32_t hugeCount = 0x7fffffff;

// A current-type tree whose first property is "schemaVersion" with the given raw value bytes.
Bytes treeWithSchemaValue (const Bytes& value)
{
    Bytes bytes;
    // Type name, a property count of one, the property's name, the caller's raw value bytes, then
    // zero children, so the value is the only hostile part.
    append (bytes, "corvaleProjectState");
    appendCompressed (bytes, 1);
    append (bytes, "schemaVersion");
    bytes.insert (bytes.end(), value.begin(), value.end());
    appendCompressed (bytes, 0);
    return bytes;
}

// Each level is a tree of type "n" with no properties and one child, except the last, which has
// none; depth 2 gives 'n', 0, 0x00, 0x01, 0x01, 'n', 0, 0x00, 0x00.
Bytes nestedTrees (int depth)
{
    Bytes bytes;
    for (int level = 0; level < depth; ++level)
    {
        append (bytes, "n");
        appendCompressed (bytes, 0);
        appendCompressed (bytes, level + 1 < depth ? 1 : 0);
    }
    return bytes;
}

// Chunks that claim far more than they hold, nest without end or carry broken text. The
// framework's reader alone would reserve gigabytes, recurse until the stack runs out, loop for
// billions of iterations or keep text that string functions later walk past its end; each
// must be refused quickly as corrupt.
TEST (PluginProjectStateHostileChunks, AreRefusedAsCorrupt)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;

    {
        Bytes b;
        append (b, "corvaleProjectState");
        appendCompressed (b, 0);
        // No properties, then a child count of 2^31-1 with no child bytes after it.
        appendCompressed (b, hugeCount);
        cases.push_back ({ "child count of 2^31-1", b });
    }
    {
        Bytes b;
        append (b, "corvaleProjectState");
        appendCompressed (b, hugeCount);
        cases.push_back ({ "property count of 2^31-1", b });
    }
    {
        Bytes b;
        append (b, "corvaleProjectState");
        // Header byte 0x81 is one magnitude byte with the negative bit set, so the count reads as
        // -1.
        appendCompressed (b, 1, true);
        appendCompressed (b, 0);
        cases.push_back ({ "negative property count", b });
    }
    {
        Bytes value;
        appendCompressed (value, 1);
        value.push_back (7); // array
        appendCompressed (value, hugeCount);
        cases.push_back ({ "array of 2^31-1 items", treeWithSchemaValue (value) });
    }
    {
        Bytes value;
        // Claims a value of 2^31-1 bytes whose type byte is binary, with no data after it.
        appendCompressed (value, hugeCount);
        value.push_back (8); // binary
        cases.push_back ({ "binary value of 2 GB", treeWithSchemaValue (value) });
    }
    {
        Bytes value;
        // Declares a 40-byte value while only five bytes follow.
        appendCompressed (value, 40);
        value.push_back (5); // string longer than the chunk
        append (value, "abc");
        cases.push_back ({ "string running past the end", treeWithSchemaValue (value) });
    }
    {
        Bytes value;
        // Each pass opens another one-item array inside the previous one, 12000 deep, with a final
        // zero byte at the bottom.
        for (int i = 0; i < 12000; ++i)
        {
            appendCompressed (value, 1);
            value.push_back (7);
            appendCompressed (value, 1);
        }
        appendCompressed (value, 0);
        cases.push_back ({ "arrays nested 12000 deep", treeWithSchemaValue (value) });
    }
    // The 40-deep case must be refused as well, so the decoder's nesting limit lies far below the
    // depth that exhausts the stack.
    cases.push_back ({ "trees nested 13000 deep", nestedTrees (13000) });
    cases.push_back ({ "trees nested 40 deep", nestedTrees (40) });
    {
        Bytes value { 5, 5, 'a', 'b', 'c', 0xf0 }; // string ending in a lead byte
        cases.push_back ({ "string ending in a cut UTF-8 sequence", treeWithSchemaValue (value) });
    }
    {
        Bytes value { 4, 5, 0xc0, 0x80, 0 }; // overlong encoding of a null
        cases.push_back ({ "overlong UTF-8", treeWithSchemaValue (value) });
    }
    {
        Bytes b;
        append (b, std::string ("corvale\xff", 8));
        appendCompressed (b, 0);
        appendCompressed (b, 0);
        cases.push_back ({ "type name with a byte that is never UTF-8", b });
    }
    {
        Bytes b;
        append (b, "corvaleProjectState");
        appendCompressed (b, 1);
        // An empty name is just its terminating null byte.
        append (b, "");
        appendCompressed (b, 0);
        appendCompressed (b, 0);
        cases.push_back ({ "empty property name", b });
    }
    {
        // An empty type name, then zero properties and zero children.
        Bytes b { 0, 0, 0 };
        cases.push_back ({ "empty type name", b });
    }
    {
        // Header 0x84 means four magnitude bytes with the negative bit; the little-endian bytes 0,
        // 0, 0, 0x80 make 0x80000000, one past the largest positive int.
        Bytes value { 0x84, 0, 0, 0, 0x80 }; // a magnitude of 2^31 that the reader would negate
        cases.push_back ({ "compressed int of -2^31", treeWithSchemaValue (value) });
    }
    {
        // The first value byte, read as a compressed header, asks for five magnitude bytes, one
        // more than appendCompressed ever writes.
        Bytes value { 0x05, 1, 0, 0, 0, 0 };
        cases.push_back ({ "compressed int with five bytes", treeWithSchemaValue (value) });
    }
    {
        Bytes value { 0x05, 1, 5, 0 }; // an int whose four bytes are cut short
        cases.push_back ({ "int value cut short", treeWithSchemaValue (value) });
    }
    {
        Bytes b;
        append (b, "corvaleProjectState", false);
        cases.push_back ({ "type without terminator", b });
    }
    {
        // The reader compares a repeated property's values, which for two empty binary values
        // is a comparison through null pointers.
        Bytes b;
        append (b, "CorvaleFeasibilityState");
        // Three properties: two named blob whose one-byte values are only the binary type byte,
        // then schemaVersion.
        appendCompressed (b, 3);
        append (b, "blob");
        appendCompressed (b, 1);
        b.push_back (8);
        append (b, "blob");
        appendCompressed (b, 1);
        b.push_back (8);
        append (b, "schemaVersion");
        // Value length 5: the int type byte and the four little-endian bytes of 2.
        appendCompressed (b, 5);
        b.insert (b.end(), { 1, 2, 0, 0, 0 }); // the int 2
        appendCompressed (b, 0);
        cases.push_back ({ "property named twice with empty binary values", b });
    }
    {
        // A current chunk naming its device twice: which one a reader keeps is its own affair.
        PluginProjectState state;
        state.selectedDeviceUid = "hw:CARD=USB,DEV=0";
        auto b = bytesOf (state.toValueTree());
        Bytes second;
        append (second, "selectedDeviceUid");
        // Value length 6: the string type byte plus "hw:X" and its null.
        appendCompressed (second, 6);
        second.push_back (5); // a string
        append (second, "hw:X");
        // The property count follows the type name and its null, at offset 20, and the asserts
        // require it as header 1 and the single byte 10. Raising it to 11 and inserting the extra
        // property ahead of the final byte, where a childless tree keeps its zero child count,
        // keeps the count matching the properties present.
        const std::size_t propertyCountAt = std::string ("corvaleProjectState").size() + 1;
        ASSERT_EQ (b[propertyCountAt], 1);
        ASSERT_EQ (b[propertyCountAt + 1], 10);
        b[propertyCountAt + 1] = 11;
        b.insert (b.end() - 1, second.begin(), second.end());
        cases.push_back ({ "current chunk naming its device twice", b });
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each hostile chunk is at most 64 KiB of real bytes; the danger lies in what its counts,
        // lengths and nesting claim.
        ASSERT_LE (c.bytes.size(), 65536u);
        juce::String error;
        EXPECT_FALSE (decodeBytes (c.bytes, error).has_value());
        EXPECT_EQ (error, corrupt);
    }
}

TEST (PluginProjectStateHostileChunks, ReasonableNestingInOldFormsIsStillRead)
{
    // A schema-2 tree with a nested array, a binary value, a device UID holding two-byte and
    // four-byte UTF-8 sequences, and eight levels of children. The decoder must accept it and keep
    // the UID's characters intact.
    juce::ValueTree tree ("CorvaleFeasibilityState");
    tree.setProperty ("schemaVersion", 2, nullptr);
    tree.setProperty ("selectedDeviceUid", juce::String::fromUTF8 ("Caf\xc3\xa9 \xf0\x9f\x8e\xa4"), nullptr);
    juce::Array<juce::var> list { 1, "two", juce::Array<juce::var> { 3.0 } };
    tree.setProperty ("history", list, nullptr);
    tree.setProperty ("blob", juce::var (juce::MemoryBlock ("\x01\x02", 2)), nullptr);
    // ValueTree copies share one tree, so appending to parent grows tree itself; parent then moves
    // down to the new child.
    auto parent = tree;
    for (int i = 0; i < 8; ++i)
    {
        juce::ValueTree child ("layer");
        child.setProperty ("index", i, nullptr);
        parent.appendChild (child, nullptr);
        parent = child;
    }

    juce::String error;
    const auto decoded = decodeBytes (bytesOf (tree), error);
    ASSERT_TRUE (decoded.has_value()) << error;
    EXPECT_EQ (decoded->state.selectedDeviceUid, juce::String::fromUTF8 ("Caf\xc3\xa9 \xf0\x9f\x8e\xa4"));
    EXPECT_EQ (decoded->source, PluginProjectStateSource::LegacyFeasibilitySchema2);
}

//==============================================================================
std::vector<Bytes> seedChunks()
{
    std::vector<Bytes> seeds;
    // One valid chunk per schema form, copied into plain byte vectors for mutation.
    for (const auto& chunk : test::ProjectStateRestoreCheck::validChunksOfEverySchema())
    {
        const auto* data = static_cast<const std::uint8_t*> (chunk.getData());
        seeds.emplace_back (data, data + chunk.getSize());
    }
    return seeds;
}

Bytes mutate (Bytes bytes, const std::vector<Bytes>& seeds, std::mt19937& random)
{
    // Uniform index in [0, n). It returns 0 for n = 0, so calls on an empty chunk never build an
    // invalid range.
    auto below = [&random] (std::size_t n) { return n == 0 ? std::size_t { 0 } : std::uniform_int_distribution<std::size_t> (0, n - 1) (random); };
    // Many of these appear in the hostile cases above as type bytes, count headers or UTF-8 lead
    // bytes, so a single write can land on a boundary.
    static constexpr std::uint8_t interesting[] = { 0x00, 0x01, 0x04, 0x05, 0x07, 0x08,
                                                    0x7f, 0x80, 0x84, 0xc0, 0xf0, 0xff };

    // One to four edits per chunk, each drawn from seven kinds.
    const auto edits = 1 + below (4);
    for (std::size_t e = 0; e < edits; ++e)
    {
        switch (below (7))
        {
        case 0: // flip a bit
            if (! bytes.empty())
                bytes[below (bytes.size())] ^= static_cast<std::uint8_t> (1u << below (8));
            break;
        case 1: // an interesting value
            if (! bytes.empty())
                bytes[below (bytes.size())] = interesting[below (std::size (interesting))];
            break;
        case 2: // insert a byte
            // The position may equal the size, so a byte can also be appended at the end.
            bytes.insert (bytes.begin() + static_cast<std::ptrdiff_t> (below (bytes.size() + 1)),
                          static_cast<std::uint8_t> (below (256)));
            break;
        case 3: // remove a run
            if (! bytes.empty())
            {
                const auto at = below (bytes.size());
                // The length is 1 to min(8, bytes from at to the end), so the erase never passes
                // the end; at the last byte it removes exactly one.
                const auto length = 1 + below (std::min<std::size_t> (8, bytes.size() - at));
                bytes.erase (bytes.begin() + static_cast<std::ptrdiff_t> (at),
                             bytes.begin() + static_cast<std::ptrdiff_t> (at + length));
            }
            break;
        case 4: // cut the end off
            // Keeps a prefix of 0 to size bytes, so the chunk may become empty.
            bytes.resize (below (bytes.size() + 1));
            break;
        case 5: // repeat a run
            if (! bytes.empty())
            {
                const auto at = below (bytes.size());
                const auto length = 1 + below (std::min<std::size_t> (32, bytes.size() - at));
                // The run is copied first because inserting into bytes may reallocate and
                // invalidate iterators into it.
                const Bytes run (bytes.begin() + static_cast<std::ptrdiff_t> (at),
                                 bytes.begin() + static_cast<std::ptrdiff_t> (at + length));
                bytes.insert (bytes.begin() + static_cast<std::ptrdiff_t> (below (bytes.size() + 1)),
                              run.begin(), run.end());
            }
            break;
        default: // splice with another seed
        {
            const auto& other = seeds[below (seeds.size())];
            // Keeps a prefix of this chunk and appends another seed's tail from a random offset;
            // an empty seed adds nothing, since below returns 0.
            bytes.resize (below (bytes.size() + 1));
            const auto from = below (other.size());
            bytes.insert (bytes.end(), other.begin() + static_cast<std::ptrdiff_t> (from), other.end());
            break;
        }
        }
    }
    return bytes;
}

// The same rules the coverage-guided fuzzer and the corpus replay hold every chunk to.
void checkOutcome (const Bytes& bytes, int& accepted, int& rejected)
{
    juce::String error;
    // Counts the chunk as accepted or refused, whichever the decoder did.
    ++(decodeBytes (bytes, error).has_value() ? accepted : rejected);
    // Without a target, the check runs on the decoder alone, as the corpus replay's decoder pass
    // does.
    for (const auto& broken : test::ProjectStateRestoreCheck::run (bytes.data(), bytes.size()))
        ADD_FAILURE() << broken;
}

TEST (PluginProjectStateFuzz, MutatedChunksNeverCrashAndFailWithKnownMessages)
{
    const auto seeds = seedChunks();
    // A fixed seed makes every run mutate the same chunks, so a failure repeats at the same
    // iteration.
    std::mt19937 random (0x5eed);
    int accepted = 0, rejected = 0;

    for (int iteration = 0; iteration < 40000; ++iteration)
    {
        // Seeds are taken in turn, so each schema form gets an equal share of iterations.
        const auto& seed = seeds[static_cast<std::size_t> (iteration) % seeds.size()];
        const auto bytes = mutate (seed, seeds, random);
        SCOPED_TRACE (iteration);
        checkOutcome (bytes, accepted, rejected);
        // Stops at the first failure, leaving the trace on the iteration that caused it rather
        // than on thousands of repeats.
        if (HasFatalFailure() || HasNonfatalFailure())
            break;
    }

    // Mutations that keep a chunk readable and ones that break it both have to occur, or the
    // test has stopped exploring one side.
    EXPECT_GT (accepted, 100);
    EXPECT_GT (rejected, 100);
}

TEST (PluginProjectStateFuzz, RandomBytesNeverCrash)
{
    std::mt19937 random (0xc0ffee);
    int accepted = 0, rejected = 0;

    for (int iteration = 0; iteration < 20000 && ! HasFailure(); ++iteration)
    {
        // Lengths from 1 to 512 bytes of uniform noise.
        Bytes bytes (std::uniform_int_distribution<std::size_t> (1, 512) (random));
        for (auto& b : bytes)
            b = static_cast<std::uint8_t> (random());
        // Half of them start like a real chunk so that the reader gets past the type name.
        if (iteration % 2 == 0)
        {
            const std::string type = iteration % 4 == 0 ? "corvaleProjectState" : "CorvaleFeasibilityState";
            // size() + 1 takes the null from c_str(), so the type name is terminated as in a real
            // chunk.
            bytes.insert (bytes.begin(), type.c_str(), type.c_str() + type.size() + 1);
        }
        SCOPED_TRACE (iteration);
        checkOutcome (bytes, accepted, rejected);
    }
    // Random bytes may never decode, so only refusals are required to occur.
    EXPECT_GT (rejected, 0);
}

} // namespace
} // namespace corvale
