#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <thread>

namespace juce
{
// JUCE's Linux event loop; its plug-in wrappers drive their message thread with it.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace corvale::test
{

// The message thread as JUCE's LV2 and VST3 wrappers run it on Linux: a thread of the
// plug-in's own that takes over as the message thread and dispatches timers and queued
// messages, while the host calls the plug-in from its own threads (here, the test's).
// Construct after the JUCE runtime; the constructing thread becomes the message thread
// again when this goes.
class PluginMessageThread
{
public:
    PluginMessageThread()
    {
        thread = std::thread ([this] {
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            running.store (true);
            while (! shouldExit.load())
                if (! juce::dispatchNextMessageOnSystemQueue (true))
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
        while (! running.load())
            std::this_thread::yield();
    }

    ~PluginMessageThread()
    {
        shouldExit.store (true);
        thread.join();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    // Runs f on the message thread, after everything queued there before, and waits for it.
    template <typename Function>
    void run (Function f)
    {
        std::atomic<bool> done { false };
        juce::MessageManager::callAsync ([&f, &done] {
            f();
            done.store (true);
        });
        while (! done.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

private:
    std::atomic<bool> running { false }, shouldExit { false };
    std::thread thread;
};

} // namespace corvale::test
