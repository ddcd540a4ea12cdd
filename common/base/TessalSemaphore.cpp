/*
 * Implements the auto-reset flag with one mutex and one condition variable; the predicate forms of
 * wait absorb spurious wake-ups, and each wait clears the flag while it still holds the lock.
 */
#include "common/base/TessalSemaphore.h"

#include <chrono>

void TessalSemaphore::notify() {
    std::lock_guard<std::mutex> guard(_lock);
    _flag = true;
    _cond.notify_one();
}

void TessalSemaphore::wait() {
    std::unique_lock<std::mutex> guard(_lock);
    _cond.wait(guard, [this] { return _flag; });
    _flag = false;
}

void TessalSemaphore::waitFor(uint64_t ms) {
    // Keep the deadline representable; a year is "forever" for every caller.
    constexpr uint64_t kLongestWaitMs = 365ull * 24 * 3600 * 1000;
    if (ms > kLongestWaitMs) {
        ms = kLongestWaitMs;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> guard(_lock);
    _cond.wait_until(guard, deadline, [this] { return _flag; });
    // Cleared under the lock after a time-out as well, so a notify that races the expiry is
    // consumed rather than left for the next wait.
    _flag = false;
}

void TessalSemaphore::reset() {
    std::lock_guard<std::mutex> guard(_lock);
    _flag = false;
}
