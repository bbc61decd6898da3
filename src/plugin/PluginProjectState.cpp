/*
 * Encodes and decodes the plug-in's saved project state as a framework value tree, migrating older
 * stored forms into the current one. Encoding validates the state, writes a fixed ten-property
 * tree and bounds its byte size. Decoding runs in stages: size bounds, a structural walk of the
 * raw bytes, the framework reader, a schema lookup, a dispatch on tree type and schema to one
 * decoder per form, and a final validation. Each decoder either fails with a message in `error` or
 * returns the state with its source and, for migrated forms, a note of what changed.
 */
#include "plugin/PluginProjectState.h"

#include "acquisition/FeasibilityProductSet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace corvale
{
namespace
{

// Tree type written by toValueTree; the schema number inside decides which of the current,
// schema-4, schema-3 or schema-1/2 decoders reads it.
const char* const currentTreeType = "corvaleProjectState";
// Only read, never written: trees of this type go to decodeLegacyFeasibility for schemas 1 to 3.
const char* const legacyFeasibilityTreeType = "CorvaleFeasibilityState";
// decodeForm switches on literal schema numbers while decodeCurrent and decodeSchema4 use this
// constant, so raising it needs a matching case in decodeForm.
constexpr int currentSchemaVersion = 5;

namespace keys
{
// Property names stored in project chunks; decoders look them up by these exact names, so renaming
// one makes saved projects fail to decode.
const juce::Identifier schemaVersion ("schemaVersion");
const juce::Identifier selectedDeviceUid ("selectedDeviceUid");
const juce::Identifier acquisitionMode ("acquisitionMode");
const juce::Identifier firstPhysicalChannel ("firstPhysicalChannel");
const juce::Identifier secondPhysicalChannel ("secondPhysicalChannel");
const juce::Identifier stereoToMonoPolicy ("stereoToMonoPolicy");
const juce::Identifier requestedBufferSize ("requestedBufferSize");
const juce::Identifier requestedPhysicalSampleRate ("requestedPhysicalSampleRate");
const juce::Identifier acquisitionIntentEnabled ("acquisitionIntentEnabled");
const juce::Identifier transportPolicy ("transportPolicy");
// Only the schema-1 and schema-2 decoder reads these two; they are never written.
const juce::Identifier physicalChannelIntentKind ("physicalChannelIntentKind");
const juce::Identifier physicalChannelIndices ("physicalChannelIndices");
} // namespace keys

namespace messages
{
// Failure texts returned through `error` by validate and the decoders.
const char* const uidTooLong = "The selected device UID exceeds the project-state limit.";
const char* const enabledWithoutDevice = "Enabled acquisition has no selected device identity.";
const char* const channelOutOfRange = "A physical-channel selection is outside the supported range.";
const char* const stereoNeedsTwoChannels = "Stereo acquisition requires two distinct physical channels.";
const char* const bufferOutsideProductSet =
    "The requested device buffer is outside the supported product set.";
const char* const rateOutsideProductSet =
    "The requested physical sample rate is outside the supported product set.";
const char* const transportOutsideProductSet = "The transport policy is outside the supported product set.";
const char* const encodedTooLarge = "The encoded project state exceeds its bounded limit.";
const char* const payloadSizeInvalid = "The project-state payload size is invalid.";
const char* const payloadCorrupt = "The project-state payload is corrupt or truncated.";
const char* const schemaMissing = "The project-state schema is missing.";
const char* const unsupportedContainer = "The project-state container or schema is unsupported.";
const char* const currentMalformed = "The Corvale 1.0 project state is malformed.";
const char* const currentTopology = "The project state contains an unsupported topology choice.";
const char* const schema4Malformed = "The Corvale schema-4 project state is malformed.";
const char* const schema3Malformed = "The Corvale schema-3 project state is malformed.";
const char* const schema3Topology = "The schema-3 project state contains an unsupported topology choice.";
const char* const legacyMalformed = "The legacy Corvale project state is malformed.";
const char* const legacyIndicesMalformed = "The legacy physical-channel selection is malformed.";
const char* const legacyFeasibilityMalformed = "The legacy feasibility state is malformed.";

// Notes, not failures: these go into a successful decode result's message alongside migrated.
const char* const transportRestoredAsProtected = "Restored an unsupported transport policy as Protected.";
const char* const migratedSchema4 = "Migrated schema-4 state with Protected transport mode.";
const char* const migratedSchema3 = "Migrated schema-3 state with the 48.0 kHz physical-rate default.";
const char* const migratedLegacyExact = "Migrated the exact legacy one- or two-channel device selection.";
const char* const legacyChannelsUnmapped =
    "Preserved the legacy device identity, but stopped acquisition because the old channel intent did not "
    "map unambiguously to one or two channels.";
const char* const legacyFeasibilityUnmapped =
    "Preserved the legacy device identity, but stopped acquisition because feasibility state did not contain "
    "an exact one- or two-channel selection.";
} // namespace messages

// Channels are valid in 0 ... 255 inclusive; validate refuses either channel outside it, so a
// legacy index of 256 makes that decode fail.
constexpr std::int32_t maxPhysicalChannel = 255;

bool isTopologyInRange (std::int32_t mode, std::int32_t policy) noexcept
{
    // The unsigned casts turn negatives into huge values so one compare checks both ends: mode
    // must be 0 or 1, policy 0 to 2; a mode of -1 becomes 0xFFFFFFFF and fails.
    return static_cast<std::uint32_t> (mode) < 2u && static_cast<std::uint32_t> (policy) < 3u;
}

//==============================================================================
// The framework's tree reader trusts its input: it reserves memory for whatever child
// count the bytes claim, recurses as deep as they nest, loops over claimed counts past the
// end of the data, reads a truncated value as zero, and leaves malformed UTF-8 in strings
// that later string operations walk past their end; a property named twice in one tree makes
// it compare the two values, which for empty binary values compares through null pointers.
// Project chunks come from files anyone can edit, so before the reader sees them this walks
// the same layout once, keeping no more than each tree's property names, and accepts only
// chunks whose every count, length and string lies inside the bytes, whose trees name each
// property once, whose nesting stays shallow and that end exactly at the last byte.
class ProjectChunkStructure
{
public:
    // Walks the whole chunk as one root tree; anything left after it, such as a second tree or
    // trailing bytes, is refused.
    static bool isWellFormed (const std::uint8_t* bytes, std::size_t size)
    {
        ProjectChunkStructure walker (bytes, size);
        return walker.tree (0) && walker.position == size;
    }

private:
    // Nothing this plug-in writes nests at all; the limit only bounds the reader's recursion.
    static constexpr int maxNesting = 32;

    // The framework's value markers.
    enum Marker : std::uint8_t
    {
        // Any byte not listed here is walked like binary data.
        intMarker = 1,
        boolTrueMarker = 2,
        boolFalseMarker = 3,
        doubleMarker = 4,
        stringMarker = 5,
        int64Marker = 6,
        arrayMarker = 7,
        binaryMarker = 8
    };

    ProjectChunkStructure (const std::uint8_t* bytes, std::size_t size) noexcept : data (bytes), end (size) {}

    // Every advance is checked against this first, so position never passes end and the
    // subtraction cannot wrap.
    std::size_t remaining() const noexcept { return end - position; }

    bool skip (std::size_t count) noexcept
    {
        if (count > remaining())
            return false;
        position += count;
        return true;
    }

    bool byte (std::uint8_t& value) noexcept
    {
        if (remaining() < 1)
            return false;
        value = data[position++];
        return true;
    }

    // The framework's variable-length integer: a size byte (bit 7 = negative, low bits = 0 to 4
    // little-endian bytes). Magnitudes with the top bit set are refused: the reader would
    // negate them with an overflow.
    bool compressedInt (std::int64_t& value) noexcept
    {
        std::uint8_t sizeByte = 0;
        if (! byte (sizeByte))
            return false;

        // Example: size byte 0x82 then 0x2c 0x01 reads two bytes, magnitude 300, and bit 7 makes
        // it -300; a size of 5 or more, or more bytes than remain, fails.
        const int numBytes = sizeByte & 0x7f;
        if (numBytes > 4 || static_cast<std::size_t> (numBytes) > remaining())
            return false;

        std::uint32_t magnitude = 0;
        for (int i = 0; i < numBytes; ++i)
            magnitude |= static_cast<std::uint32_t> (data[position++]) << (8 * i);

        if (magnitude > static_cast<std::uint32_t> (std::numeric_limits<std::int32_t>::max()))
            return false;

        value = (sizeByte & 0x80) != 0 ? -static_cast<std::int64_t> (magnitude) : magnitude;
        return true;
    }

    // A count of items that follow; each item takes at least one byte, so a count beyond the
    // remaining bytes is refused before anything loops over it.
    bool count (std::int64_t& value) noexcept
    {
        // A negative count, such as size byte 0x81 then 0x01, is refused here even though
        // compressedInt accepts it.
        return compressedInt (value) && value >= 0 && static_cast<std::uint64_t> (value) <= remaining();
    }

    // A zero-terminated, non-empty name (a tree type or a property key).
    bool name (std::string_view* text = nullptr) noexcept
    {
        const auto start = position;
        while (position < end && data[position] != 0)
            ++position;

        // An empty name, or one that runs to the end without a terminator, fails before any view
        // is formed.
        if (position == end || position == start)
            return false;

        const auto length = position - start;
        ++position; // the terminator
        if (text != nullptr)
            *text = std::string_view (reinterpret_cast<const char*> (data + start), length);
        return isValidUtf8 (data + start, length);
    }

    bool value (int depth) noexcept
    {
        std::int64_t numBytes = 0;
        // Negative lengths are refused; a zero length has no marker byte at all.
        if (! compressedInt (numBytes) || numBytes < 0)
            return false;

        if (numBytes == 0) // the empty value
            return true;

        std::uint8_t marker = 0;
        if (! byte (marker))
            return false;

        // The declared length covers the marker and its payload; for int, int64, double and bool
        // markers it is not used, and only the type's own width is consumed.
        const auto payload = static_cast<std::size_t> (numBytes - 1);

        switch (marker)
        {
        case intMarker:
            return skip (4);
        case int64Marker:
        case doubleMarker:
            return skip (8);
        case boolTrueMarker:
        case boolFalseMarker:
            return true;

        case stringMarker:
        {
            // The whole declared payload is consumed but only the text before its first zero byte
            // is checked: a payload of 'a', 'b', 0, 0xff validates "ab" and advances four bytes.
            if (payload > remaining())
                return false;
            // The reader keeps the text up to its first terminator.
            std::size_t length = 0;
            while (length < payload && data[position + length] != 0)
                ++length;
            const bool valid = isValidUtf8 (data + position, length);
            position += payload;
            return valid;
        }

        case arrayMarker:
        {
            std::int64_t items = 0;
            // Array nesting shares the depth limit, so arrays inside arrays cannot recurse past
            // maxNesting either.
            if (depth + 1 > maxNesting || ! count (items))
                return false;
            for (std::int64_t i = 0; i < items; ++i)
                if (! value (depth + 1))
                    return false;
            return true;
        }

        // Binary and unknown markers are both skipped by their declared payload size.
        case binaryMarker:
        default:
            return skip (payload);
        }
    }

    bool tree (int depth)
    {
        // The tree type is checked like a property key: non-empty, terminated and valid UTF-8; its
        // text is not kept.
        if (depth > maxNesting || ! name())
            return false;

        std::int64_t properties = 0;
        if (! count (properties))
            return false;

        // Keys are views into the chunk; the reserve is capped at 16 so a large claimed count
        // cannot force a large allocation up front.
        std::vector<std::string_view> keys;
        keys.reserve (static_cast<std::size_t> (std::min<std::int64_t> (properties, 16)));
        for (std::int64_t i = 0; i < properties; ++i)
        {
            std::string_view key;
            // Property values are walked at the tree's own depth, so arrays in them count from it.
            if (! name (&key) || ! value (depth))
                return false;
            keys.push_back (key);
        }

        // Sorting puts a repeated key next to its twin, so adjacent_find rejects a tree that names
        // any property twice.
        std::sort (keys.begin(), keys.end());
        if (std::adjacent_find (keys.begin(), keys.end()) != keys.end())
            return false;

        std::int64_t children = 0;
        if (! count (children))
            return false;

        // Each child is one level deeper; nesting beyond maxNesting fails at the depth check on
        // entry.
        for (std::int64_t i = 0; i < children; ++i)
            if (! tree (depth + 1))
                return false;

        return true;
    }

    // Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates,
    // nothing above U+10FFFF, no sequence cut short.
    static bool isValidUtf8 (const std::uint8_t* text, std::size_t length) noexcept
    {
        std::size_t i = 0;
        while (i < length)
        {
            const auto lead = text[i];
            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            int extra = 0;
            std::uint32_t codePoint = 0;
            // The lead byte's high bits give the number of continuation bytes: 110xxxxx one,
            // 1110xxxx two, 11110xxx three; a stray continuation byte or 0xf8 and up falls to the
            // refusal.
            if ((lead & 0xe0) == 0xc0)
            {
                extra = 1;
                codePoint = lead & 0x1fu;
            }
            else if ((lead & 0xf0) == 0xe0)
            {
                extra = 2;
                codePoint = lead & 0x0fu;
            }
            else if ((lead & 0xf8) == 0xf0)
            {
                extra = 3;
                codePoint = lead & 0x07u;
            }
            else
            {
                return false;
            }

            // i < length here, so length - i - 1 cannot wrap; a lead byte needing more bytes than
            // remain fails before any is read.
            if (static_cast<std::size_t> (extra) > length - i - 1)
                return false;

            for (int k = 1; k <= extra; ++k)
            {
                const auto next = text[i + static_cast<std::size_t> (k)];
                if ((next & 0xc0) != 0x80)
                    return false;
                codePoint = (codePoint << 6) | (next & 0x3fu);
            }

            // Each length has a smallest code point it may carry: C0 80 decodes to 0, below 0x80,
            // and fails as overlong; ED A0 80 decodes to 0xD800, a surrogate, and fails.
            static constexpr std::uint32_t smallestForLength[] = { 0, 0x80, 0x800, 0x10000 };
            if (codePoint < smallestForLength[extra] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
                return false;

            i += static_cast<std::size_t> (extra) + 1;
        }
        return true;
    }

    const std::uint8_t* data;
    std::size_t end;
    std::size_t position = 0;
};

//==============================================================================
// Property readers: a read fails when the key is missing or holds another variant type.

std::optional<std::int32_t> readInt (const juce::ValueTree& tree, const juce::Identifier& key)
{
    // Only an int variant passes, so an int64 or a double under an int key reads as missing.
    const auto* value = tree.getPropertyPointer (key);
    if (value == nullptr || ! value->isInt())
        return std::nullopt;
    return static_cast<std::int32_t> (static_cast<int> (*value));
}

// Values of any other variant type, numbers included, are not converted to text.
std::optional<juce::String> readString (const juce::ValueTree& tree, const juce::Identifier& key)
{
    const auto* value = tree.getPropertyPointer (key);
    if (value == nullptr || ! value->isString())
        return std::nullopt;
    return value->toString();
}

// A bool key holding 0 or 1 as an int fails rather than being converted.
std::optional<bool> readBool (const juce::ValueTree& tree, const juce::Identifier& key)
{
    const auto* value = tree.getPropertyPointer (key);
    if (value == nullptr || ! value->isBool())
        return std::nullopt;
    return static_cast<bool> (*value);
}

// Rates were written as integers by some older builds, so any numeric variant is accepted.
std::optional<double> readRate (const juce::ValueTree& tree, const juce::Identifier& key)
{
    const auto* value = tree.getPropertyPointer (key);
    if (value == nullptr)
        return std::nullopt;

    double rate = 0.0;
    if (value->isDouble())
        rate = static_cast<double> (*value);
    else if (value->isInt())
        rate = static_cast<double> (static_cast<int> (*value));
    else if (value->isInt64())
        rate = static_cast<double> (static_cast<juce::int64> (*value));
    else
        return std::nullopt;

    // NaN and infinities are refused here, before validate ever sees the rate.
    if (! std::isfinite (rate))
        return std::nullopt;
    return rate;
}

//==============================================================================
using DecodeOutcome = std::optional<PluginProjectStateDecodeResult>;

// Records the message and returns an empty outcome, so callers can fail in one return statement.
DecodeOutcome fail (juce::String& error, const juce::String& message)
{
    error = message;
    return std::nullopt;
}

// The fields that schemas 3 to 5 store alike.
struct StoredSelection
{
    juce::String uid;
    // Raw stored integers; decoders check mode and policy with isTopologyInRange before stateFrom
    // casts them to enums.
    std::int32_t mode = 0, first = 0, second = 0, policy = 0, buffer = 0;
    bool enabled = false;
};

// All seven keys must be present with their exact types; one missing or mistyped key fails the
// whole selection.
std::optional<StoredSelection> readStoredSelection (const juce::ValueTree& tree)
{
    const auto uid = readString (tree, keys::selectedDeviceUid);
    const auto mode = readInt (tree, keys::acquisitionMode);
    const auto first = readInt (tree, keys::firstPhysicalChannel);
    const auto second = readInt (tree, keys::secondPhysicalChannel);
    const auto policy = readInt (tree, keys::stereoToMonoPolicy);
    const auto buffer = readInt (tree, keys::requestedBufferSize);
    const auto enabled = readBool (tree, keys::acquisitionIntentEnabled);

    if (! uid || ! mode || ! first || ! second || ! policy || ! buffer || ! enabled)
        return std::nullopt;
    return StoredSelection { *uid, *mode, *first, *second, *policy, *buffer, *enabled };
}

// Copies fields one for one and casts mode and policy without checking; transport policy is left
// for the caller to set.
PluginProjectState stateFrom (const StoredSelection& stored, double rate)
{
    PluginProjectState state;
    state.selectedDeviceUid = stored.uid;
    state.acquisitionMode = static_cast<AcquisitionMode> (stored.mode);
    state.firstPhysicalChannel = stored.first;
    state.secondPhysicalChannel = stored.second;
    state.stereoToMonoPolicy = static_cast<StereoToMonoPolicy> (stored.policy);
    state.requestedBufferSize = stored.buffer;
    state.requestedPhysicalSampleRate = rate;
    state.acquisitionIntentEnabled = stored.enabled;
    return state;
}

DecodeOutcome decodeCurrent (const juce::ValueTree& tree, juce::String& error)
{
    const auto schema = readInt (tree, keys::schemaVersion);
    const auto stored = readStoredSelection (tree);
    const auto rate = readRate (tree, keys::requestedPhysicalSampleRate);

    const auto numProperties = tree.getNumProperties();
    // toValueTree writes ten properties; nine admits a tree without the transport key, and all
    // nine read above must still be present with their types. Any child tree fails.
    if (tree.getNumChildren() != 0 || (numProperties != 9 && numProperties != 10) || schema != currentSchemaVersion || ! stored || ! rate)
        return fail (error, messages::currentMalformed);

    if (! isTopologyInRange (stored->mode, stored->policy))
        return fail (error, messages::currentTopology);

    PluginProjectStateDecodeResult decoded;
    auto& state = decoded.state;
    state = stateFrom (*stored, *rate);

    const auto transport = readInt (tree, keys::transportPolicy);
    // Missing or outside 0 ... 1 does not fail the decode: a stored 2, for example, restores as
    // Protected and the result is marked migrated.
    if (transport && static_cast<std::uint32_t> (*transport) < 2u)
    {
        state.transportPolicy = static_cast<AudioTransportPolicy> (*transport);
    }
    else
    {
        state.transportPolicy = AudioTransportPolicy::Protected;
        decoded.migrated = true;
        decoded.message = messages::transportRestoredAsProtected;
    }

    // Buffer, rate, channels and UID are checked only here, so their failure texts come from
    // validate rather than the malformed message.
    if (const auto valid = state.validate(); valid.failed())
        return fail (error, valid.getErrorMessage());

    decoded.source = PluginProjectStateSource::CurrentSchema5;
    return decoded;
}

DecodeOutcome decodeSchema4 (const juce::ValueTree& tree, juce::String& error)
{
    // Works on a copy so the caller's tree is untouched; stamping the current schema and Protected
    // transport lets decodeCurrent do every check. A stored transport is overwritten, and a
    // nine-property schema-4 tree becomes ten.
    auto copy = tree.createCopy();
    copy.setProperty (keys::schemaVersion, currentSchemaVersion, nullptr);
    copy.setProperty (keys::transportPolicy, static_cast<int> (AudioTransportPolicy::Protected), nullptr);

    // decodeCurrent's own text is dropped in favour of the schema-4 message.
    juce::String ignored;
    auto decoded = decodeCurrent (copy, ignored);
    if (! decoded)
        return fail (error, messages::schema4Malformed);

    decoded->source = PluginProjectStateSource::ProductionSchema4;
    decoded->migrated = true;
    decoded->message = messages::migratedSchema4;
    return decoded;
}

DecodeOutcome decodeSchema3 (const juce::ValueTree& tree, juce::String& error)
{
    const auto schema = readInt (tree, keys::schemaVersion);
    const auto stored = readStoredSelection (tree);

    // Exactly eight properties: the schema and the seven selection keys, with no rate or transport
    // key.
    if (tree.getNumChildren() != 0 || tree.getNumProperties() != 8 || schema != 3 || ! stored)
        return fail (error, messages::schema3Malformed);

    if (! isTopologyInRange (stored->mode, stored->policy))
        return fail (error, messages::schema3Topology);

    // Schema 3 predates the rate choice and the transport policy.
    PluginProjectStateDecodeResult decoded;
    auto& state = decoded.state;
    state = stateFrom (*stored, defaultPhysicalSampleRate);
    state.transportPolicy = AudioTransportPolicy::Protected;

    if (const auto valid = state.validate(); valid.failed())
        return fail (error, valid.getErrorMessage());

    decoded.source = PluginProjectStateSource::ProductionSchema3;
    decoded.migrated = true;
    decoded.message = messages::migratedSchema3;
    return decoded;
}

// Old builds stored the channel list as text: comma-separated decimal indices, strictly
// ascending. Anything else in it means the list was damaged, and guessing would risk
// opening the wrong channels.
std::optional<std::vector<std::int32_t>> parseLegacyChannelIndices (const juce::String& text)
{
    std::vector<std::int32_t> indices;
    // An empty text is a valid empty list, not a failure; decodeLegacyProduction then finds no
    // exact selection.
    if (text.isEmpty())
        return indices;

    const auto utf8 = text.toStdString();
    std::size_t tokenStart = 0;
    std::int64_t previous = -1;

    // Example: "0,2" yields {0, 2}, while "2,1", "1,1", "0,,1", "1," and "x" each fail.
    for (;;)
    {
        auto tokenEnd = utf8.find (',', tokenStart);
        if (tokenEnd == std::string::npos)
            tokenEnd = utf8.size();

        std::size_t i = tokenStart;
        const bool negative = i < tokenEnd && utf8[i] == '-';
        if (negative)
            ++i;

        if (i == tokenEnd)
            return std::nullopt;

        std::int64_t magnitude = 0;
        for (; i < tokenEnd; ++i)
        {
            const char c = utf8[i];
            if (c < '0' || c > '9')
                return std::nullopt;
            magnitude = magnitude * 10 + (c - '0');
            // Stopping once the magnitude passes the int32 maximum keeps the int64 accumulator
            // from overflowing on long digit runs.
            if (magnitude > std::numeric_limits<std::int32_t>::max())
                return std::nullopt;
        }

        const auto value = negative ? -magnitude : magnitude;
        // Negatives are refused, and comparing with previous, which starts at -1, enforces strict
        // ascent.
        if (value < 0 || value <= previous)
            return std::nullopt;

        indices.push_back (static_cast<std::int32_t> (value));
        previous = value;

        if (tokenEnd == utf8.size())
            return indices;
        tokenStart = tokenEnd + 1;
    }
}

DecodeOutcome decodeLegacyProduction (const juce::ValueTree& tree, int schema, juce::String& error)
{
    const auto uid = readString (tree, keys::selectedDeviceUid);
    const auto kind = readString (tree, keys::physicalChannelIntentKind);
    const auto indicesText = readString (tree, keys::physicalChannelIndices);
    const auto enabled = readBool (tree, keys::acquisitionIntentEnabled);

    if (! uid || ! kind || ! indicesText || ! enabled)
        return fail (error, messages::legacyMalformed);

    const auto indices = parseLegacyChannelIndices (*indicesText);
    if (! indices)
        return fail (error, messages::legacyIndicesMalformed);

    PluginProjectStateDecodeResult decoded;
    auto& state = decoded.state;
    state.selectedDeviceUid = *uid;

    // Example: kind "explicit" with "3" gives Mono on 3 with second channel 4; with "2,5" it gives
    // Stereo on 2 and 5; any other kind or count keeps only the device.
    if (*kind == "explicit" && (indices->size() == 1 || indices->size() == 2))
    {
        const auto firstIndex = indices->front();
        state.firstPhysicalChannel = firstIndex;
        // A lone index past the range fails validation anyway; saturate rather than overflow.
        state.secondPhysicalChannel =
            indices->size() == 2
                ? (*indices)[1]
                : (firstIndex < std::numeric_limits<std::int32_t>::max() ? firstIndex + 1 : firstIndex);
        state.acquisitionMode = indices->size() == 2 ? AcquisitionMode::Stereo : AcquisitionMode::Mono;
        state.acquisitionIntentEnabled = *enabled;
        decoded.message = messages::migratedLegacyExact;
    }
    else
    {
        // Channels, mode and the other settings stay at the state's defaults here; only the device
        // identity is carried over.
        state.acquisitionIntentEnabled = false;
        decoded.message = messages::legacyChannelsUnmapped;
    }

    // An empty stored UID forces the intent off, so validate does not reject an enabled state
    // without a device.
    if (state.selectedDeviceUid.isEmpty())
        state.acquisitionIntentEnabled = false;

    // A channel above 255 fails the whole decode here rather than falling back to the unmapped
    // case.
    if (const auto valid = state.validate(); valid.failed())
        return fail (error, valid.getErrorMessage());

    decoded.source = schema == 1 ? PluginProjectStateSource::LegacyProductionSchema1
                                 : PluginProjectStateSource::LegacyProductionSchema2;
    decoded.migrated = true;
    return decoded;
}

DecodeOutcome decodeLegacyFeasibility (const juce::ValueTree& tree, int schema, juce::String& error)
{
    // Only the device identity is read; the rest of such a tree is ignored and the intent is off.
    const auto uid = readString (tree, keys::selectedDeviceUid);
    if (! uid)
        return fail (error, messages::legacyFeasibilityMalformed);

    PluginProjectStateDecodeResult decoded;
    decoded.state.selectedDeviceUid = *uid;
    decoded.state.acquisitionIntentEnabled = false;
    decoded.message = messages::legacyFeasibilityUnmapped;
    decoded.migrated = true;
    // decodeForm only sends schemas 1 to 3 here, so the final branch is schema 3.
    decoded.source = schema == 1 ? PluginProjectStateSource::LegacyFeasibilitySchema1
                   : schema == 2 ? PluginProjectStateSource::LegacyFeasibilitySchema2
                                 : PluginProjectStateSource::LegacyFeasibilitySchema3;
    return decoded;
}

DecodeOutcome decodeForm (const juce::ValueTree& tree, int schema, juce::String& error)
{
    // Current-type trees take schemas 1 to 5 and legacy-type trees 1 to 3; schema 0, negatives,
    // higher numbers and any other tree type end as unsupported.
    if (tree.hasType (currentTreeType))
    {
        switch (schema)
        {
        case 5:
            return decodeCurrent (tree, error);
        case 4:
            return decodeSchema4 (tree, error);
        case 3:
            return decodeSchema3 (tree, error);
        case 1:
        case 2:
            return decodeLegacyProduction (tree, schema, error);
        default:
            break;
        }
    }
    else if (tree.hasType (legacyFeasibilityTreeType) && schema >= 1 && schema <= 3)
    {
        return decodeLegacyFeasibility (tree, schema, error);
    }

    return fail (error, messages::unsupportedContainer);
}

} // namespace

//==============================================================================
juce::Result PluginProjectState::validate() const
{
    // Checks run in a fixed order and the first failure's message wins: an enabled state with no
    // device reports that even if its channels are also out of range.
    auto channelInRange = [] (std::int32_t channel) { return channel >= 0 && channel <= maxPhysicalChannel; };

    // Measures the UID in UTF-8 bytes, not characters, against the limit.
    if (selectedDeviceUid.getNumBytesAsUTF8() > static_cast<std::size_t> (maxSelectedDeviceUidBytes))
        return juce::Result::fail (messages::uidTooLong);

    if (acquisitionIntentEnabled && selectedDeviceUid.isEmpty())
        return juce::Result::fail (messages::enabledWithoutDevice);

    if (! channelInRange (firstPhysicalChannel) || ! channelInRange (secondPhysicalChannel))
        return juce::Result::fail (messages::channelOutOfRange);

    if (acquisitionMode == AcquisitionMode::Stereo && firstPhysicalChannel == secondPhysicalChannel)
        return juce::Result::fail (messages::stereoNeedsTwoChannels);

    if (! isSupportedPhysicalBufferSize (requestedBufferSize))
        return juce::Result::fail (messages::bufferOutsideProductSet);

    if (! isSupportedPhysicalSampleRate (requestedPhysicalSampleRate))
        return juce::Result::fail (messages::rateOutsideProductSet);

    if (static_cast<std::uint8_t> (transportPolicy) >= 2)
        return juce::Result::fail (messages::transportOutsideProductSet);

    // A mode or policy out of range would be written, then refused by every decoder, and the
    // project would silently lose its whole state on the next load.
    if (! isTopologyInRange (static_cast<std::int32_t> (acquisitionMode),
                             static_cast<std::int32_t> (stereoToMonoPolicy)))
        return juce::Result::fail (messages::currentTopology);

    return juce::Result::ok();
}

juce::ValueTree PluginProjectState::toValueTree() const
{
    // An invalid state yields an invalid tree; encodePluginProjectState validates first, so it
    // never writes one.
    if (validate().failed())
        return {};

    juce::ValueTree tree (currentTreeType);
    // Writes the ten properties decodeCurrent expects; the rate goes in as a double, which
    // readRate accepts.
    tree.setProperty (keys::schemaVersion, currentSchemaVersion, nullptr);
    tree.setProperty (keys::selectedDeviceUid, selectedDeviceUid, nullptr);
    tree.setProperty (keys::acquisitionMode, static_cast<int> (acquisitionMode), nullptr);
    tree.setProperty (keys::firstPhysicalChannel, static_cast<int> (firstPhysicalChannel), nullptr);
    tree.setProperty (keys::secondPhysicalChannel, static_cast<int> (secondPhysicalChannel), nullptr);
    tree.setProperty (keys::stereoToMonoPolicy, static_cast<int> (stereoToMonoPolicy), nullptr);
    tree.setProperty (keys::requestedBufferSize, static_cast<int> (requestedBufferSize), nullptr);
    tree.setProperty (keys::requestedPhysicalSampleRate, requestedPhysicalSampleRate, nullptr);
    tree.setProperty (keys::acquisitionIntentEnabled, acquisitionIntentEnabled, nullptr);
    tree.setProperty (keys::transportPolicy, static_cast<int> (transportPolicy), nullptr);
    return tree;
}

bool PluginProjectState::operator== (const PluginProjectState& other) const
{
    // Rates compare through sampleRateMatches rather than exact equality, with the other side's
    // rate required finite; every other field compares exactly.
    return selectedDeviceUid == other.selectedDeviceUid && acquisitionMode == other.acquisitionMode && firstPhysicalChannel == other.firstPhysicalChannel && secondPhysicalChannel == other.secondPhysicalChannel && stereoToMonoPolicy == other.stereoToMonoPolicy && requestedBufferSize == other.requestedBufferSize && std::isfinite (other.requestedPhysicalSampleRate) && sampleRateMatches (requestedPhysicalSampleRate, other.requestedPhysicalSampleRate) && acquisitionIntentEnabled == other.acquisitionIntentEnabled && transportPolicy == other.transportPolicy;
}

//==============================================================================
bool encodePluginProjectState (const PluginProjectState& state, juce::MemoryBlock& chunk, juce::String& error)
{
    // error is cleared first, so it is empty on success; chunk is only replaced when encoding
    // succeeds.
    error.clear();

    if (const auto valid = state.validate(); valid.failed())
    {
        error = valid.getErrorMessage();
        return false;
    }

    // 256 is only the stream's initial reserve; the size check below bounds the result.
    juce::MemoryOutputStream stream (256);
    state.toValueTree().writeToStream (stream);

    const auto written = stream.getDataSize();
    // A result outside 1 ... maxProjectStateChunkBytes leaves chunk untouched, so anything encoded
    // here passes decode's size check.
    if (written < 1 || written > maxProjectStateChunkBytes)
    {
        error = messages::encodedTooLarge;
        return false;
    }

    chunk = stream.getMemoryBlock();
    return true;
}

std::optional<PluginProjectStateDecodeResult>
decodePluginProjectState (const void* data, std::size_t sizeInBytes, juce::String& error)
{
    error.clear();

    // Null, empty or oversized payloads fail before any byte is read.
    if (data == nullptr || sizeInBytes == 0 || sizeInBytes > maxProjectStateChunkBytes)
        return fail (error, messages::payloadSizeInvalid);

    // The walk must accept the bytes before they reach readFromStream below.
    if (! ProjectChunkStructure::isWellFormed (static_cast<const std::uint8_t*> (data), sizeInBytes))
        return fail (error, messages::payloadCorrupt);

    juce::MemoryInputStream stream (data, sizeInBytes, false);
    const auto tree = juce::ValueTree::readFromStream (stream);
    // An exhausted stream mirrors the walk's exact-end rule: bytes the reader left unread make the
    // chunk corrupt.
    if (! tree.isValid() || ! stream.isExhausted())
        return fail (error, messages::payloadCorrupt);

    const auto schema = readInt (tree, keys::schemaVersion);
    // The schema must be an int property; its value, with the tree type, picks the decoder.
    if (! schema)
        return fail (error, messages::schemaMissing);

    // On failure decodeForm has already written the reason into error.
    auto decoded = decodeForm (tree, *schema, error);

    // Whatever form it came from, a state is only handed out when it could be saved again: one
    // that cannot be encoded would make the next save an empty chunk, and the host would keep
    // that in place of the project.
    if (decoded.has_value())
        if (const auto valid = decoded->state.validate(); valid.failed())
            return fail (error, valid.getErrorMessage());

    return decoded;
}

} // namespace corvale
