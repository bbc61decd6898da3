#include "devices/linux/AlsaCaptureAudioIODevice.h"
#include "devices/linux/AlsaInputDeviceCatalogue.h"

#include "support/TestDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvale
{
namespace
{

struct CountingCallback final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const*, int,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override
    {
        if (numInputs != 2 || numSamples != 128 || context.hostTimeNs == nullptr || inputs[0] == nullptr
            || inputs[1] == nullptr)
            malformed.fetch_add (1);
        blocks.fetch_add (1);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override { starts.fetch_add (1); }
    void audioDeviceStopped() override { stops.fetch_add (1); }

    std::atomic<int> blocks { 0 }, malformed { 0 }, starts { 0 }, stops { 0 };
};

// The message thread swaps callbacks and closes while the capture thread delivers, and
// finally closes a device that stopped delivering (its clock stalled, without an error)
// with the thread waiting on it. Run under ThreadSanitizer by the test command.
TEST (AlsaCaptureAudioIODeviceConcurrencyTest, CallbacksSwapAndCloseWhileTheCaptureThreadRuns)
{
    test::TestDevice testDevice;
    ASSERT_TRUE (testDevice.start (48000, 128)) << testDevice.getLastError();
    bool busy = false;
    const auto described = detail::AlsaInputDeviceCatalogue::probe (test::TestDevice::uid, test::TestDevice::description, busy);
    ASSERT_TRUE (described.has_value());

    CountingCallback first, second;
    for (int round = 0; round < 4; ++round)
    {
        detail::AlsaCaptureAudioIODevice capture (described->record, test::TestDevice::description);
        ASSERT_EQ (capture.open (juce::BigInteger (0b11), {}, 48000.0, 128), "");
        for (int i = 0; i < 12; ++i)
        {
            capture.start (i % 2 == 0 ? &first : &second);
            std::this_thread::sleep_for (std::chrono::milliseconds (5 + i % 4));
            if (i % 3 == 2)
                capture.stop();
        }
        if (round == 3)
        {
            testDevice.stall (60000, false);
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
        }
        const auto closeStarted = std::chrono::steady_clock::now();
        capture.close(); // with a callback still set in most rounds
        EXPECT_FALSE (capture.isOpen());
        if (round == 3)
        {
            // The thread waits on a silent device: close must wake it, not outwait its 1 s poll.
            EXPECT_LT (std::chrono::steady_clock::now() - closeStarted, std::chrono::milliseconds (500));
        }
    }

    EXPECT_GT (first.blocks.load() + second.blocks.load(), 0);
    EXPECT_EQ (first.malformed.load() + second.malformed.load(), 0);
    EXPECT_EQ (first.starts.load(), first.stops.load());
    EXPECT_EQ (second.starts.load(), second.stops.load());
}

} // namespace
} // namespace corvale
