#include "common/exec/SharedHighResolutionTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "common/testing/TimingForTests.h"

namespace {

using TimingForTests::waitUntil;

constexpr uint64_t kTickMs = 1000000;

int64_t tickCallNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Every call: when it came and the ticks it carried.
struct TickCalls {
    struct Call {
        int64_t atNs;
        std::vector<uint64_t> intervals;
    };
    std::mutex lock;
    std::vector<Call> calls;

    static void record(void* context, const uint64_t* intervals, size_t count) {
        auto* self = static_cast<TickCalls*>(context);
        const int64_t at = tickCallNowNs();
        std::lock_guard<std::mutex> guard(self->lock);
        self->calls.push_back(Call{at, std::vector<uint64_t>(intervals, intervals + count)});
    }

    size_t ticksOf(uint64_t interval) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const Call& call : calls) {
            for (uint64_t i : call.intervals) {
                n += i == interval ? 1 : 0;
            }
        }
        return n;
    }
};

TEST(SharedHighResolutionTimerTest, AlignedStartTakesTheOtherGridWhenItsPointIsNear) {
    struct Case {
        int64_t nowMs;
        uint64_t intervalMs;
        int64_t otherStartMs;
        uint64_t otherIntervalMs;
        int64_t expectedMs;
    };
    for (const Case& c : std::vector<Case>{
             {1102, 20, 1000, 100, 1100},  // 2 ms past a common point of 20 ms
             {1105, 20, 1000, 100, 1100},  // a quarter of the common period back
             {1112, 20, 1000, 100, 1112},  // too far back: its own schedule
             {1061, 100, 1000, 20, 1060},  // the other way round
             {1101, 30, 1000, 100, 1100},  // common period 10 ms
             {1104, 30, 1000, 100, 1104},
             {1210, 100, 1000, 100, 1200},  // equal intervals: the same rule
             {1250, 100, 1000, 100, 1250},
             {990, 20, 1000, 100, 990},     // the other starts later: now
         }) {
        SCOPED_TRACE(c.nowMs);
        EXPECT_EQ(SharedHighResolutionTimer::alignedStartNs(c.nowMs * 1000000, c.intervalMs * kTickMs,
                                                            c.otherStartMs * 1000000, c.otherIntervalMs * kTickMs),
                  c.expectedMs * 1000000);
    }
}

// A 100 ms and a 20 ms interval: every tick comes, none before its due time,
// and where their schedules meet one call carries both.
TEST(SharedHighResolutionTimerTest, IntervalsKeepTheirSchedulesAndShareCalls) {
    TickCalls calls;
    SharedHighResolutionTimer timer(&TickCalls::record, &calls);
    timer.add(100 * kTickMs);
    timer.add(20 * kTickMs);
    timer.add(20 * kTickMs);  // already ticking: nothing
    EXPECT_EQ(timer.getIntervalCount(), 2u);
    const int64_t slowStart = timer.getStartNs(100 * kTickMs);
    const int64_t fastStart = timer.getStartNs(20 * kTickMs);
    ASSERT_TRUE(waitUntil([&] { return calls.ticksOf(100 * kTickMs) >= 6; }, 60000));
    timer.stop();
    EXPECT_EQ(timer.getIntervalCount(), 0u);

    std::lock_guard<std::mutex> guard(calls.lock);
    std::map<uint64_t, int64_t> counts;
    const bool aligned = (fastStart - slowStart) % static_cast<int64_t>(20 * kTickMs) == 0;
    for (const TickCalls::Call& call : calls.calls) {
        ASSERT_FALSE(call.intervals.empty());
        ASSERT_LE(call.intervals.size(), SharedHighResolutionTimer::kMaxTicksPerCall);
        bool slow = false;
        bool fast = false;
        for (uint64_t interval : call.intervals) {
            const int64_t start = interval == 100 * kTickMs ? slowStart : fastStart;
            EXPECT_GE(call.atNs, start + counts[interval] * static_cast<int64_t>(interval)) << counts[interval];
            // Tick 0 of the 100 ms interval may come before the 20 ms one
            // was added.
            slow = slow || (interval == 100 * kTickMs && counts[interval] > 0);
            fast = fast || interval == 20 * kTickMs;
            counts[interval]++;
        }
        if (aligned && slow && call.intervals.size() < SharedHighResolutionTimer::kMaxTicksPerCall) {
            EXPECT_TRUE(fast) << "a 100 ms tick without the 20 ms one due with it";
        }
    }
    // Ticks are handed over in order of due time: every 20 ms tick due by
    // the last 100 ms one came.
    const int64_t lastSlowDue = slowStart + (counts[100 * kTickMs] - 1) * static_cast<int64_t>(100 * kTickMs);
    if (lastSlowDue >= fastStart) {
        EXPECT_GE(counts[20 * kTickMs], (lastSlowDue - fastStart) / static_cast<int64_t>(20 * kTickMs) + 1);
    }
}

TEST(SharedHighResolutionTimerTest, RemovedIntervalIsNotCalledAgain) {
    TickCalls calls;
    SharedHighResolutionTimer timer(&TickCalls::record, &calls);
    timer.add(10 * kTickMs);
    timer.add(50 * kTickMs);
    ASSERT_TRUE(waitUntil([&] { return calls.ticksOf(10 * kTickMs) >= 3; }));
    timer.remove(10 * kTickMs);
    timer.remove(10 * kTickMs);  // unknown now: nothing
    EXPECT_FALSE(timer.isTicking(10 * kTickMs));
    const size_t removedTicks = calls.ticksOf(10 * kTickMs);
    const size_t otherTicks = calls.ticksOf(50 * kTickMs);
    ASSERT_TRUE(waitUntil([&] { return calls.ticksOf(50 * kTickMs) >= otherTicks + 2; }));
    EXPECT_EQ(calls.ticksOf(10 * kTickMs), removedTicks);

    // The last one: the thread ends, and a new interval starts it again.
    timer.remove(50 * kTickMs);
    const size_t lastTicks = calls.ticksOf(50 * kTickMs);
    timer.add(30 * kTickMs);
    ASSERT_TRUE(waitUntil([&] { return calls.ticksOf(30 * kTickMs) >= 2; }));
    EXPECT_EQ(calls.ticksOf(50 * kTickMs), lastTicks);
    EXPECT_EQ(calls.ticksOf(10 * kTickMs), removedTicks);
}

}  // namespace
