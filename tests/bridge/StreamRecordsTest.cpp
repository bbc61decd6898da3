/*
 * Checks the display texts for transition reasons and transport policies, and that a default
 * stream record starts empty. The reason test casts raw integers to the enum, so it fixes the
 * numbering from 0 to 13 as well as the wording. Any value past the last named reason, shown with
 * 14 and 255, must read "unknown".
 */
#include "bridge/AudioInputStreamFacts.h"
#include "bridge/AudioInputStreamTransitionReason.h"
#include "bridge/AudioTransportPolicy.h"
#include "bridge/FeasibilityTransportDelay.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

TEST (AudioInputStreamTransitionReason, DisplayTexts)
{
    const std::pair<int, const char*> cases[] = { { 0, "none" },
                                                  { 1, "stream preparation" },
                                                  { 2, "host release" },
                                                  { 3, "host reprepare" },
                                                  { 4, "bypass shutdown" },
                                                  { 5, "explicit disable" },
                                                  { 6, "device close/change" },
                                                  { 7, "acquisition shutdown" },
                                                  { 8, "confirmed device loss" },
                                                  { 9, "unexplained producer cessation" },
                                                  { 10, "project-state restore" },
                                                  { 11, "transport policy change" },
                                                  { 12, "oversized Live render" },
                                                  { 13, "automatic Protected fallback" },
                                                  { 14, "unknown" },
                                                  { 255, "unknown" } };
    // Each case casts the integer straight to the enum, so reordering or inserting enumerators
    // fails here even if every text stays the same.
    for (const auto& [value, text] : cases)
        EXPECT_STREQ (getTransitionReasonDisplayText (static_cast<AudioInputStreamTransitionReason> (value)), text)
            << value;
}

TEST (AudioTransportPolicy, DisplayTexts)
{
    EXPECT_STREQ (getTransportPolicyDisplayText (AudioTransportPolicy::Protected), "Protected");
    EXPECT_STREQ (getTransportPolicyDisplayText (AudioTransportPolicy::Live), "Live");
}

TEST (StreamRecords, DefaultsAreEmpty)
{
    // A default-built facts record must have no device, no active channels, an all-zero channel
    // mask and generation 0.
    const AudioInputStreamFacts facts;
    EXPECT_TRUE (facts.deviceUid.isEmpty());
    EXPECT_TRUE (facts.activeInputChannels.empty());
    EXPECT_TRUE (facts.activeChannelMask.isZero());
    EXPECT_EQ (facts.streamGeneration, 0u);
    // A default-built transport delay record must not count as valid.
    EXPECT_FALSE (FeasibilityTransportDelay {}.isValid());
}

} // namespace
} // namespace corvale
