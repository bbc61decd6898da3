#pragma once

#include <chrono>
#include <thread>

namespace corvale::test
{

// Polls a condition until it holds or the limit passes; returns whether it held. For waits on
// other threads and real devices, whose timing a test cannot control.
template <typename Condition>
bool eventually (Condition condition, std::chrono::milliseconds limit = std::chrono::seconds (5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return condition();
}

} // namespace corvale::test
