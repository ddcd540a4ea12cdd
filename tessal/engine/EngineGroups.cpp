// The engine's groups: creation, reconfiguration, join, leave and deletion,
// the operations it forwards to a group, presence items, and the services
// groups call back (datagram connections, advertising, end of transmission).

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <utility>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/LogArgs.h"
#include "config/ConfigurationObjectBase.h"
#include "config/CreationDetails.h"
#include "config/GroupReports.h"
#include "config/PresenceDescriptor.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/timeline/TimelineManager.h"
#include "tessal/engine/transports/AppTransport.h"
#include "tessal/group/Group.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

namespace {

// Tag of every log line written here, so these lines read "D/Engine: ..." in captured logs.
const char* const kEngineGroupsTag = "Engine";

// Copies a caller's C string, reading null as empty, so each posted task owns its own text and the
// caller may free theirs as soon as the call returns.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// {"id":...,"status":...}, compact.
std::string groupOutcomeJson(const std::string& id, int32_t status) {
    nlohmann::json j;
    j["id"] = id;
    j["status"] = status;
    // Compact dump with ensure_ascii off. The replace handler writes U+FFFD for bytes that are not
    // valid UTF-8 instead of throwing, so a group id of arbitrary bytes still yields a detail.
    // Control bytes such as a newline come out as JSON escapes.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A byte block handed to the engine (allocated with new[]): freed with the
// task that carries it unless a group took it over, also when a stopped
// executor drops the task unrun.
class OwnedBlock {
public:
    // Ownership passes at construction. The pointer must come from new[], since the destructor
    // uses delete[]. The const is dropped only so that it can be freed.
    explicit OwnedBlock(const uint8_t* bytes) : _bytes(const_cast<uint8_t*>(bytes)) {}
    ~OwnedBlock() { delete[] _bytes; }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    uint8_t* get() const { return _bytes; }
    // Hands the bytes to the caller and keeps null, so the destructor's delete[] then does
    // nothing. get() instead leaves ownership here.
    uint8_t* take() {
        uint8_t* bytes = _bytes;
        _bytes = nullptr;
        return bytes;
    }

private:
    uint8_t* _bytes;
};
using Block = std::shared_ptr<OwnedBlock>;

// A failure of the creation task: status and the text of its final line.
struct CreateFailure {
    // The code thrown on the creation path (-1 empty, -5 unreadable, -2, -3, -9, -12, -13) or the
    // one configure wrote. It becomes the "status" of the onGroupCreateFailed detail.
    int32_t status;
    // Appended to the "createGroup/failed configuration:" error line. It is empty for failures
    // that already wrote their own line.
    std::string text;
};

}  // namespace

// ---- Posting ----

void Engine::createGroup(const char* json) {
    // Runs on the caller's thread before posting and writes the raw configuration under the
    // "Group" argument class, so it appears only when that class is enabled.
    Logging::logArg("void Engine::createGroup(const char*)", "Group", json);
    // Creation is asynchronous: its outcome arrives later as onGroupCreated or
    // onGroupCreateFailed, sent from the main queue.
    _mainQ->submit("createGroup", [this, json = text(json)] { createGroupTask(json); });
}

// Like every posting wrapper here, it copies its strings and leaves the group lookup to the task
// on the main queue.
void Engine::reconfigureGroup(const char* id, const char* json) {
    _mainQ->submit("reconfigureGroup", [this, id = text(id), json = text(json)] { reconfigureGroupTask(id, json); });
}

void Engine::joinGroup(const char* id) {
    _mainQ->submit("joinGroup", [this, id = text(id)] { joinGroupTask(id); });
}

void Engine::leaveGroup(const char* id) {
    _mainQ->submit("leaveGroup", [this, id = text(id)] { leaveGroupTask(id); });
}

void Engine::deleteGroup(const char* id) {
    _mainQ->submit("deleteGroup", [this, id = text(id)] { deleteGroupTask(id); });
}

void Engine::leaveAllGroups() {
    _mainQ->submit("leaveAllGroups", [this] {
        // The ids are copied first, so the loop runs over a fixed list of names whatever each call
        // does.
        std::vector<std::string> ids;
        for (const auto& entry : _groups) {
            ids.push_back(entry.first);
        }
        for (const std::string& id : ids) {
            leaveGroupTask(id);
        }
    });
}

void Engine::deleteAllGroups() {
    _mainQ->submit("deleteAllGroups", [this] {
        // A snapshot is needed because deleteGroupTask erases from _groups, which would invalidate
        // an iterator over the map itself.
        std::vector<std::string> ids;
        for (const auto& entry : _groups) {
            ids.push_back(entry.first);
        }
        for (const std::string& id : ids) {
            deleteGroupTask(id);
        }
    });
}

// ---- Create ----

void Engine::createGroupTask(const std::string& json) {
    // Stays empty until the text parses, so the -1 and -5 failures are reported with an empty id.
    std::string eventId;
    int32_t status = 0;
    Group* group = nullptr;
    try {
        ConfigurationObjects::Group config;
        try {
            if (json.empty()) {
                throw CreateFailure{-1, "createGroup/empty configuration"};
            }
            // A text whose first byte is NUL is treated like one that does not parse, giving -5
            // rather than -1.
            bool readable = json[0] != '\0';
            if (readable) {
                // The shared reader refuses texts nested too deeply to copy
                // or write without exhausting the stack.
                nlohmann::json document;
                readable = ConfigurationObjects::parseJsonText(json.c_str(), document);
                try {
                    if (readable) {
                        // get_to can throw on a field of the wrong type. The catch turns that into
                        // the same -5 as a parse failure.
                        document.get_to(config);
                    }
                } catch (...) {
                    readable = false;
                }
            }
            if (!readable) {
                throw CreateFailure{-5, "cannot deserialize group object"};
            }
            if (!config.hasRtpProfile) {
                // A configuration without its own RTP profile takes the policy's networking
                // profile.
                config.rtpProfile = _policy.networking.rtpProfile;
            }
            eventId = config.id;
            // Keltohubs may be listed directly or through a cluster, not both. Both non-empty
            // gives -2 before any group object exists.
            if (!config.keltohubs.empty() && !config.keltohubCluster.keltohubs.empty()) {
                throw CreateFailure{-2, "cannot have keltohubs and keltohubCluster"};
            }
            // Zero or negative means "use the policy's internals value".
            if (config.stickyTidHangSecs <= 0) {
                config.stickyTidHangSecs = _policy.internals.stickyTidHangSecs;
            }
            // A duplicate id gives -3. The error line shows the existing group's log id, and the
            // failure text stays empty.
            if (const Group* existing = findGroup(config.id)) {
                TESSAL_LOGE(kEngineGroupsTag, "createGroup/group '%s' already exists", existing->getLogId());
                throw CreateFailure{-3, ""};
            }
            if (config.type == ConfigurationObjects::Group::gtAudio) {
                // A hardware id names a registry entry of its direction; the
                // first match gives the group its device id.
                const auto findDevice = [this](const std::string& hardwareId, int32_t direction, int32_t& id) {
                    // The registry is read under _audioRegistryLock. The first entry whose
                    // direction and hardware id both match wins; for example, an input id "mic-1"
                    // sets config.audio.inputId to that entry's deviceId.
                    std::lock_guard<std::mutex> guard(_audioRegistryLock);
                    for (const auto& entry : _audioRegistry) {
                        const auto& d = entry.second->descriptor;
                        if (static_cast<int32_t>(d.direction) == direction && d.hardwareId == hardwareId) {
                            id = d.deviceId;
                            return true;
                        }
                    }
                    return false;
                };
                // An empty hardware id skips the lookup and keeps the configured inputId. A
                // non-empty one with no match fails with -12, or -13 for output.
                if (!config.audio.inputHardwareId.empty() &&
                    !findDevice(config.audio.inputHardwareId, ConfigurationObjects::AudioDeviceDescriptor::dirInput,
                                config.audio.inputId)) {
                    throw CreateFailure{-12, "audio input device not found in registry"};
                }
                if (!config.audio.outputHardwareId.empty() &&
                    !findDevice(config.audio.outputHardwareId, ConfigurationObjects::AudioDeviceDescriptor::dirOutput,
                                config.audio.outputId)) {
                    throw CreateFailure{-13, "audio output device not found in registry"};
                }
            }

            // From here on every failure path must release this reference. The group enters the
            // maps only after configuration succeeds.
            group = new Group();
            group->addRef();
            group->setExecutor(_mainQ);
            group->setEngine(this);
            group->setId(config.id);
            // Pre-increment, so the first group gets 1. This number keys _groupKeys, while _groups
            // is keyed by id.
            group->setSequenceNumber(++_groupSequence);

            if (config.interfaceName.empty()) {
                // A group without an interface name uses the policy's default NIC.
                config.interfaceName = _policy.networking.defaultNic;
            }
            if (config.type == ConfigurationObjects::Group::gtAudio) {
                auto& tx = config.txAudio;
                // With transmit enabled, the encoder must be one the payload manager supports. A
                // missing payload manager fails the same way, with -9.
                if (tx.enabled && (_payloadManager == nullptr || !_payloadManager->isSupportedEncoder(tx.encoder))) {
                    TESSAL_LOGE(kEngineGroupsTag, "encoder %d is not supported on this platform", tx.encoder);
                    throw CreateFailure{-9, ""};
                }
                // Recomputed on each creation. It stays 0 when encoder is 0 and no name is given;
                // otherwise getCodecId must map the pair to a non-zero id, or creation fails with
                // -9.
                tx.internalEncoder = 0;
                if (tx.encoder != 0 || !tx.encoderName.empty()) {
                    tx.internalEncoder = _payloadManager != nullptr
                                             ? static_cast<int32_t>(_payloadManager->getCodecId(
                                                   tx.encoder, tx.encoderName.c_str()))
                                             : 0;
                    if (tx.internalEncoder == 0) {
                        // A discovered asset's group names its encoder too.
                        TESSAL_LOGE(kEngineGroupsTag, "unsupported audio encoder %d/%s", tx.encoder,
                                    LimitedLog::Quoted(tx.encoderName).c_str());
                        throw CreateFailure{-9, ""};
                    }
                }
            }
            int configured = 0;
            // On failure, the code configure wrote through configured becomes the reported status.
            if (!group->configure(config, &configured)) {
                TESSAL_LOGE(kEngineGroupsTag, "createGroup/failed configuration");
                throw CreateFailure{configured, ""};
            }
            if (!config.keltohubs.empty() || !config.keltohubCluster.keltohubs.empty()) {
                // Shared links attach only to a group whose configuration succeeded, and only when
                // some keltohub is listed.
                attachSharedLink(group, config);
            }
        } catch (const CreateFailure& failure) {
            // The common failure path: log, drop the reference taken at construction (group is
            // still null for checks made before it), report, and return with the maps untouched.
            status = failure.status;
            TESSAL_LOGE(kEngineGroupsTag, "createGroup/failed configuration: %s", failure.text.c_str());
            if (group != nullptr) {
                group->release();
            }
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupCreateFailed(eventId.c_str(), groupOutcomeJson(eventId, status).c_str());
            }
            return;
        }

        // Only now does the group enter both maps, under its id and its sequence number.
        const std::string id = group->getId();
        _groups[id] = group;
        _groupKeys[group->getSequenceNumber()] = group;
        // Success is status 1, so the detail reads {"id":...,"status":1}.
        status = 1;
        TESSAL_LOGD(kEngineGroupsTag, "createGroup/created group '%s'", group->getLogId());
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupCreated(id.c_str(), groupOutcomeJson(id, status).c_str());
        }
        // Posted as its own task, so presence groups hear of the new group only after this task
        // ends. The bridge targets are recomputed now, with the group already in the maps.
        updatePresenceForGroup(id.c_str());
        recomputeBridgeTargets();
    } catch (...) {
        // A component threw: the group never entered the maps.
        TESSAL_LOGE(kEngineGroupsTag, "createGroup/failed configuration");
        // The group is released only if it never reached _groups. Once it is in the maps, a later
        // throw leaves it there.
        if (group != nullptr && findGroup(group->getId()) != group) {
            group->release();
        }
        // Failure is reported only when no group of that id is in the maps, so a throw after
        // insertion sends no failure event. Before success, status is still 0 here.
        if (_groupSubscriber != nullptr && findGroup(eventId) == nullptr) {
            _groupSubscriber->onGroupCreateFailed(eventId.c_str(), groupOutcomeJson(eventId, status).c_str());
        }
    }
}

