/*
 * Finds, reads and replaces the plug-in's saved state inside an Ardour session. locate parses the
 * .ardour XML, finds the first Processor of the chosen format with the plug-in's name, and pins
 * down the encoded text. For LV2 that is the StateString literal in the processor's state.ttl; for
 * VST3 it is the chunk element's text in the session file itself. read decodes that text to the
 * plug-in's chunk, and write encodes a new chunk and swaps it into the same file by text
 * replacement. For VST3 the bytes are Ardour's container wrapping a JUCE component state, so both
 * directions go through parseContainer and splitJuceTrailer, and write also goes through
 * serialiseContainer.
 */
#include "daw/ArdourPluginState.h"

#include <cstring>
#include <vector>

namespace corvale::test
{

namespace
{
constexpr const char* pluginName = "Corvale";

// Ardour's VST3 container: "VST3", an int32 version, the 32-character class id, the int64
// offset of the chunk list; the chunks; then "List", an int32 count and per chunk its id, int64
// offset and int64 size. Everything little-endian.
constexpr size_t containerHeaderBytes = 40; // up to the list offset
constexpr size_t chunkIdBytes = 4;

// One chunk: its four-character id and a copy of its bytes.
struct PresetChunk
{
    juce::String id;
    juce::MemoryBlock data;
};

struct PresetContainer
{
    juce::MemoryBlock header; // the first containerHeaderBytes, kept as they were
    std::vector<PresetChunk> chunks;
};

// No bounds check is made here; callers make sure offset + 8 lies inside the block.
juce::int64 readInt64 (const juce::MemoryBlock& block, size_t offset)
{
    return static_cast<juce::int64> (juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (block.getData()) + offset));
}

bool parseContainer (const juce::MemoryBlock& bytes, PresetContainer& container, juce::String& error)
{
    const auto size = bytes.getSize();
    // 48 bytes is the header plus the list offset, the least that must be present before the
    // offset can be read.
    if (size < containerHeaderBytes + 8 || std::memcmp (bytes.getData(), "VST3", chunkIdBytes) != 0)
        return (error = "the VST3 chunk is not Ardour's container"), false;

    const auto listOffset = readInt64 (bytes, containerHeaderBytes);
    // The list must start past byte 0 and leave room for "List" and its int32 count before the
    // end.
    if (listOffset <= 0 || static_cast<size_t> (listOffset) + chunkIdBytes + 4 > size
        || std::memcmp (static_cast<const char*> (bytes.getData()) + listOffset, "List", chunkIdBytes) != 0)
        return (error = "the container's chunk list is missing"), false;

    container.header = juce::MemoryBlock (bytes.getData(), containerHeaderBytes);
    const auto* list = static_cast<const char*> (bytes.getData()) + listOffset;
    // The count comes straight from the file. It is not trusted for sizing: each 20-byte entry is
    // checked against the size before it is read, so a huge count fails as "cut short".
    const auto count = juce::ByteOrder::littleEndianInt (list + chunkIdBytes);
    size_t entry = static_cast<size_t> (listOffset) + chunkIdBytes + 4;
    for (juce::uint32 i = 0; i < count; ++i, entry += chunkIdBytes + 16)
    {
        if (entry + chunkIdBytes + 16 > size)
            return (error = "the container's chunk list is cut short"), false;
        const auto offset = readInt64 (bytes, entry + chunkIdBytes);
        const auto length = readInt64 (bytes, entry + chunkIdBytes + 8);
        if (offset < 0 || length < 0 || static_cast<size_t> (offset + length) > size)
            return (error = "a container chunk lies outside it"), false;
        // Each chunk's bytes are copied out, so the container does not depend on `bytes`
        // afterwards.
        container.chunks.push_back ({ juce::String (static_cast<const char*> (bytes.getData()) + entry, chunkIdBytes),
                                      juce::MemoryBlock (static_cast<const char*> (bytes.getData()) + offset,
                                                         static_cast<size_t> (length)) });
    }
    return true;
}

// Rebuilds the container with the original 40-byte header, then the chunks end to end in their
// stored order, then the list. Offsets are recomputed, so a chunk that changed size shifts every
// chunk after it.
juce::MemoryBlock serialiseContainer (const PresetContainer& container)
{
    juce::MemoryOutputStream out;
    out.write (container.header.getData(), container.header.getSize());
    // The list's position is known only after the chunks are written, so a zero holds its place
    // and is patched at byte 40 below.
    out.writeInt64 (0); // the list offset, written once known
    std::vector<juce::int64> offsets;
    for (const auto& chunk : container.chunks)
    {
        offsets.push_back (out.getPosition());
        out.write (chunk.data.getData(), chunk.data.getSize());
    }
    const auto listOffset = out.getPosition();
    out.write ("List", chunkIdBytes);
    out.writeInt (static_cast<int> (container.chunks.size()));
    for (size_t i = 0; i < container.chunks.size(); ++i)
    {
        // Exactly four bytes of each id are written, as parseContainer read them.
        out.write (container.chunks[i].id.toRawUTF8(), chunkIdBytes);
        out.writeInt64 (offsets[i]);
        out.writeInt64 (static_cast<juce::int64> (container.chunks[i].data.getSize()));
    }
    juce::MemoryBlock bytes = out.getMemoryBlock();
    // copyFrom copies raw memory, so the offset is put into little-endian order first on a
    // big-endian machine.
    const auto littleEndian = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint64> (listOffset));
    bytes.copyFrom (&littleEndian, containerHeaderBytes, sizeof (littleEndian));
    return bytes;
}

