// Waiting in tests for what another process or thread does in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls `done` every 10 ms until it answers true (then true) or `limit` has passed
// (then false).
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace test_support