// ---- Reconfigure, join, leave, delete ----

void Engine::reconfigureGroupTask(const std::string& id, const std::string& json) {
    ConfigurationObjects::Group config;
    int32_t status = 0;
    // An empty text counts as unreadable.
    bool readable = !json.empty();
    if (readable) {
        nlohmann::json document;
        readable = ConfigurationObjects::parseJsonText(json.c_str(), document);
        try {
            if (readable) {
                document.get_to(config);
            }
        } catch (...) {
            readable = false;
        }
    }
    Group* group = nullptr;
    if (!readable) {
        // Parsing comes before the lookup, so an unreadable text gives -3 even for an unknown id.
        // A readable text for an unknown id gives -6.
        status = -3;
    } else if ((group = findGroup(id)) == nullptr) {
        TESSAL_LOGW(kEngineGroupsTag, "reconfigureGroup/group '%s' not found", LimitedLog::Quoted(id).c_str());
        status = -6;
    }
    // Both failures carry the id as the event's argument and an empty id in the detail, e.g.
    // {"id":"","status":-6}.
    if (group == nullptr) {
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupReconfigurationFailed(id.c_str(), groupOutcomeJson("", status).c_str());
        }
        return;
    }
    TESSAL_LOGD(kEngineGroupsTag, "reconfigureGroup group '%s'", group->getLogId());
    int result = 0;
    // The code the group writes into result goes into the detail on both success and failure.
    const bool ok = group->reconfigure(config, &result);
    if (_groupSubscriber != nullptr) {
        const std::string detail = groupOutcomeJson("", result);
        if (ok) {
            _groupSubscriber->onGroupReconfigured(id.c_str(), detail.c_str());
        } else {
            _groupSubscriber->onGroupReconfigurationFailed(id.c_str(), detail.c_str());
        }
    }
}

