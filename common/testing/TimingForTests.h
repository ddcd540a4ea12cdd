#pragma once

// Helpers for tests of timers and threads. Timing checks use wide margins:
// "eventually" conditions are polled up to a generous deadline, and exact
// times are checked only as lower bounds, which a loaded machine cannot break.

#include <chrono>
#include <functional>
#include <thread>

namespace TimingForTests {

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls condition every pollMs (a condition that costs the code under test
// work may want a longer step) until it holds or timeoutMs have passed;
// returns its last value.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000, int pollMs = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        sleepMs(pollMs);
    }
    return true;
}

}  // namespace TimingForTests
