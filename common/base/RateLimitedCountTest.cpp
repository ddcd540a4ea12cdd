#include "common/base/RateLimitedCount.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// A flood on a hand-moved clock: one line at once, then one per second with
// everything counted since the line before, nothing lost or counted twice.
TEST(RateLimitedCountTest, FirstAtOnceThenOneLinePerIntervalWithTheCount) {
    RateLimitedCount count(1000);
    struct Step {
        uint64_t n;
        int64_t nowMs;
        uint64_t expected;
    };
    const std::vector<Step> steps = {
        {1, 5000, 1},  // the first occurrence is reported at once
        {1, 5001, 0}, {3, 5500, 0}, {1, 5999, 0},
        {1, 6000, 6},  // a second later: the five since, and this one
        {1, 6100, 0},
        {2, 9000, 3},  // a quiet spell does not lose the pending one
        {1, 9001, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(count.note(s.n, s.nowMs), s.expected) << "at " << s.nowMs;
    }
    EXPECT_EQ(count.takePending(), 1u);
    EXPECT_EQ(count.takePending(), 0u);
}

// Threads counting at once: the lines together report every occurrence once.
TEST(RateLimitedCountTest, ConcurrentCountsAreReportedExactlyOnce) {
    RateLimitedCount count(0);  // every call may be due
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<uint64_t> reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                reported.fetch_add(count.note(1, i));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(reported.load() + count.takePending(), static_cast<uint64_t>(kThreads) * kEach);
}
