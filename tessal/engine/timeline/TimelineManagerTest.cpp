/*
 * Tests the manager against a temporary bench: quota arithmetic, grooming by count, age and
 * in-progress state, a maintenance rebuild, printable logging of raw names, group id rules, and
 * ephemeral purging. Event files are given set mtimes and matching rows, so ages and row counts
 * can be checked exactly. Grooming runs on the bench's executor, and drain waits for it before the
 * checks.
 */
#include "tessal/engine/timeline/TimelineManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/base/UtilsFiles.h"
#include "common/base/UtilsTime.h"
#include "common/testing/LogCaptureForTests.h"
#include "tessal/engine/testing/TimelineFixturesForTests.h"
#include "tessal/media/recording/RiffUtils.h"

namespace {

using nlohmann::json;
using TestSupport::LogCapture;
using TimelineTest::Bench;

class TimelineManagerTest : public ::testing::Test {
protected:
    // Crypto is set up and torn down around each test, as timelines can sign events.
    void SetUp() override { ASSERT_TRUE(CryptoTest::initialize()); }
    void TearDown() override { Crypto::deinitialize(); }

    // An event file of a group, last written ageSecs ago, with its row.
    static std::string addEventFile(Bench& bench, const std::string& group, const std::string& id, int64_t ageSecs) {
        const std::string dir = bench.root + "/" + group;
        Utils::makeDirectories(dir.c_str(), 0755);
        const std::string path = dir + "/" + id + ".json";
        const int64_t when = Utils::systemNowMs() / 1000 - ageSecs;
        const std::string text = "{\"tessalEvent\":{\"id\":\"" + id + "\",\"type\":3,\"groupId\":\"" + group +
                                 "\",\"started\":" + std::to_string(when * 1000) + ",\"direction\":0}}";
        EXPECT_TRUE(Utils::replaceFile(path.c_str(), text));
        // Access and modification times are both set to when; grooming reads only the modification
        // time.
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ::utimes(path.c_str(), times);
        TimelineEvent event;
        EXPECT_TRUE(event.fromJsonString(text.c_str()));
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(bench.db, TimelineEvent::kInsertRowSql, -1, &statement, nullptr);
        event.bindRow(statement, text);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        return path;
    }

