// The engine's events in the bridge server. The group and bridge events arrive
// on the API's notification executor and become tasks of the same name on
// "bridgeSrvMainQ", which move the matching record's state; a created group is
// joined there. The engine-started event runs where it arrives: it finds the
// null speaker's device id and then marks the engine started.

#include "bridge/daemon/server/BridgeServer.h"

#include "common/base/Logging.h"
#include "config/DeviceDescriptors.h"

namespace {

constexpr const char* kBridgeServerEventsTag = "BridgeServer";
// The name under which the engine registers its null speaker.
constexpr const char* kNullSpeakerName = "76964560-4910-4523-9F06-0CA9ADCB7490";
// Only a descriptor whose name equals kNullSpeakerName and whose direction, cast to int32_t,
// equals this value is taken as the null speaker.
constexpr int32_t kOutputDirection = 2;

// Turns a possibly null C string into an owned std::string, empty for null, so each queued task
// keeps its own copy of the text however long the caller's pointer lives.
std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

// Copies the id now and does the lookup and state change inside a task on the main queue, so these
// handlers touch group records only from that queue. An id with no record is dropped silently,
// with a null id looked up as the empty key, and a refused submit is dropped too because its
// result is discarded.
void BridgeServer::postGroupEvent(const char* taskName, const char* id, std::function<void(GroupRecord&)> apply) {
    (void)_mainQueue.submit(taskName, [this, groupId = text(id), apply = std::move(apply)] {
        auto it = _groups.find(groupId);
        if (it != _groups.end()) {
            apply(*it->second);
        }
    });
}

// Same pattern as postGroupEvent, but the lookup is in _bridges and the callback gets a
// BridgeRecord.
void BridgeServer::postBridgeEvent(const char* taskName, const char* id, std::function<void(BridgeRecord&)> apply) {
    (void)_mainQueue.submit(taskName, [this, bridgeId = text(id), apply = std::move(apply)] {
        auto it = _bridges.find(bridgeId);
        if (it != _bridges.end()) {
            apply(*it->second);
        }
    });
}

// Runs inside the onGroupCreated task after the state has become kGroupCreated. A nonzero return
// turns it into kGroupFailed, while success leaves kGroupCreated for a later join event to move.
void BridgeServer::joinCreatedGroup(GroupRecord& record) {
    const int rc = _api->joinGroup(record.id.c_str());
    if (rc != 0) {
        TESSAL_LOGE(kBridgeServerEventsTag, "tessalJoinGroup faled for : '%s' with code %d", record.id.c_str(), rc);
        record.state = kGroupFailed;
    }
}

void BridgeServer::onGroupCreated(const char* id, const char*) {
    // The state is set before joining so that a failed join can overwrite it with kGroupFailed; in
    // the other order the failure would be lost.
    postGroupEvent("onGroupCreated", id, [this](GroupRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onGroupCreated : '%s'", r.id.c_str());
        r.state = kGroupCreated;
        joinCreatedGroup(r);
    });
}

void BridgeServer::onGroupCreateFailed(const char* id, const char*) {
    postGroupEvent("onGroupCreateFailed", id, [](GroupRecord& r) {
        TESSAL_LOGE(kBridgeServerEventsTag, "onGroupCreateFailed : '%s'", r.id.c_str());
        r.state = kGroupFailed;
    });
}

void BridgeServer::onGroupDeleted(const char* id, const char*) {
    postGroupEvent("onGroupDeleted", id, [](GroupRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onGroupDeleted : '%s'", r.id.c_str());
        r.state = kGroupDeleted;
    });
}

void BridgeServer::onGroupConnected(const char* id, const char*) {
    postGroupEvent("onGroupConnected", id, [](GroupRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onGroupConnected : '%s'", r.id.c_str());
        r.state = kGroupConnected;
    });
}

void BridgeServer::onGroupConnectFailed(const char* id, const char*) {
    postGroupEvent("onGroupConnectFailed", id, [](GroupRecord& r) {
        TESSAL_LOGE(kBridgeServerEventsTag, "onGroupConnectFailed : '%s'", r.id.c_str());
        r.state = kGroupFailed;
    });
}

void BridgeServer::onGroupDisconnected(const char* id, const char*) {
    postGroupEvent("onGroupDisconnected", id, [](GroupRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onGroupDisconnected : '%s'", r.id.c_str());
        // A disconnect drops the record back to kGroupJoined, the same state a join gives, not to
        // kGroupLeft.
        r.state = kGroupJoined;
    });
}

void BridgeServer::onGroupJoined(const char* id, const char*) {
    postGroupEvent("onGroupJoined", id, [](GroupRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onGroupJoined : '%s'", r.id.c_str());
        r.state = kGroupJoined;
    });
}

void BridgeServer::onGroupJoinFailed(const char* id, const char*) {
    postGroupEvent("onGroupJoinFailed", id, [](GroupRecord& r) {
        TESSAL_LOGE(kBridgeServerEventsTag, "onGroupJoinFailed : '%s'", r.id.c_str());
        r.state = kGroupFailed;
    });
}

void BridgeServer::onGroupLeft(const char* id, const char*) {
    postGroupEvent("onGroupLeft", id, [](GroupRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onGroupLeft : '%s'", r.id.c_str());
        r.state = kGroupLeft;
    });
}

void BridgeServer::onBridgeCreated(const char* id, const char*) {
    postBridgeEvent("onBridgeCreated", id, [](BridgeRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onBridgeCreated : '%s'", r.id.c_str());
        r.state = kBridgeCreated;
    });
}

void BridgeServer::onBridgeCreateFailed(const char* id, const char*) {
    postBridgeEvent("onBridgeCreateFailed", id, [](BridgeRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onBridgeCreateFailed : '%s'", r.id.c_str());
        r.state = kBridgeFailed;
    });
}

void BridgeServer::onBridgeDeleted(const char* id, const char*) {
    postBridgeEvent("onBridgeDeleted", id, [](BridgeRecord& r) {
        TESSAL_LOGD(kBridgeServerEventsTag, "onBridgeDeleted : '%s'", r.id.c_str());
        r.state = kBridgeDeleted;
    });
}

// Unlike the events above, nothing is looked up here: the id and body go straight to
// takeGroupStatsReport on the main queue, so reports for unknown ids still reach it.
void BridgeServer::onGroupStatsReport(const char* id, const char* report) {
    (void)_mainQueue.submit("onGroupStatsReport", [this, groupId = text(id), body = text(report)] {
        takeGroupStatsReport(groupId, body);
    });
}

void BridgeServer::onEngineStarted() {
    TESSAL_LOGD(kBridgeServerEventsTag, "onEngineStarted");
    // Cleared first, so a reader during the search sees -1 rather than an id left from an earlier
    // start.
    _nullSpeakerDeviceId.store(-1);
    // Stays -1 when the device list is empty, is not a JSON object, has no matching entry, or
    // throws while being read.
    int32_t deviceId = -1;
    try {
        const std::string devices = _api->getAudioDevices();
        if (!devices.empty()) {
            const auto root = ConfigurationObjects::json::parse(devices);
            if (root.is_object()) {
                ConfigurationObjects::ListOfAudioDeviceDescriptor list;
                from_json(root, list);
                for (const auto& device : list.list) {
                    // The first descriptor matching both name and direction wins; one with the
                    // same name but another direction is skipped.
                    if (device.name == kNullSpeakerName && static_cast<int32_t>(device.direction) == kOutputDirection) {
                        deviceId = device.deviceId;
                        break;
                    }
                }
            }
        }
    } catch (...) {
        // Any exception from fetching, parsing or from_json lands here and leaves the published id
        // at -1.
        deviceId = -1;
    }
    _nullSpeakerDeviceId.store(deviceId);
    // Published last: a check that sees the engine started also sees the id.
    _engineStarted.store(true);
    TESSAL_LOGD(kBridgeServerEventsTag, "onEngineStarted null speaker device ID is %d", deviceId);
}
