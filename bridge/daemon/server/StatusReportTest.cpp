/*
 * Tests the status-report helpers. It covers the Rates arithmetic, including the first-update,
 * sub-millisecond and period-reset cases, and roundUp. It checks that whole-file replacement keeps
 * the mode and handles a symbolic link, and that concurrent writers never expose a mixed file. It
 * also feeds the group statistics intake full, partial, mistyped and broken reports, and checks
 * the report command's substitutions. Files live in a scratch directory whose listing also proves
 * that no temporary file is left behind.
 */
#include "bridge/daemon/server/StatusReport.h"
#include "common/testing/ScratchDirectoryForTests.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Reads the whole file in binary so the size comparison sees every byte.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry but . and .., in directory order; a directory that cannot be opened gives none.
std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission and special bits only, without the file-type bits.
    return st.st_mode & 07777;
}

TEST(StatusReportTest, RateUpdates) {
    StatusReport::Rates r;

    // The first update only records the time.
    r.update(10000, 7, 3);
    EXPECT_EQ(r.lastRateUpdateMs, 10000u);
    EXPECT_EQ(r.lastOpsCount, 0u);
    EXPECT_EQ(r.lastHealthCheckCount, 0u);
    EXPECT_EQ(r.healthCheckRate, 0.0);
    EXPECT_EQ(r.opsRateEma, 0.0);

    // Four seconds and six health checks later: the first averages weigh 2.
    r.update(14000, 47, 6);
    // Health checks: 6 over 4 s is 1.5/s, and weight 2/(0+1) gives an average of 0 + 1.5 × 2 = 3.
    // Ops: 47/4, averaged to 47/2.
    EXPECT_DOUBLE_EQ(r.healthCheckRate, 1.5);
    EXPECT_DOUBLE_EQ(r.healthCheckRateEma, 3.0);
    EXPECT_DOUBLE_EQ(r.opsRate, 47 / 4.0);
    EXPECT_DOUBLE_EQ(r.opsRateEma, 47 / 2.0);
    EXPECT_EQ(r.lastHealthCheckCount, 6u);
    EXPECT_EQ(r.lastOpsCount, 47u);
    EXPECT_EQ(r.rateEmaPeriods, 4u);

    // Within the same millisecond: a rate over 1 ms, no period added; the
    // weight is now 2 / 5.
    r.update(14000, 48, 6);
    // One op over the 1 ms floor is 1000/s.
    EXPECT_DOUBLE_EQ(r.opsRate, 1000.0);
    EXPECT_DOUBLE_EQ(r.opsRateEma, 47 / 2.0 + (1000.0 - 47 / 2.0) * 0.4);
    EXPECT_EQ(r.rateEmaPeriods, 4u);

    // Updates less than a second apart add no period: past the first averages
    // the weight stays at 1, so an average follows the rate and never swings
    // below zero when the tasks and health checks stop.
    {
        StatusReport::Rates q;
        q.update(1000, 0, 0);
        q.update(1500, 10, 4);  // the first averages: twice the rates
        // 10 ops in 0.5 s is 20/s and 4 checks is 8/s; weight 2 doubles both.
        EXPECT_DOUBLE_EQ(q.opsRateEma, 40.0);
        EXPECT_DOUBLE_EQ(q.healthCheckRateEma, 16.0);
        // The counts stay put, so each rate is 0; 500 ms adds no period, the weight of 2 is held
        // to 1, and each average drops straight to 0.
        for (uint64_t now = 2000; now <= 4000; now += 500) {
            q.update(now, 10, 4);
            EXPECT_GE(q.opsRateEma, 0.0) << now;
            EXPECT_GE(q.healthCheckRateEma, 0.0) << now;
        }
        EXPECT_EQ(q.rateEmaPeriods, 0u);
        EXPECT_DOUBLE_EQ(q.opsRateEma, 0.0);
        q.update(4500, 15, 4);
        // 5 ops in 0.5 s is 10/s, taken whole at weight 1.
        EXPECT_DOUBLE_EQ(q.opsRateEma, 10.0);
    }

    // The accumulated seconds fall back to 10000 only above 30000.
    struct Case {
        uint64_t periods;
        uint64_t elapsedMs;
        uint64_t expected;
    };
    // 29999 + 1 s is 30000, which is kept; 29999 + 2 s is 30001, which is reset; 30000 + 0 s is
    // kept.
    for (const auto& c : std::vector<Case>{{29999, 1000, 30000}, {29999, 2500, 10000}, {30000, 999, 30000}}) {
        StatusReport::Rates p;
        // Non-zero, so the update below is not taken as the first.
        p.lastRateUpdateMs = 1;
        p.rateEmaPeriods = c.periods;
        p.update(1 + c.elapsedMs, 0, 0);
        EXPECT_EQ(p.rateEmaPeriods, c.expected) << c.periods << " + " << c.elapsedMs << " ms";
    }

    // Rounded up at the third decimal: 1.0001 becomes 1001/1000 = 1.001, and values already on
    // three decimals stay as they are.
    for (const auto& [x, expected] : std::vector<std::pair<double, double>>{
             {0.0121, 0.013}, {2.0, 2.0}, {0.0, 0.0}, {1.0001, 1.001}, {0.999, 0.999}}) {
        EXPECT_DOUBLE_EQ(StatusReport::roundUp(x), expected) << x;
    }
}

