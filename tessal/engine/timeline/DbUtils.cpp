/*
 * Opens the engine's SQLite connections, runs its statements through sqlite3_exec and keeps
 * outside SQL to one reading statement with a time limit. openConnection switches SQLite to
 * serialized mode once per process under a mutex, then installs statementGuard as the authorizer
 * and progressCheck as the progress handler of each connection. Both read thread_local markers
 * that only ReadOnlyScope sets, so they let every other statement through. exec and the key/value
 * and count helpers wrap sqlite3_exec with small row callbacks, runReadOnlyQuery prepares and
 * steps directly, and createSchema builds tables, a late-added column and indexes in that order.
 */
#include "tessal/engine/timeline/DbUtils.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"

namespace {

const char* const kDbUtilsTag = "Engine";

// SQLite has been switched to serialized threading (once per process).
std::mutex g_configureLock;
bool g_configured = false;  // guarded by g_configureLock

// Set only while the calling thread runs an outside statement in
// runReadOnlyQuery; the guard and the progress handler of the shared
// connection look at the thread that calls them, so the engine's own
// statements on other threads are never affected.
thread_local bool t_readOnlyStatement = false;
thread_local int64_t t_deadlineMs = 0;

int statementGuard(void*, int action, const char*, const char*, const char*, const char*) {
    if (!t_readOnlyStatement) {
        return SQLITE_OK;
    }
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

// Called every few hundred virtual machine steps of any statement on the
// connection; non-zero interrupts the statement.
int progressCheck(void*) {
    // A deadline of 0 means no outside query is running on this thread. Example: a 200 ms limit
    // started at steady time 10000 gives a deadline of 10200; from the first check at or after
    // 10200, returning 1 makes sqlite3_step fail with SQLITE_INTERRUPT.
    return (t_deadlineMs != 0 && Utils::steadyNowMs() >= t_deadlineMs) ? 1 : 0;
}

void appendResultCode(std::string& errorText, int rc) {
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), " [dberror=%d]", rc);
    errorText += suffix;
}

// Returning 1 stops sqlite3_exec after the first row; it then reports SQLITE_ABORT, which exec
// counts as success. With no rows the count is not touched.
int firstColumnAsCount(void* argument, int columns, char** values, char**) {
    auto* count = static_cast<uint64_t*>(argument);
    if (columns > 0 && values[0] != nullptr) {
        *count = std::strtoull(values[0], nullptr, 10);
    }
    return 1;
}

// Same first-row-only stop as above; with no rows the text keeps whatever the caller put there.
int firstColumnAsText(void* argument, int columns, char** values, char**) {
    auto* text = static_cast<std::string*>(argument);
    *text = (columns > 0 && values[0] != nullptr) ? values[0] : "";
    return 1;
}

// Resets the thread's markers however runReadOnlyQuery leaves.
struct ReadOnlyScope {
    ReadOnlyScope(int64_t timeLimitMs) {
        t_readOnlyStatement = true;
        // A limit of 0 or below becomes 1 ms, so such a query is stopped almost at once instead of
        // running without a limit.
        t_deadlineMs = Utils::steadyNowMs() + (timeLimitMs > 0 ? timeLimitMs : 1);
    }
    ~ReadOnlyScope() {
        t_readOnlyStatement = false;
        t_deadlineMs = 0;
    }
};

// Always false, so callers can return its result directly.
bool failWith(std::string& errorText, const char* message, int rc) {
    errorText = message;
    appendResultCode(errorText, rc);
    return false;
}

bool failWithDb(sqlite3* db, std::string& errorText, int rc) {
    return failWith(errorText, sqlite3_errmsg(db), rc);
}

// Each entry pairs the name used in the log with its statement; IF NOT EXISTS lets createSchema
// run again on an existing database.
const char* const kIndexes[][2] = {
    {"idx_timeline_events_event_id",
     "CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);"},
    {"idx_timeline_events_group_id",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);"},
    {"idx_timeline_events_type", "CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);"},
    {"idx_timeline_events_direction",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);"},
    {"idx_timeline_events_ts_started",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);"},
    {"idx_timeline_events_ts_ended",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);"},
    {"idx_timeline_events_in_progress",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);"},
    {"idx_timeline_events_node_id",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);"},
    {"idx_timeline_events_alias", "CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);"},
    {"idx_timeline_events_gts",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);"},
    {"idx_timeline_events_archived",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);"},
    {"idx_timeline_events_tx_id",
     "CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);"},
};

}  // namespace