void Engine::joinGroupTask(const std::string& id) {
    Group* group = findGroup(id);
    // An unknown id gets a warning and onGroupJoinFailed with a null detail.
    if (group == nullptr) {
        TESSAL_LOGW(kEngineGroupsTag, "joinGroup/group '%s' not found", LimitedLog::Quoted(id).c_str());
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupJoinFailed(id.c_str(), nullptr);
        }
        return;
    }
    TESSAL_LOGD(kEngineGroupsTag, "joinGroup/joining group '%s'", group->getLogId());
    group->join();
}

void Engine::leaveGroupTask(const std::string& id) {
    Group* group = findGroup(id);
    // Unlike join, an unknown id here gets only a debug line and no event.
    if (group == nullptr) {
        TESSAL_LOGD(kEngineGroupsTag, "leaveGroup/group '%s' not found", LimitedLog::Quoted(id).c_str());
        return;
    }
    TESSAL_LOGD(kEngineGroupsTag, "leaveGroup/leaving group '%s'", group->getLogId());
    // The same call as in deleteGroupTask, which passes false instead of true.
    group->leave(true);
    // onGroupLeft follows only a reported join. Clearing the flag keeps a second leave from
    // sending a second event.
    if (group->_joinedReported) {
        group->_joinedReported = false;
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupLeft(id.c_str(), nullptr);
        }
    }
}

