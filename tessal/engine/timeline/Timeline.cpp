/*
 * Keeps a group's open events as reference-counted TimelineEvent objects in _openEvents under
 * _lock. createEvent builds and registers an event, findEvent hands out an extra reference, and
 * removeEvent or onEventEnded drop the list's reference outside the lock. Reports go to the
 * notifier given to setServices. saveAll saves every open event, and _allSaved lets a repeat call
 * return at once until an event's markModified clears it through clearAllSaved.
 */
#include "tessal/engine/timeline/Timeline.h"

#include <algorithm>

#include "common/base/UtilsFiles.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/UtilsCrypto.h"
#include "tessal/engine/timeline/TimelineEvent.h"
#include "tessal/group/IGroupTimelineEventNotifier.h"
#include "tessal/media/recording/AudioRecordingBuffer.h"

void internal_setDatabaseDirty(std::atomic<bool>* flag) {
    if (flag != nullptr) {
        flag->store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

Timeline::Timeline(const char* id, const char* name)
    : groupId(id != nullptr ? id : ""), groupName(name != nullptr ? name : "") {}

// The list is swapped out under the lock and released after the lock is dropped, so no event is
// destroyed while _lock is held.
Timeline::~Timeline() {
    std::vector<TimelineEvent*> events;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        events.swap(_openEvents);
    }
    // An event its recorder still holds outlives the timeline: it no longer
    // reports to it.
    for (TimelineEvent* event : events) {
        // Cleared before release so that an event which survives, held by its recorder, never
        // calls back into this destroyed timeline.
        event->timeline = nullptr;
        event->release();
    }
}

void Timeline::setServices(IQuotaManager* quotaManager, IGroupTimelineEventNotifier* notifier, sqlite3* database,
                           TaskExecutor* executor, std::atomic<bool>* databaseDirty) {
    _quotaManager = quotaManager;
    _notifier = notifier;
    _database = database;
    _executor = executor;
    _databaseDirty = databaseDirty;
}

void Timeline::markDatabaseDirty() { internal_setDatabaseDirty(_databaseDirty); }

void Timeline::clearAllSaved() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _allSaved = false;
}

TimelineEvent* Timeline::createEvent(uint32_t type, int32_t mediaKind, int32_t direction, uint64_t audioLimitBytes) {
    // Made when missing; one that cannot be made gives way to the temporary
    // directory from then on.
    Utils::resolveDirectory(directory, "");

    auto* event = new TimelineEvent();
    event->timeline = this;
    event->id = Utils::generateUuid();
    event->thisNodeId.set(thisNodeId);
    event->mediaKind = mediaKind;
    event->type = type;
    event->direction.set(static_cast<uint32_t>(direction));
    event->started = static_cast<uint64_t>(Utils::systemNowMs());
    event->groupId.set(groupId);
    event->groupName.set(groupName);
    event->markModified();
    event->uri = "file://" + directory + "/" + event->id + (mediaKind == TimelineEvent::mkAudio ? ".wav" : ".json");
    if (mediaKind == TimelineEvent::mkAudio) {
        auto* buffer = new AudioRecordingBuffer();
        buffer->setQuotaManager(_quotaManager);
        buffer->setEventLimitBytes(audioLimitBytes);
        event->setAudioBuffer(buffer);
    }
    // This is the reference the open-events list holds. The event is fully set up before the lock
    // is taken, and adding it clears _allSaved so that the next saveAll writes it.
    event->addRef();
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _openEvents.push_back(event);
    _allSaved = false;
    return event;
}

TimelineEvent* Timeline::findEvent(const char* eventId) {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    for (TimelineEvent* event : _openEvents) {
        // A null id matches nothing. The caller owns the reference added here and must release it.
        if (eventId != nullptr && event->id == eventId) {
            event->addRef();
            return event;
        }
    }
    return nullptr;
}

void Timeline::removeEvent(IGroupTimelineEvent* groupEvent) {
    // Every event of a timeline is one of ours.
    auto* event = static_cast<TimelineEvent*>(groupEvent);
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        auto it = std::find(_openEvents.begin(), _openEvents.end(), event);
        // An event that is not in the list, such as one already removed, is left alone, so a
        // second removal releases nothing.
        if (it != _openEvents.end()) {
            _openEvents.erase(it);
            found = true;
        }
    }
    if (found) {
        // Released only after the lock is dropped, since this may be the last reference.
        event->release();
    }
}

void Timeline::onEventEnded(TimelineEvent* event) {
    if (_notifier != nullptr) {
        // The final JSON is built before removeEvent drops the list's reference.
        _notifier->onGroupTimelineEventEnded(groupId.c_str(), event->toJsonString(false).c_str(), nullptr);
    }
    removeEvent(event);
}

void Timeline::notifyEventChange(int32_t kind, const std::string& eventJson) {
    if (_notifier == nullptr) {
        return;
    }
    switch (kind) {
        case 1:
            _notifier->onGroupTimelineEventStarted(groupId.c_str(), eventJson.c_str(), nullptr);
            break;
        case 2:
            _notifier->onGroupTimelineEventUpdated(groupId.c_str(), eventJson.c_str(), nullptr);
            break;
        case 3:
            _notifier->onGroupTimelineEventEnded(groupId.c_str(), eventJson.c_str(), nullptr);
            break;
        default:
            break;
    }
}

bool Timeline::saveAll() {
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // When timelines are off (empty directory) or nothing has changed since the last full save,
    // this counts as success without touching any event.
    if (directory.empty() || _allSaved) {
        return true;
    }
    bool all = true;
    for (TimelineEvent* event : _openEvents) {
        // Every event is tried even after one fails, and a single failure leaves _allSaved false
        // so the next call tries them all again.
        if (!event->save()) {
            all = false;
        }
    }
    // Saving marks nothing modified, so the flag stands until the next change.
    _allSaved = all;
    return all;
}
