/*
 * Drives Timeline::query over a fixed set of 63 stored rows. It checks the default event report,
 * each filter, ordering and limit, bound text filters, and unreadable parameters and metadata. It
 * then checks that statements of the application's own are refused on an "engineMainQ" executor
 * under a watchdog, and the error report when there is no database. Rows are written straight into
 * the bench's database before the timeline is created, so every query reads the same data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"
#include "config/WatchdogSettings.h"
#include "tessal/engine/testing/TimelineFixturesForTests.h"

namespace {

using nlohmann::json;
using TestSupport::LogCapture;
using TimelineTest::Bench;

// Rows of group "g": 60 ended events started at 1000, 2000, ... (odd ones
// received, even ones sent), two in progress, and one of another group.
class TimelineQueryTest : public ::testing::Test {
protected:
    // Crypto must be ready before rows are serialized and before the timeline is made.
    void SetUp() override {
        ASSERT_TRUE(CryptoTest::initialize());
        for (int i = 1; i <= 60; i++) {
            // ended is started + 500. Odd i gets direction 1 and even i gets direction 2; for
            // example, i = 58 gives 58000 to 58500 with direction 2.
            addRow("g", "{e" + std::to_string(i) + "}", i * 1000, i * 1000 + 500, (i % 2) ? 1 : 2, false);
        }
        addRow("g", "{live1}", 70000, 0, 1, true);
        addRow("g", "{live2}", 71000, 0, 2, true);
        addRow("other", "{o1}", 500, 600, 2, false);
        // The timeline is created only after all rows exist.
        timeline = bench.start().getOrCreateTimeline("g", "g");
    }
    void TearDown() override {
        // The timeline's reference is released before crypto is torn down.
        timeline->releaseReference();
        Crypto::deinitialize();
    }

    void addRow(const std::string& group, const std::string& id, uint64_t started, uint64_t ended, uint32_t direction,
                bool inProgress) {
        TimelineEvent event;
        event.id = id;
        event.type = 1;
        event.started = started;
        event.ended = ended;
        event.inProgress = inProgress;
        event.groupId.set(group);
        event.direction.set(direction);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(bench.db, TimelineEvent::kInsertRowSql, -1, &statement, nullptr), SQLITE_OK);
        // The metadata stored is the event's own JSON text, which collectEvent parses back into
        // the event.
        event.bindRow(statement, event.toJsonString(true));
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    // Parses the report text, so a malformed report fails the test at this point.
    json query(const char* text) { return json::parse(timeline->query(text)); }

    // Event ids in report order.
    static std::vector<std::string> ids(const json& report) {
        std::vector<std::string> out;
        for (const auto& e : report["events"]) {
            out.push_back(e["id"]);
        }
        return out;
    }

    Bench bench;
    Timeline* timeline = nullptr;
};

TEST_F(TimelineQueryTest, EventQueries) {
    // Defaults: committed events of group "g" only, newest first, 50 of them. That gives e60 down
    // to e11, with span 11000 to 60500. The live rows and the other group's row stay out.
    json r = query(nullptr);
    EXPECT_TRUE(r["success"]);
    EXPECT_EQ(r["count"], 50);
    ASSERT_EQ(r["events"].size(), 50u);
    EXPECT_EQ(ids(r).front(), "{e60}");
    EXPECT_EQ(ids(r).back(), "{e11}");
    EXPECT_EQ(r["started"], 11000);
    EXPECT_EQ(r["ended"], 60500);
    EXPECT_TRUE(r["execMs"].is_number_float());
    // Compact, keys in ascending order.
    const std::string text = timeline->query("");
    // rfind(prefix, 0) == 0 is a prefix check. "count", "ended", "events" come first in sorted key
    // order, ahead of "execMs", "started" and "success". An empty text behaves like null.
    EXPECT_EQ(text.rfind("{\"count\":50,\"ended\":60500,\"events\":[", 0), 0u) << text.substr(0, 80);

    r = query(R"({"maxCount":0})");
    EXPECT_EQ(r["count"], 60);
    // maxCount 0 removes the LIMIT, so all 60 committed events are returned, oldest first.
    EXPECT_EQ(ids(r).front(), "{e1}");  // a missing mostRecentFirst reads as false

    // A negative maxCount also removes the LIMIT: the 30 even-numbered events, all with direction
    // 2.
    r = query(R"({"onlyDirection":2,"maxCount":-1,"mostRecentFirst":true})");
    EXPECT_EQ(r["count"], 30);
    for (const auto& e : r["events"]) {
        EXPECT_EQ(e["direction"], 2);
    }

    // The two live rows started at 71000 and 70000, so they lead. Their ended value is 0, so
    // "ended" still comes from e60.
    r = query(R"({"onlyCommitted":false,"maxCount":3,"mostRecentFirst":true})");
    EXPECT_EQ(ids(r), (std::vector<std::string>{"{live2}", "{live1}", "{e60}"}));
    EXPECT_EQ(r["ended"], 60500);

    // Both bounds are inclusive. e58 starts exactly at 58000 and e59 ends exactly at 59500. e57
    // starts too early and e60 ends too late.
    r = query(R"({"startedOnOrAfter":58000,"endedOnOrBefore":59500})");
    EXPECT_EQ(ids(r), (std::vector<std::string>{"{e58}", "{e59}"}));

    // Texts are bound, never part of the statement.
    r = query(R"({"onlyAlias":"x' OR '1'='1","onlyNodeId":"\"; DROP TABLE timeline_events; --"})");
    EXPECT_TRUE(r["success"]);
    EXPECT_EQ(r["count"], 0);
    EXPECT_EQ(r["events"], json::array());
    EXPECT_FALSE(r.contains("started"));
    // The table still holds all 63 rows.
    EXPECT_EQ(bench.rowCount(), 63u);

    LogCapture log;
    // Unparsable parameters fall back to the defaults, giving the same 50 events.
    r = query("not json");
    EXPECT_EQ(log.count(ILogger::Error, "Timeline", "cannot deserialize query parameters"), 1u);
    EXPECT_EQ(r["count"], 50);

    // A row whose metadata is not a wrapped event is logged and left out.
    ASSERT_TRUE(DbUtils::exec(bench.db, nullptr, nullptr,
                              "UPDATE timeline_events SET metadata = '{\"x\":1}' WHERE event_id = '{e60}';", nullptr));
    r = query(nullptr);
    // e60 is dropped, leaving 49. The log quotes the rejected text.
    EXPECT_EQ(r["count"], 49);
    EXPECT_EQ(log.count(ILogger::Error, "Timeline", "cannot deserialize metadata [{\"x\":1}]"), 1u);
}

TEST_F(TimelineQueryTest, CustomStatementsOnlyRead) {
    // Custom rows carry column texts, so the count reads as the string "63".
    json r = query(R"({"sql":"SELECT COUNT(*) AS n FROM timeline_events"})");
    EXPECT_TRUE(r["success"]);
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["records"], json::parse(R"([{"n":"63"}])"));

    // Refused on the executor they run on in the engine, with its watchdog
    // watching: the endless one is ended well before a hang would be.
    TaskExecutor mainQ;
    mainQ.setName("engineMainQ");
    mainQ.start();
    ConfigurationObjects::WatchdogSettings watchdog;
    watchdog.enabled = true;
    watchdog.intervalMs = 4000;
    watchdog.hangDetectionMs = 2000;
    watchdog.abortOnHang = true;
    mainQ.startWatchdog(&watchdog);
    // A plain write, a write after a read, a write after a COMMIT, an ATTACH, an endless recursion
    // and a missing table. Each one must fail.
    for (const char* sql : {
             "DELETE FROM timeline_events",
             "SELECT 1; DELETE FROM timeline_events",
             "SELECT 1; COMMIT; DELETE FROM timeline_events",
             "ATTACH DATABASE ':memory:' AS other",
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c",
             "SELECT * FROM no_such_table",
         }) {
        json params;
        params["sql"] = sql;
        std::string text;
        // Runs the query on mainQ and blocks until it has finished, so text is set when the call
        // returns.
        mainQ.submitAndWait("timelineQuery", [&] { text = timeline->query(params.dump().c_str()); });
        r = json::parse(text);
        EXPECT_FALSE(r["success"]) << sql;
        EXPECT_FALSE(r.contains("count")) << sql;
        EXPECT_NE(r["errorMessage"].get<std::string>().find("[dberror="), std::string::npos) << sql;
        // A statement that would run for ever is cut off at the time limit.
        if (std::string(sql).find("RECURSIVE") != std::string::npos) {
            EXPECT_NE(r["errorMessage"].get<std::string>().find("interrupted"), std::string::npos) << r.dump();
        }
    }
    mainQ.stop();
    // No refused statement changed the table.
    EXPECT_EQ(bench.rowCount(), 63u);
}

TEST_F(TimelineQueryTest, WithoutDatabase) {
    Bench bare;
    // A bench started without a database gives a timeline with no connection. Preparing then fails
    // with SQLITE_MISUSE and the message comes from sqlite3_errstr.
    Timeline* none = bare.start(false, false).getOrCreateTimeline("g", "g");
    const json r = json::parse(none->query(nullptr));
    EXPECT_FALSE(r["success"]);
    EXPECT_EQ(r["errorMessage"], "bad parameter or other API misuse [dberror=21]");
    none->releaseReference();
}

}  // namespace