void Engine::deleteGroupTask(const std::string& id) {
    Group* group = findGroup(id);
    if (group == nullptr) {
        TESSAL_LOGD(kEngineGroupsTag, "deleteGroup/group '%s' not found", LimitedLog::Quoted(id).c_str());
        return;
    }
    TESSAL_LOGD(kEngineGroupsTag, "deleteGroup/deleting group '%s'", group->getLogId());
    // Deletion runs the leave path first, so a joined group sends onGroupLeft before
    // onGroupDisconnected.
    group->leave(false);
    if (group->_joinedReported) {
        group->_joinedReported = false;
        if (_groupSubscriber != nullptr) {
            _groupSubscriber->onGroupLeft(id.c_str(), nullptr);
        }
    }
    // Sent on every deletion, whether or not the group was joined.
    if (_groupSubscriber != nullptr) {
        _groupSubscriber->onGroupDisconnected(id.c_str(), nullptr);
    }
    // The group is removed from both maps before the recompute, so recomputeBridgeTargets no
    // longer sees it.
    _groupKeys.erase(group->getSequenceNumber());
    _groups.erase(id);

    // No group may keep the deleted one as a target, and its own bridging
    // registration with the core timers must end, before it goes.
    group->clearBridgeTargets();
    recomputeBridgeTargets();

    detachSharedLinks(group);

    if (_timelineManager != nullptr) {
        // The timeline is saved under the id after the group has left the maps.
        _timelineManager->saveTimeline(id.c_str());
    }

    // The loop runs over the remaining groups, so the deleted one is not visited. Each presence
    // group it had affinity with drops its item.
    for (const auto& entry : _groups) {
        Group* presence = entry.second;
        if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
            group->hasPresenceGroupAffinity(entry.first.c_str())) {
            presence->removePresenceDescriptorGroupItem(id.c_str());
        }
    }
    // The engine's reference is dropped before onGroupDeleted. The id passed to the event is the
    // task's own string, so it stays valid.
    group->release();
    if (_groupSubscriber != nullptr) {
        _groupSubscriber->onGroupDeleted(id.c_str(), nullptr);
    }
}

// ---- Operations forwarded to a group ----

void Engine::postGroupOperation(const char* name, const char* id,
                                std::function<void(Group*, const std::string&)> found,
                                std::function<void(const std::string&)> notFound) {
    // The lookup runs when the task runs, not when it is posted, so it sees the maps as the tasks
    // before it left them.
    _mainQ->submit(name, [this, id = text(id), found = std::move(found), notFound = std::move(notFound)] {
        Group* group = findGroup(id);
        if (group != nullptr) {
            found(group, id);
        } else {
            notFound(id);
        }
    });
}

