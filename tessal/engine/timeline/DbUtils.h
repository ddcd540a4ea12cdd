#pragma once

// Statements on the engine's SQLite connection. The connection is opened in
// SQLite's serialized threading mode and shared by "engineMainQ" (open, close,
// queries) and "slowIo" (row writes, grooming, VACUUM): SQLite's own mutex
// makes every call atomic; nothing here adds a lock.
//
// Every connection the engine uses comes from DbUtils::openConnection, which
// installs a statement guard and a progress handler that stay inert except on
// a thread inside DbUtils::runReadOnlyQuery: that is how an application's own
// SQL is kept to reading while the engine's writes go on from other threads.

#include <cstdint>
#include <string>

struct sqlite3;

namespace DbUtils {

// sqlite3_exec's row callback.
using RowCallback = int (*)(void* argument, int columns, char** values, char** names);

// sqlite3_open (read-write, created when missing) plus the guard described
// above. The first call of the process checks that SQLite was built
// thread-safe and switches it to serialized mode. Failures are logged at
// fatal level; *db is then whatever SQLite left (null, or a connection to
// close).
bool openConnection(const char* name, sqlite3** db);

// The engine's tables (engine_kv_pairs, timeline_events), the tx_id column of
// a timeline_events made before it existed, and the twelve indexes. The first
// failure is logged and makes it false.
bool createSchema(sqlite3* db);

// Runs sql. Result 0 and SQLITE_ABORT (4: the callback stopped the statement
// by returning non-zero) are success. SQLite's message, when it gives one, is
// copied into errorText; on failure " [dberror=%d]" with the result code is
// appended to it.
bool exec(sqlite3* db, RowCallback callback, void* argument, const char* sql, std::string* errorText);
bool execQuery(sqlite3* db, RowCallback callback, void* argument, const char* sql);

// The first column of the first row as an unsigned number (0 for NULL); only
// that row is read. column names the column for readers of the call.
bool queryCount(sqlite3* db, const char* sql, const char* column, uint64_t& count);

// INSERT OR REPLACE / SELECT of one key in a key_name/key_value table. Keys,
// values and table names are fixed texts of the engine: they are not escaped.
bool setKeyValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* errorText);
// value stays as the caller left it when no row matches.
bool getKeyValue(sqlite3* db, const char* table, const char* key, std::string& value, std::string* errorText);

// Called once per row of runReadOnlyQuery: column names and values (NULL as
// null) as texts.
using ColumnRowCallback = void (*)(void* argument, int columns, const char* const* names, const char* const* values);

// Runs one statement of outside origin, only for reading:
//  - it must be exactly one statement (anything but blanks, comments and
//    semicolons after it is refused);
//  - while it is prepared, the guard allows reading tables and calling
//    functions only: no write, ATTACH, DETACH, PRAGMA, transaction control or
//    schema change;
//  - it is ended once it has run for timeLimitMs.
// No transaction is opened, so nothing the engine writes meanwhile on other
// threads is rolled back or kept back. False with errorText (SQLite's message
// and " [dberror=%d]", or why it was refused) on any failure.
bool runReadOnlyQuery(sqlite3* db, const char* sql, int64_t timeLimitMs, ColumnRowCallback callback, void* argument,
                      std::string& errorText);

}  // namespace DbUtils
