// The engine database: one SQLite connection for the engine's own state
// (engine_kv_pairs: the clean-shutdown marker "shutdown_ok") and the index of
// the timelines' events (timeline_events). Opened by the start task, closed by
// _internal_stop, compacted on "slowIo" when it changed.

#include <sqlite3.h>

#include <string>

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/timeline/DbUtils.h"

namespace {

const char* const kEngineDatabaseTag = "Engine";
const char* const kKeyValueTable = "engine_kv_pairs";
const char* const kShutdownKey = "shutdown_ok";

}  // namespace

void Engine::openDatabase() {
    if (_database != nullptr) {
        return;
    }
    const int64_t start = Utils::steadyNowNs();
    TESSAL_LOGD(kEngineDatabaseTag, "opening database '%s'", _databaseName.c_str());
    // SQLite's private temporary database, kept in its page cache.
    const std::string name = (_databaseName == ":pagedmemory:") ? std::string() : _databaseName;
    bool ok = DbUtils::openConnection(name.c_str(), &_database);
    if (ok) {
        cleanDatabase();
        ok = DbUtils::createSchema(_database);
    }
    if (ok) {
        if (_policy.database.forceMaintenance) {
            _maintenance = true;
            TESSAL_LOGI(kEngineDatabaseTag, "forcing database maintenance as per policy");
        } else {
            std::string marker;
            DbUtils::getKeyValue(_database, kKeyValueTable, kShutdownKey, marker, nullptr);
            if (marker == "1") {
                _maintenance = false;
            } else {
                if (marker == "0") {
                    TESSAL_LOGI(kEngineDatabaseTag, "database: detected previously unexpected shutdown");
                }
                _maintenance = true;
            }
        }
        DbUtils::setKeyValue(_database, kKeyValueTable, kShutdownKey, "0", nullptr);
    } else {
        // What SQLite opened is closed; the engine runs without a database.
        closeDatabase();
    }
    const double ns = static_cast<double>(Utils::steadyNowNs() - start);
    TESSAL_LOGD(kEngineDatabaseTag, "initialized database in %f nanoseconds (%f milliseconds)", ns, ns / 1000000.0);
}

void Engine::closeDatabase() {
    if (_database == nullptr) {
        return;
    }
    DbUtils::setKeyValue(_database, kKeyValueTable, kShutdownKey, "1", nullptr);
    sqlite3_close(_database);
    _database = nullptr;
}

void Engine::cleanDatabase() {
    if (_database == nullptr || !_databaseChanged.load()) {
        return;
    }
    sqlite3* database = _database;
    _slowIo->submit("cleanDatabase", [this, database] {
        const int64_t start = Utils::steadyNowNs();
        if (DbUtils::exec(database, nullptr, nullptr, "VACUUM;", nullptr)) {
            _databaseChanged.store(false);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            TESSAL_LOGD(kEngineDatabaseTag, "database cleanup operation completed in %f milliseconds",
                        static_cast<double>(Utils::steadyNowNs() - start) / 1000000.0);
        } else {
            TESSAL_LOGE(kEngineDatabaseTag, "database cleanup failed");
        }
    });
}