TEST(StatusReportTest, FileIsReplacedWholeAndKeepsItsMode) {
    TestSupport::ScratchDirectory scratch;
    const std::string path = scratch.file("status.json");

    // The umask can only be read by setting it, so it is set and put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_TRUE(StatusReport::writeFileAtomically(path, "{\"n\":1}"));
    EXPECT_EQ(readFile(path), "{\"n\":1}");
    EXPECT_EQ(modeOf(path), 0666 & ~mask);

    // This sets a mode that the next write must keep.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(StatusReport::writeFileAtomically(path, "{}"));
    EXPECT_EQ(readFile(path), "{}");
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(directoryEntries(scratch.path()), std::vector<std::string>{"status.json"});  // no temporary left

    // A directory that does not exist: refused, nothing made anywhere.
    EXPECT_FALSE(StatusReport::writeFileAtomically(scratch.file("missing/status.json"), "{}"));
    // An empty path is refused too, and the listing shows nothing new.
    EXPECT_FALSE(StatusReport::writeFileAtomically("", "{}"));
    EXPECT_EQ(directoryEntries(scratch.path()), std::vector<std::string>{"status.json"});

    // Through a symbolic link: the link stays, the file it names gets the
    // report and keeps its mode.
    const std::string link = scratch.file("current.json");
    // The target is relative, so the link resolves to status.json beside it.
    ASSERT_EQ(::symlink("status.json", link.c_str()), 0);
    ASSERT_TRUE(StatusReport::writeFileAtomically(link, "{\"n\":2}"));
    struct stat status {};
    ASSERT_EQ(::lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(readFile(path), "{\"n\":2}");
    EXPECT_EQ(modeOf(path), 0640u);
}

// Two producers replace the same file over and over; a reader must only ever
// see one of the two reports whole.
TEST(StatusReportTest, ConcurrentWritersNeverShowAMixture) {
    TestSupport::ScratchDirectory scratch;
    const std::string path = scratch.file("status.json");
    // Different sizes and letters, so a torn or mixed read matches neither report.
    const std::string a(256 * 1024, 'a');
    const std::string b(200 * 1024, 'b');
    // Starts with a whole report so the first read never meets a missing file.
    ASSERT_TRUE(StatusReport::writeFileAtomically(path, a));

    std::atomic<int> writersLeft{2};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(StatusReport::writeFileAtomically(path, text));
        }
        writersLeft.fetch_sub(1);
    };
    std::thread first(writer, std::cref(a));
    std::thread second(writer, std::cref(b));
    int reads = 0;
    // Reads until both writers finish, and at least once even if they finish first.
    while (writersLeft.load() > 0 || reads == 0) {
        const std::string seen = readFile(path);
        ASSERT_TRUE(seen == a || seen == b) << "a read of " << seen.size() << " bytes mixes two reports";
        ++reads;
    }
    first.join();
    second.join();
    // Both writers' temporary files are gone.
    EXPECT_EQ(directoryEntries(scratch.path()), std::vector<std::string>{"status.json"});
}