void Engine::deliverTxFailed(const std::string& id, int32_t status) {
    // Without a subscriber, no detail is built.
    if (_groupSubscriber == nullptr) {
        return;
    }
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = status;
    nlohmann::json j;
    // The detail goes through GroupTxDetail's JSON conversion and is dumped with the same replace
    // handler as groupOutcomeJson.
    j = detail;
    _groupSubscriber->onGroupTxFailed(id.c_str(), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// The like operations: a debug line and the group call when found, a warning
// when not.
#define ENGINE_GROUP_OP(name, call, foundLine)                                                            \
    postGroupOperation(                                                                                   \
        name, id,                                                                                         \
        [=](Group* g, const std::string&) {                                                               \
            foundLine;                                                                                    \
            call;                                                                                         \
        },                                                                                                \
        [](const std::string& gid) {                                                                      \
            TESSAL_LOGW(kEngineGroupsTag, name "/group '%s' not found", LimitedLog::Quoted(gid).c_str()); \
        })

void Engine::setGroupRxTag(const char* id, uint16_t tag) {
    // ENGINE_GROUP_OP pastes its name literal into the warning's format string, so name must be a
    // literal, and [=] copies the arguments into the task. The cast makes tags above 32767
    // negative: 65535 arrives as -1.
    ENGINE_GROUP_OP("setGroupRxTag", g->setRxTag(static_cast<int16_t>(tag)),
                    TESSAL_LOGD(kEngineGroupsTag, "setGroupRxTag/set rx tag on group '%s'", g->getLogId()));
}

void Engine::muteGroupRx(const char* id) {
    ENGINE_GROUP_OP("muteGroupRx", g->muteRx(),
                    TESSAL_LOGD(kEngineGroupsTag, "muteGroupRx/mute rx on group '%s'", g->getLogId()));
}

void Engine::unmuteGroupRx(const char* id) {
    ENGINE_GROUP_OP("unmuteGroupRx", g->unmuteRx(),
                    TESSAL_LOGD(kEngineGroupsTag, "unmuteGroupRx/unmute rx on group '%s'", g->getLogId()));
}

void Engine::muteGroupTx(const char* id) {
    ENGINE_GROUP_OP("muteGroupTx", g->muteTx(),
                    TESSAL_LOGD(kEngineGroupsTag, "muteGroupTx/mute tx on group '%s'", g->getLogId()));
}

void Engine::unmuteGroupTx(const char* id) {
    ENGINE_GROUP_OP("unmuteGroupTx", g->unmuteTx(),
                    TESSAL_LOGD(kEngineGroupsTag, "unmuteGroupTx/unmute tx on group '%s'", g->getLogId()));
}

void Engine::setGroupRxVolume(const char* id, int32_t left, int32_t right) {
    // The volumes pass through unchanged and are logged as "left,right".
    ENGINE_GROUP_OP("setGroupRxVolume", g->setRxVolume(left, right),
                    TESSAL_LOGD(kEngineGroupsTag, "setGroupRxVolume/set rx volume on group '%s' : %d,%d", g->getLogId(),
                                left, right));
}

void Engine::setGroupRules(const char* id, const char* rulesJson) {
    // The rules are copied into a string first, so [=] captures the text and not the caller's
    // pointer.
    const std::string rules = text(rulesJson);
    ENGINE_GROUP_OP("setGroupRules", g->setRules(rules.c_str()),
                    TESSAL_LOGD(kEngineGroupsTag, "setGroupRules setting rules on group '%s'", g->getLogId()));
}

void Engine::registerGroupRtpHandler(const char* id, uint16_t payloadId) {
    ENGINE_GROUP_OP("registerGroupRtpHandler", g->registerRtpHandler(payloadId),
                    TESSAL_LOGD(kEngineGroupsTag, "registerGroupRtpHandler/register payload ID %u on group '%s'",
                                static_cast<unsigned>(payloadId), g->getLogId()));
}

void Engine::unregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    ENGINE_GROUP_OP("unregisterGroupRtpHandler", g->unregisterRtpHandler(payloadId),
                    TESSAL_LOGD(kEngineGroupsTag, "unregisterGroupRtpHandler/unregister payload ID %u on group '%s'",
                                static_cast<unsigned>(payloadId), g->getLogId()));
}

#undef ENGINE_GROUP_OP

// Forwards the drained SSRC to the group found when the task runs. An id that is gone gets only a
// warning.
void Engine::onNotifyGroupInboundRtpProcessorDrained(const char* id, uint32_t ssrc) {
    postGroupOperation(
        "onNotifyGroupInboundRtpProcessorDrained", id,
        [ssrc](Group* g, const std::string&) {
            TESSAL_LOGD(kEngineGroupsTag, "onNotifyInboundRtpProcessorDrained on group '%s' for ssrc %u", g->getLogId(),
                        ssrc);
            g->notifyInboundRtpProcessorDrained(ssrc);
        },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "onNotifyInboundRtpProcessorDrained '%s' not found",
                        LimitedLog::Quoted(gid).c_str());
        });
}

