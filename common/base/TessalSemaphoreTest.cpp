#include "common/base/TessalSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(TessalSemaphoreTest, NotifyBeforeWaitIsNotLostButDoesNotCount) {
    TessalSemaphore sem;
    sem.notify();
    sem.notify();
    sem.wait();  // returns at once: the flag was set

    // The second notify did not leave a second wake-up behind.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        sem.wait();
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(woke.load());
    sem.notify();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(TessalSemaphoreTest, WaitForTimesOutAndLeavesFlagClear) {
    TessalSemaphore sem;
    auto start = Clock::now();
    sem.waitFor(150);
    const long long waited = msSince(start);
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 30000);  // returned at all (a generous deadline)

    // A notify that came before the call makes it return at once, and the
    // wait consumes it.
    sem.notify();
    start = Clock::now();
    sem.waitFor(120000);
    EXPECT_LT(msSince(start), 30000);  // far below the time-out
    start = Clock::now();
    sem.waitFor(100);
    EXPECT_GE(msSince(start), 100);
}

TEST(TessalSemaphoreTest, ResetDropsPendingWakeUp) {
    TessalSemaphore sem;
    sem.notify();
    sem.reset();
    const auto start = Clock::now();
    sem.waitFor(100);
    EXPECT_GE(msSince(start), 100);
}

TEST(TessalSemaphoreTest, NotifyFromAnotherThreadWakesWaiter) {
    TessalSemaphore sem;
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sem.notify();
    });
    const auto start = Clock::now();
    sem.waitFor(120000);
    EXPECT_LT(msSince(start), 30000);  // far below the time-out
    notifier.join();
}

}  // namespace