namespace DbUtils {


bool openConnection(const char* name, sqlite3** db) {
    *db = nullptr;
    // Engines of one process open on their own "engineMainQ" threads.
    std::unique_lock<std::mutex> configuring(g_configureLock);
    // g_configured is set only after both checks pass, so a failed first call leaves the next call
    // to try again. sqlite3_config is meant to run before SQLite is initialized, which is why it
    // happens here before any open.
    if (!g_configured) {
        const int threadsafe = sqlite3_threadsafe();
        if (threadsafe != 1) {
            TESSAL_LOGF(kDbUtilsTag, "zvk_sqlite3_threadsafe returned an invalid value of %d", threadsafe);
            return false;
        }
        const int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
        if (rc != SQLITE_OK) {
            TESSAL_LOGF(kDbUtilsTag, "zvk_sqlite3_config(SQLITE_CONFIG_SERIALIZED) failed - error %d", rc);
            return false;
        }
        g_configured = true;
    }
    // The mutex covers only the one-time configuration; opens of several engines do not wait on
    // each other.
    configuring.unlock();
    if (sqlite3_open(name, db) != SQLITE_OK) {
        TESSAL_LOGF(kDbUtilsTag, "zvk_sqlite3_open() failed");
        return false;
    }
    // Installed on every connection; both stay inert unless the calling thread is inside
    // runReadOnlyQuery.
    sqlite3_set_authorizer(*db, &statementGuard, nullptr);
    sqlite3_progress_handler(*db, 500, &progressCheck, nullptr);
    return true;
}

bool exec(sqlite3* db, RowCallback callback, void* argument, const char* sql, std::string* errorText) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, callback, argument, &message);
    // SQLite's message is copied even when rc is SQLITE_ABORT, so errorText may hold text after a
    // call that returns true.
    if (message != nullptr) {
        if (errorText != nullptr) {
            *errorText = message;
        }
        sqlite3_free(message);
    }
    if (rc == SQLITE_OK || rc == SQLITE_ABORT) {
        return true;
    }
    if (errorText != nullptr) {
        appendResultCode(*errorText, rc);
    }
    return false;
}

bool execQuery(sqlite3* db, RowCallback callback, void* argument, const char* sql) {
    return exec(db, callback, argument, sql, nullptr);
}

// The column name is not used; only the first column is read.
bool queryCount(sqlite3* db, const char* sql, const char*, uint64_t& count) {
    count = 0;
    return execQuery(db, &firstColumnAsCount, &count, sql);
}

bool setKeyValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* errorText) {
    std::string sql = "INSERT OR REPLACE INTO ";
    sql += table;
    sql += " (key_name, key_value) VALUES (\"";
    sql += key;
    sql += "\", \"";
    sql += value;
    sql += "\");";
    return exec(db, nullptr, nullptr, sql.c_str(), errorText);
}

// When no row matches, the callback is never called and value keeps its earlier content.
bool getKeyValue(sqlite3* db, const char* table, const char* key, std::string& value, std::string* errorText) {
    std::string sql = "SELECT key_value FROM ";
    sql += table;
    sql += " WHERE key_name = \"";
    sql += key;
    sql += "\";";
    return exec(db, &firstColumnAsText, &value, sql.c_str(), errorText);
}