// The sends hand the block to the group, which frees it.
void Engine::sendGroupBlob(const char* id, const uint8_t* bytes, uint64_t size, const char* blobInfoJson) {
    // A shared_ptr is used because std::function needs a copyable callable. When the group is
    // missing or the task is dropped unrun, the last copy frees the block.
    Block block = std::make_shared<OwnedBlock>(bytes);
    postGroupOperation(
        "sendGroupBlob", id,
        [block, size, info = text(blobInfoJson)](Group* g, const std::string&) {
            TESSAL_LOGD(kEngineGroupsTag, "sendGroupBlob/send blob of %zu bytes on group '%s'",
                        static_cast<size_t>(size), g->getLogId());
            // take() hands the bytes to the group, so this block's destructor no longer frees
            // them.
            g->sendBlob(block->take(), static_cast<size_t>(size), info.c_str(), true, false);
        },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "sendGroupBlob/group '%s' not found", LimitedLog::Quoted(gid).c_str());
        });
}

void Engine::sendGroupRtp(const char* id, const uint8_t* bytes, uint64_t size, const char* rtpHeaderJson) {
    // Same ownership as sendGroupBlob: a taken block passes to the group, and an untaken one is
    // freed with the task.
    Block block = std::make_shared<OwnedBlock>(bytes);
    postGroupOperation(
        "sendGroupRtp", id,
        [block, size, header = text(rtpHeaderJson)](Group* g, const std::string&) {
            TESSAL_LOGD(kEngineGroupsTag, "sendGroupRtp/send rtp payload of %zu bytes on group '%s'",
                        static_cast<size_t>(size), g->getLogId());
            g->sendRtp(block->take(), static_cast<size_t>(size), header.c_str(), true);
        },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "sendGroupRtp/group '%s' not found", LimitedLog::Quoted(gid).c_str());
        });
}

void Engine::sendGroupRaw(const char* id, const uint8_t* bytes, uint64_t size, const char* json) {
    // Same ownership as sendGroupBlob.
    Block block = std::make_shared<OwnedBlock>(bytes);
    postGroupOperation(
        "sendGroupRaw", id,
        [block, size, params = text(json)](Group* g, const std::string&) {
            TESSAL_LOGD(kEngineGroupsTag, "sendGroupRaw/send raw payload of %zu bytes on group '%s'",
                        static_cast<size_t>(size), g->getLogId());
            g->sendRaw(block->take(), static_cast<size_t>(size), params.c_str(), true, false);
        },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "sendGroupRaw/group '%s' not found", LimitedLog::Quoted(gid).c_str());
        });
}

void Engine::beginGroupTx(const char* id, int32_t priority, uint32_t flags) {
    postGroupOperation(
        "beginGroupTx", id,
        [priority, flags](Group* g, const std::string&) {
            TESSAL_LOGD(kEngineGroupsTag, "beginGroupTx/starting tx on group '%s' with priority %d", g->getLogId(),
                        priority);
            // Priority is cut to 8 bits and flags to 16, so a priority of 300 reaches the group as
            // 44.
            g->beginTx(static_cast<uint8_t>(priority), static_cast<uint16_t>(flags));
        },
        [this](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "beginGroupTx/group '%s' not found", LimitedLog::Quoted(gid).c_str());
            // A missing group is reported as onGroupTxFailed with status -9.
            deliverTxFailed(gid, -9);
        });
}

void Engine::beginGroupTxAdvanced(const char* id, const char* advancedTxJson, bool reBegin) {
    postGroupOperation(
        "beginGroupTxAdvanced", id,
        [params = text(advancedTxJson), reBegin](Group* g, const std::string&) {
            TESSAL_LOGD(kEngineGroupsTag, "beginGroupTxAdvanced/starting tx on group '%s'", g->getLogId());
            g->beginTxAdvanced(params.c_str(), reBegin);
        },
        [this](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "beginGroupTxAdvanced/group '%s' not found", LimitedLog::Quoted(gid).c_str());
            deliverTxFailed(gid, -9);
        });
}

void Engine::endGroupTx(const char* id) {
    postGroupOperation(
        "endGroupTx", id,
        [this](Group* g, const std::string& gid) {
            TESSAL_LOGD(kEngineGroupsTag, "endGroupTx/ending tx on group '%s'", g->getLogId());
            // Ending uses code 2. onGroupTxEnded with status 2 follows only a reported start, and
            // clearing the flag keeps a second end from sending another event.
            g->endTx(2);
            if (g->_txStartedReported) {
                g->_txStartedReported = false;
                if (_groupSubscriber != nullptr) {
                    ConfigurationObjects::GroupTxDetail detail;
                    detail.id = gid;
                    detail.status = 2;
                    nlohmann::json j;
                    j = detail;
                    _groupSubscriber->onGroupTxEnded(
                        gid.c_str(), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
                }
            }
        },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "endGroupTx/group '%s' not found", LimitedLog::Quoted(gid).c_str());
        });
}

