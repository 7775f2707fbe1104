// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace kelm::test {

// Looks at Done every Interval until it is true (true) or Timeout has passed
// (false).
template <typename TCondition>
bool WaitUntil(TCondition &&Done, std::chrono::milliseconds Timeout = std::chrono::seconds(30),
               std::chrono::microseconds Interval = std::chrono::milliseconds(5))
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(Interval);
    }
    return true;
}

} // namespace kelm::test
