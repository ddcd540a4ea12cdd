/*
 * Checks CpuLoad against /proc/stat look-alikes written to a scratch directory, and ProcessMonitor
 * against the live system. Each CpuLoad case samples twice. The first sample has no previous
 * counters and leaves the load at 0; the second gives the load of the difference between the two
 * readings.
 */
#include "common/sys/CpuLoad.h"

#include "common/sys/ProcessMonitor.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A /proc/stat look-alike whose aggregate line holds the given counters.
void writeStat(const std::string& path, const std::vector<uint64_t>& counters) {
    std::ofstream out(path, std::ios::trunc);
    // The per-processor lines before and after the aggregate line hold values that would change
    // every result if they were read.
    out << "cpu0 999 999 999 999 999 999 999 999 999 999\n";
    out << "cpu ";
    for (uint64_t c : counters) {
        out << " " << c;
    }
    out << "\ncpu1 1 2 3 4 5 6 7 8 9 10\nintr 12345\n";
}

TEST(CpuLoad, LoadOfOneInterval) {
    using V = std::vector<uint64_t>;
    struct Case {
        const char* what;
        V before;
        V after;
        double expected;
    };
    // plus adds its deltas to the leading counters in order. For example, user+50 system+25
    // idle+25 gives busy 75 out of a total of 100, which is 75.00.
    const V base{1000, 100, 500, 8000, 50, 10, 10, 0, 200, 20};
    auto plus = [&](V delta) {
        V v = base;
        for (size_t i = 0; i < delta.size(); ++i) {
            v[i] += delta[i];
        }
        return v;
    };
    // More traces: guest 10 comes off user 10, leaving 0 busy out of 90. User 5 is below guest 10,
    // so it is taken whole, 5 out of 100. 1 busy out of 32 is 3.125, rounded to 3.13. Adding -1ull
    // to user wraps it to 999, which is below 1000, so the load resets.
    for (const auto& c : std::vector<Case>{
             {"user+50 system+25 idle+25", base, plus({50, 0, 25, 25}), 75.00},
             {"guest comes off user", base, plus({10, 0, 0, 90, 0, 0, 0, 0, 10}), 0.00},
             {"guest larger than user is not subtracted", base, plus({5, 0, 0, 95, 0, 0, 0, 0, 10}), 5.00},
             {"guest_nice comes off system", base, plus({0, 0, 30, 80, 0, 0, 0, 0, 0, 10}), 20.00},
             {"nice irq softirq steal are busy, iowait is not", base, plus({0, 1, 0, 0, 4, 1, 1, 1}), 50.00},
             {"two decimals", base, plus({1, 0, 0, 2}), 33.33},
             {"halves away from zero", base, plus({1, 0, 0, 31}), 3.13},
             {"two thirds", base, plus({2, 0, 0, 1}), 66.67},
             {"a counter going backwards resets", base, plus({-1ull, 0, 50, 50}), 0.00},
             {"missing fields read as 0, a step back", base, V{1100, 100, 500}, 0.00},
         }) {
        TestSupport::ScratchDirectory scratch;
        std::string path = scratch.file("stat");
        Sys::CpuLoad load(path.c_str());
        writeStat(path, c.before);
        load.sample();
        // The first sample only records counters.
        EXPECT_EQ(0.0, load.getCurrentLoad()) << c.what;
        writeStat(path, c.after);
        load.sample();
        EXPECT_DOUBLE_EQ(c.expected, load.getCurrentLoad()) << c.what;
    }
}

TEST(CpuLoad, QuietIntervalKeepsTheValueAndResetsRecover) {
    TestSupport::ScratchDirectory scratch;
    std::string path = scratch.file("stat");
    Sys::CpuLoad load(path.c_str());
    writeStat(path, {100, 0, 0, 100});
    load.sample();
    // Busy 75 out of a total of 100.
    writeStat(path, {175, 0, 0, 125});
    load.sample();
    EXPECT_DOUBLE_EQ(75.0, load.getCurrentLoad());
    // The file is unchanged, so every delta is 0 and the total is 0, and the previous value is
    // kept.
    load.sample();  // nothing counted
    EXPECT_DOUBLE_EQ(75.0, load.getCurrentLoad());

    // The file vanishes: everything reads 0, which is a step back.
    std::remove(path.c_str());
    load.sample();
    EXPECT_DOUBLE_EQ(0.0, load.getCurrentLoad());
    // Computing starts again from the next reading.
    writeStat(path, {10, 0, 0, 10});
    // Compared with the all-zero reading, this sample gives 10 out of 20, which is 50. The next
    // sample's deltas, 10 busy out of 40, give 25.
    load.sample();
    writeStat(path, {20, 0, 0, 40});
    load.sample();
    EXPECT_DOUBLE_EQ(25.0, load.getCurrentLoad());
}

TEST(ProcessMonitor, SamplesTheSystemAndStopsAtOnce) {
    Sys::ProcessMonitor monitor;
    monitor.stop();  // never started
    monitor.start();
    // Keep one core busy so that a sample has something to show.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    // volatile keeps the busy loop from being optimised away.
    volatile uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) {
        spin = spin + 1;
    }
    auto stopStart = std::chrono::steady_clock::now();
    monitor.stop();
    auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStart).count();
    // The test requires stop to return within 400 ms of being called.
    EXPECT_LT(stopMs, 400);
    double load = monitor.getCurrentLoad();
    EXPECT_GT(load, 0.0);
    EXPECT_LE(load, 100.0);
}

}  // namespace