void Engine::requestGroupTimelineReport(const char* id, const char* queryJson) {
    // This debug line, with the engine's address, is written on the caller's thread; the rest runs
    // queued.
    TESSAL_LOGD(kEngineGroupsTag, "{%p} requestGroupTimelineReport %s", static_cast<void*>(this),
                LimitedLog::Quoted(id).c_str());
    postGroupOperation(
        "requestGroupTimelineReport", id,
        [query = text(queryJson)](Group* g, const std::string&) { g->requestTimelineReport(query.c_str()); },
        [this](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "requestGroupTimelineReport/group '%s' not found",
                        LimitedLog::Quoted(gid).c_str());
            if (_groupSubscriber != nullptr) {
                // The failure event carries a null detail.
                _groupSubscriber->onGroupTimelineReportFailed(gid.c_str(), nullptr);
            }
        });
}

void Engine::addGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes, uint64_t size) {
    TESSAL_LOGD(kEngineGroupsTag, "{%p} addGroupTimelineEvent %s", static_cast<void*>(this),
                LimitedLog::Quoted(id).c_str());
    Block block = std::make_shared<OwnedBlock>(bytes);
    postGroupOperation(
        "addGroupTimelineEvent", id,
        [block, size, event = text(eventJson)](Group* g, const std::string&) {
            // get() leaves ownership with the task. The bytes are freed when the task's last copy
            // goes, so the pointer is valid for the group only during this call.
            g->addTimelineEvent(event.c_str(), block->get(), static_cast<size_t>(size));
        },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "addGroupTimelineEvent/group '%s' not found",
                        LimitedLog::Quoted(gid).c_str());
        });
}

void Engine::updateGroupTimelineEvent(const char* id, const char* eventJson, const uint8_t* bytes, uint64_t size) {
    TESSAL_LOGD(kEngineGroupsTag, "{%p} updateGroupTimelineEvent %s", static_cast<void*>(this),
                LimitedLog::Quoted(id).c_str());
    Block block = std::make_shared<OwnedBlock>(bytes);
    postGroupOperation(
        "updateGroupTimelineEvent", id,
        [block, size, event = text(eventJson)](Group* g, const std::string&) {
            // Same ownership as addGroupTimelineEvent: the task keeps the bytes and frees them
            // afterwards.
            g->updateTimelineEvent(event.c_str(), block->get(), static_cast<size_t>(size));
        },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "updateGroupTimelineEvent/group '%s' not found",
                        LimitedLog::Quoted(gid).c_str());
        });
}

void Engine::deleteGroupTimelineEvent(const char* id, const char* eventJson) {
    TESSAL_LOGD(kEngineGroupsTag, "{%p} deleteGroupTimelineEvent %s", static_cast<void*>(this),
                LimitedLog::Quoted(id).c_str());
    postGroupOperation(
        "deleteGroupTimelineEvent", id,
        [event = text(eventJson)](Group* g, const std::string&) { g->deleteTimelineEvent(event.c_str()); },
        [](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "deleteGroupTimelineEvent/group '%s' not found",
                        LimitedLog::Quoted(gid).c_str());
        });
}

void Engine::requestGroupHealthReport(const char* id) {
    TESSAL_LOGD(kEngineGroupsTag, "{%p} requestGroupHealthReport %s", static_cast<void*>(this),
                LimitedLog::Quoted(id).c_str());
    postGroupOperation(
        "requestGroupHealthReport", id, [](Group* g, const std::string&) { g->reportHealth(); },
        [this](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "requestGroupHealthReport/group '%s' not found",
                        LimitedLog::Quoted(gid).c_str());
            // A missing group gets onGroupHealthReportFailed with a null detail.
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupHealthReportFailed(gid.c_str(), nullptr);
            }
        });
}

void Engine::requestGroupStatsReport(const char* id) {
    TESSAL_LOGD(kEngineGroupsTag, "{%p} requestGroupStatsReport %s", static_cast<void*>(this),
                LimitedLog::Quoted(id).c_str());
    postGroupOperation(
        "requestGroupStatsReport", id, [](Group* g, const std::string&) { g->reportStats(); },
        [this](const std::string& gid) {
            TESSAL_LOGW(kEngineGroupsTag, "requestGroupStatsReport/group '%s' not found",
                        LimitedLog::Quoted(gid).c_str());
            // A missing group gets onGroupStatsReportFailed with a null detail.
            if (_groupSubscriber != nullptr) {
                _groupSubscriber->onGroupStatsReportFailed(gid.c_str(), nullptr);
            }
        });
}

// ---- Presence ----

