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

// Ten-millisecond ticks over a second. The schedule is absolute, so tick n is
// never called before start + n x 10 ms, and every tick comes however late the
// thread runs. (How late ticks come is measured by the benchmark.)
TEST(HighResolutionTimerTest, TicksKeepTheirScheduleAndComeAtOnceFirst) {
    HighResolutionTimer timer;
    Ticks ticks;
    const int64_t startMs = Utils::steadyNowMs();
    timer.start(&Ticks::tick, 10000000, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() >= 101; }, 60000));
    timer.stop();
    EXPECT_EQ(ticks.intervalNs.load(), 10000000u);

    std::lock_guard<std::mutex> guard(ticks.lock);
    const std::vector<int64_t>& t = ticks.timesMs;
    // The schedule's origin is taken at the start, so no earlier than
    // startMs; the first tick is due at once there, but the thread may run it
    // late, so the later ticks are measured from startMs, not from it.
    EXPECT_GE(t[0], startMs);
    for (size_t n = 1; n < t.size(); n++) {
        EXPECT_GE(t[n] - startMs, static_cast<int64_t>(n) * 10) << "tick " << n;
    }
}

// A callback that takes 250 ms at its third call (due at 200 ms) delays the
// ticks due meanwhile (300 and 400 ms), which are then caught up, none
// skipped; the ticks after keep their own times.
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
    EXPECT_GE(t[3] - t[2], 249);  // not before the slow call ended
    for (size_t n = 1; n < t.size(); n++) {
        EXPECT_GE(t[n] - t[0], static_cast<int64_t>(n) * 100 - 1) << "tick " << n;
    }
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
    // The restart ends the old timer's sleep at once.
    timer.start(&Ticks::tick, 20000000, &fast);
    ASSERT_TRUE(waitUntil([&] { return fast.count() >= 5; }));
    timer.stop();
    EXPECT_EQ(slow.count(), 1u);
    EXPECT_EQ(fast.intervalNs.load(), 20000000u);
    // A fresh schedule: every 20 ms from its first tick.
    std::lock_guard<std::mutex> guard(fast.lock);
    EXPECT_GE(fast.timesMs[4] - fast.timesMs[0], 79);
}

// Stopping a timer in the middle of an hour-long sleep ends it at once: a
// stop that waited for the sleep to run out would hold the test (and every
// owner's shutdown) for the rest of the hour.
TEST(HighResolutionTimerTest, StopWakesASleepingTimer) {
    HighResolutionTimer timer;
    Ticks ticks;
    timer.start(&Ticks::tick, 3600ull * 1000000000ull, &ticks);
    ASSERT_TRUE(waitUntil([&] { return ticks.count() == 1; }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(ticks.count(), 1u);
}

}  // namespace
