// A group's timeline queried with the parameters an application sends, over a
// small in-memory database of stored events: every query that is not an SQL
// statement of the application's own (those run against a clock, see the
// database tests) succeeds with at most the group's events, each a stored one.

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "config/TimelineQueryParameters.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/engine/timeline/DbUtils.h"
#include "tessal/engine/timeline/Timeline.h"

namespace {

constexpr int kTimelineQueryFuzzRows = 6;

// Six events of group "g" (half received, half sent, the last in progress)
// and one of another group.
Timeline& fuzzedTimeline() {
    static Timeline* timeline = [] {
        sqlite3* db = nullptr;
        if (!DbUtils::openConnection(":memory:", &db) || !DbUtils::createSchema(db)) {
            std::abort();
        }
        auto addRow = [db](const char* group, int i, bool inProgress) {
            TimelineEvent event;
            event.id = "{e" + std::to_string(i) + "}";
            event.type = 1;
            event.started = static_cast<uint64_t>(i) * 1000;
            event.ended = inProgress ? 0 : event.started + 500;
            event.inProgress = inProgress;
            event.groupId.set(group);
            event.direction.set(static_cast<uint32_t>(1 + i % 2));
            event.alias.set("alias" + std::to_string(i % 3));
            event.txId.set(static_cast<uint32_t>(i));
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, TimelineEvent::kInsertRowSql, -1, &statement, nullptr);
            event.bindRow(statement, event.toJsonString(true));
            sqlite3_step(statement);
            sqlite3_finalize(statement);
        };
        for (int i = 1; i <= kTimelineQueryFuzzRows; i++) {
            addRow("g", i, i == kTimelineQueryFuzzRows);
        }
        addRow("other", 99, false);
        auto* made = new Timeline("g", "g");
        made->setServices(nullptr, nullptr, db, nullptr, nullptr);
        return made;
    }();
    return *timeline;
}

}  // namespace

TESSAL_FUZZ_TARGET(TimelineQuery) {
    const std::string text = FuzzSupport::inputText(data, size);
    ConfigurationObjects::TimelineQueryParameters parameters;
    if (parameters.deserialize(text.c_str()) && !parameters.sql.empty()) {
        return 0;
    }
    const nlohmann::json report = nlohmann::json::parse(fuzzedTimeline().query(text.c_str()), nullptr, false);
    FUZZ_CHECK(report.is_object() && report.value("success", false));
    const auto count = report.value("count", -1);
    FUZZ_CHECK(count >= 0 && count <= kTimelineQueryFuzzRows);
    FUZZ_CHECK(report["events"].size() == static_cast<size_t>(count));
    for (const auto& event : report["events"]) {
        FUZZ_CHECK(event.value("groupId", "") == "g");
    }
    return 0;
}
