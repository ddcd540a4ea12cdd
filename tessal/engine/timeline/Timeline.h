#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/ReferenceCountedObject.h"
#include "tessal/engine/timeline/TimelineEvent.h"
#include "tessal/group/IGroupTimeline.h"

class IGroupTimelineEventNotifier;
class IQuotaManager;
class TaskExecutor;
struct sqlite3;

// The recorded history of one group: the events still open, the creation of
// new ones, their reports to the engine (IGroupTimelineEventNotifier) and the
// queries over the stored ones. Made and configured by the TimelineManager,
// which holds one reference; the group holds another.
//
// Threads: events are created, reported, saved and queried on "engineMainQ";
// the grooming pass on "slowIo" looks events up and removes them. _lock
// guards _openEvents and _allSaved. A reference is never released under
// _lock: the last one destroys an event, whose buffer gives its bytes back to
// the quota manager under the manager's lock, which grooming holds while it
// takes _lock.
class Timeline : public ReferenceCountedObject, public IGroupTimeline {
public:
    Timeline(const char* groupId, const char* groupName);
    ~Timeline() override;

    void addReference() override { addRef(); }
    void releaseReference() override { release(); }
    // The event with one reference, held by the open events: a caller that
    // keeps it takes its own. audioLimitBytes bounds an audio event's buffer
    // (0: no limit of its own). No notification is sent.
    TimelineEvent* createEvent(uint32_t type, int32_t mediaKind, int32_t direction,
                               uint64_t audioLimitBytes) override;
    // The first open event of that id with a reference for the caller, or null.
    TimelineEvent* findEvent(const char* eventId);
    // Drops the event from the open events and lets go of their reference.
    void removeEvent(IGroupTimelineEvent* event) override;
    // The ended notification with the event's final JSON, then removeEvent.
    void onEventEnded(TimelineEvent* event);
    // IInboundTimeline: kind 1 started, 2 updated, 3 ended; others nothing.
    void notifyEventChange(int32_t kind, const std::string& eventJson) override;
    // Saves every open event; true when all saved (or nothing to save).
    bool saveAll();
    // The report of a query (parameters as JSON text, null or empty for the
    // defaults): stored events of this group, or the rows of one reading
    // statement of the application's own.
    std::string query(const char* parametersJson) override;

    // True when events are signed: signing not switched off and both the
    // certificate and the key given.
    bool signs() const { return !signingDisabled && !certificate.empty() && !privateKey.empty(); }
    sqlite3* getDatabase() const { return _database; }
    TaskExecutor* getExecutor() const { return _executor; }
    // Sets the engine's database-changed flag (nothing without one).
    void markDatabaseDirty();
    std::atomic<bool>* databaseDirtyFlag() const { return _databaseDirty; }
    void clearAllSaved();

    // ---- Set by the manager before first use ----
    const std::string groupId;
    const std::string groupName;
    std::string thisNodeId;
    std::string directory;  // storage root, "/", group id; empty when timelines are off
    std::string certificate;
    std::string privateKey;
    int32_t autosaveIntervalSecs = 5;  // kept, not used
    bool signingDisabled = false;
    void setServices(IQuotaManager* quotaManager, IGroupTimelineEventNotifier* notifier, sqlite3* database,
                     TaskExecutor* executor, std::atomic<bool>* databaseDirty);
    // How long an application's own statement may run on "engineMainQ": well
    // inside the hang detection of its watchdog (2000 ms at the least).
    static constexpr int64_t kCustomQueryTimeLimitMs = 500;

private:
    std::recursive_mutex _lock;
    std::vector<TimelineEvent*> _openEvents;  // one reference each; guarded by _lock
    bool _allSaved = false;                   // guarded by _lock
    IQuotaManager* _quotaManager = nullptr;            // not owned
    IGroupTimelineEventNotifier* _notifier = nullptr;  // not owned
    sqlite3* _database = nullptr;                      // not owned; null for none
    TaskExecutor* _executor = nullptr;                 // "slowIo", not owned
    std::atomic<bool>* _databaseDirty = nullptr;       // the engine's flag, not owned
};

// Stores the engine's database-changed flag, followed by a full fence, so the
// engine's housekeeping on another thread sees it; nothing for null.
void internal_setDatabaseDirty(std::atomic<bool>* flag);
