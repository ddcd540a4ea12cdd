/*
 * Exercises ContentWatcher with its callbacks recorded by Reports, files in a scratch directory
 * and a captured logger. Most tests start with an interval of 0, so polls happen only at start and
 * at each checkNow, which keeps report counts exact. pollCount, which rises after each callback,
 * tells when a poll that reports nothing is over. TearDown detaches the logger.
 */
#include "common/sys/ContentWatcher.h"

#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using TimingForTests::waitUntil;

// One callback as received. nullText tells a null text apart from an empty one.
struct Report {
    int kind;
    void* context;
    bool nullText;
    std::string text;
};

// Collects the watcher's callbacks.
class Reports {
public:
    // The lambda captures this, so the Reports must outlive any watcher using it. The lock is
    // needed because calls arrive on the watcher thread.
    ContentWatcher::Callback callback() {
        return [this](ContentWatcher*, int kind, void* context, const char* text, size_t length) {
            std::lock_guard<std::mutex> guard(_lock);
            _reports.push_back({kind, context, text == nullptr, text != nullptr ? std::string(text, length) : ""});
            _changed.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(_lock);
        // Returns false if fewer than count reports arrived within five seconds, which the tests
        // turn into a failure instead of a hang.
        return _changed.wait_for(guard, std::chrono::seconds(5), [&] { return _reports.size() >= count; });
    }
    std::vector<Report> get() {
        std::lock_guard<std::mutex> guard(_lock);
        return _reports;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Report> _reports;
};

// Sets both access and modification time to whole seconds with zero nanoseconds, so the watcher's
// comparisons see exactly the chosen value.
void setModificationTime(const std::string& path, time_t seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
}

class ContentWatcherTest : public ::testing::Test {
protected:
    void TearDown() override { Logging::setLogger(nullptr); }
    TestSupport::LogCapture _logger;
    TestSupport::ScratchDirectory _scratch;
};

TEST_F(ContentWatcherTest, ReportsAFileFirstSeenThenChanged) {
    std::string path = _scratch.file("bridging.json");
    ASSERT_TRUE(Utils::writeTextFile(path.c_str(), "{}"));
    setModificationTime(path, 1000000);

    Reports reports;
    int context = 0;
    ContentWatcher watcher;
    // With interval 0, every poll after the first comes from checkNow.
    watcher.start(path, 0, &context, reports.callback());
    ASSERT_TRUE(reports.waitFor(1));

    // Polling again without a change reports nothing: the poll after the
    // change below is the second report, and the last.
    watcher.checkNow();
    setModificationTime(path, 1000010);
    watcher.checkNow();
    ASSERT_TRUE(reports.waitFor(2));
    // A second save within the same second is a change too.
    const struct timespec sameSecond[2] = {{1000010, 500}, {1000010, 500}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), sameSecond, 0));
    watcher.checkNow();
    ASSERT_TRUE(reports.waitFor(3));
    watcher.stop();

    auto got = reports.get();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(ContentWatcher::kFirstSeen, got[0].kind);
    EXPECT_EQ(ContentWatcher::kChanged, got[1].kind);
    EXPECT_EQ(ContentWatcher::kChanged, got[2].kind);
    for (const auto& r : got) {
        EXPECT_EQ(&context, r.context);
        EXPECT_TRUE(r.nullText);
    }
    // Exactly one first-time message is expected. A second one would mean lastModified was lost
    // between polls.
    EXPECT_EQ(1u, _logger.countContaining(ILogger::Debug, "'" + path + "' changed for the first time"));
    EXPECT_EQ(1u, _logger.countContaining(ILogger::Debug, "started for '" + path + "'"));
    EXPECT_EQ(1u, _logger.countContaining(ILogger::Debug, "completed for '" + path));
}