bool runReadOnlyQuery(sqlite3* db, const char* sql, int64_t timeLimitMs, ColumnRowCallback callback, void* argument,
                      std::string& errorText) {
    if (db == nullptr) {
        return failWith(errorText, sqlite3_errstr(SQLITE_MISUSE), SQLITE_MISUSE);
    }
    // Must exist before sqlite3_prepare_v2, since the authorizer checks actions during prepare;
    // its destructor clears the markers on every return path below.
    ReadOnlyScope scope(timeLimitMs);
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, &tail);
    if (rc != SQLITE_OK) {
        return failWithDb(db, errorText, rc);
    }
    // A null statement with SQLITE_OK means sql held only blanks or comments.
    if (statement == nullptr) {
        return failWith(errorText, "no statement given", SQLITE_MISUSE);
    }
    // Whatever follows must not be a statement: blanks, comments and
    // semicolons only.
    while (tail != nullptr && *tail != '\0') {
        sqlite3_stmt* next = nullptr;
        const char* nextTail = nullptr;
        // Each pass prepares the rest. Example: "SELECT 1; -- x" leaves " -- x", which prepares to
        // no statement and moves nextTail to the end, so the loop stops. "SELECT 1; DELETE FROM t"
        // fails here, through the guard's denial or a non-null next. nextTail equal to tail means
        // no progress and is refused, so the loop cannot spin.
        rc = sqlite3_prepare_v2(db, tail, -1, &next, &nextTail);
        if (rc != SQLITE_OK || next != nullptr || nextTail == tail) {
            sqlite3_finalize(next);
            sqlite3_finalize(statement);
            return failWith(errorText, "only one statement is allowed", SQLITE_MISUSE);
        }
        tail = nextTail;
    }
    // A second check next to the guard: the prepared statement as a whole must not write.
    if (!sqlite3_stmt_readonly(statement)) {
        sqlite3_finalize(statement);
        return failWith(errorText, "only reading statements are allowed", SQLITE_AUTH);
    }

    // Names are read once; they stay valid until the statement is finalized.
    const int columns = sqlite3_column_count(statement);
    std::vector<const char*> names(static_cast<size_t>(columns));
    std::vector<const char*> values(static_cast<size_t>(columns));
    for (int i = 0; i < columns; i++) {
        names[static_cast<size_t>(i)] = sqlite3_column_name(statement, i);
    }
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        for (int i = 0; i < columns; i++) {
            // These pointers are only valid until the next step or finalize, so the callback must
            // copy whatever it keeps.
            values[static_cast<size_t>(i)] = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        }
        callback(argument, columns, names.data(), values.data());
    }
    // A statement stopped by progressCheck ends here with SQLITE_INTERRUPT and SQLite's message
    // for it.
    if (rc != SQLITE_DONE) {
        failWithDb(db, errorText, rc);
        sqlite3_finalize(statement);
        return false;
    }
    sqlite3_finalize(statement);
    return true;
}

bool createSchema(sqlite3* db) {
    std::string error;
    if (!exec(db, nullptr, nullptr,
                       "CREATE TABLE IF NOT EXISTS engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value "
                       "TEXT);",
                       &error)) {
        TESSAL_LOGE(kDbUtilsTag, "database: failed to create table 'engine_kv_pairs'");
        return false;
    }
    if (!exec(db, nullptr, nullptr,
                       "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id "
                       "CHAR(38) NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, "
                       "ts_started DATETIME NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri "
                       "TEXT NULL, node_id CHAR(38) NULL, alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT "
                       "NULL, archived BOOL NULL, tx_id INT NULL);",
                       &error)) {
        TESSAL_LOGE(kDbUtilsTag, "database: failed to create table 'timeline_events' (%s)", error.c_str());
        return false;
    }
    // CREATE TABLE IF NOT EXISTS leaves an older timeline_events as it was, so whether tx_id
    // exists is looked up separately.
    uint64_t count = 0;
    if (!queryCount(
            db, "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'",
            "the_count", count)) {
        TESSAL_LOGE(kDbUtilsTag, "database: failed to determine if timeline_events/tx_id exists (%s)",
                    error.c_str());
        return false;
    }
    if (count == 0 &&
        !exec(db, nullptr, nullptr, "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;", &error)) {
        TESSAL_LOGE(kDbUtilsTag, "database: failed to add tx_id column to 'timeline_events' (%s)",
                    error.c_str());
        return false;
    }
    // Indexes come after the column is added, because idx_timeline_events_tx_id needs tx_id.
    for (const auto& index : kIndexes) {
        if (!exec(db, nullptr, nullptr, index[1], &error)) {
            TESSAL_LOGE(kDbUtilsTag, "database: failed to create index '%s' (%s)", index[0], error.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace DbUtils