TEST(StatusReportTest, GroupStatisticsIntake) {
    const char* full =
        R"({"groupStats":{"id":"g","rxTraffic":{"packets":5,"bytes":860,"errors":1},)"
        R"("txTraffic":{"packets":4,"bytes":688,"errors":0}}})";
    struct Case {
        const char* text;
        uint64_t rx[3];
        uint64_t tx[3];
    };
    // Each report lands on counters that hold rx 1/2/3 and tx 4/5/6.
    for (const auto& c : std::vector<Case>{
             {full, {5, 860, 1}, {4, 688, 0}},
             {R"({"groupStats":{"rxTraffic":{"packets":9}}})", {9, 0, 0}, {4, 5, 6}},
             {R"({"groupStats":{"rxTraffic":{"packets":"9","bytes":2.9,"errors":true},"txTraffic":{}}})",
              {0, 2, 0},
              {0, 0, 0}},
             {R"({"groupStats":{"txTraffic":{"packets":9}}})", {1, 2, 3}, {4, 5, 6}},
             {R"({"groupStats":5})", {1, 2, 3}, {4, 5, 6}},
             {R"({"other":{}})", {1, 2, 3}, {4, 5, 6}},
             {R"({"groupStats":)", {1, 2, 3}, {4, 5, 6}},
             {"", {1, 2, 3}, {4, 5, 6}},
         }) {
        // The third case shows the typing rules: "9" and true read 0, 2.9 reads 2, and an empty
        // txTraffic zeroes all its counters. The fourth case leaves everything untouched because
        // rxTraffic is missing.
        ConfigurationObjects::GroupStats stats;
        stats.rxTraffic.packets = 1;
        stats.rxTraffic.bytes = 2;
        stats.rxTraffic.errors = 3;
        stats.txTraffic.packets = 4;
        stats.txTraffic.bytes = 5;
        stats.txTraffic.errors = 6;
        StatusReport::applyGroupStatsReport(c.text, stats);
        EXPECT_EQ((std::vector<uint64_t>{stats.rxTraffic.packets, stats.rxTraffic.bytes, stats.rxTraffic.errors}),
                  (std::vector<uint64_t>{c.rx[0], c.rx[1], c.rx[2]}))
            << c.text;
        EXPECT_EQ((std::vector<uint64_t>{stats.txTraffic.packets, stats.txTraffic.bytes, stats.txTraffic.errors}),
                  (std::vector<uint64_t>{c.tx[0], c.tx[1], c.tx[2]}))
            << c.text;
    }
}

TEST(StatusReportTest, CommandNamesTheFile) {
    ASSERT_EQ(::setenv("TESSAL_STATUS_TEST_DIR", "/srv", 1), 0);
    // ${fn} is replaced in both places and $@{...} expands to /srv, which yields the double slash.
    EXPECT_EQ(StatusReport::commandFor("cp ${fn} $@{TESSAL_STATUS_TEST_DIR}/${fn}.bak", "/r/s.json"),
              "cp /r/s.json /srv//r/s.json.bak");
    ::unsetenv("TESSAL_STATUS_TEST_DIR");
    // An unset variable expands to nothing.
    EXPECT_EQ(StatusReport::commandFor("echo $@{TESSAL_STATUS_TEST_DIR}", "x"), "echo ");
}

}  // namespace