// A file that stays away is told once (a warning and one report), not at
// every poll; a new reason is told again, and the file is reported when it
// appears.
TEST_F(ContentWatcherTest, MissingFileIsToldOnceAndReportedWhenItAppears) {
    // The directory "sub" is not created yet, so stat fails with ENOENT at first.
    const std::string parent = _scratch.file("sub");
    const std::string path = parent + "/later.json";
    const std::string warning = "stat() failed for '" + path + "'";
    Reports reports;
    ContentWatcher watcher;
    watcher.start(path, 0, nullptr, reports.callback());
    auto poll = [&] {
        const uint64_t before = watcher.pollCount();
        watcher.checkNow();
        ASSERT_TRUE(waitUntil([&] { return watcher.pollCount() > before; }));
    };
    // Waits out the start-up poll, which gives the first kUnavailable. The two polls after it have
    // the same reason and must add no reports or warnings.
    ASSERT_TRUE(waitUntil([&] { return watcher.pollCount() >= 1; }));
    poll();
    poll();
    EXPECT_EQ(1u, reports.get().size());
    EXPECT_EQ(1u, _logger.countContaining(ILogger::Warning, warning));

    // The parent is a file now: another reason, told once more.
    ASSERT_TRUE(Utils::writeTextFile(parent.c_str(), "x"));
    // stat now fails with ENOTDIR, a new reason, which brings the second warning and report.
    poll();
    poll();
    EXPECT_EQ(2u, _logger.countContaining(ILogger::Warning, warning));

    ASSERT_EQ(0, unlink(parent.c_str()));
    ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    ASSERT_TRUE(Utils::writeTextFile(path.c_str(), "{}"));
    // The file appears while lastModified is still zero, so this poll reports kFirstSeen. Removing
    // the file brings ENOENT back after a success (0), and it is reported again. That makes four
    // reports and three warnings.
    poll();
    ASSERT_EQ(0, unlink(path.c_str()));
    poll();
    watcher.stop();
    auto got = reports.get();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(ContentWatcher::kUnavailable, got[0].kind);
    EXPECT_EQ(ContentWatcher::kUnavailable, got[1].kind);
    EXPECT_EQ(ContentWatcher::kFirstSeen, got[2].kind);
    EXPECT_EQ(ContentWatcher::kUnavailable, got[3].kind);
    for (const auto& r : got) {
        EXPECT_TRUE(r.nullText);
    }
    EXPECT_EQ(3u, _logger.countContaining(ILogger::Warning, warning));

    // A file whose modification time is 0 is never reported.
    ASSERT_TRUE(Utils::writeTextFile(path.c_str(), "{}"));
    // A modification time of 0 equals the watcher's initial value, so no poll sees a change.
    setModificationTime(path, 0);
    ContentWatcher zero;
    Reports zeroReports;
    zero.start(path, 0, nullptr, zeroReports.callback());
    ASSERT_TRUE(waitUntil([&] { return zero.pollCount() >= 1; }));
    zero.stop();
    EXPECT_TRUE(zeroReports.get().empty());
}

TEST_F(ContentWatcherTest, RunsTheCommandAtEveryPoll) {
    Reports reports;
    ContentWatcher watcher;
    // With an interval of 1, reports come from the start, then from checkNow, then from the
    // one-second wait.
    watcher.start("@echo x", 1, nullptr, reports.callback());
    ASSERT_TRUE(reports.waitFor(1));
    watcher.checkNow();
    ASSERT_TRUE(reports.waitFor(2));
    ASSERT_TRUE(reports.waitFor(3));  // the one-second interval
    watcher.stop();
    for (const auto& r : reports.get()) {
        EXPECT_EQ(ContentWatcher::kChanged, r.kind);
        EXPECT_FALSE(r.nullText);
        EXPECT_EQ("x\n", r.text);
    }

    // A failing command still reports, with an empty text.
    Reports failing;
    ContentWatcher other;
    // exit 1 prints nothing. The report still arrives, with an empty text that is not null.
    other.start("@exit 1", 0, nullptr, failing.callback());
    ASSERT_TRUE(failing.waitFor(1));
    other.stop();
    EXPECT_EQ("", failing.get()[0].text);
}

TEST_F(ContentWatcherTest, StopWakesAWaitingWatcher) {
    std::string path = _scratch.file("f");
    Reports reports;
    ContentWatcher watcher;
    watcher.start(path, 3600, nullptr, reports.callback());
    // The first poll is over (the file is missing): the watcher now waits out
    // its hour, which stop must cut short.
    ASSERT_TRUE(
        waitUntil([&] { return _logger.countContaining(ILogger::Warning, "stat() failed for '" + path + "'") >= 1; }));
    // stop runs on another thread, so a watcher stuck in its hour-long wait fails the test after
    // 60 s instead of blocking it.
    auto stopped = std::async(std::launch::async, [&watcher] { watcher.stop(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(60)));
    // A second stop returns at once because _running is already false.
    watcher.stop();
    watcher.checkNow();  // not running: nothing happens
}

}  // namespace
