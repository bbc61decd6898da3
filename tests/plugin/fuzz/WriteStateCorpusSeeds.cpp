// Writes the hand-made seeds of the project-state corpus: a valid chunk of every saved form, and
// the edge chunks a damaged or hostile project holds (cut short, too long, oversized device UIDs,
// properties named twice, empty binary values, values of the wrong kind). The fuzzer starts from
// them and the replay test runs them. Usage: corvale_write_state_corpus_seeds <directory>

#include "../ProjectStateRestoreCheck.h"

#include "plugin/PluginProjectState.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf (const juce::MemoryBlock& block)
{
    // Copies the block's bytes into a plain byte vector.
    const auto* data = static_cast<const std::uint8_t*> (block.getData());
    return Bytes (data, data + block.getSize());
}

Bytes bytesOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    return bytesOf (out.getMemoryBlock());
}

// Appends the text and a terminating zero byte, the layout this writer uses for raw names in the
// hand-built properties.
void appendName (Bytes& bytes, const std::string& text)
{
    bytes.insert (bytes.end(), text.begin(), text.end());
    bytes.push_back (0);
}

// The valid stereo, enabled, Live chunk of the current schema, which every variant starts from.
juce::ValueTree current()
{
    // All schema chunks are rebuilt and parsed again on each call, so every caller gets its own
    // tree and may edit it freely.
    const auto chunk = corvale::test::ProjectStateRestoreCheck::validChunksOfEverySchema().at (1);
    return juce::ValueTree::readFromData (chunk.getData(), chunk.getSize());
}

juce::ValueTree currentWith (const char* key, const juce::var& value)
{
    auto tree = current();
    tree.setProperty (key, value, nullptr);
    return tree;
}

juce::ValueTree currentWithout (const char* key)
{
    auto tree = current();
    tree.removeProperty (key, nullptr);
    return tree;
}

// The same shape as the legacy chunks in validChunksOfEverySchema, but with the UID and the index
// list chosen by the caller.
juce::ValueTree legacyProduction (int schema, const juce::String& uid, const juce::String& indices)
{
    juce::ValueTree tree ("corvaleProjectState");
    tree.setProperty ("schemaVersion", schema, nullptr);
    tree.setProperty ("selectedDeviceUid", uid, nullptr);
    tree.setProperty ("physicalChannelIntentKind", "explicit", nullptr);
    tree.setProperty ("physicalChannelIndices", indices, nullptr);
    tree.setProperty ("acquisitionIntentEnabled", true, nullptr);
    return tree;
}

// Unlike the valid feasibility chunks, this tree has no levels array and no device child.
juce::ValueTree feasibility (int schema, const juce::String& uid)
{
    juce::ValueTree tree ("CorvaleFeasibilityState");
    tree.setProperty ("schemaVersion", schema, nullptr);
    tree.setProperty ("selectedDeviceUid", uid, nullptr);
    return tree;
}

juce::String uidOfBytes (int bytes)
{
    // ASCII characters only, so the UID's UTF-8 length equals bytes. For example, 4097 gives a
    // 4097-byte UID.
    return juce::String::repeatedString ("u", bytes);
}

// A feasibility tree carrying a binary value that makes the chunk exactly `total` bytes long.
Bytes feasibilityOfSize (std::size_t total)
{
    // Worked example for total 65536. The first blob is 32768 bytes and the chunk measures
    // 32768+F, where F is the framing. The second blob is 32768+(65536-(32768+F)) = 65536-F, so
    // the chunk becomes 65536 bytes.
    auto tree = feasibility (2, "hw:CARD=Old,DEV=0");
    tree.setProperty ("blob", juce::MemoryBlock (total / 2, true), nullptr);
    const auto withHalf = bytesOf (tree).size();
    // The value's length header has the same width for both sizes, so the framing is constant.
    tree.setProperty ("blob", juce::MemoryBlock (total / 2 + (total - withHalf), true), nullptr);
    return bytesOf (tree);
}

// A chunk naming `key` a second time: the property count raised by one and the raw property
// appended after the last one (trees with no children end in a single zero byte).
Bytes withRepeatedProperty (Bytes bytes, std::size_t propertyCountAt, const Bytes& property)
{
    // The property count follows the type name as a length byte and then its value, so +1 is the
    // count's first value byte. A single increment is correct while the count fits in that byte.
    ++bytes[propertyCountAt + 1];
    // The insert goes before the final byte, which is the zero child count, so the extra property
    // lands after the existing ones.
    bytes.insert (bytes.end() - 1, property.begin(), property.end());
    return bytes;
}

