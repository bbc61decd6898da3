#include "devices/linux/LinuxAlsaInputDeviceType.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

// The framework's own one-message pump (what its modal loops use); these tests have no
// application loop to run.
namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace corvale
{
namespace
{

void pumpMessages (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (2);
}

struct CountingTypeListener final : juce::AudioIODeviceType::Listener
{
    void audioDeviceListChanged() override { ++changes; }
    int changes = 0;
};

// A directory of our own stands in for /dev/snd: a card's nodes appearing or vanishing
// reach the type's listeners on the message thread, and nothing arrives once it is gone.
TEST (LinuxAlsaInputDeviceTypeConcurrencyTest, CardNodesComingAndGoingAnnounceAListChange)
{
    juce::ScopedJuceInitialiser_GUI messageThread;
    auto directory = juce::File::createTempFile ("snd");
    ASSERT_TRUE (directory.createDirectory().wasOk());

    CountingTypeListener listener;
    {
        detail::LinuxAlsaInputDeviceType type (std::make_shared<detail::AlsaInputDeviceCatalogue>(), directory);
        type.addListener (&listener);

        auto runUntil = [&] (int wanted) {
            for (int i = 0; i < 100 && listener.changes < wanted; ++i)
                pumpMessages (20);
        };

        ASSERT_TRUE (directory.getChildFile ("controlC2").create().wasOk());
        runUntil (1);
        EXPECT_GE (listener.changes, 1);

        const auto afterArrival = listener.changes;
        ASSERT_TRUE (directory.getChildFile ("controlC2").deleteFile());
        runUntil (afterArrival + 1);
        EXPECT_GT (listener.changes, afterArrival);

        // A change whose announcement is still queued when the type goes (still listened
        // to: the announcement must find the type gone and drop itself).
        ASSERT_TRUE (directory.getChildFile ("controlC3").create().wasOk());
        juce::Thread::sleep (100);
    }
    const auto beforeDrain = listener.changes;
    pumpMessages (100);
    EXPECT_EQ (listener.changes, beforeDrain);

    directory.deleteRecursively();
}

} // namespace
} // namespace corvale