    static bool exists(const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0;
    }
};

TEST_F(TimelineManagerTest, MemoryQuota) {
    LogCapture log;
    Bench bench;
    bench.policy.maxMemMb = 1;
    auto& manager = bench.start();
    // A zero request is refused and logged once, not granted.
    EXPECT_EQ(manager.allocateQuotaBytes(0), 0u);
    EXPECT_EQ(log.count(ILogger::Error, "TimelineManager", "request for 0 bytes!!"), 1u);
    // Budget 1,000,000: 600,000 fits, the next 600,000 gets the remaining 400,000, and a third
    // gets 0.
    EXPECT_EQ(manager.allocateQuotaBytes(600000), 600000u);
    EXPECT_EQ(manager.allocateQuotaBytes(600000), 400000u);
    EXPECT_EQ(log.count(ILogger::Warning, "TimelineManager",
                        "allocateQuotaBytes had a request for 600000 bytes but we're low on available space - 400000 "
                        "returned"),
              1u);
    EXPECT_EQ(manager.allocateQuotaBytes(600000), 0u);
    EXPECT_EQ(log.count(ILogger::Error, "TimelineManager",
                        "allocateQuotaBytes had a request for 600000 bytes but we're out of available space - 0 "
                        "returned"),
              1u);
    // Use is at the budget, 1,000,000; releasing 1,200,000 clamps it to 0 with an error.
    manager.releaseQuotaBytes(1200000);
    EXPECT_EQ(manager.getMemoryUsedBytes(), 0u);
    EXPECT_EQ(log.count(ILogger::Error, "TimelineManager", "releaseQuotaBytes of 1200000 results in negative use count"),
              1u);
}

// The clock starts a few milliseconds after boot, as on a machine started
// just before: the first housekeeping after the start grooms all the same.
TEST_F(TimelineManagerTest, GroomingByCountKeepsTheNewest) {
    Bench bench;
    bench.policy.maxEvents = 2;
    // The clock starts at 5 ms, so the first housekeeping grooms only because no grooming has
    // happened yet.
    std::atomic<int64_t> nowMs{5};
    bench.clock = [&] { return nowMs.load(); };
    std::vector<std::string> paths;
    for (int i = 0; i < 5; i++) {
        // Ages 500, 400, 300, 200 and 100 s for {e0} to {e4}.
        paths.push_back(addEventFile(bench, "g1", "{e" + std::to_string(i) + "}", 500 - i * 100));
    }
    auto& manager = bench.start();
    manager.performHousekeeping();  // the first one grooms at once
    nowMs = 5 + 1799 * 1000;
    // 1799 s after the first pass is inside the interval, so nothing is posted.
    manager.performHousekeeping();  // within the interval: nothing
    bench.drain();

    for (int i = 0; i < 5; i++) {
        // With maxEvents 2, only the two newest, {e3} and {e4}, survive.
        EXPECT_EQ(exists(paths[static_cast<size_t>(i)]), i >= 3) << i;
    }
    EXPECT_EQ(bench.rowCount(), 2u);
    EXPECT_EQ(bench.rowCount(" WHERE event_id IN ('{e3}', '{e4}')"), 2u);
    auto groomed = bench.notifier.callsOf("groomed");
    ASSERT_EQ(groomed.size(), 1u);
    EXPECT_EQ(groomed[0].id, "g1");
    EXPECT_EQ(groomed[0].content, R"({"events":["{e0}","{e1}","{e2}"]})");
    EXPECT_TRUE(bench.dirty.load());

    // One interval after the first grooming the next one is due.
    addEventFile(bench, "g1", "{e5}", 1);
    nowMs = 5 + 1800 * 1000;
    manager.performHousekeeping();
    bench.drain();
    groomed = bench.notifier.callsOf("groomed");
    ASSERT_EQ(groomed.size(), 2u);
    EXPECT_EQ(groomed[1].content, R"({"events":["{e3}"]})");
}

TEST_F(TimelineManagerTest, GroomingByAgeSparesEventsInProgress) {
    LogCapture log;
    Bench bench;
    bench.policy.maxEventAgeSecs = 1000;
    bench.policy.maxEvents = 40;
    // 40 files at age 2000, past the 1000 s limit; with maxEvents 40 only the age pass removes
    // anything.
    for (int i = 0; i < 40; i++) {
        addEventFile(bench, "g2", "{old" + std::to_string(i) + "}", 2000);
    }
    addEventFile(bench, "g2", "{young}", 10);
    auto& manager = bench.start();
    // An open event in progress whose file is past the age limit.
    Timeline* timeline = manager.getOrCreateTimeline("g2", "g2");
    TimelineEvent* open = timeline->createEvent(3, TimelineEvent::mkOther, 0, 0);
    ASSERT_TRUE(open->save());
    // The event's uri minus its seven-character prefix is used as its file path.
    const std::string openPath = open->uri.substr(7);
    // Ages the open event's file to 5000 s so the age pass targets it.
    struct timeval times[2] = {{Utils::systemNowMs() / 1000 - 5000, 0}, {Utils::systemNowMs() / 1000 - 5000, 0}};
    ::utimes(openPath.c_str(), times);
    bench.drain();

    manager.groomEvents();
    bench.drain();
    // All 40 old ones go; the young one and the open in-progress one keep their rows.
    EXPECT_EQ(bench.rowCount(" WHERE event_id LIKE '{old%'"), 0u);
    EXPECT_EQ(bench.rowCount(), 2u);  // the young one and the open one
    EXPECT_TRUE(exists(openPath));
    EXPECT_EQ(log.count(ILogger::Warning, "TimelineManager",
                        "event '" + openPath + "' targeted for removal by age is still in progress"),
              1u);
    const auto groomed = bench.notifier.callsOf("groomed");
    ASSERT_EQ(groomed.size(), 1u);
    // Only the 40 old ids are in the notification; the spared event is not listed.
    EXPECT_EQ(json::parse(groomed[0].content)["events"].size(), 40u);
    EXPECT_EQ(timeline->findEvent(open->id.c_str()), open);  // still open
    open->releaseReference();
    timeline->releaseReference();
}

TEST_F(TimelineManagerTest, RebuildAfterAnUncleanStopAndStaleFiles) {
    LogCapture log;
    Bench bench;
    const std::string dir = bench.root + "/g3";
    ASSERT_TRUE(Utils::makeDirectories(dir.c_str(), 0755));
    const int16_t samples[4] = {1, 2, 3, 4};
    ASSERT_TRUE(RiffUtils::writeRiff((dir + "/{w}.wav").c_str(), 1, 8000, samples, 4, nullptr, nullptr));
    ASSERT_TRUE(Utils::replaceFile((dir + "/{j}.json").c_str(),
                                   R"({"tessalEvent":{"id":"{j}","type":3,"groupId":"g3","started":5,"direction":0}})"));
    // Not RIFF data, so the rebuild logs it and leaves the file.
    ASSERT_TRUE(Utils::replaceFile((dir + "/{bad}.wav").c_str(), "not a recording"));
    // What a killed write leaves, and an empty group directory.
    ASSERT_TRUE(Utils::replaceFile((dir + "/.{x}.json.partial-1-1").c_str(), "{\"tessalEvent\":"));
    ASSERT_TRUE(Utils::makeDirectories((bench.root + "/empty").c_str(), 0755));
    // A row with no file, which the rebuild's clearing removes.
    ASSERT_TRUE(DbUtils::exec(bench.db, nullptr, nullptr,
                              "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                              "in_progress) VALUES ('{gone}', 'g3', 1, 1, 5, 0);",
                              nullptr));