// The JUCE wrapper's component state is the plug-in's chunk followed by an int64 zero, the
// wrapper's private data, that data's size as int64 and the marker.
constexpr const char* juceMarker = "JUCEPrivateData";

// Works back from the end: the marker, then the int64 size of the private data just before it.
// With the 15-byte marker and 10 private bytes, the trailer is 15 + 16 + 10 = 41 bytes, and
// everything before it is the plug-in's chunk.
bool splitJuceTrailer (const juce::MemoryBlock& component, juce::MemoryBlock& chunk, juce::MemoryBlock& trailer,
                       juce::String& error)
{
    const auto markerBytes = std::strlen (juceMarker);
    const auto size = component.getSize();
    // The 16 bytes are the int64 zero and the int64 size that frame the private data.
    if (size < markerBytes + 16
        || std::memcmp (static_cast<const char*> (component.getData()) + size - markerBytes, juceMarker, markerBytes) != 0)
        return (error = "the component state has no JUCE trailer"), false;
    const auto privateBytes = readInt64 (component, size - markerBytes - 8);
    const auto trailerBytes = static_cast<juce::int64> (markerBytes) + 16 + privateBytes;
    if (privateBytes < 0 || trailerBytes > static_cast<juce::int64> (size))
        return (error = "the JUCE trailer's size is wrong"), false;
    const auto chunkBytes = size - static_cast<size_t> (trailerBytes);
    chunk = juce::MemoryBlock (component.getData(), chunkBytes);
    trailer = juce::MemoryBlock (static_cast<const char*> (component.getData()) + chunkBytes, static_cast<size_t> (trailerBytes));
    return true;
}

// Standard base64, as Ardour stores the VST3 chunk. The LV2 path decodes with MemoryBlock's own
// JUCE format instead.
juce::MemoryBlock fromStandardBase64 (const juce::String& text)
{
    juce::MemoryOutputStream out;
    juce::Base64::convertFromBase64 (out, text);
    return out.getMemoryBlock();
}

// Depth-first, parent before children; the first element whose type and name both match exactly
// wins.
juce::XmlElement* findPluginProcessor (juce::XmlElement& root, const juce::String& type)
{
    if (root.hasTagName ("Processor") && root.getStringAttribute ("type") == type
        && root.getStringAttribute ("name") == pluginName)
        return &root;
    for (auto* child : root.getChildIterator())
        if (auto* found = findPluginProcessor (*child, type))
            return found;
    return nullptr;
}
} // namespace

// Where the encoded chunk sits: the file and the exact text that encodes it.
struct ArdourPluginState::Location
{
    juce::File file;
    // The whole file as text; encoded is the exact substring of it that write replaces.
    juce::String text;
    juce::String encoded;
};

// The session file is <folder>/<sessionName>.ardour.
ArdourPluginState::ArdourPluginState (std::string sessionFolder, std::string sessionName, Format f)
    : folder (sessionFolder), sessionFile (folder.getChildFile (sessionName + ".ardour")), format (f)
{
}

