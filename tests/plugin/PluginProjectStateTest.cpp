/*
 * Tests the plugin's project-state record: its validation rules and the order in which they
 * report, its equality, its encoding to a value-tree chunk, and the decoding of that chunk along
 * with older tree layouts that are migrated. Helpers build states and trees: a full stereo state,
 * a current tree, schema-4 and schema-3 trees made by removing keys, and legacy and feasibility
 * trees. Each table-driven test runs named cases through validate, operator==,
 * encodePluginProjectState or decodePluginProjectState. Decoding tests turn each tree into bytes
 * with chunkOf and check the returned state, source, migrated flag and note, or the error text
 * when nothing is returned.
 */
#include "plugin/PluginProjectState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvale
{
namespace
{

// Non-finite rates, used in validation, equality and decoding cases; every one of those cases
// expects them refused or unequal.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Writes a tree with writeToStream, giving the same byte form that decodePluginProjectState reads
// back, so decoding tests can start from any hand-built tree.
juce::MemoryBlock chunkOf (const juce::ValueTree& tree)
{
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    return out.getMemoryBlock();
}

// Passes the block's data pointer and size, so tests can hand over a MemoryBlock. The error string
// is taken by reference and is what callers check when the optional comes back empty.
std::optional<PluginProjectStateDecodeResult> decode (const juce::MemoryBlock& chunk, juce::String& error)
{
    return decodePluginProjectState (chunk.getData(), chunk.getSize(), error);
}

// A valid stereo baseline: a device UID, channels 2 and 5 (distinct, as stereo requires), buffer
// 256, rate 96000, Right policy, Live transport and acquisition enabled. It is the reference for
// the equality, round-trip and current-tree cases.
PluginProjectState stereoState()
{
    PluginProjectState state;
    state.selectedDeviceUid = "hw:CARD=USB,DEV=0";
    state.acquisitionMode = AcquisitionMode::Stereo;
    state.firstPhysicalChannel = 2;
    state.secondPhysicalChannel = 5;
    state.stereoToMonoPolicy = StereoToMonoPolicy::Right;
    state.requestedBufferSize = 256;
    state.requestedPhysicalSampleRate = 96000.0;
    state.acquisitionIntentEnabled = true;
    state.transportPolicy = AudioTransportPolicy::Live;
    return state;
}

// A UID of the given UTF-8 length made of two-byte characters, so that a limit counted in
// characters instead of bytes shows.
juce::String uidOfUtf8Bytes (int bytes)
{
    juce::String uid;
    // Each pass adds one character that takes two bytes in UTF-8. For 4096 bytes this gives 2048
    // characters, well under a limit counted in characters.
    for (int i = 0; i < bytes / 2; ++i)
        uid << juce::String::charToString (static_cast<juce::juce_wchar> (0xe9));
    // An odd byte count ends with a one-byte "x". For 4097 this gives 2048 two-byte characters
    // plus one, which is 4097 bytes in 2049 characters.
    if (bytes % 2 != 0)
        uid << "x";
    return uid;
}

//==============================================================================
TEST (PluginProjectStateValidation, RulesAndTheirMessagesInOrder)
{
    // Each case changes a default state. A null expectedError means validate must succeed;
    // otherwise its message must match exactly.
    struct Case
    {
        const char* name;
        std::function<void (PluginProjectState&)> change;
        const char* expectedError; // nullptr: valid
    };

    // Cases that break two rules at once fix the order of the checks: UID length, then enabled
    // without a device, then channel range, then stereo distinctness, then buffer, then rate, then
    // transport. Rates pass within half a hertz of a supported value, so 96000.49 is accepted and
    // 96000.5 is not. Channels run from 0 to 255 inclusive.
    const Case cases[] = {
        { "defaults", [] (auto&) {}, nullptr },
        { "UID of exactly 4096 bytes", [] (auto& s) { s.selectedDeviceUid = uidOfUtf8Bytes (4096); }, nullptr },
        { "UID of 4097 bytes", [] (auto& s) { s.selectedDeviceUid = uidOfUtf8Bytes (4097); },
          "The selected device UID exceeds the project-state limit." },
        { "UID limit before enabled check",
          [] (auto& s) {
              // The bad buffer would also fail, but the UID length is reported first.
              s.selectedDeviceUid = uidOfUtf8Bytes (4097);
              s.requestedBufferSize = 100;
          },
          "The selected device UID exceeds the project-state limit." },
        { "enabled without device", [] (auto& s) { s.acquisitionIntentEnabled = true; },
          "Enabled acquisition has no selected device identity." },
        { "enabled check before channel range",
          [] (auto& s) {
              s.acquisitionIntentEnabled = true;
              // -1 is out of range too, yet the missing device for an enabled state is reported
              // first.
              s.firstPhysicalChannel = -1;
          },
          "Enabled acquisition has no selected device identity." },
        { "first channel negative", [] (auto& s) { s.firstPhysicalChannel = -1; },
          "A physical-channel selection is outside the supported range." },
        { "first channel 256", [] (auto& s) { s.firstPhysicalChannel = 256; },
          "A physical-channel selection is outside the supported range." },
        { "channel 255 is fine",
          [] (auto& s) {
              // 255 is the top of the accepted range; the neighbouring cases show that 256 is
              // refused for either channel.
              s.firstPhysicalChannel = 255;
              s.secondPhysicalChannel = 0;
          },
          nullptr },
        { "mono second channel 256", [] (auto& s) { s.secondPhysicalChannel = 256; },
          "A physical-channel selection is outside the supported range." },
        { "mono with equal channels",
          [] (auto& s) {
              // Equal channels are refused only in stereo mode; in mono this pair validates.
              s.firstPhysicalChannel = 3;
              s.secondPhysicalChannel = 3;
          },
          nullptr },
        { "stereo with equal channels",
          [] (auto& s) {
              s.acquisitionMode = AcquisitionMode::Stereo;
              s.firstPhysicalChannel = 3;
              s.secondPhysicalChannel = 3;
          },
          "Stereo acquisition requires two distinct physical channels." },
        { "channel range before stereo distinctness",
          [] (auto& s) {
              // 300 is both out of range and a duplicate; the range message wins.
              s.acquisitionMode = AcquisitionMode::Stereo;
              s.firstPhysicalChannel = 300;
              s.secondPhysicalChannel = 300;
          },
          "A physical-channel selection is outside the supported range." },
        { "buffer 100", [] (auto& s) { s.requestedBufferSize = 100; },
          "The requested device buffer is outside the supported product set." },
        { "buffer 1024", [] (auto& s) { s.requestedBufferSize = 1024; },
          "The requested device buffer is outside the supported product set." },
        { "buffer before rate",
          [] (auto& s) {
              // A zero buffer and a NaN rate both fail; the buffer is checked first. Of the buffer
              // sizes used here, 128 and 256 pass, while 100 and 1024 fail.
              s.requestedBufferSize = 0;
              s.requestedPhysicalSampleRate = nan;
          },
          "The requested device buffer is outside the supported product set." },
        { "rate 96000.49", [] (auto& s) { s.requestedPhysicalSampleRate = 96000.49; }, nullptr },
        { "rate 96000.5", [] (auto& s) { s.requestedPhysicalSampleRate = 96000.5; },
          "The requested physical sample rate is outside the supported product set." },
        { "rate NaN", [] (auto& s) { s.requestedPhysicalSampleRate = nan; },
          "The requested physical sample rate is outside the supported product set." },
        { "rate infinite", [] (auto& s) { s.requestedPhysicalSampleRate = infinity; },
          "The requested physical sample rate is outside the supported product set." },
        { "rate 192000", [] (auto& s) { s.requestedPhysicalSampleRate = 192000.0; },
          "The requested physical sample rate is outside the supported product set." },
        { "transport policy 2", [] (auto& s) { s.transportPolicy = static_cast<AudioTransportPolicy> (2); },
          "The transport policy is outside the supported product set." },
        { "rate before transport",
          [] (auto& s) {
              // Rate 0 and transport value 9 both fail; the rate message comes first.
              s.requestedPhysicalSampleRate = 0.0;
              s.transportPolicy = static_cast<AudioTransportPolicy> (9);
          },
          "The requested physical sample rate is outside the supported product set." },
        // What no decoder would read back is not accepted for saving either.
        { "mode 7", [] (auto& s) { s.acquisitionMode = static_cast<AcquisitionMode> (7); },
          "The project state contains an unsupported topology choice." },
        { "policy 3", [] (auto& s) { s.stereoToMonoPolicy = static_cast<StereoToMonoPolicy> (3); },
          "The project state contains an unsupported topology choice." },
        { "full stereo state", [] (auto& s) { s = stereoState(); }, nullptr },
    };

    // Every case starts from a fresh default state, so no change carries into the next case.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PluginProjectState state;
        c.change (state);
        // The result reports through wasOk and getErrorMessage; on success the message streamed
        // into the failure output is only a diagnostic.
        const auto result = state.validate();
        if (c.expectedError == nullptr)
        {
            EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
            // toValueTree must agree with validate: a valid tree only for a valid state and an
            // invalid tree otherwise, so a broken state never serialises.
            EXPECT_TRUE (state.toValueTree().isValid());
        }
        else
        {
            EXPECT_EQ (result.getErrorMessage(), c.expectedError);
            EXPECT_FALSE (state.toValueTree().isValid());
        }
    }
}

// The UID must match exactly, including case and full length, and every other field must be equal.
// Rates must be less than half a hertz apart: 96000.4 equals 96000, but 95999.5 is 0.5 away and
// does not.
TEST (PluginProjectStateEquality, ComparesEveryFieldAndRatesWithinHalfAHertz)
{
    const auto base = stereoState();
    EXPECT_EQ (base, stereoState());

    struct Case
    {
        const char* name;
        std::function<void (PluginProjectState&)> change;
        bool stillEqual;
    };
    // Each case changes one field of the stereo baseline. stillEqual says whether == must still
    // hold.
    const Case cases[] = {
        { "UID case", [] (auto& s) { s.selectedDeviceUid = "HW:CARD=USB,DEV=0"; }, false },
        { "UID prefix", [] (auto& s) { s.selectedDeviceUid = "hw:CARD=USB"; }, false },
        { "mode", [] (auto& s) { s.acquisitionMode = AcquisitionMode::Mono; }, false },
        { "first channel", [] (auto& s) { s.firstPhysicalChannel = 3; }, false },
        { "second channel", [] (auto& s) { s.secondPhysicalChannel = 6; }, false },
        { "policy", [] (auto& s) { s.stereoToMonoPolicy = StereoToMonoPolicy::Left; }, false },
        { "buffer", [] (auto& s) { s.requestedBufferSize = 128; }, false },
        { "enabled", [] (auto& s) { s.acquisitionIntentEnabled = false; }, false },
        { "transport", [] (auto& s) { s.transportPolicy = AudioTransportPolicy::Protected; }, false },
        { "rate 0.4 Hz away", [] (auto& s) { s.requestedPhysicalSampleRate = 96000.4; }, true },
        { "rate 0.5 Hz away", [] (auto& s) { s.requestedPhysicalSampleRate = 95999.5; }, false },
        { "rate NaN", [] (auto& s) { s.requestedPhysicalSampleRate = nan; }, false },
        { "rate infinite", [] (auto& s) { s.requestedPhysicalSampleRate = infinity; }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto changed = base;
        c.change (changed);
        // Both operand orders are checked, so the comparison must also be symmetric for NaN and
        // infinity.
        EXPECT_EQ (changed == base, c.stillEqual);
        EXPECT_EQ (base == changed, c.stillEqual);
    }

    // A state holding a NaN rate must compare unequal even to itself, so == is not reflexive for
    // such a state.
    auto withNan = base;
    withNan.requestedPhysicalSampleRate = nan;
    EXPECT_FALSE (withNan == withNan);
}

//==============================================================================
TEST (PluginProjectStateEncoding, DefaultStateIsSchema5TreeWithTenPropertiesInOrder)
{
    juce::MemoryBlock chunk;
    // Pre-set to "stale" so the next check proves that a successful encode clears the error.
    juce::String error = "stale";
    ASSERT_TRUE (encodePluginProjectState (PluginProjectState {}, chunk, error));
    EXPECT_TRUE (error.isEmpty());

    // Reads the chunk back as a raw tree, so the layout itself is inspected rather than going
    // through the decoder.
    const auto tree = juce::ValueTree::readFromData (chunk.getData(), chunk.getSize());
    ASSERT_TRUE (tree.hasType ("corvaleProjectState"));
    EXPECT_EQ (tree.getNumChildren(), 0);

    // Default values and the variant kind each must carry: ints for the schema, enums, channels
    // and buffer, a double for the rate, a bool for the enabled flag and a string for the UID.
    const std::pair<const char*, juce::var> expected[] = {
        { "schemaVersion", 5 },
        { "selectedDeviceUid", juce::String() },
        { "acquisitionMode", 0 },
        { "firstPhysicalChannel", 0 },
        { "secondPhysicalChannel", 1 },
        { "stereoToMonoPolicy", 2 },
        { "requestedBufferSize", 128 },
        { "requestedPhysicalSampleRate", 48000.0 },
        { "acquisitionIntentEnabled", false },
        { "transportPolicy", 0 },
    };
    // Exactly ten properties and no children, compared by position, so both extra keys and
    // reordering fail the test.
    ASSERT_EQ (tree.getNumProperties(), 10);
    for (int i = 0; i < 10; ++i)
    {
        const auto name = tree.getPropertyName (i);
        EXPECT_EQ (name.toString(), expected[i].first);
        const auto& value = tree[name];
        // The variant type is part of the format: readers refuse an int stored as a double.
        EXPECT_EQ (value.isInt(), expected[i].second.isInt()) << expected[i].first;
        EXPECT_EQ (value.isDouble(), expected[i].second.isDouble()) << expected[i].first;
        EXPECT_EQ (value.isBool(), expected[i].second.isBool()) << expected[i].first;
        EXPECT_EQ (value.isString(), expected[i].second.isString()) << expected[i].first;
        EXPECT_EQ (value, expected[i].second) << expected[i].first;
    }
}

TEST (PluginProjectStateEncoding, RoundTripsUnchangedWithoutNote)
{
    // Together with the defaults and the baseline, these cover a UID at the 4096-byte limit and a
    // rate that is not an exact product value.
    auto longUid = stereoState();
    longUid.selectedDeviceUid = uidOfUtf8Bytes (4096);
    auto offRate = PluginProjectState {};
    // 44099.6 is 0.4 Hz from 44100, so it validates, and the round trip must keep 44099.6 rather
    // than snapping it.
    offRate.requestedPhysicalSampleRate = 44099.6;

    for (const auto& state : { PluginProjectState {}, stereoState(), longUid, offRate })
    {
        juce::MemoryBlock chunk;
        juce::String error;
        ASSERT_TRUE (encodePluginProjectState (state, chunk, error)) << error;

        // Reset to "stale" so that decoding, not the earlier encode, must be what leaves it empty.
        error = "stale";
        const auto decoded = decode (chunk, error);
        ASSERT_TRUE (decoded.has_value()) << error;
        EXPECT_TRUE (error.isEmpty());
        EXPECT_EQ (decoded->state, state);
        // Because == tolerates rate differences, the UID and the exact rate are compared directly
        // as well.
        EXPECT_EQ (decoded->state.selectedDeviceUid, state.selectedDeviceUid);
        EXPECT_EQ (decoded->state.requestedPhysicalSampleRate, state.requestedPhysicalSampleRate);
        // A chunk in the current layout decodes with its own source tag, no migration flag and an
        // empty note.
        EXPECT_EQ (decoded->source, PluginProjectStateSource::CurrentSchema5);
        EXPECT_FALSE (decoded->migrated);
        EXPECT_TRUE (decoded->message.isEmpty());
    }
}

TEST (PluginProjectStateEncoding, InvalidStateLeavesTheBlockUntouched)
{
    PluginProjectState state;
    // Buffer 100 is outside the accepted set, so encoding must fail with the buffer message.
    state.requestedBufferSize = 100;

    // Pre-filled with eight known bytes, so any partial write on failure would show in the final
    // comparison.
    juce::MemoryBlock chunk ("previous", 8);
    juce::String error;
    EXPECT_FALSE (encodePluginProjectState (state, chunk, error));
    EXPECT_EQ (error, "The requested device buffer is outside the supported product set.");
    EXPECT_EQ (chunk, juce::MemoryBlock ("previous", 8));
}

//==============================================================================
juce::ValueTree currentTree()
{
    // The baseline is valid, so this gives a full schema-5 tree with ten properties for the
    // decoding cases to alter.
    return stereoState().toValueTree();
}

// The tree is taken by value, but copies of a juce::ValueTree share one underlying object, so the
// caller's tree changes as well. Every call here passes a freshly built tree, which keeps the
// cases independent. The null undo manager records no undo step.
juce::ValueTree withProperty (juce::ValueTree tree, const char* key, const juce::var& value)
{
    tree.setProperty (key, value, nullptr);
    return tree;
}

// Removes one key on the same shared object and returns it for chaining; removing an absent key
// leaves the tree as it was.
juce::ValueTree without (juce::ValueTree tree, const char* key)
{
    tree.removeProperty (key, nullptr);
    return tree;
}

// Adds an empty child node, used to test readers that refuse children and readers that ignore
// them.
juce::ValueTree withChild (juce::ValueTree tree)
{
    tree.appendChild (juce::ValueTree ("child"), nullptr);
    return tree;
}

juce::ValueTree schema4Tree()
{
    // Schema 4 is the current tree without transportPolicy and with schemaVersion 4, which leaves
    // nine properties.
    return withProperty (without (currentTree(), "transportPolicy"), "schemaVersion", 4);
}

juce::ValueTree schema3Tree()
{
    // Schema 3 also lacks the rate, which leaves eight properties; the case that puts the rate
    // back with nine properties is refused.
    return withProperty (without (without (currentTree(), "transportPolicy"), "requestedPhysicalSampleRate"),
                         "schemaVersion", 3);
}

// The older layout stores the channel choice as a kind string plus comma-separated indices instead
// of a mode and two channel fields. The tests use it with schema numbers 1 and 2.
juce::ValueTree legacyTree (int schema, const juce::String& kind, const juce::String& indices,
                            bool enabled = true, const juce::String& uid = "hw:CARD=USB,DEV=0")
{
    juce::ValueTree tree ("corvaleProjectState");
    tree.setProperty ("schemaVersion", schema, nullptr);
    tree.setProperty ("selectedDeviceUid", uid, nullptr);
    tree.setProperty ("physicalChannelIntentKind", kind, nullptr);
    tree.setProperty ("physicalChannelIndices", indices, nullptr);
    tree.setProperty ("acquisitionIntentEnabled", enabled, nullptr);
    return tree;
}

// Schema and UID are vars, so cases can store a wrong type. monitorGain is a key the decoder does
// not carry into the result.
juce::ValueTree feasibilityTree (const juce::var& schema, const juce::var& uid = "hw:CARD=Old,DEV=0")
{
    juce::ValueTree tree ("CorvaleFeasibilityState");
    tree.setProperty ("schemaVersion", schema, nullptr);
    tree.setProperty ("selectedDeviceUid", uid, nullptr);
    tree.setProperty ("monitorGain", 0.5, nullptr);
    return tree;
}

TEST (PluginProjectStateDecoding, RejectedTreesGiveTheirMessage)
{
    // Each reader has its own malformed message, so the expected text identifies which form of
    // tree was refused and why.
    const char* const corrupt = "The project-state payload is corrupt or truncated.";
    const char* const schemaMissing = "The project-state schema is missing.";
    const char* const unsupported = "The project-state container or schema is unsupported.";
    const char* const malformed5 = "The Corvale 1.0 project state is malformed.";
    const char* const topology5 = "The project state contains an unsupported topology choice.";
    const char* const malformed4 = "The Corvale schema-4 project state is malformed.";
    const char* const malformed3 = "The Corvale schema-3 project state is malformed.";
    const char* const topology3 = "The schema-3 project state contains an unsupported topology choice.";
    const char* const legacy = "The legacy Corvale project state is malformed.";
    const char* const indices = "The legacy physical-channel selection is malformed.";
    const char* const feasibility = "The legacy feasibility state is malformed.";

    struct Case
    {
        const char* name;
        juce::ValueTree tree;
        const char* expectedError;
    };

    // The schema must be stored as an int: 5 as a string, double or int64 counts as missing. A
    // missing schema is reported even on an unknown tree type, and feasibility trees above schema
    // 3 are unsupported. The current form needs exactly its keys with exact variant kinds and
    // finite rates. Legacy indices must be plain non-negative decimals, strictly ascending, with
    // no blanks, signs or empty items, and must fit in 32 bits, whatever the kind. A single legacy
    // index of 255 implies a second channel of 256, which is out of range.
    const Case cases[] = {
        { "invalid tree", juce::ValueTree(), corrupt },
        { "no schema", without (currentTree(), "schemaVersion"), schemaMissing },
        { "schema as string", withProperty (currentTree(), "schemaVersion", "5"), schemaMissing },
        { "schema as double", withProperty (currentTree(), "schemaVersion", 5.0), schemaMissing },
        { "schema as int64", withProperty (currentTree(), "schemaVersion", juce::int64 (5)), schemaMissing },
        { "schema missing on an unknown type", juce::ValueTree ("SomethingElse"), schemaMissing },
        { "unknown type", withProperty (juce::ValueTree ("SomethingElse"), "schemaVersion", 5), unsupported },
        { "schema 6", withProperty (currentTree(), "schemaVersion", 6), unsupported },
        { "schema 0", withProperty (currentTree(), "schemaVersion", 0), unsupported },
        { "schema -1", withProperty (currentTree(), "schemaVersion", -1), unsupported },
        { "feasibility schema 4", feasibilityTree (4), unsupported },
        { "feasibility schema 5", feasibilityTree (5), unsupported },

        { "current with a child", withChild (currentTree()), malformed5 },
        { "current with an 11th property", withProperty (currentTree(), "extra", 1), malformed5 },
        { "current with 8 properties", without (without (currentTree(), "transportPolicy"), "acquisitionMode"),
          malformed5 },
        { "current without UID but extra key",
          withProperty (without (currentTree(), "selectedDeviceUid"), "x", 1), malformed5 },
        { "current UID as int", withProperty (currentTree(), "selectedDeviceUid", 12), malformed5 },
        { "current mode as double", withProperty (currentTree(), "acquisitionMode", 1.0), malformed5 },
        { "current mode as int64", withProperty (currentTree(), "acquisitionMode", juce::int64 (1)),
          malformed5 },
        { "current channel as string", withProperty (currentTree(), "firstPhysicalChannel", "2"), malformed5 },
        { "current policy as bool", withProperty (currentTree(), "stereoToMonoPolicy", true), malformed5 },
        { "current buffer as double", withProperty (currentTree(), "requestedBufferSize", 256.0), malformed5 },
        { "current rate as string", withProperty (currentTree(), "requestedPhysicalSampleRate", "96000"),
          malformed5 },
        { "current rate infinite", withProperty (currentTree(), "requestedPhysicalSampleRate", infinity),
          malformed5 },
        { "current rate NaN", withProperty (currentTree(), "requestedPhysicalSampleRate", nan), malformed5 },
        { "current enabled as int", withProperty (currentTree(), "acquisitionIntentEnabled", 1), malformed5 },
        { "current mode 2", withProperty (currentTree(), "acquisitionMode", 2), topology5 },
        { "current mode -1", withProperty (currentTree(), "acquisitionMode", -1), topology5 },
        { "current policy 3", withProperty (currentTree(), "stereoToMonoPolicy", 3), topology5 },
        { "current fails validation", withProperty (currentTree(), "requestedBufferSize", 100),
          "The requested device buffer is outside the supported product set." },
        { "current stereo on one channel", withProperty (currentTree(), "secondPhysicalChannel", 2),
          "Stereo acquisition requires two distinct physical channels." },
        { "current enabled without device", withProperty (currentTree(), "selectedDeviceUid", ""),
          "Enabled acquisition has no selected device identity." },
        { "current UID of 4097 bytes",
          withProperty (currentTree(), "selectedDeviceUid", uidOfUtf8Bytes (4097)),
          "The selected device UID exceeds the project-state limit." },

        { "schema 4 with a child", withChild (schema4Tree()), malformed4 },
        { "schema 4 with bad mode", withProperty (schema4Tree(), "acquisitionMode", 5), malformed4 },
        { "schema 4 failing validation", withProperty (schema4Tree(), "requestedBufferSize", 100), malformed4 },
        { "schema 4 with two extra keys", withProperty (withProperty (schema4Tree(), "a", 1), "b", 2),
          malformed4 },

        { "schema 3 with 9 properties", withProperty (schema3Tree(), "requestedPhysicalSampleRate", 48000.0),
          malformed3 },
        { "schema 3 with a child", withChild (schema3Tree()), malformed3 },
        { "schema 3 enabled as string", withProperty (schema3Tree(), "acquisitionIntentEnabled", "true"),
          malformed3 },
        { "schema 3 mode 2", withProperty (schema3Tree(), "acquisitionMode", 2), topology3 },
        { "schema 3 policy 7", withProperty (schema3Tree(), "stereoToMonoPolicy", 7), topology3 },
        { "schema 3 failing validation", withProperty (schema3Tree(), "firstPhysicalChannel", 256),
          "A physical-channel selection is outside the supported range." },

        { "legacy without kind", without (legacyTree (1, "explicit", "2"), "physicalChannelIntentKind"),
          legacy },
        { "legacy indices as int", withProperty (legacyTree (2, "explicit", ""), "physicalChannelIndices", 2),
          legacy },
        { "legacy enabled as int",
          withProperty (legacyTree (1, "explicit", "2"), "acquisitionIntentEnabled", 1), legacy },
        { "legacy without UID", without (legacyTree (2, "explicit", "2"), "selectedDeviceUid"), legacy },
        { "legacy descending", legacyTree (1, "explicit", "5,2"), indices },
        { "legacy repeated", legacyTree (1, "explicit", "2,2"), indices },
        { "legacy negative", legacyTree (1, "explicit", "-1"), indices },
        { "legacy leading blank", legacyTree (1, "explicit", " 2"), indices },
        { "legacy blank after comma", legacyTree (1, "explicit", "1, 2"), indices },
        { "legacy trailing comma", legacyTree (1, "explicit", "2,"), indices },
        { "legacy leading comma", legacyTree (1, "explicit", ",2"), indices },
        { "legacy letter", legacyTree (1, "explicit", "2a"), indices },
        { "legacy plus sign", legacyTree (1, "explicit", "+2"), indices },
        { "legacy lone minus", legacyTree (1, "explicit", "-"), indices },
        { "legacy past 32 bits", legacyTree (1, "explicit", "4294967296"), indices },
        { "legacy malformed even with another kind", legacyTree (2, "all", "3,1"), indices },
        { "legacy implied second channel 256", legacyTree (1, "explicit", "255"),
          "A physical-channel selection is outside the supported range." },
        { "legacy stereo past the range", legacyTree (2, "explicit", "2,300"),
          "A physical-channel selection is outside the supported range." },

        { "feasibility without UID", without (feasibilityTree (1), "selectedDeviceUid"), feasibility },
        { "feasibility UID as int", feasibilityTree (2, 42), feasibility },
        { "feasibility UID of 4097 bytes", feasibilityTree (1, uidOfUtf8Bytes (4097)),
          "The selected device UID exceeds the project-state limit." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // An invalid tree writes nothing at all; give the decoder a byte so it reaches the reader.
        auto chunk = c.tree.isValid() ? chunkOf (c.tree) : juce::MemoryBlock (1, true);
        // Pre-set so the test proves that every refusal overwrites it.
        juce::String error = "stale";
        const auto decoded = decode (chunk, error);
        // A refused chunk yields no value at all, and the error must equal the expected message
        // exactly.
        EXPECT_FALSE (decoded.has_value());
        EXPECT_EQ (error, c.expectedError);
    }
}

TEST (PluginProjectStateDecoding, AcceptedFormsGiveStateSourceAndNote)
{
    // Notes expected when a tree is accepted but changed. An empty note means the tree was taken
    // as is.
    const juce::String transportNote = "Restored an unsupported transport policy as Protected.";
    const juce::String legacyExact = "Migrated the exact legacy one- or two-channel device selection.";
    const juce::String legacyUnmapped = "Preserved the legacy device identity, but stopped acquisition "
                                        "because the old channel intent did not map "
                                        "unambiguously to one or two channels.";

    // Builds the expected state as the stereo baseline with one change applied.
    auto expect = [] (std::function<void (PluginProjectState&)> change) {
        auto state = stereoState();
        change (state);
        return state;
    };
    // Any transport problem in a current tree, and every schema-4 tree, is expected to come back
    // as this state: the baseline with Protected transport.
    auto protectedStereo = expect ([] (auto& s) { s.transportPolicy = AudioTransportPolicy::Protected; });

    // Expected result of a legacy tree: only the device, mode, channels and enabled flag come from
    // the tree, and every other field stays at its default.
    auto legacyState = [] (AcquisitionMode mode, int first, int second, bool enabled) {
        PluginProjectState state;
        state.selectedDeviceUid = "hw:CARD=USB,DEV=0";
        state.acquisitionMode = mode;
        state.firstPhysicalChannel = first;
        state.secondPhysicalChannel = second;
        state.acquisitionIntentEnabled = enabled;
        return state;
    };
    // Expected for any legacy channel intent that does not map: the device is kept, the channels
    // return to 0 and 1 in mono, and acquisition is off.
    const auto legacyStopped = legacyState (AcquisitionMode::Mono, 0, 1, false);

    struct Case
    {
        const char* name;
        juce::ValueTree tree;
        PluginProjectState state;
        PluginProjectStateSource source;
        juce::String message; // empty: not migrated
    };

    using Source = PluginProjectStateSource;
    // A current tree whose transport key is missing, out of range, of the wrong type or replaced
    // by an unknown key is still accepted, with Protected transport and a note. A rate stored as
    // an int or int64 is read as a double without a note. Schema 4 always gets Protected, even
    // when it carries Live, and schema 3 gets 48000. A legacy mono index n implies n+1 as the
    // second channel, and "-0" reads as 0. The kind must be exactly "explicit" with one or two
    // indices; anything else keeps only the device.
    const Case cases[] = {
        { "current", currentTree(), stereoState(), Source::CurrentSchema5, {} },
        { "current without transport", without (currentTree(), "transportPolicy"), protectedStereo,
          Source::CurrentSchema5, transportNote },
        { "current with transport 7", withProperty (currentTree(), "transportPolicy", 7), protectedStereo,
          Source::CurrentSchema5, transportNote },
        { "current with transport -1", withProperty (currentTree(), "transportPolicy", -1), protectedStereo,
          Source::CurrentSchema5, transportNote },
        { "current with transport as string", withProperty (currentTree(), "transportPolicy", "1"),
          protectedStereo, Source::CurrentSchema5, transportNote },
        { "current with transport as double", withProperty (currentTree(), "transportPolicy", 1.0),
          protectedStereo, Source::CurrentSchema5, transportNote },
        { "current with an unknown key instead of transport",
          withProperty (without (currentTree(), "transportPolicy"), "futureKey", 1), protectedStereo,
          Source::CurrentSchema5, transportNote },
        { "current with rate as int",
          withProperty (currentTree(), "requestedPhysicalSampleRate", 88200),
          expect ([] (auto& s) { s.requestedPhysicalSampleRate = 88200.0; }),
          Source::CurrentSchema5,
          {} },
        { "current with rate as int64",
          withProperty (currentTree(), "requestedPhysicalSampleRate", juce::int64 (44100)),
          expect ([] (auto& s) { s.requestedPhysicalSampleRate = 44100.0; }),
          Source::CurrentSchema5,
          {} },
        { "current keeps the off-by-0.3 rate",
          withProperty (currentTree(), "requestedPhysicalSampleRate", 47999.7),
          expect ([] (auto& s) { s.requestedPhysicalSampleRate = 47999.7; }),
          Source::CurrentSchema5,
          {} },

        { "schema 4 without transport", schema4Tree(), protectedStereo, Source::ProductionSchema4,
          "Migrated schema-4 state with Protected transport mode." },
        { "schema 4 with Live transport", withProperty (schema4Tree(), "transportPolicy", 1), protectedStereo,
          Source::ProductionSchema4, "Migrated schema-4 state with Protected transport mode." },

        { "schema 3", schema3Tree(),
          expect (
              [] (auto& s) {
                  // Schema 3 carries neither key, so both fields come from the migration defaults.
                  s.requestedPhysicalSampleRate = 48000.0;
                  s.transportPolicy = AudioTransportPolicy::Protected;
              }),
          Source::ProductionSchema3, "Migrated schema-3 state with the 48.0 kHz physical-rate default." },

        { "legacy 1 mono", legacyTree (1, "explicit", "2"), legacyState (AcquisitionMode::Mono, 2, 3, true),
          Source::LegacyProductionSchema1, legacyExact },
        { "legacy 2 stereo", legacyTree (2, "explicit", "2,5"),
          legacyState (AcquisitionMode::Stereo, 2, 5, true), Source::LegacyProductionSchema2, legacyExact },
        { "legacy minus zero", legacyTree (2, "explicit", "-0,7"),
          legacyState (AcquisitionMode::Stereo, 0, 7, true), Source::LegacyProductionSchema2, legacyExact },
        { "legacy stopped stays stopped", legacyTree (1, "explicit", "4", false),
          legacyState (AcquisitionMode::Mono, 4, 5, false), Source::LegacyProductionSchema1, legacyExact },
        { "legacy without UID is never enabled", legacyTree (1, "explicit", "2", true, ""),
          expect (
              [] (auto& s) {
                  // Without a UID the state is never enabled; only the migrated channel pair 2 and
                  // 3 differs from the defaults.
                  s = PluginProjectState {};
                  s.firstPhysicalChannel = 2;
                  s.secondPhysicalChannel = 3;
              }),
          Source::LegacyProductionSchema1, legacyExact },
        { "legacy capital kind", legacyTree (1, "Explicit", "2,5"), legacyStopped,
          Source::LegacyProductionSchema1, legacyUnmapped },
        { "legacy three indices", legacyTree (2, "explicit", "0,1,2"), legacyStopped,
          Source::LegacyProductionSchema2, legacyUnmapped },
        { "legacy no indices", legacyTree (2, "explicit", ""), legacyStopped, Source::LegacyProductionSchema2,
          legacyUnmapped },
        { "legacy all channels", legacyTree (1, "allDeviceChannels", ""), legacyStopped,
          Source::LegacyProductionSchema1, legacyUnmapped },
        { "legacy unmapped keeps its 255 index out", legacyTree (1, "all", "255"), legacyStopped,
          Source::LegacyProductionSchema1, legacyUnmapped },
        { "legacy ignores children and extra keys",
          withProperty (withChild (legacyTree (2, "explicit", "1")), "x", 3),
          legacyState (AcquisitionMode::Mono, 1, 2, true), Source::LegacyProductionSchema2, legacyExact },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error = "stale";
        // chunkOf is used directly because every tree in this table is valid and writes a full
        // payload.
        const auto decoded = decode (chunkOf (c.tree), error);
        ASSERT_TRUE (decoded.has_value()) << error;
        EXPECT_TRUE (error.isEmpty());
        EXPECT_EQ (decoded->state, c.state);
        // The exact rate is checked as well, because == alone would accept a rate up to half a
        // hertz off.
        EXPECT_EQ (decoded->state.requestedPhysicalSampleRate, c.state.requestedPhysicalSampleRate);
        EXPECT_EQ (decoded->source, c.source);
        // The migrated flag must be set exactly when a note is expected.
        EXPECT_EQ (decoded->migrated, c.message.isNotEmpty());
        EXPECT_EQ (decoded->message, c.message);
    }
}

TEST (PluginProjectStateDecoding, LegacyFeasibilityKeepsOnlyTheDevice)
{
    const juce::String note =
        "Preserved the legacy device identity, but stopped acquisition because feasibility state "
        "did not contain an exact one- or two-channel selection.";
    // Each feasibility schema from 1 to 3 reports its own source tag.
    const std::pair<int, PluginProjectStateSource> schemas[] = {
        { 1, PluginProjectStateSource::LegacyFeasibilitySchema1 },
        { 2, PluginProjectStateSource::LegacyFeasibilitySchema2 },
        { 3, PluginProjectStateSource::LegacyFeasibilitySchema3 },
    };

    for (const auto& [schema, source] : schemas)
    {
        SCOPED_TRACE (schema);
        juce::String error;
        // A child node is added to show that the feasibility reader accepts trees with children.
        const auto decoded = decode (chunkOf (withChild (feasibilityTree (schema))), error);
        ASSERT_TRUE (decoded.has_value()) << error;

        // Only the UID survives; monitorGain and any channel intent are dropped, and acquisition
        // stays off.
        PluginProjectState expected;
        expected.selectedDeviceUid = "hw:CARD=Old,DEV=0";
        EXPECT_EQ (decoded->state, expected);
        EXPECT_EQ (decoded->source, source);
        EXPECT_TRUE (decoded->migrated);
        EXPECT_EQ (decoded->message, note);
    }

    // Old feasibility builds had no UID limit; the limit is the current one all the same, or
    // the state taken could never be saved again.
    juce::String error;
    // 4096 bytes is the longest UID that is both taken from a feasibility tree and encoded again.
    const auto longest = decode (chunkOf (feasibilityTree (3, uidOfUtf8Bytes (4096))), error);
    ASSERT_TRUE (longest.has_value()) << error;
    juce::MemoryBlock chunk;
    EXPECT_TRUE (encodePluginProjectState (longest->state, chunk, error)) << error;
}

//==============================================================================
TEST (PluginProjectStateDecoding, PayloadSizeAndFraming)
{
    const auto valid = chunkOf (currentTree());
    // The size check runs before any parsing and has its own message; a block that passes the size
    // check but does not parse gets the corrupt message.
    const char* const sizeInvalid = "The project-state payload size is invalid.";
    const char* const corrupt = "The project-state payload is corrupt or truncated.";

    juce::String error = "stale";
    // A null pointer with a non-zero size, and a zero size with a valid pointer, are both refused
    // as a bad size.
    EXPECT_FALSE (decodePluginProjectState (nullptr, 10, error).has_value());
    EXPECT_EQ (error, sizeInvalid);
    EXPECT_FALSE (decodePluginProjectState (valid.getData(), 0, error).has_value());
    EXPECT_EQ (error, sizeInvalid);

    // A valid chunk padded to just past the limit is refused for its size alone.
    auto oversized = valid;
    // 65537 bytes exceeds the limit. At 65536 the size check passes, and the zero padding is then
    // refused as corrupt, so the limit is 65536 bytes inclusive.
    oversized.setSize (65537, true);
    EXPECT_FALSE (decode (oversized, error).has_value());
    EXPECT_EQ (error, sizeInvalid);
    oversized.setSize (65536, true);
    EXPECT_FALSE (decode (oversized, error).has_value());
    EXPECT_EQ (error, corrupt);

    auto trailing = valid;
    // One extra zero byte after a valid tree is refused, so the whole payload must be consumed by
    // the tree.
    trailing.append ("\0", 1);
    EXPECT_FALSE (decode (trailing, error).has_value());
    EXPECT_EQ (error, corrupt);

    // Every cut of a valid chunk is refused: the reader on its own would fill a value cut
    // short with zeros and accept a chunk that lost its last byte.
    for (size_t length = 1; length < valid.getSize(); ++length)
    {
        // Each length from 1 up to one byte short of the full chunk must fail with the corrupt
        // message; length 0 is covered by the size check above.
        EXPECT_FALSE (decodePluginProjectState (valid.getData(), length, error).has_value()) << length;
        EXPECT_EQ (error, corrupt) << length;
    }
}

} // namespace
} // namespace corvale
