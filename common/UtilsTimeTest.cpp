#include "common/UtilsTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(UtilsClocks, UnitsAgreeAndAdvance) {
    const int64_t ns = Utils::steadyNowNs();
    const int64_t us = Utils::steadyNowUs();
    const int64_t ms = Utils::steadyNowMs();
    const int64_t mono = Utils::monotonicNowMs();
    // Read in that order, each coarser value is at least the finer one scaled.
    EXPECT_GE(us, ns / 1000);
    EXPECT_GE(ms, ns / 1000000);
    EXPECT_LE(ms - ns / 1000000, 1000);
    // The steady clock is CLOCK_MONOTONIC on Linux; allow a wide margin anyway.
    EXPECT_LE(std::llabs(mono - ms), 1000);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(Utils::steadyNowMs() - ms, 20);
    EXPECT_GE(Utils::monotonicNowMs() - mono, 20);
}

TEST(UtilsClocks, SystemClockIsEpochMilliseconds) {
    const int64_t before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t now = Utils::systemNowMs();
    EXPECT_GE(now, before);
    EXPECT_LE(now - before, 1000);
    // After 2020-01-01: rules out seconds or microseconds by mistake.
    EXPECT_GT(now, 1577836800000LL);
    EXPECT_LT(now, 1577836800000LL * 100);
}

}  // namespace