bool ArdourPluginState::locate (Location& location, juce::String& error) const
{
    // The file is parsed afresh on every call, so read and write see it as it stands on disk.
    auto session = juce::parseXML (sessionFile);
    if (session == nullptr)
        return (error = "cannot read " + sessionFile.getFullPathName()), false;
    auto* processor = findPluginProcessor (*session, format == Format::LV2 ? "lv2" : "vst3");
    if (processor == nullptr)
        return (error = "the session holds no Corvale processor of this format"), false;

    if (format == Format::LV2)
    {
        auto* lv2 = processor->getChildByName ("lv2");
        const auto stateFolder = lv2 != nullptr ? lv2->getStringAttribute ("state-dir") : juce::String();
        if (stateFolder.isEmpty())
            return (error = "the LV2 processor names no state folder"), false;
        // The state file is <session folder>/plugins/<processor id>/<state-dir>/state.ttl.
        location.file = folder.getChildFile ("plugins").getChildFile (processor->getStringAttribute ("id")).getChildFile (stateFolder).getChildFile ("state.ttl");
        location.text = location.file.loadFileAsString();
        const juce::String key = juce::String ("<") + JucePlugin_LV2URI + ":StateString> \"";
        const auto start = location.text.indexOf (key);
        // The encoded text runs from just after the key's opening quote to the next double quote.
        // If the key is missing, end stays -1 and the lookup fails.
        const auto end = start < 0 ? -1 : location.text.indexOf (start + key.length(), "\"");
        if (end < 0)
            return (error = "no StateString in " + location.file.getFullPathName()), false;
        location.encoded = location.text.substring (start + key.length(), end);
        return true;
    }

    auto* vst3 = processor->getChildByName ("vst3");
    auto* chunk = vst3 != nullptr ? vst3->getChildByName ("chunk") : nullptr;
    if (chunk == nullptr)
        return (error = "the VST3 processor has no chunk"), false;
    location.file = sessionFile;
    location.text = sessionFile.loadFileAsString();
    // The text is trimmed, and write later searches the file for exactly this trimmed text.
    location.encoded = chunk->getAllSubText().trim();
    return true;
}

bool ArdourPluginState::read (juce::MemoryBlock& chunk, juce::String& error) const
{
    Location location;
    if (! locate (location, error))
        return false;
    if (format == Format::LV2)
        return chunk.fromBase64Encoding (location.encoded) || ((error = "the StateString is not JUCE base64"), false);

    PresetContainer container;
    if (! parseContainer (fromStandardBase64 (location.encoded), container, error))
        return false;
    for (const auto& entry : container.chunks)
    {
        juce::MemoryBlock trailer;
        // The first "Comp" chunk is used; its JUCE trailer is dropped on read.
        if (entry.id == "Comp")
            return splitJuceTrailer (entry.data, chunk, trailer, error);
    }
    return (error = "the container has no component state"), false;
}

bool ArdourPluginState::write (const juce::MemoryBlock& chunk, juce::String& error) const
{
    Location location;
    if (! locate (location, error))
        return false;

    juce::String replacement;
    if (format == Format::LV2)
        replacement = chunk.toBase64Encoding();
    else
    {
        PresetContainer container;
        if (! parseContainer (fromStandardBase64 (location.encoded), container, error))
            return false;
        bool replaced = false;
        for (auto& entry : container.chunks)
        {
            juce::MemoryBlock previous, trailer;
            // Every "Comp" chunk is replaced, since the loop has no break. One whose trailer can't
            // be split is skipped, but its error message stays set.
            if (entry.id != "Comp" || ! splitJuceTrailer (entry.data, previous, trailer, error))
                continue;
            entry.data = chunk;
            // The new chunk is followed by the old trailer, so the wrapper's private data carries
            // over unchanged.
            entry.data.append (trailer.getData(), trailer.getSize());
            replaced = true;
        }
        if (! replaced)
            return (error = error.isEmpty() ? "the container has no component state" : error), false;
        const auto bytes = serialiseContainer (container);
        replacement = juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
    }

    // The check confirms the encoded text is present. replace then swaps every occurrence of it,
    // and the whole file is rewritten.
    if (location.text.indexOf (location.encoded) < 0 || ! location.file.replaceWithText (location.text.replace (location.encoded, replacement)))
        return (error = "cannot rewrite " + location.file.getFullPathName()), false;
    return true;
}

} // namespace corvale::test