    bench.start(true);
    EXPECT_EQ(log.count(ILogger::Info, "TimelineManager",
                        "rebuilding timeline database due to maintenance flag set by engine"),
              1u);
    // Rows are rebuilt only for {w} and {j}; {gone} and {bad} have none.
    EXPECT_EQ(bench.rowCount(), 2u);
    EXPECT_EQ(bench.rowCount(" WHERE event_id IN ('{w}', '{j}') AND group_id = 'g3'"), 2u);
    EXPECT_EQ(bench.rowCount(" WHERE event_id = '{w}' AND direction = 4 AND type = 1"), 1u);
    EXPECT_EQ(log.count(ILogger::Error, "TimelineManager", "database: cannot load event file '" + dir + "/{bad}.wav'"),
              1u);
    // removePartialFiles took the partial file and removeStaleFiles the empty directory.
    EXPECT_FALSE(exists(dir + "/.{x}.json.partial-1-1"));
    EXPECT_FALSE(exists(bench.root + "/empty"));
    EXPECT_TRUE(exists(dir + "/{bad}.wav"));  // reported, left alone
}

// Names on disk are anybody's bytes: a group directory and event files named
// with line breaks, escapes and non-ASCII text are read, reported and
// groomed, and every line about them shows the names in printable ASCII.
TEST_F(TimelineManagerTest, NamesOnDiskAreShownPrintable) {
    LogCapture log;
    Bench bench;
    bench.policy.maxEventAgeSecs = 1000;
    // A group directory whose name holds control bytes, an escape sequence and non-ASCII bytes.
    const std::string dir = bench.root + "/g\n\x1b[1m\xc3\xa9";
    const std::string shownDir = bench.root + "/g\\x0a\\x1b[1m\\xc3\\xa9";
    ASSERT_TRUE(Utils::makeDirectories(dir.c_str(), 0755));
    ASSERT_TRUE(Utils::replaceFile((dir + "/{bad\r}.wav").c_str(), "not a recording"));
    // Parses as JSON but is not a valid event, so the rebuild logs "invalid metadata".
    ASSERT_TRUE(Utils::replaceFile((dir + "/{bad\t}.json").c_str(), "{\"tessalEvent\":{\"id\":1}}"));
    // An old event, its text with the JSON escapes a writer would use.
    const std::string old = dir + "/{old\x07}.json";
    const int64_t when = Utils::systemNowMs() / 1000 - 2000;
    const json event = {{"id", "{old\x07}"}, {"type", 3}, {"started", when * 1000}, {"direction", 0}};
    ASSERT_TRUE(Utils::replaceFile(old.c_str(), json{{"tessalEvent", event}}.dump()));
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(old.c_str(), times);

    // Only the old .json becomes a row; both bad files are refused.
    auto& manager = bench.start(true);  // rebuilt from the files
    EXPECT_EQ(bench.rowCount(), 1u);
    manager.groomEvents();
    bench.drain();
    EXPECT_FALSE(exists(old));
    EXPECT_EQ(bench.rowCount(), 0u);

    // No captured line may hold an unprintable byte.
    EXPECT_EQ(log.unprintable(), std::vector<std::string>{});
    for (const std::string& line :
         {"E/TimelineManager: database: cannot load event file '" + shownDir + "/{bad\\x0d}.wav'",
          "E/TimelineManager: database: invalid metadata in file '" + shownDir + "/{bad\\x09}.json'",
          "D/TimelineManager: timeline event '" + shownDir + "/{old\\x07}.json' marked for deletion due to age - age=",
          std::string("D/TimelineManager: grooming event g\\x0a\\x1b[1m\\xc3\\xa9::{old\\x07} age=")}) {
        EXPECT_FALSE(log.matching(line).empty()) << line;
    }
}

