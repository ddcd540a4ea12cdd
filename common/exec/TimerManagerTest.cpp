#include "common/exec/TimerManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/base/UtilsTime.h"
#include "common/testing/TimingForTests.h"

namespace {

using TimingForTests::sleepMs;
using TimingForTests::waitUntil;

// Records every call: the handle and when it came.
struct Recorder {
    std::mutex lock;
    std::vector<uint64_t> handles;
    std::vector<int64_t> timesMs;

    static bool record(uint64_t handle, void* userData) {
        auto* self = static_cast<Recorder*>(userData);
        std::lock_guard<std::mutex> guard(self->lock);
        self->handles.push_back(handle);
        self->timesMs.push_back(Utils::steadyNowMs());
        return true;
    }

    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return handles.size();
    }
};

TEST(TimerManagerTest, RepeatingTimerFiresAboutOnceASecondWithAStableHandle) {
    TimerManager manager;
    manager.start();
    Recorder recorder;
    const int64_t startMs = Utils::steadyNowMs();
    const uint64_t handle = manager.setTimer(&Recorder::record, &recorder, 1000, true);
    EXPECT_EQ(handle, 1u);
    ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 3; }, 10000));
    manager.stop();

    std::lock_guard<std::mutex> guard(recorder.lock);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(recorder.handles[i], handle);
        // Re-armed from the end of each call: call n comes n seconds after the
        // start plus whatever the earlier calls were late.
        // (How late a call may come is the machine's load; no bound on it.)
        EXPECT_GE(recorder.timesMs[i] - startMs, static_cast<int64_t>(1000 * (i + 1)));
        if (i > 0) {
            EXPECT_GE(recorder.timesMs[i] - recorder.timesMs[i - 1], 1000);
        }
    }
}

TEST(TimerManagerTest, OneShotFiresOnceAndLeaves) {
    TimerManager manager;
    manager.start();
    Recorder recorder;
    const int64_t startMs = Utils::steadyNowMs();
    manager.setTimer(&Recorder::record, &recorder, 100, false);
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 1; }));
    sleepMs(300);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_GE(recorder.timesMs[0] - startMs, 100);
    // Nothing is left to wait for.
    EXPECT_EQ(manager.getWakeIntervalMs(), TimerManager::kIdleWakeIntervalMs);
}

TEST(TimerManagerTest, ResetMovesTheDueTime) {
    TimerManager manager;
    manager.start();
    Recorder recorder;
    const uint64_t handle = manager.setTimer(&Recorder::record, &recorder, 1000, false);
    sleepMs(300);
    const int64_t resetAtMs = Utils::steadyNowMs();
    manager.resetTimer(handle);
    sleepMs(750);  // past the original due time, short of the new one
    if (Utils::steadyNowMs() - resetAtMs < 950) {
        EXPECT_EQ(recorder.count(), 0u);
    }
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 1; }));
    EXPECT_GE(recorder.timesMs[0] - resetAtMs, 1000);
}

TEST(TimerManagerTest, CancelStopsATimerAndRestoresTheIdleInterval) {
    TimerManager manager;
    manager.start();
    Recorder recorder;
    const uint64_t handle = manager.setTimer(&Recorder::record, &recorder, 200, true);
    EXPECT_LE(manager.getWakeIntervalMs(), 200u);
    manager.cancelTimer(handle);
    EXPECT_EQ(manager.getWakeIntervalMs(), TimerManager::kIdleWakeIntervalMs);
    manager.cancelTimer(handle + 100);  // unknown: nothing happens
    sleepMs(500);
    EXPECT_EQ(recorder.count(), 0u);
}

// The thread sleeps toward a far timer in one wait instead of waking on the
// way for passes that find nothing due, and still never calls it early.
TEST(TimerManagerTest, SleepsUntilTheNearestDueTime) {
    TimerManager manager;
    manager.start();
    Recorder recorder;
    const int64_t startMs = Utils::steadyNowMs();
    manager.setTimer(&Recorder::record, &recorder, 10000, false);
    EXPECT_GT(manager.getWakeIntervalMs(), 5000u);
    manager.setTimer(&Recorder::record, &recorder, 300, false);
    const uint64_t towardNearer = manager.getWakeIntervalMs();
    EXPECT_GT(towardNearer, 0u);
    EXPECT_LE(towardNearer, 300u);
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 1; }));
    EXPECT_GE(recorder.timesMs[0] - startMs, 300);
}

TEST(TimerManagerTest, TimerSetWhileIdleWakesTheThread) {
    TimerManager manager;
    manager.start();
    sleepMs(50);  // the thread is now in its ten-minute sleep
    Recorder recorder;
    manager.setTimer(&Recorder::record, &recorder, 50, false);
    EXPECT_TRUE(waitUntil([&] { return recorder.count() == 1; }));
}

TEST(TimerManagerTest, TimersDueInOnePassRunInHandleOrder) {
    // The first timer's callback holds the thread until the other two are set
    // and overdue, so the next pass finds both due together.
    struct Blocker {
        std::atomic<bool> entered{false};
        std::atomic<bool> go{false};
        static bool run(uint64_t, void* userData) {
            auto* self = static_cast<Blocker*>(userData);
            self->entered = true;
            waitUntil([self] { return self->go.load(); });
            return true;
        }
    };
    TimerManager manager;
    Recorder recorder;
    Blocker blocker;
    manager.start();
    manager.setTimer(&Blocker::run, &blocker, 1, false);
    ASSERT_TRUE(waitUntil([&] { return blocker.entered.load(); }));
    const uint64_t first = manager.setTimer(&Recorder::record, &recorder, 20, false);
    const uint64_t second = manager.setTimer(&Recorder::record, &recorder, 10, false);
    sleepMs(50);
    blocker.go = true;
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 2; }));
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ(recorder.handles, (std::vector<uint64_t>{first, second}));
}

TEST(TimerManagerTest, StartDiscardsEarlierTimersAndHandlesContinue) {
    TimerManager manager;
    Recorder recorder;
    manager.setTimer(&Recorder::record, &recorder, 10, false);  // handle 1, discarded
    manager.start();
    const uint64_t second = manager.setTimer(&Recorder::record, &recorder, 5000, true);
    EXPECT_EQ(second, 2u);
    manager.stop();
    manager.start();
    EXPECT_EQ(manager.setTimer(&Recorder::record, &recorder, 5000, true), 3u);
    sleepMs(100);
    manager.stop();
    EXPECT_EQ(recorder.count(), 0u);
}

// A callback that cancels its own timer and sets a new one: the record it runs
// on stays valid, and the new timer fires.
TEST(TimerManagerTest, CallbacksMayChangeTimers) {
    struct Context {
        TimerManager* manager;
        Recorder recorder;
        std::atomic<int> calls{0};
    };
    struct Self {
        static bool run(uint64_t handle, void* userData) {
            auto* context = static_cast<Context*>(userData);
            if (context->calls++ == 0) {
                context->manager->cancelTimer(handle);
                context->manager->setTimer(&Recorder::record, &context->recorder, 20, false);
            }
            return true;
        }
    };
    TimerManager manager;
    Context context{&manager, {}, {}};
    manager.start();
    manager.setTimer(&Self::run, &context, 20, true);
    ASSERT_TRUE(waitUntil([&] { return context.recorder.count() == 1; }));
    sleepMs(100);
    manager.stop();
    EXPECT_EQ(context.calls.load(), 1);
    EXPECT_EQ(context.recorder.count(), 1u);
}

}  // namespace
