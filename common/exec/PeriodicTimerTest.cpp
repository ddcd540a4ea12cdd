/*
 * Exercises PeriodicTimer through Counter, a callback that records each call's steady time and its
 * thread's name and can end the timer after a set number of calls. The tests cover ending by the
 * callback and restarting, stop cutting a long sleep short, calls at least one interval apart, and
 * destroying a timer whose thread already ended.
 */
#include "common/exec/PeriodicTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/testing/TimingForTests.h"

namespace {

using TimingForTests::sleepMs;
using TimingForTests::waitUntil;

struct Counter {
    std::atomic<int> calls{0};
    // Atomic because the test writes it while the timer thread reads it.
    std::atomic<int> stopAfter{0};  // 0: never
    std::mutex lock;
    std::vector<int64_t> timesMs;
    std::string threadName;

    static bool count(void* userData) {
        auto* self = static_cast<Counter*>(userData);
        // Zero-filled, so the buffer stays terminated whatever the platform call writes.
        char name[16] = {};
        PlatformGetThreadName(name, sizeof(name));
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->threadName = name;
            self->timesMs.push_back(Utils::steadyNowMs());
        }
        // Compared after the increment: with stopAfter 3, calls 1 and 2 return true and the third
        // returns false.
        const int calls = ++self->calls;
        return self->stopAfter == 0 || calls < self->stopAfter;
    }

    std::string name() {
        std::lock_guard<std::mutex> guard(lock);
        return threadName;
    }
};

TEST(PeriodicTimerTest, CallbackReturningFalseOnItsThirdCallEndsTheTimer) {
    PeriodicTimer timer;
    Counter counter;
    counter.stopAfter = 3;
    timer.start("threeCalls", &Counter::count, &counter, 20);
    // isRunning turns false once run leaves its loop; the thread may still be ending, which the
    // next start joins.
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    // A fourth call, if the thread went on after the false return, would show within these 100 ms.
    sleepMs(100);
    EXPECT_EQ(counter.calls.load(), 3);
    EXPECT_EQ(counter.name(), "threeCalls");

    // A new start joins the ended thread and runs the timer again.
    counter.stopAfter = 0;
    // A null name gives the default thread name, checked below.
    timer.start(nullptr, &Counter::count, &counter, 20);
    EXPECT_TRUE(timer.isRunning());
    ASSERT_TRUE(waitUntil([&] { return counter.calls.load() > 3; }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    // The name comes from the latest call, made on the restarted thread.
    EXPECT_EQ(counter.name(), "periodicTimer");
}

TEST(PeriodicTimerTest, StopCutsTheSleepShortWithoutACall) {
    PeriodicTimer timer;
    Counter counter;
    // A period no test run outlasts: stop() returning at all shows the sleep
    // was cut short.
    timer.start("stopEarly", &Counter::count, &counter, 3600 * 1000);
    sleepMs(100);  // the thread is in its first sleep
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    // No call, because stop's request ended the first sleep before any call.
    EXPECT_EQ(counter.calls.load(), 0);

    // Started again, it sleeps its whole interval before the first call.
    const int64_t startMs = Utils::steadyNowMs();
    timer.start("stopEarly", &Counter::count, &counter, 200);
    ASSERT_TRUE(waitUntil([&] { return counter.calls.load() >= 1; }));
    timer.stop();
    std::lock_guard<std::mutex> guard(counter.lock);
    // The first call comes no sooner than a full interval, so the earlier stop request did not
    // carry over into this run.
    EXPECT_GE(counter.timesMs[0] - startMs, 200);
}

TEST(PeriodicTimerTest, CallsComeOneIntervalApart) {
    PeriodicTimer timer;
    Counter counter;
    const int64_t startMs = Utils::steadyNowMs();
    timer.start("interval", &Counter::count, &counter, 200);
    ASSERT_TRUE(waitUntil([&] { return counter.calls.load() >= 3; }));
    timer.stop();
    std::lock_guard<std::mutex> guard(counter.lock);
    EXPECT_GE(counter.timesMs[0] - startMs, 200);
    // Each gap is at least the interval because each sleep starts after the previous call
    // returned.
    EXPECT_GE(counter.timesMs[1] - counter.timesMs[0], 200);
    EXPECT_GE(counter.timesMs[2] - counter.timesMs[1], 200);
}

TEST(PeriodicTimerTest, DestroyingAnEndedTimerIsSafe) {
    Counter counter;
    counter.stopAfter = 1;
    {
        PeriodicTimer timer;
        timer.start("endsAlone", &Counter::count, &counter, 10);
        ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
    }
    EXPECT_EQ(counter.calls.load(), 1);
}

}  // namespace
