#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/EnginePolicyTimelines.h"
#include "tessal/media/recording/IQuotaManager.h"

class IGroupTimelineEventNotifier;
class TaskExecutor;
class Timeline;
class TimelineEvent;
struct sqlite3;

// Owns the timelines of one engine's groups and what they share: the
// timelines policy, the memory budget of recorded audio (IQuotaManager), the
// event files under the storage root (one directory per group, named by the
// group id; "<event id>.wav" or ".json" in it; names beginning with "." are
// never looked at), the rows of timeline_events, and "slowIo", where grooming
// and the deferred saves run.
//
// Threads: configure, start, stop, getOrCreateTimeline, saveTimeline and
// performHousekeeping run on "engineMainQ"; the grooming pass on "slowIo";
// the quota operations on any audio path. _lock (recursive) guards the table
// of timelines, the quota counters, the grooming time and the marking and
// deleting of a grooming pass. The engine's database connection is shared
// with other threads in SQLite's serialized mode.
class TimelineManager : public IQuotaManager {
public:
    // One event file found on disk.
    struct EventFile {
        std::string groupName;  // the group directory's name: the group id
        std::string path;       // storage root, "/", group directory, "/", file name
        int64_t ageSecs = 0;    // wall clock now minus the modification time
        uint64_t sizeBytes = 0;
        TimelineEvent* event = nullptr;  // the open event of the file, with a reference
        bool lookedUp = false;           // the open event has been looked for
        bool marked = false;             // marked for deletion
    };

    TimelineManager();
    // Stops first.
    ~TimelineManager() override;
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;

    // Before configure: the engine's "slowIo", node id, event sink and
    // database-changed flag (none of them owned).
    void setExecutor(TaskExecutor* executor) { _executor = executor; }
    void setNodeId(const std::string& nodeId) { _nodeId = nodeId; }
    void setEventNotifier(IGroupTimelineEventNotifier* notifier) { _notifier = notifier; }
    void setDatabaseDirtyFlag(std::atomic<bool>* flag) { _databaseDirty = flag; }
    // Before start: the steady clock in ms that grooming is timed by (a test
    // may start it anywhere); Utils::steadyNowMs when not set.
    void setClock(std::function<int64_t()> nowMs) { _nowMs = std::move(nowMs); }

    // False ("no configuration provided") without a policy section. The
    // database may be null; maintenance asks start to rebuild its rows.
    bool configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database, bool maintenance);
    bool start();
    // Waits, without a time limit, until "slowIo" has nothing queued or
    // running, so every deferred save is on disk.
    bool stop();
    bool isRunning() const { return _running; }

    // The group's timeline with one reference for the caller; the table keeps
    // its own until saveTimeline. Null for an id that cannot name a directory
    // of its own under the storage root.
    Timeline* getOrCreateTimeline(const char* groupId, const char* groupName);
    // The group is gone: its open events are saved and the table lets go.
    void saveTimeline(const char* groupId);
    // Grooms when groomingIntervalSecs have passed since the last time; the
    // first call after a start grooms at once.
    void performHousekeeping();
    // Posts the grooming pass ("groomEvents") to "slowIo".
    void groomEvents();

    void clearDatabase();
    // Every row and every file: the storage root goes.
    void purgeAll();
    // Removes the group directories that hold no file.
    void removeStaleFiles();
    // Lists the event files of every group directory under root; returns
    // their total size.
    uint64_t statEventFiles(const std::string& root, std::vector<EventFile>& files);
    // Refills timeline_events from the event files.
    void rebuildDatabase();

    // ---- IQuotaManager ----
    uint64_t allocateQuotaBytes(uint64_t bytes) override;
    void releaseQuotaBytes(uint64_t bytes) override;
    uint64_t getMemoryUsedBytes();

    sqlite3* getDatabase() const { return _database; }

private:
    void groomingPass();
    void deleteRows(const std::vector<std::string>& eventIds);
    void removePartialFiles();

    ConfigurationObjects::EnginePolicyTimelines _policy;
    bool _running = false;
    std::recursive_mutex _lock;
    std::map<std::string, Timeline*> _timelines;  // one reference each; guarded by _lock
    uint64_t _memoryBudgetBytes = 0;              // guarded by _lock
    uint64_t _diskBudgetBytes = 0;
    uint64_t _memoryUsedBytes = 0;  // guarded by _lock
    IGroupTimelineEventNotifier* _notifier = nullptr;
    std::string _nodeId;
    std::optional<uint64_t> _lastGroomMs;  // steady ms, none since the start; guarded by _lock
    std::function<int64_t()> _nowMs;
    sqlite3* _database = nullptr;
    bool _maintenance = false;
    TaskExecutor* _executor = nullptr;
    std::atomic<bool>* _databaseDirty = nullptr;
};
