/*
 * Keeps one reference-counted Timeline per group in a table, a memory quota that recorders draw
 * from, and the event files and timeline_events rows behind them. Start may purge or rebuild the
 * rows from the files, and it clears partial and empty leftovers. Housekeeping on the caller's
 * thread only decides whether grooming is due, then posts a pass to the executor. That pass lists
 * files without the lock and then, under _lock, marks files by age, count and disk size. It
 * deletes the marked files and rows, notifies per group, and drops emptied directories.
 */
#include "tessal/engine/timeline/TimelineManager.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/engine/timeline/DbUtils.h"
#include "tessal/engine/timeline/Timeline.h"
#include "tessal/engine/timeline/TimelineEvent.h"
#include "tessal/group/IGroupTimelineEventNotifier.h"
#include "tessal/media/recording/RiffUtils.h"

namespace {

const char* const kTimelineManagerTag = "TimelineManager";

// Rows go in statements of at most this many ids.
constexpr size_t kDeleteBatch = 32;

// A group id names the group's directory under the storage root: it must be
// one plain directory name there, one that grooming and rebuilding also see.
bool namesOwnDirectory(const char* groupId) {
    // Rejects null, empty and any id starting with "." in one test, which covers ".", ".." and
    // hidden names that listing and grooming skip.
    if (groupId == nullptr || *groupId == '\0' || *groupId == '.') {
        return false;
    }
    // Any slash or backslash would reach outside the group's own directory, e.g. "../x" or "a/b".
    return std::strpbrk(groupId, "/\\") == nullptr;
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

TimelineManager::TimelineManager() = default;

// stop comes first so no grooming pass is still using the table; then the table's own reference on
// each timeline is dropped.
TimelineManager::~TimelineManager() {
    stop();
    for (auto& entry : _timelines) {
        entry.second->release();
    }
}

bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database,
                                bool maintenance) {
    if (policy == nullptr) {
        TESSAL_LOGW(kTimelineManagerTag, "no configuration provided");
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // The policy is copied, so later changes to the caller's object have no effect; quota use
    // restarts at zero on each configure.
    _policy = *policy;
    _memoryUsedBytes = 0;
    // Megabytes here are decimal and a negative limit counts as 0: maxMemMb 1 gives 1,000,000
    // bytes, maxMemMb -5 gives 0.
    _memoryBudgetBytes = static_cast<uint64_t>(std::max<int32_t>(0, _policy.maxMemMb)) * 1000000;
    _diskBudgetBytes = static_cast<uint64_t>(std::max<int32_t>(0, _policy.maxDiskMb)) * 1000000;
    TESSAL_LOGI(kTimelineManagerTag, "timeline manager configured for %zu memory bytes, %zu disk bytes",
                static_cast<size_t>(_memoryBudgetBytes), static_cast<size_t>(_diskBudgetBytes));
    _database = database;
    _maintenance = maintenance;
    return true;
}

bool TimelineManager::start() {
    if (_running) {
        return true;
    }
    _running = true;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // With no last grooming time recorded, the first performHousekeeping after this start
        // grooms at once whatever the clock reads.
        _lastGroomMs.reset();
    }
    // An ephemeral store keeps nothing across runs, so earlier rows and files go before anything
    // else.
    if (_policy.ephemeral) {
        purgeAll();
    }
    if (_maintenance) {
        TESSAL_LOGI(kTimelineManagerTag, "rebuilding timeline database due to maintenance flag set by engine");
        // A rebuild refills rows from files; when ephemeral there are none left, and the purge
        // after it clears anything the rebuild added.
        rebuildDatabase();
        if (_policy.ephemeral) {
            purgeAll();
        }
    }
    // Partial files go before empty directories, so a directory holding only a partial file is
    // removed in the same start.
    removePartialFiles();
    removeStaleFiles();
    return true;
}

bool TimelineManager::stop() {
    if (!_running) {
        return true;
    }
    _running = false;
    // Polls every 100 ms with no time limit, so a stuck task on the executor blocks stop for good.
    while (_executor != nullptr && !_executor->isIdle()) {
        TESSAL_LOGD(kTimelineManagerTag, "waiting for signing tasks to complete");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Purging after the wait means no deferred save can write a file or row back after the purge.
    if (_policy.ephemeral) {
        purgeAll();
    }
    return true;
}

// ---- Timelines ----

Timeline* TimelineManager::getOrCreateTimeline(const char* groupId, const char* groupName) {
    // Checked before taking the lock; nothing is created and null is returned, and the caller gets
    // no reference.
    if (!namesOwnDirectory(groupId)) {
        TESSAL_LOGE(kTimelineManagerTag, "no timeline for group '%s': its id cannot name a directory of its own",
                    LimitedLog::Quoted(groupId).c_str());
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(_lock);
    auto found = _timelines.find(groupId);
    Timeline* timeline = nullptr;
    if (found != _timelines.end()) {
        timeline = found->second;
    } else {
        // A new timeline gets the shared services and policy values once, here; later configure
        // calls do not reach timelines already in the table.
        timeline = new Timeline(groupId, groupName);
        timeline->setServices(this, _notifier, _database, _executor, _databaseDirty);
        timeline->thisNodeId = _nodeId;
        timeline->autosaveIntervalSecs = static_cast<int32_t>(_policy.autosaveIntervalSecs);
        if (_policy.enabled) {
            // Only an enabled policy gives the timeline a directory, storage root plus "/" plus
            // the group id.
            timeline->directory = _policy.storageRoot + "/" + groupId;
            timeline->signingDisabled = _policy.disableSigningAndVerification;
            if (timeline->signingDisabled) {
                TESSAL_LOGW(kTimelineManagerTag,
                            "timeline has been prevented from performing tamper-proof signing and verification "
                            "operations");
            } else {
                timeline->certificate = _policy.security.certificate;
                timeline->privateKey = _policy.security.key;
                // A missing key stops signing only, while a missing certificate stops both signing
                // and verification, hence the two separate warnings.
                if (timeline->certificate.empty() || timeline->privateKey.empty()) {
                    TESSAL_LOGW(kTimelineManagerTag,
                                "timeline will not be able to perform tamper-proofing signing operations");
                }
                if (timeline->certificate.empty()) {
                    TESSAL_LOGW(kTimelineManagerTag,
                                "timeline will not be able to perform tamper-proofing verification operations");
                }
            }
        }
        // A new entry ends with two references, the table's and the caller's; an existing one
        // gains only the caller's.
        timeline->addRef();  // the table's
        _timelines[groupId] = timeline;
    }
    timeline->addRef();  // the caller's
    return timeline;
}

void TimelineManager::saveTimeline(const char* groupId) {
    Timeline* timeline = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        // A null id is looked up as the empty string, which getOrCreateTimeline never stores, so
        // it finds nothing.
        auto found = _timelines.find(groupId != nullptr ? groupId : "");
        if (found != _timelines.end()) {
            timeline = found->second;
            // The entry is erased under the lock, but saveAll runs after the lock is released so a
            // long save does not block other users of _lock.
            _timelines.erase(found);
        }
    }
    if (timeline == nullptr) {
        return;
    }
    if (_policy.enabled) {
        const int64_t start = Utils::steadyNowNs();
        timeline->saveAll();
        const double ns = static_cast<double>(Utils::steadyNowNs() - start);
        TESSAL_LOGD(kTimelineManagerTag, "saved timeline for group %s in %f nanoseconds (%f milliseconds)",
                    LimitedLog::Quoted(groupId).c_str(), ns, ns / 1000000.0);
    }
    // Drops the table's reference; the timeline lives on while callers still hold theirs.
    timeline->release();
}

// ---- Quota ----

uint64_t TimelineManager::allocateQuotaBytes(uint64_t bytes) {
    if (bytes == 0) {
        TESSAL_LOGE(kTimelineManagerTag, "request for 0 bytes!!");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Use can sit at the budget, or above it after a lower budget is configured, so the gap is
    // clamped at 0 instead of wrapping.
    const uint64_t available = (_memoryUsedBytes < _memoryBudgetBytes) ? _memoryBudgetBytes - _memoryUsedBytes : 0;
    if (bytes <= available) {
        _memoryUsedBytes += bytes;
        return bytes;
    }
    // A partial grant fills the budget: with budget 1,000,000 and use 600,000, a request for
    // 600,000 gets 400,000 and use becomes 1,000,000.
    _memoryUsedBytes = _memoryBudgetBytes;
    if (available == 0) {
        TESSAL_LOGE(kTimelineManagerTag,
                    "allocateQuotaBytes had a request for %zu bytes but we're out of available space - 0 returned",
                    static_cast<size_t>(bytes));
        return 0;
    }
    TESSAL_LOGW(kTimelineManagerTag,
                "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
                static_cast<size_t>(bytes), static_cast<size_t>(available));
    return available;
}

void TimelineManager::releaseQuotaBytes(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // Releasing more than is in use clamps the count to 0 rather than letting the unsigned value
    // wrap.
    if (bytes > _memoryUsedBytes) {
        _memoryUsedBytes = 0;
        TESSAL_LOGE(kTimelineManagerTag, "releaseQuotaBytes of %zu results in negative use count",
                    static_cast<size_t>(bytes));
    } else {
        _memoryUsedBytes -= bytes;
    }
}

uint64_t TimelineManager::getMemoryUsedBytes() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _memoryUsedBytes;
}

// ---- Files and rows ----

void TimelineManager::clearDatabase() {
    if (_database != nullptr) {
        DbUtils::exec(_database, nullptr, nullptr, "DELETE FROM timeline_events;", nullptr);
        // Flags the database as changed for other users; the same happens after every row removal
        // here.
        internal_setDatabaseDirty(_databaseDirty);
    }
}

void TimelineManager::purgeAll() {
    if (_database != nullptr) {
        DbUtils::exec(_database, nullptr, nullptr, "DELETE FROM timeline_events;", nullptr);
    }
    // The whole storage root tree is deleted, not just the group directories, so the root itself
    // is gone afterwards.
    const int removed = Utils::deleteDirectoryTree(_policy.storageRoot.c_str());
    if (removed > 0) {
        TESSAL_LOGI(kTimelineManagerTag, "purged %d events and containers", removed);
    }
    internal_setDatabaseDirty(_databaseDirty);
}

void TimelineManager::removeStaleFiles() {
    for (const std::string& name : Utils::listDirectories(_policy.storageRoot.c_str())) {
        // Hidden directories are skipped, matching the rule that names starting with "." are never
        // looked at.
        if (name.empty() || name[0] == '.') {
            continue;
        }
        const std::string path = _policy.storageRoot + "/" + name;
        // Only directories with no files go, so a group whose events were all groomed loses its
        // directory.
        if (Utils::directoryHasNoFiles(path.c_str())) {
            Utils::deleteDirectory(path.c_str());
        }
    }
}

// What writes left behind when their process died before the rename; run
// only at start, when no write of this process can be in flight.
void TimelineManager::removePartialFiles() {
    for (const std::string& name : Utils::listDirectories(_policy.storageRoot.c_str())) {
        if (name.empty() || name[0] == '.') {
            continue;
        }
        const std::string directory = _policy.storageRoot + "/" + name;
        for (const std::string& file : Utils::listFiles(directory.c_str(), nullptr)) {
            // The name test is left to Utils; every matching file in each group directory is
            // deleted, whatever its age.
            if (Utils::isPartialFileName(file.c_str())) {
                Utils::deleteFile((directory + "/" + file).c_str());
            }
        }
    }
}

uint64_t TimelineManager::statEventFiles(const std::string& root, std::vector<EventFile>& files) {
    // The extension list ends in nullptr; only .wav and .json names are listed.
    static const char* const kExtensions[] = {"wav", "json", nullptr};
    // Age uses wall-clock seconds against the file's mtime, while grooming is timed by the steady
    // clock.
    const int64_t nowSecs = Utils::systemNowMs() / 1000;
    uint64_t total = 0;
    for (const std::string& group : Utils::listDirectories(root.c_str())) {
        if (group.empty() || group[0] == '.') {
            continue;
        }
        const std::string directory = root + "/" + group;
        for (const std::string& name : Utils::listFiles(directory.c_str(), kExtensions)) {
            // Hidden files, such as partial writes that start with ".", are never counted as
            // events.
            if (name[0] == '.') {
                continue;
            }
            EventFile file;
            file.groupName = group;
            file.path = directory + "/" + name;
            struct stat status {};
            // Files that cannot be stat'ed or are not regular are logged and left out of both the
            // list and the total.
            if (::stat(file.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                TESSAL_LOGE(kTimelineManagerTag, "failed to stat '%s'", LimitedLog::Quoted(file.path).c_str());
                continue;
            }
            // A file last written 500 s ago has ageSecs 500; an mtime in the future gives a
            // negative age.
            file.ageSecs = nowSecs - static_cast<int64_t>(status.st_mtime);
            file.sizeBytes = static_cast<uint64_t>(status.st_size);
            total += file.sizeBytes;
            files.push_back(std::move(file));
        }
    }
    return total;
}

// ---- Grooming ----

void TimelineManager::performHousekeeping() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // The injected clock wins when set, so tests can step time by hand.
    const uint64_t now = static_cast<uint64_t>(_nowMs ? _nowMs() : Utils::steadyNowMs());
    // With an interval of 1800 s, a pass at 5 ms makes the next one due at 1,800,005 ms and not at
    // 1,800,004.
    if (Utils::elapsedSince(_lastGroomMs, now) >= static_cast<uint64_t>(_policy.groomingIntervalSecs) * 1000) {
        _lastGroomMs = now;
        groomEvents();
    }
}

void TimelineManager::groomEvents() {
    if (_executor != nullptr) {
        // The task captures this; stop waits for the executor to go idle, so the manager must be
        // stopped before it is destroyed.
        _executor->submit("groomEvents", [this] { groomingPass(); });
    }
}

void TimelineManager::deleteRows(const std::vector<std::string>& eventIds) {
    if (_database == nullptr || eventIds.empty()) {
        return;
    }
    // One placeholder per id: three ids give "IN (?, ?, ?);".
    std::string sql = "DELETE FROM timeline_events WHERE event_id IN (";
    for (size_t i = 0; i < eventIds.size(); i++) {
        sql += (i == 0) ? "?" : ", ?";
    }
    sql += ");";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(_database, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        for (size_t i = 0; i < eventIds.size(); i++) {
            sqlite3_bind_text(statement, static_cast<int>(i + 1), eventIds[i].c_str(),
                              static_cast<int>(eventIds[i].size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(statement);
    }
    // sqlite3_finalize on a null statement is a no-op, so this also runs when prepare failed.
    sqlite3_finalize(statement);
    internal_setDatabaseDirty(_databaseDirty);
}

// On "slowIo". The listing needs no lock (it only reads the disk); marking
// and deleting hold _lock, so no timeline comes or goes and no quota moves
// meanwhile.
void TimelineManager::groomingPass() {
    std::vector<EventFile> files;
    // The listing is read before the lock is taken, so files written after it are left for the
    // next pass.
    const uint64_t total = statEventFiles(_policy.storageRoot, files);

    std::lock_guard<std::recursive_mutex> guard(_lock);
    const uint64_t maxEvents = static_cast<uint64_t>(static_cast<int64_t>(_policy.maxEvents));
    uint64_t freed = 0;
    size_t marked = 0;
    std::vector<EventFile*> deletions;

    // Each file is looked up at most once, even when two passes try to mark it; files of groups
    // with no open timeline keep a null event.
    auto lookUp = [this](EventFile& file) {
        if (file.lookedUp) {
            return;
        }
        file.lookedUp = true;
        auto found = _timelines.find(file.groupName);
        if (found != _timelines.end()) {
            file.event = found->second->findEvent(Utils::getFileNameWithoutExtension(file.path.c_str()).c_str());
        }
    };
    // Marks the file unless its event is still being recorded.
    auto mark = [&](EventFile& file, const char* reason, const char* because) {
        lookUp(file);
        if (file.event != nullptr && file.event->inProgress) {
            TESSAL_LOGW(kTimelineManagerTag, "event '%s' targeted for removal by %s is still in progress",
                        LimitedLog::Quoted(file.path).c_str(), reason);
            return;
        }
        file.marked = true;
        marked++;
        freed += file.sizeBytes;
        TESSAL_LOGD(kTimelineManagerTag, "timeline event '%s' marked for deletion due to %s - age=%ld secs",
                    LimitedLog::Quoted(file.path).c_str(), because, static_cast<long>(file.ageSecs));
        deletions.push_back(&file);
    };

    for (EventFile& file : files) {
        // First pass: every file at or past maxEventAgeSecs, in listing order.
        if (file.ageSecs >= _policy.maxEventAgeSecs) {
            mark(file, "age", "age");
        }
    }
    std::vector<EventFile*> oldestFirst;
    // Built and sorted at most once, shared by the count and disk passes; the stable sort keeps
    // listing order among equal ages.
    auto sortOldestFirst = [&] {
        if (oldestFirst.empty()) {
            for (EventFile& file : files) {
                oldestFirst.push_back(&file);
            }
            std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                             [](const EventFile* a, const EventFile* b) { return a->ageSecs > b->ageSecs; });
        }
    };
    // With five files of ages 500 to 100 and maxEvents 2, the three oldest are marked and the loop
    // stops once 2 remain.
    if (files.size() - marked > maxEvents) {
        sortOldestFirst();
        for (EventFile* file : oldestFirst) {
            if (files.size() - marked <= maxEvents) {
                break;
            }
            if (!file->marked) {
                mark(*file, "count", "scavenging for maxEvents");
            }
        }
    }
    // Disk pass: the oldest unmarked files go until the total less freed bytes fits the disk
    // budget, or the files run out.
    if (total - freed > _diskBudgetBytes) {
        sortOldestFirst();
        for (EventFile* file : oldestFirst) {
            if (total - freed <= _diskBudgetBytes) {
                break;
            }
            if (!file->marked) {
                mark(*file, "disk storage", "scavenging for storage space");
            }
        }
    }

    if (!deletions.empty()) {
        if (_database != nullptr) {
            // One exclusive transaction covers all the row deletes of this pass.
            DbUtils::exec(_database, nullptr, nullptr, "BEGIN EXCLUSIVE TRANSACTION;", nullptr);
        }
        // Ids are collected per group directory; the map sends one notification per group, in
        // group-name order.
        std::map<std::string, std::vector<std::string>> groomed;
        std::vector<std::string> pending;
        for (EventFile* file : deletions) {
            const std::string eventId = Utils::getFileNameWithoutExtension(file->path.c_str());
            groomed[file->groupName].push_back(eventId);
            // The directory is named by the group's id; the event's id is
            // the name of a file found there.
            TESSAL_LOGD(kTimelineManagerTag, "grooming event %s::%s age=%ld secs",
                        LimitedLog::Quoted(file->groupName).c_str(), LimitedLog::Quoted(eventId).c_str(),
                        static_cast<long>(file->ageSecs));
            if (file->event != nullptr && file->event->timeline != nullptr) {
                // The open event is taken out of its timeline before its file is unlinked.
                file->event->timeline->removeEvent(file->event);
            }
            ::unlink(file->path.c_str());
            pending.push_back(eventId);
            // Rows go in batches of kDeleteBatch: 70 ids give statements of 32, 32 and 6.
            if (pending.size() == kDeleteBatch) {
                deleteRows(pending);
                pending.clear();
            }
        }
        // Sends the rest; an empty remainder returns early inside deleteRows.
        deleteRows(pending);
        if (_database != nullptr) {
            DbUtils::exec(_database, nullptr, nullptr, "COMMIT TRANSACTION;", nullptr);
        }
        for (const auto& [group, ids] : groomed) {
            // The payload lists the group's groomed ids, e.g. {"events":["{e0}","{e1}","{e2}"]}.
            const std::string text = nlohmann::json{{"events", ids}}.dump();
            if (_notifier != nullptr) {
                _notifier->onGroupTimelineGroomed(group.c_str(), text.c_str(), nullptr);
            }
        }
    }
    // Files spared because they are in progress can leave the count above maxEvents.
    if (files.size() - marked > maxEvents) {
        TESSAL_LOGW(kTimelineManagerTag, "could not groom all events (max=%d) - likely due to some being in progress",
                    _policy.maxEvents);
    }
    for (EventFile& file : files) {
        // Releases the reference each found event came with, for marked and unmarked files alike.
        if (file.event != nullptr) {
            file.event->release();
            file.event = nullptr;
        }
    }
    // Removes the directories this pass left empty.
    removeStaleFiles();
}

// ---- Rebuilding ----

void TimelineManager::rebuildDatabase() {
    if (_database == nullptr) {
        return;
    }
    // Clearing happens before the transaction, so rows of files that are gone, or unreadable, do
    // not come back.
    clearDatabase();
    const int64_t start = Utils::steadyNowNs();
    size_t rebuilt = 0;
    std::string error;
    try {
        if (!DbUtils::exec(_database, nullptr, nullptr, "BEGIN EXCLUSIVE TRANSACTION;", &error)) {
            throw std::runtime_error(error);
        }
        std::vector<EventFile> files;
        statEventFiles(_policy.storageRoot, files);
        // One scratch event is parsed into again for each file; every file that gets this far has
        // just filled it.
        TimelineEvent scratch;
        for (const EventFile& file : files) {
            const std::string& path = file.path;
            std::string metadata;
            // Too short to hold even ".wav"; such a path is skipped.
            if (path.size() < 4) {
                continue;
            }
            if (endsWith(path, ".wav")) {
                int32_t channels = 0;
                int32_t rate = 0;
                size_t count = 0;
                // A .wav's metadata is the text readRiff returns; an unreadable file or empty or
                // invalid metadata is logged, and the file is left on disk.
                if (!RiffUtils::readRiff(path.c_str(), &channels, &rate, nullptr, &count, &metadata, nullptr, true,
                                         nullptr, nullptr)) {
                    TESSAL_LOGE(kTimelineManagerTag, "database: cannot load event file '%s'",
                                LimitedLog::Quoted(path).c_str());
                    continue;
                }
                if (metadata.empty() || !scratch.fromJsonString(metadata.c_str())) {
                    TESSAL_LOGE(kTimelineManagerTag, "database: invalid event metadata in/from file '%s'",
                                LimitedLog::Quoted(path).c_str());
                    continue;
                }
            } else if (path.size() >= 5 && endsWith(path, ".json")) {
                // A .json is read whole; an empty read is treated as unloadable.
                metadata = Utils::readTextFile(path.c_str());
                if (metadata.empty()) {
                    TESSAL_LOGE(kTimelineManagerTag, "database: cannot load event file '%s'",
                                LimitedLog::Quoted(path).c_str());
                    continue;
                }
                if (!scratch.fromJsonString(metadata.c_str())) {
                    TESSAL_LOGE(kTimelineManagerTag, "database: invalid metadata in file '%s'",
                                LimitedLog::Quoted(path).c_str());
                    continue;
                }
            } else {
                continue;
            }
            sqlite3_stmt* statement = nullptr;
            int rc = sqlite3_prepare_v2(_database, TimelineEvent::kInsertRowSql, -1, &statement, nullptr);
            if (rc == SQLITE_OK) {
                scratch.bindRow(statement, metadata);
                rc = sqlite3_step(statement);
            }
            sqlite3_finalize(statement);
            // A failed insert is logged and the loop goes on, and rebuilt is still counted.
            if (rc != SQLITE_DONE) {
                TESSAL_LOGE(kTimelineManagerTag, "database: error %d on INSERT - id='%s' groupId='%s'", rc,
                            LimitedLog::Quoted(scratch.id).c_str(), LimitedLog::Quoted(scratch.groupId.value).c_str());
            }
            rebuilt++;
        }
        if (!DbUtils::exec(_database, nullptr, nullptr, "COMMIT TRANSACTION;", &error)) {
            throw std::runtime_error(error);
        }
    } catch (...) {
        // Any failure rolls back and sets _database to null, so later calls here skip the database
        // entirely.
        DbUtils::exec(_database, nullptr, nullptr, "ROLLBACK TRANSACTION;", nullptr);
        TESSAL_LOGW(kTimelineManagerTag, "database: disabling database usage due to error");
        _database = nullptr;
    }
    internal_setDatabaseDirty(_databaseDirty);
    const double ns = static_cast<double>(Utils::steadyNowNs() - start);
    TESSAL_LOGD(kTimelineManagerTag, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)",
                rebuilt, ns, ns / 1000000.0);
}
