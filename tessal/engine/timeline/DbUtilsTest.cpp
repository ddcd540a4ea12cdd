/*
 * Tests DbUtils against a SQLite file in a scratch directory. SetUp opens the connection and
 * creates the schema, and TearDown closes it. One test covers error text, key-value rows,
 * single-number queries, and schema creation that is repeated or upgrades an older table. The
 * other checks that runReadOnlyQuery returns rows through a callback, refuses every statement that
 * would change anything, and stops at its time limit while leaving the stored rows untouched.
 */
#include "tessal/engine/timeline/DbUtils.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "common/testing/ScratchDirectoryForTests.h"

namespace {

struct Rows {
    std::vector<std::vector<std::string>> values;
};

// Callback for runReadOnlyQuery: turns one result row into "name=value" strings, writes "<null>"
// for a SQL NULL, and appends the row to the Rows passed as argument. For example, the row (n = 1,
// empty = NULL) becomes {"n=1", "empty=<null>"}.
void collect(void* argument, int columns, const char* const* names, const char* const* values) {
    std::vector<std::string> row;
    for (int i = 0; i < columns; i++) {
        row.push_back(std::string(names[i]) + "=" + (values[i] != nullptr ? values[i] : "<null>"));
    }
    static_cast<Rows*>(argument)->values.push_back(row);
}

class DbUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(DbUtils::openConnection((scratch.path() + "/t.sqlite").c_str(), &db));
        ASSERT_TRUE(DbUtils::createSchema(db));
    }
    void TearDown() override { sqlite3_close(db); }
    // Starts at 99 so that a query which sets nothing would show. The checks below expect the
    // first column of the first row, with a SQL NULL read as 0.
    uint64_t count(const char* sql) {
        uint64_t n = 99;
        EXPECT_TRUE(DbUtils::queryCount(db, sql, "n", n));
        return n;
    }
    TestSupport::ScratchDirectory scratch;
    sqlite3* db = nullptr;
};

TEST_F(DbUtilsTest, StatementsKeysAndErrors) {
    std::string error;
    // A failed statement returns false and fills error with SQLite's message followed by "
    // [dberror=N]", where N is the result code, here 1.
    EXPECT_FALSE(DbUtils::exec(db, nullptr, nullptr, "SELEKT 1;", &error));
    EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
    EXPECT_NE(error.find(" [dberror=1]"), std::string::npos) << error;

    std::string value = "untouched";
    // A missing key still counts as success and leaves the output value as it was.
    EXPECT_TRUE(DbUtils::getKeyValue(db, "engine_kv_pairs", "shutdown_ok", value, nullptr));
    EXPECT_EQ(value, "untouched");  // no row
    EXPECT_TRUE(DbUtils::setKeyValue(db, "engine_kv_pairs", "shutdown_ok", "0", nullptr));
    // Setting the same key twice replaces the value, so one row remains and it holds the second
    // value.
    EXPECT_TRUE(DbUtils::setKeyValue(db, "engine_kv_pairs", "shutdown_ok", "1", nullptr));
    EXPECT_TRUE(DbUtils::getKeyValue(db, "engine_kv_pairs", "shutdown_ok", value, nullptr));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM engine_kv_pairs"), 1u);
    EXPECT_EQ(count("SELECT NULL"), 0u);
    // Only the first row is read.
    EXPECT_EQ(count("SELECT 7 UNION ALL SELECT 8"), 7u);

    // The schema again, and a database made before tx_id existed.
    EXPECT_TRUE(DbUtils::createSchema(db));
    // Rebuilds the events table without tx_id, as an older database has it, so the next
    // createSchema must add the column.
    ASSERT_TRUE(DbUtils::exec(db, nullptr, nullptr, "DROP TABLE timeline_events;", nullptr));
    ASSERT_TRUE(DbUtils::exec(db, nullptr, nullptr,
                              "CREATE TABLE timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) "
                              "NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, "
                              "ts_started DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, "
                              "file_uri TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, "
                              "metadata TEXT NULL, archived BOOL NULL);",
                              nullptr));
    const char* hasTxId = "SELECT COUNT(*) FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'";
    EXPECT_EQ(count(hasTxId), 0u);
    EXPECT_TRUE(DbUtils::createSchema(db));
    EXPECT_EQ(count(hasTxId), 1u);
    // A second run after the upgrade neither fails nor adds indexes, so the count stays at 12.
    EXPECT_TRUE(DbUtils::createSchema(db));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_timeline_events_%'"),
              12u);
}

TEST_F(DbUtilsTest, OutsideStatementsOnlyRead) {
    ASSERT_TRUE(DbUtils::exec(db, nullptr, nullptr,
                              "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                              "in_progress) VALUES ('e1', 'g', 1, 1, 5, 0);",
                              nullptr));
    Rows rows;
    std::string error;
    // The trailing comment is accepted, and a column holding SQL NULL reaches the callback as a
    // null value.
    ASSERT_TRUE(DbUtils::runReadOnlyQuery(db, "SELECT COUNT(*) AS n, NULL AS empty FROM timeline_events;  -- done",
                                          500, &collect, &rows, error))
        << error;
    ASSERT_EQ(rows.values.size(), 1u);
    EXPECT_EQ(rows.values[0], (std::vector<std::string>{"n=1", "empty=<null>"}));

    // Each of these would write, attach, change a setting, open a transaction, alter the schema or
    // run nothing at all. Every one must be refused with a "[dberror=" tag, and the row count
    // checked afterwards shows that none took effect.
    for (const char* sql : {
             "DELETE FROM timeline_events",
             "SELECT 1; DELETE FROM timeline_events",
             "SELECT 1; COMMIT; DELETE FROM timeline_events",
             "ATTACH DATABASE ':memory:' AS other",
             "PRAGMA journal_mode = DELETE",
             "BEGIN",
             "DROP TABLE timeline_events",
             "CREATE TABLE x(a)",
             "",
             "  ;  ",
         }) {
        Rows none;
        error.clear();
        EXPECT_FALSE(DbUtils::runReadOnlyQuery(db, sql, 500, &collect, &none, error)) << sql;
        EXPECT_FALSE(error.empty()) << sql;
        EXPECT_NE(error.find("[dberror="), std::string::npos) << error;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events"), 1u);

    // A statement that never ends is ended at its time limit.
    Rows endless;
    error.clear();
    // An unbounded recursive count is stopped at the 100 ms limit, with an error that names the
    // interruption and no row delivered.
    EXPECT_FALSE(DbUtils::runReadOnlyQuery(
        db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c", 100, &collect,
        &endless, error));
    EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
    EXPECT_TRUE(endless.values.empty());

    // The engine's own statements on this thread afterwards are not limited.
    EXPECT_TRUE(DbUtils::exec(db, nullptr, nullptr, "DELETE FROM timeline_events;", nullptr));
    // A null connection is refused with SQLite's misuse code, 21.
    EXPECT_FALSE(DbUtils::runReadOnlyQuery(nullptr, "SELECT 1", 100, &collect, &endless, error));
    EXPECT_NE(error.find("[dberror=21]"), std::string::npos) << error;
}

}  // namespace