void Engine::updatePresenceForGroup(const char* groupId) {
    // Queued rather than run at once, even when called from a main-queue task such as creation. A
    // group deleted in the meantime is skipped.
    _mainQ->submit("updatePresenceForGroup", [this, id = text(groupId)] {
        Group* group = findGroup(id);
        if (group == nullptr) {
            return;
        }
        ConfigurationObjects::PresenceDescriptorGroupItem item;
        item.groupId = id;
        // Status bits: 1 joined, 2 active transport connected, 4 audio group with rx or tx muted.
        // A joined, connected audio group with tx muted gives 7; an unjoined, unconnected group
        // gives 0.
        uint16_t status = group->isJoined() ? 1 : 0;
        if (group->isActiveTransportConnected()) {
            status |= 2;
        }
        if (group->getType() == ConfigurationObjects::Group::gtAudio) {
            if (group->isRxMuted() || group->isTxMuted()) {
                status |= 4;
            }
            // Only audio groups carry an alias; other types leave it at its default.
            item.alias = group->getConfig().alias;
        }
        item.status = status;
        // The item goes to each presence group this group has affinity with.
        for (const auto& entry : _groups) {
            Group* presence = entry.second;
            if (presence->getType() == ConfigurationObjects::Group::gtPresence &&
                group->hasPresenceGroupAffinity(entry.first.c_str())) {
                presence->updatePresenceDescriptorGroupItem(item);
            }
        }
    });
}

void Engine::updatePresenceDescriptor(const char* id, const char* descriptorJson, bool force) {
    _mainQ->submit("updatePresenceDescriptor", [this, id = text(id), json = text(descriptorJson), force] {
        ConfigurationObjects::PresenceDescriptor descriptor;
        // A descriptor that fails to deserialize stops here with a debug line, and no group is
        // updated.
        if (!descriptor.deserialize(json.c_str())) {
            TESSAL_LOGD(kEngineGroupsTag, "updatePresenceDescriptor exception detected");
            return;
        }
        for (const auto& entry : _groups) {
            Group* group = entry.second;
            // An empty id reaches every presence group. Otherwise only the presence group of that
            // id is updated, and a non-presence group of that id is ignored.
            if (group->getType() == ConfigurationObjects::Group::gtPresence && (id.empty() || entry.first == id)) {
                group->updatePresenceDescriptor(descriptor, force);
            }
        }
    });
}

// ---- Services groups call ----

IDatagramSocketConnection* Engine::createDatagramSocketConnection(const char* appTransportName, const char* name,
                                                                  int queueKind, IPacketReceiver* receiver,
                                                                  uint64_t connectionId) {
    // A null or empty transport name gives a plain UDP connection.
    if (appTransportName == nullptr || *appTransportName == '\0') {
        return new UdpSocketConnection(name, queueKind, receiver, connectionId);
    }
    // A named connection goes through the application's network device of
    // that name (the lowest id among equal names); no device, no connection.
    RegistryNetworkDevice* device = findNetworkDevice(appTransportName);
    if (device == nullptr) {
        TESSAL_LOGW(kEngineGroupsTag, "createDatagramSocketConnection '%s': no application network device named '%s'",
                    name != nullptr ? name : "", LimitedLog::Quoted(appTransportName).c_str());
        return nullptr;
    }
    auto* transport = new AppTransport(name, queueKind, receiver, connectionId,
                                       static_cast<int16_t>(device->descriptor.deviceId), device->callback);
    device->release();
    // The caller owns the connection and hands it back to destroyDatagramSocketConnection.
    return transport;
}

void Engine::destroyDatagramSocketConnection(IDatagramSocketConnection* connection) {
    if (connection == nullptr) {
        return;
    }
    // The connection is stopped before it is deleted.
    connection->stop();
    delete connection;
}

void Engine::advertiseGroup(const char* groupId, int32_t type, const char* rxAddress, int32_t rxPort,
                            const char* txAddress, int32_t txPort) {
    TESSAL_LOGD(kEngineGroupsTag, "{%p} advertiseGroup %s", static_cast<void*>(this),
                LimitedLog::Quoted(groupId).c_str());
    _mainQ->submit("advertiseGroup", [this, id = text(groupId), type, rx = text(rxAddress), rxPort,
                                      tx = text(txAddress), txPort] {
        // Only a group that exists when the task runs is advertised. Any other id is dropped
        // without a line, so advertising an unknown id leaves the advertised count unchanged.
        if (_discoveryManager != nullptr && findGroup(id) != nullptr) {
            _discoveryManager->advertiseGroup(id.c_str(), type, rx.c_str(), rxPort, tx.c_str(), txPort);
        }
    });
}

void Engine::unadvertiseGroup(const char* groupId) {
    TESSAL_LOGD(kEngineGroupsTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this),
                LimitedLog::Quoted(groupId).c_str());
    // No look-up: the group may be gone already.
    _mainQ->submit("unadvertiseGroup", [this, id = text(groupId)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->unadvertiseGroup(id.c_str());
        }
    });
}
