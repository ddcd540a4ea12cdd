/*
 * Tests TimerQueue from the outside: entries run by due time and never early, ids count up,
 * destruction cancels pending entries, and a callable can schedule another entry. Callables run on
 * the queue's thread, so each test passes results back through a mutex, atomics or a semaphore.
 * Plain variables are read only after the queue is destroyed or the semaphore is notified.
 */
#include "common/exec/TimerQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/TessalSemaphore.h"
#include "common/base/UtilsTime.h"

namespace {

TEST(TimerQueueTest, RunsByDueTimeNeverEarly) {
    std::mutex lock;
    std::vector<int> order;
    std::vector<int64_t> lateness;
    TessalSemaphore allDone;
    {
        TimerQueue q("tqOrder");
        const int64_t scheduledAt = Utils::steadyNowMs();
        // The delays are scheduled out of order on purpose: only ordering by due time turns 300,
        // 100, 200 into 100, 200, 300.
        for (int delay : {300, 100, 200}) {
            q.schedule(delay, [&, delay, scheduledAt](bool cancelled) {
                ASSERT_FALSE(cancelled);
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(delay);
                // Milliseconds past the requested delay, measured from one common start; a
                // negative value would mean the entry fired early.
                lateness.push_back(Utils::steadyNowMs() - scheduledAt - delay);
                if (order.size() == 3) {
                    allDone.notify();
                }
            });
        }
        allDone.waitFor(10000);
    }
    // Read after the block ends, when the destructor has joined the queue's thread, so no lock is
    // needed here.
    ASSERT_EQ(order, (std::vector<int>{100, 200, 300}));
    for (int64_t late : lateness) {
        EXPECT_GE(late, 0);
    }
}

TEST(TimerQueueTest, IdsCountFromOneAndZeroDelayRunsAtOnce) {
    TimerQueue q("tqIds");
    TessalSemaphore ran;
    EXPECT_EQ(q.schedule(60000, [](bool) {}), 1u);
    EXPECT_EQ(q.schedule(60000, [](bool) {}), 2u);
    const int64_t start = Utils::steadyNowMs();
    // Id 3 runs first although two entries were scheduled before it: the heap orders by due time,
    // not by the order of scheduling.
    EXPECT_EQ(q.schedule(0, [&](bool) { ran.notify(); }), 3u);
    ran.waitFor(60000);
    // A generous deadline, far below the minute of the entries before it.
    EXPECT_LT(Utils::steadyNowMs() - start, 30000);
}

TEST(TimerQueueTest, DestructionCancelsPendingEntriesOnce) {
    std::atomic<int> cancelledCalls{0};
    std::atomic<int> firedCalls{0};
    const int64_t start = Utils::steadyNowMs();
    {
        TimerQueue q("tqCancel");
        for (int k = 0; k < 5; ++k) {
            q.schedule(60000, [&](bool cancelled) { (cancelled ? cancelledCalls : firedCalls)++; });
        }
    }
    EXPECT_EQ(cancelledCalls.load(), 5);
    EXPECT_EQ(firedCalls.load(), 0);
    EXPECT_LT(Utils::steadyNowMs() - start, 30000);  // did not wait for the due times, a minute away
}

TEST(TimerQueueTest, CallableMaySchedule) {
    TessalSemaphore second;
    int64_t firstRanAt = 0;
    int64_t secondRanAt = 0;
    // Declared after the variables the callables capture, so it is destroyed, and its thread
    // joined, before they are.
    TimerQueue q("tqNested");
    q.schedule(20, [&](bool) {
        firstRanAt = Utils::steadyNowMs();
        // Scheduling from the queue's own thread works because callables run with the queue's lock
        // released.
        q.schedule(80, [&](bool) {
            secondRanAt = Utils::steadyNowMs();
            second.notify();
        });
    });
    second.waitFor(10000);
    ASSERT_NE(secondRanAt, 0);
    // Due relative to the nested call, not to the first schedule.
    EXPECT_GE(secondRanAt - firstRanAt, 80);
}

}  // namespace