TEST_F(TimelineManagerTest, GroupIdsThatCannotNameADirectory) {
    LogCapture log;
    Bench bench;
    auto& manager = bench.start();
    // Seven ids that cannot name a directory, plus the null below, give eight errors.
    for (const char* id : {"", ".", "..", ".hidden", "../x", "a/b", "a\\b"}) {
        EXPECT_EQ(manager.getOrCreateTimeline(id, "n"), nullptr) << id;
    }
    EXPECT_EQ(manager.getOrCreateTimeline(nullptr, "n"), nullptr);
    EXPECT_EQ(log.countContaining(ILogger::Error, "its id cannot name a directory of its own"), 8u);
    // Nothing was written beside the storage root.
    EXPECT_FALSE(exists(bench.scratch.path() + "/x"));

    // One timeline per group; each call hands out a reference of its own.
    Timeline* first = manager.getOrCreateTimeline("ok-1", "n");
    Timeline* again = manager.getOrCreateTimeline("ok-1", "n");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    // Three references: the table's and one from each call.
    EXPECT_EQ(first->getReferenceCount(), 3);
    first->releaseReference();
    again->releaseReference();
    // Drops the table's reference; an unknown id is a no-op.
    manager.saveTimeline("ok-1");
    manager.saveTimeline("never-made");
}

TEST_F(TimelineManagerTest, EphemeralTimelinesLeaveNothing) {
    Bench bench;
    bench.policy.ephemeral = true;
    addEventFile(bench, "g4", "{before}", 10);
    auto& manager = bench.start();
    // start's purge has already removed the earlier row and file.
    EXPECT_EQ(bench.rowCount(), 0u);
    EXPECT_FALSE(exists(bench.root + "/g4/{before}.json"));
    Timeline* timeline = manager.getOrCreateTimeline("g4", "g4");
    TimelineEvent* event = timeline->createEvent(3, TimelineEvent::mkOther, 0, 0);
    event->end();
    bench.drain();
    // The ended event is saved on the executor, so its row appears only after draining.
    EXPECT_EQ(bench.rowCount(), 1u);
    timeline->releaseReference();
    manager.saveTimeline("g4");
    // stop purges again, so no row remains and the storage root itself is deleted.
    manager.stop();
    EXPECT_EQ(bench.rowCount(), 0u);
    EXPECT_FALSE(exists(bench.root));
}

}  // namespace