Bytes repeatedDevice()
{
    Bytes property;
    appendName (property, "selectedDeviceUid");
    // The size 6 covers one type byte plus "hw:X" and its terminating zero: 1+4+1.
    property.insert (property.end(), { 1, 6, 5 }); // a 6-byte string value
    appendName (property, "hw:X");
    // The offset is the type name's length plus its zero byte, where the property count begins.
    return withRepeatedProperty (bytesOf (current()), std::string ("corvaleProjectState").size() + 1,
                                 property);
}

Bytes repeatedEmptyBinary()
{
    auto tree = feasibility (2, "hw:CARD=Old,DEV=0");
    // The tree gets an empty blob first, so the appended property repeats a name that is already
    // present.
    tree.setProperty ("blob", juce::MemoryBlock(), nullptr);
    Bytes property;
    appendName (property, "blob");
    // The size 1 covers only the type byte, so the value has no data bytes.
    property.insert (property.end(), { 1, 1, 8 }); // an empty binary value
    return withRepeatedProperty (bytesOf (tree), std::string ("CorvaleFeasibilityState").size() + 1,
                                 property);
}

struct Seed
{
    std::string name;
    Bytes bytes;
};

std::vector<Seed> seeds()
{
    std::vector<Seed> all;
    const char* const validNames[] = { "valid-schema5-default", "valid-schema5-stereo", "valid-schema4",
                                       "valid-schema3", "valid-legacy1", "valid-legacy2",
                                       "valid-feasibility1", "valid-feasibility2", "valid-feasibility3" };
    const auto valid = corvale::test::ProjectStateRestoreCheck::validChunksOfEverySchema();
    // Names are paired with chunks by position, stopping at whichever list is shorter.
    for (std::size_t i = 0; i < valid.size() && i < std::size (validNames); ++i)
        all.push_back ({ validNames[i], bytesOf (valid[i]) });

    // The valid stereo chunk is the base for the truncation and trailing-byte variants.
    const auto stereo = bytesOf (current());
    all.push_back ({ "edge-empty", {} });
    all.push_back ({ "edge-truncated-last-byte", Bytes (stereo.begin(), stereo.end() - 1) });
    all.push_back ({ "edge-truncated-half", Bytes (stereo.begin(), stereo.begin() + stereo.size() / 2) });
    {
        auto trailing = stereo;
        trailing.push_back (0);
        all.push_back ({ "edge-trailing-byte", trailing });
    }
    // One chunk sits exactly at the chunk-size limit and one is a byte over it.
    all.push_back ({ "edge-size-65536", feasibilityOfSize (corvale::maxProjectStateChunkBytes) });
    all.push_back ({ "edge-size-65537", feasibilityOfSize (corvale::maxProjectStateChunkBytes + 1) });

    // The same UID at 4096 bytes and at one byte more, then the longer one in each older form.
    all.push_back ({ "edge-uid-4096-schema5", bytesOf (currentWith ("selectedDeviceUid", uidOfBytes (4096))) });
    all.push_back ({ "edge-uid-4097-schema5", bytesOf (currentWith ("selectedDeviceUid", uidOfBytes (4097))) });
    // This is built the same way as schema 4 in validChunksOfEverySchema, then given the long UID.
    auto schema4 = currentWithout ("transportPolicy");
    schema4.setProperty ("schemaVersion", 4, nullptr);
    schema4.setProperty ("selectedDeviceUid", uidOfBytes (4097), nullptr);
    all.push_back ({ "edge-uid-4097-schema4", bytesOf (schema4) });
    all.push_back ({ "edge-uid-4097-legacy1", bytesOf (legacyProduction (1, uidOfBytes (4097), "3")) });
    all.push_back ({ "edge-uid-4097-legacy2", bytesOf (legacyProduction (2, uidOfBytes (4097), "0,1")) });
    all.push_back ({ "edge-uid-4097-feasibility3", bytesOf (feasibility (3, uidOfBytes (4097))) });

    all.push_back ({ "edge-repeated-device", repeatedDevice() });
    all.push_back ({ "edge-repeated-empty-binary", repeatedEmptyBinary() });
    {
        auto tree = feasibility (1, "hw:CARD=Old,DEV=0");
        tree.setProperty ("blob", juce::MemoryBlock(), nullptr);
        all.push_back ({ "edge-empty-binary", bytesOf (tree) });
    }

    all.push_back ({ "edge-schema-missing", bytesOf (currentWithout ("schemaVersion")) });
    all.push_back ({ "edge-schema-6", bytesOf (currentWith ("schemaVersion", 6)) });
    all.push_back ({ "edge-schema-as-text", bytesOf (currentWith ("schemaVersion", "5")) });
    all.push_back ({ "edge-schema-as-int64", bytesOf (currentWith ("schemaVersion", juce::int64 (5))) });
    // transportPolicy is dropped while the version stays 5.
    all.push_back ({ "edge-schema5-nine-properties", bytesOf (currentWithout ("transportPolicy")) });
    all.push_back ({ "edge-schema5-extra-property", bytesOf (currentWith ("extra", 1)) });
    all.push_back ({ "edge-schema5-transport-2", bytesOf (currentWith ("transportPolicy", 2)) });
    all.push_back (
        { "edge-schema5-rate-nan",
          bytesOf (currentWith ("requestedPhysicalSampleRate", std::numeric_limits<double>::quiet_NaN())) });
    all.push_back (
        { "edge-schema5-rate-47999.6", bytesOf (currentWith ("requestedPhysicalSampleRate", 47999.6)) });
    all.push_back ({ "edge-schema5-same-channels", bytesOf (currentWith ("secondPhysicalChannel", 2)) });
    all.push_back ({ "edge-schema5-channel-256", bytesOf (currentWith ("firstPhysicalChannel", 256)) });
    all.push_back ({ "edge-schema5-mode-2", bytesOf (currentWith ("acquisitionMode", 2)) });
    all.push_back ({ "edge-schema5-buffer-100", bytesOf (currentWith ("requestedBufferSize", 100)) });
    all.push_back ({ "edge-schema5-enabled-without-device", bytesOf (currentWith ("selectedDeviceUid", "")) });
    all.push_back ({ "edge-schema5-enabled-as-int", bytesOf (currentWith ("acquisitionIntentEnabled", 1)) });
    {
        auto tree = current();
        tree.appendChild (juce::ValueTree ("child"), nullptr);
        all.push_back ({ "edge-schema5-with-child", bytesOf (tree) });
    }
    all.push_back (
        { "edge-legacy2-indices-repeated", bytesOf (legacyProduction (2, "hw:CARD=USB,DEV=0", "1,1")) });
    // 2147483648 is one past the largest 32-bit signed int.
    all.push_back ({ "edge-legacy2-indices-overflow",
                     bytesOf (legacyProduction (2, "hw:CARD=USB,DEV=0", "0,2147483648")) });
    all.push_back (
        { "edge-legacy1-three-indices", bytesOf (legacyProduction (1, "hw:CARD=USB,DEV=0", "0,1,2")) });
    // 2147483647 is exactly the largest 32-bit signed int.
    all.push_back (
        { "edge-legacy1-index-2147483647", bytesOf (legacyProduction (1, "hw:CARD=USB,DEV=0", "2147483647")) });
    all.push_back ({ "edge-legacy1-no-device", bytesOf (legacyProduction (1, "", "0")) });
    all.push_back ({ "edge-feasibility4", bytesOf (feasibility (4, "hw:CARD=Old,DEV=0")) });
    all.push_back ({ "edge-feasibility-uid-as-int",
                     bytesOf (feasibility (1, "x").setProperty ("selectedDeviceUid", 7, nullptr)) });
    all.push_back ({ "edge-other-type",
                     bytesOf (juce::ValueTree ("SomethingElse").setProperty ("schemaVersion", 5, nullptr)) });
    return all;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }

    // A relative argument resolves against the working directory, and a directory that already
    // exists counts as success.
    const juce::File directory (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    if (! directory.createDirectory())
    {
        std::fprintf (stderr, "cannot create %s\n", argv[1]);
        return 1;
    }

    for (const auto& seed : seeds())
    {
        // Not File::replaceWithData, which deletes the file instead of writing no bytes.
        const auto path = directory.getChildFile (seed.name).getFullPathName();
        auto* file = std::fopen (path.toRawUTF8(), "wb");
        // The edge-empty seed needs a real zero-length file, which a zero-byte fwrite followed by
        // fclose produces.
        const bool written = file != nullptr && std::fwrite (seed.bytes.data(), 1, seed.bytes.size(), file) == seed.bytes.size();
        // fclose is checked too, since buffered bytes are only flushed at close and can fail
        // there. Exit code 1 means an I/O failure and 2 means a usage error.
        if (file == nullptr || std::fclose (file) != 0 || ! written)
        {
            std::fprintf (stderr, "cannot write %s\n", path.toRawUTF8());
            return 1;
        }
    }
    return 0;
}
