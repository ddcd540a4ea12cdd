#include "common/exec/HighResolutionTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/base/UtilsTime.h"
#include "common/testing/TimingForTests.h"

namespace {

using TimingForTests::sleepMs;
using TimingForTests::waitUntil;

struct Ticks {
    std::mutex lock;
    std::vector<int64_t> timesMs;
    int slowCall = -1;  // this call (0-based) takes slowMs
    int slowMs = 0;
    int stopAfter = 0;  // 0: never
    std::atomic<uint64_t> intervalNs{0};

    static bool tick(void* context, uint64_t intervalNs) {
        auto* self = static_cast<Ticks*>(context);
        int index;
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->timesMs.push_back(Utils::steadyNowMs());
            index = static_cast<int>(self->timesMs.size()) - 1;
        }
        self->intervalNs = intervalNs;
        if (index == self->slowCall) {
            sleepMs(self->slowMs);
        }
        return self->stopAfter == 0 || index + 1 < self->stopAfter;
    }

    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return timesMs.size();
    }
};

TEST(HighResolutionTimerTest, HundredMillisecondTicksOverTenSeconds) {
    HighResolutionTimer timer;
    Ticks ticks;
    const int64_t startMs = Utils::steadyNowMs();
    timer.start(&Ticks::tick, 100000000, &ticks);
    sleepMs(10300);
    timer.stop();
    EXPECT_EQ(ticks.intervalNs.load(), 100000000u);

    std::lock_guard<std::mutex> guard(ticks.lock);
    ASSERT_FALSE(ticks.timesMs.empty());
    const int64_t firstMs = ticks.timesMs[0];
    EXPECT_LT(firstMs - startMs, 500);  // the first tick comes at once
    // Ticks at 0, 100, ... 10000 ms after the first: 101, give or take one or
    // two for a late thread at either end of the window.
    size_t inTenSeconds = 0;
    for (int64_t t : ticks.timesMs) {
        if (t - firstMs <= 10000) {
            inTenSeconds++;
        }
    }
    EXPECT_GE(inTenSeconds, 99u);
    EXPECT_LE(inTenSeconds, 102u);
}

TEST(HighResolutionTimerTest, SlowCallbackIsFollowedByCatchUpTicks) {
    HighResolutionTimer timer;
    Ticks ticks;
    ticks.slowCall = 2;
    ticks.slowMs = 250;
    timer.start(&Ticks::tick, 100000000, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() >= 6; }));
    timer.stop();

    std::lock_guard<std::mutex> guard(ticks.lock);
    const std::vector<int64_t>& t = ticks.timesMs;
    // Call 2 starts at 200 ms and ends at 450: calls 3 (due at 300) and 4 (due
    // at 400) follow back to back; call 5 keeps its own time, 500.
    EXPECT_GE(t[3] - t[2], 250);
    EXPECT_LT(t[4] - t[3], 50);
    EXPECT_GE(t[5] - t[0], 495);
    EXPECT_LT(t[5] - t[0], 700);
}

TEST(HighResolutionTimerTest, CallbackReturningFalseEndsTicking) {
    HighResolutionTimer timer;
    Ticks ticks;
    ticks.stopAfter = 2;
    timer.start(&Ticks::tick, 10000000, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 2; }));
    sleepMs(100);
    EXPECT_EQ(ticks.count(), 2u);
    EXPECT_TRUE(timer.isRunning());  // until stop joins the thread
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
}

TEST(HighResolutionTimerTest, StartOnARunningTimerRestartsWithTheNewInterval) {
    HighResolutionTimer timer;
    Ticks slow;
    Ticks fast;
    timer.start(&Ticks::tick, 2000000000, &slow);
    ASSERT_TRUE(waitUntil([&] { return slow.count() == 1; }));
    // The restart first waits out the old timer's current sleep.
    timer.start(&Ticks::tick, 20000000, &fast);
    const int64_t restartedMs = Utils::steadyNowMs();
    ASSERT_TRUE(waitUntil([&] { return fast.count() >= 5; }));
    timer.stop();
    EXPECT_EQ(slow.count(), 1u);
    EXPECT_EQ(fast.intervalNs.load(), 20000000u);
    // A fresh schedule: the first tick at once, then every 20 ms.
    std::lock_guard<std::mutex> guard(fast.lock);
    EXPECT_GE(fast.timesMs[4] - fast.timesMs[0], 79);
    EXPECT_LT(fast.timesMs[0] - restartedMs, 500);
}

}  // namespace
