/*
 * Checks the text given for each audio-input permission state, including values outside the
 * enumeration, and that the platform permission on Linux reports granted and answers a request at
 * once.
 */
#include "devices/PlatformInputDevices.h"

#include <gtest/gtest.h>

namespace corvale
{
namespace
{

TEST (AudioInputPermissionTest, StatesHaveTheirTextsAndUnknownValuesReadUnknown)
{
    using S = AudioInputPermissionState;
    // Casting 5 and -1 gives values no enumerator names, and both must read "unknown".
    const std::pair<S, const char*> cases[] = {
        { S::Unknown, "unknown" },
        { S::NotDetermined, "not determined" },
        { S::Denied, "denied" },
        { S::Restricted, "restricted" },
        { S::Granted, "granted" },
        { (S) 5, "unknown" },
        { (S) -1, "unknown" },
    };
    for (const auto& [state, text] : cases)
        EXPECT_EQ (toString (state), text);
}

TEST (AudioInputPermissionTest, LinuxGrantsAtOnceOnTheCallingThread)
{
    auto permission = makePlatformAudioInputPermission();
    ASSERT_NE (permission, nullptr);
    EXPECT_EQ (permission->currentState(), AudioInputPermissionState::Granted);

    int calls = 0;
    auto answer = AudioInputPermissionState::Unknown;
    // The counter is checked right after request returns, so the callback must run exactly once
    // before it returns.
    permission->request (
        [&] (AudioInputPermissionState state) {
            ++calls;
            answer = state;
        });
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (answer, AudioInputPermissionState::Granted);
}

} // namespace
} // namespace corvale
