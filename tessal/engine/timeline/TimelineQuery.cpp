// Timeline::query: the report of a group's stored events, filtered, ordered
// and limited as the application asks, or the rows of one reading statement
// of its own. Runs on "engineMainQ" on the engine's shared connection.

#include <sqlite3.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "config/TimelineQueryParameters.h"
#include "tessal/engine/timeline/DbUtils.h"
#include "tessal/engine/timeline/Timeline.h"
#include "tessal/engine/timeline/TimelineEvent.h"

namespace {

const char* const kTimelineQueryTag = "Timeline";

using nlohmann::json;

// Accumulator handed to both query modes. customMode decides whether the report lists the rows as
// "records" or "events". smallestStarted starts at the largest uint64_t and largestEnded at 0, so
// the first parsed event sets both. scratch is reused for every row, and each parse overwrites it.
struct QueryRows {
    bool customMode = false;
    uint64_t count = 0;
    uint64_t smallestStarted = std::numeric_limits<uint64_t>::max();
    uint64_t largestEnded = 0;
    json rows = json::array();  // "records" or "events"
    TimelineEvent scratch;
};

// Row callback for DbUtils::runReadOnlyQuery in custom mode. argument is the QueryRows that query
// passes in. A call with no columns is logged and adds neither a row nor a count.
void collectRecord(void* argument, int columns, const char* const* names, const char* const* values) {
    auto* rows = static_cast<QueryRows*>(argument);
    if (columns <= 0) {
        TESSAL_LOGE(kTimelineQueryTag, "no columns passed to callback");
        return;
    }
    // Builds one object per row mapping column name to column text. A null name or value becomes
    // "", so a SQL NULL reads the same as an empty text. A repeated column name keeps the later
    // column's value, because assigning to the same key again replaces it.
    json record = json::object();
    for (int i = 0; i < columns; i++) {
        record[names[i] != nullptr ? names[i] : ""] = values[i] != nullptr ? values[i] : "";
    }
    rows->rows.push_back(std::move(record));
    rows->count++;
}

// Event-mode row handler. A missing or empty metadata text, or one that does not deserialize into
// scratch, is logged and left out. In that case count, the span and the rows stay as they were, so
// the reported count is the number of events actually parsed.
void collectEvent(QueryRows& rows, const char* metadata) {
    if (metadata == nullptr || *metadata == '\0') {
        TESSAL_LOGE(kTimelineQueryTag, "null or empty metadata");
        return;
    }
    if (!rows.scratch.fromJsonString(metadata)) {
        TESSAL_LOGE(kTimelineQueryTag, "cannot deserialize metadata [%s]", LimitedLog::Quoted(metadata).c_str());
        return;
    }
    // The span covers only parsed events. For example, with e11 to e60 (started 11000 to 60000,
    // each ended 500 later) the span is 11000 to 60500. An in-progress event whose ended is 0
    // never lowers largestEnded.
    rows.smallestStarted = std::min(rows.smallestStarted, rows.scratch.started);
    rows.largestEnded = std::max(rows.largestEnded, rows.scratch.ended);
    // What goes into the report is the wrapper of the event just parsed, not the raw metadata
    // text.
    rows.rows.push_back(rows.scratch.wrapper);
    rows.count++;
}

// The event-mode statement: texts reach SQLite as bound values only.
bool runEventQuery(sqlite3* db, const std::string& groupId, const ConfigurationObjects::TimelineQueryParameters& p,
                   QueryRows& rows, std::string& errorText) {
    // The statement grows one condition at a time. binds gets one entry for each "?" in the same
    // order, so the entry at position i binds placeholder i + 1. The group id is always the first
    // placeholder.
    std::string sql = "SELECT metadata FROM timeline_events WHERE group_id = ?";
    std::vector<std::function<void(sqlite3_stmt*, int)>> binds;
    binds.push_back([&groupId](sqlite3_stmt* s, int i) {
        sqlite3_bind_text(s, i, groupId.c_str(), static_cast<int>(groupId.size()), SQLITE_TRANSIENT);
    });
    // Both lambdas append the condition text and its binder together, so the text and the
    // placeholder order cannot drift apart. Text binders hold a reference to a string in p or
    // groupId; both outlive the call. SQLITE_TRANSIENT makes SQLite take its own copy at bind
    // time.
    auto text = [&](const char* condition, const std::string& value) {
        sql += condition;
        binds.push_back([&value](sqlite3_stmt* s, int i) {
            sqlite3_bind_text(s, i, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        });
    };
    auto number = [&](const char* condition, int64_t value) {
        sql += condition;
        binds.push_back([value](sqlite3_stmt* s, int i) { sqlite3_bind_int64(s, i, value); });
    };
    // A fixed condition with no placeholder, so binds is left unchanged.
    if (p.onlyCommitted) {
        sql += " AND in_progress = 0";
    }
    if (!p.onlyAlias.empty()) {
        text(" AND alias = ?", p.onlyAlias);
    }
    if (!p.onlyNodeId.empty()) {
        text(" AND node_id = ?", p.onlyNodeId);
    }
    // Only positive values filter. Zero or a negative value means "any".
    if (p.onlyDirection > 0) {
        number(" AND direction = ?", p.onlyDirection);
    }
    if (p.onlyType > 0) {
        number(" AND type = ?", p.onlyType);
    }
    if (p.onlyTxId > 0) {
        number(" AND tx_id = ?", p.onlyTxId);
    }
    // 0 leaves the bound open. A nonzero bound is inclusive at both ends, because the conditions
    // use >= and <=.
    if (p.startedOnOrAfter != 0) {
        number(" AND ts_started >= ?", static_cast<int64_t>(p.startedOnOrAfter));
    }
    if (p.endedOnOrBefore != 0) {
        number(" AND ts_ended <= ?", static_cast<int64_t>(p.endedOnOrBefore));
    }
    // ORDER BY is always added, and before LIMIT, because SQL requires that order. This also means
    // the limit keeps the newest or the oldest events as asked.
    sql += p.mostRecentFirst ? " ORDER BY ts_started DESC" : " ORDER BY ts_started ASC";
    // A zero or negative maxCount adds no LIMIT, so every matching row comes back.
    if (p.maxCount > 0) {
        number(" LIMIT ?", p.maxCount);
    }

    sqlite3_stmt* statement = nullptr;
    // When preparing fails, rc is not SQLITE_DONE, so control goes straight to the error path.
    // statement stays null, and sqlite3_finalize accepts a null statement.
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        for (size_t i = 0; i < binds.size(); i++) {
            binds[i](statement, static_cast<int>(i + 1));
        }
        // The loop ends on SQLITE_DONE or on the first error code, and rc keeps that final code
        // for the check below.
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            if (sqlite3_column_count(statement) <= 0) {
                TESSAL_LOGE(kTimelineQueryTag, "no columns passed to callback");
                continue;
            }
            collectEvent(rows, reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
    }
    // With a connection, SQLite's last message for it is used; with none, the generic text for rc.
    // The code is appended either way, for example "bad parameter or other API misuse
    // [dberror=21]".
    if (rc != SQLITE_DONE) {
        errorText = (db != nullptr) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        errorText += " [dberror=" + std::to_string(rc) + "]";
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

}  // namespace

// Parses the parameters, runs either the application's own statement or the built event statement,
// and renders the JSON report. A null or empty text keeps the default parameters. A text that does
// not parse is logged, and the query then runs with the defaults. "count", "records"/"events" and,
// for events, "started"/"ended" appear only on success. "errorMessage" appears only on failure.
// "execMs" is always present.
std::string Timeline::query(const char* parametersJson) {
    ConfigurationObjects::TimelineQueryParameters parameters;
    if (parametersJson != nullptr && *parametersJson != '\0' && !parameters.deserialize(parametersJson)) {
        TESSAL_LOGE(kTimelineQueryTag, "cannot deserialize query parameters");
        // Starts again from a fresh default object, so no field of the failed parse is used.
        parameters = ConfigurationObjects::TimelineQueryParameters();
    }

    QueryRows rows;
    // Any non-empty sql selects custom mode, and every other parameter is then ignored.
    rows.customMode = !parameters.sql.empty();
    std::string errorText;
    // The timing covers the query and the building of the report. Parameter parsing happens before
    // this point and is not counted.
    const int64_t start = Utils::steadyNowNs();
    const bool ok = rows.customMode ? DbUtils::runReadOnlyQuery(_database, parameters.sql.c_str(),
                                                                kCustomQueryTimeLimitMs, &collectRecord, &rows,
                                                                errorText)
                                    : runEventQuery(_database, groupId, parameters, rows, errorText);

    json report = json::object();
    report["success"] = ok;
    if (ok) {
        report["count"] = rows.count;
        if (rows.customMode) {
            report["records"] = std::move(rows.rows);
        } else {
            // With no events the span keys are left out, so the uint64_t maximum starting value
            // never reaches the report.
            if (rows.count != 0) {
                report["started"] = rows.smallestStarted;
                report["ended"] = rows.largestEnded;
            }
            report["events"] = std::move(rows.rows);
        }
    } else {
        report["errorMessage"] = errorText;
    }
    report["execMs"] = static_cast<double>(Utils::steadyNowNs() - start) / 1000000.0;
    // Compact output (-1 indent). error_handler_t::replace substitutes invalid UTF-8 instead of
    // throwing. nlohmann::json keeps object keys sorted, so the text begins with "count".
    return report.dump(-1, ' ', false, json::error_handler_t::replace);
}
