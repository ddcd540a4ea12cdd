// The engine's intake of group, timeline, engine and recording events, and
// the subscriber setters.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/IBridgeNotifications.h"
#include "tessal/engine/IKeltohubNotifications.h"
#include "tessal/group/Group.h"

namespace {

// Tag passed to every log and trace call in this file, so all intake lines share one source name.
const char* const kEngineIntakeTag = "Engine";

// A producer may pass a null detail; subscribers get the empty text.
std::string intakeText(const char* s) {
    // The copy outlives the producer's buffer, so a queued task can still read it after the
    // producer's call has returned.
    return s != nullptr ? std::string(s) : std::string();
}

// Checked before each debug line so that formatting and quoting of ids and content are skipped
// when debug logging is off; a missing logger counts as off.
bool debugOn() {
    ILogger* logger = Logging::getLogger();
    return logger != nullptr && logger->isLevelEnabled(ILogger::Debug);
}

// The received bytes of a data event, owned by its task: released when the
// task has run or when a disabled executor drops it unrun.
using Bytes = std::shared_ptr<std::vector<uint8_t>>;
// Always returns a non-null vector, so deliverers can dereference it without a check; a null
// pointer or a zero size yields an empty vector with size 0.
Bytes copyBytes(const uint8_t* bytes, uint64_t size) {
    auto copy = std::make_shared<std::vector<uint8_t>>();
    if (bytes != nullptr && size > 0) {
        copy->assign(bytes, bytes + size);
    }
    return copy;
}

}  // namespace

// ---- Subscriber setters ----

void Engine::setEngineNotificationSubscriber(IEngineNotifications* subscriber) {
    // The assignment is itself a queued task, so it never runs at the same moment as a delivery on
    // that queue reading the subscriber; a null subscriber turns the matching deliveries off.
    _mainQ->submit("setEngineNotificationSubscriber", [this, subscriber] { _engineSubscriber = subscriber; });
}

void Engine::setGroupNotificationSubscriber(IGroupNotifications* subscriber) {
    // runGroupIntake reads this pointer once per task, after lookup and before the dedup switch.
    _mainQ->submit("setGroupNotificationSubscriber", [this, subscriber] { _groupSubscriber = subscriber; });
}

void Engine::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber) {
    _mainQ->submit("setBridgeNotificationSubscriber", [this, subscriber] { _bridgeSubscriber = subscriber; });
}

void Engine::setKeltohubNotificationSubscriber(IKeltohubNotifications* subscriber) {
    _mainQ->submit("setKeltohubNotificationSubscriber", [this, subscriber] { _keltohubSubscriber = subscriber; });
}

void Engine::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber) {
    _mainQ->submit("setAudioRecordingNotificationSubscriber",
                   [this, subscriber] { _recordingSubscriber = subscriber; });
}

// Engine is itself an IGroupNotifications, so callers given this pointer reach the on* methods
// below, which queue each event instead of handling it inline.
IGroupNotifications* Engine::getGroupNotifications() { return this; }

// Exact-match lookup; returns nullptr when no group has the id. It is called from runGroupIntake,
// which runs as a main-queue task.
Group* Engine::findGroup(const std::string& id) const {
    auto it = _groups.find(id);
    return it != _groups.end() ? it->second : nullptr;
}

// ---- The intake ----

void Engine::postGroupEvent(const char* name, const char* id, IntakeRule_t rule, GroupDelivery deliver,
                            std::string content) {
    // name is captured as a pointer, so it must outlive the task; every caller passes a string
    // literal. id is copied because the producer's buffer may be gone when the task runs.
    _mainQ->submit(name, [this, name, id = intakeText(id), rule, deliver = std::move(deliver),
                          content = std::move(content)] { runGroupIntake(name, id, rule, deliver, content); });
}

void Engine::runGroupIntake(const char* name, const std::string& id, IntakeRule_t rule,
                            const GroupDelivery& deliver, const std::string& content) {
    // Asset events leave the group path here: runAssetIntake gets the rule, id, content and
    // deliverer, and none of the lookup, flag or presence steps below apply to them.
    if (rule == irAssetDiscovered || rule == irAssetRediscovered || rule == irAssetUndiscovered) {
        runAssetIntake(rule, id, content, deliver);
        return;
    }
    if (rule == irNode && debugOn()) {
        logNodeEvent(name, id, content);
    }
    // irNoLookup leaves group null for the timeline, health and stats events; the check after the
    // data block stops every other rule that finds no group, so later code that dereferences group
    // never sees null.
    Group* group = rule != irNoLookup ? findGroup(id) : nullptr;
    if (rule == irBlob || rule == irRtpData || rule == irRawData) {
        // The lines show the id as its group does, or in the same printable
        // form made here for an id no group has.
        std::optional<LimitedLog::Quoted> quoted;
        // Quoted is built only when no group can supply the id's log form, and it lives in this
        // scope so shownId stays valid for both log lines.
        if (group == nullptr) {
            quoted.emplace(id);
        }
        const char* shownId = group != nullptr ? group->getLogId() : quoted->c_str();
        if (debugOn()) {
            TESSAL_LOGD(kEngineIntakeTag, "%s: %s", name, shownId);
        }
        if (group == nullptr) {
            TESSAL_LOGE(kEngineIntakeTag, "%s: %s for an unknown group!", name, shownId);
            return;
        }
    }
    // Any other looked-up rule, irForward included, drops an event for an unknown id silently;
    // only the three data rules log that case as an error.
    if (rule != irNoLookup && group == nullptr) {
        return;
    }

    // Tracing comes before the dedup switch, so a repeated TxStarted is still traced even when it
    // is not delivered again.
    if (rule == irTxStarted || rule == irTxEnded || rule == irTraced) {
        if (ILogger* logger = Logging::getLogger()) {
            logger->traceEvent(group, kEngineIntakeTag, name);
        }
    }

    IGroupNotifications* subscriber = _groupSubscriber;
    // The paired rules keep one flag per group so the subscriber sees alternating pairs: Joined,
    // Joined, Left delivers one Joined and one Left, and a Left with no reported Joined is
    // dropped. With no subscriber, nothing is delivered and the flag is left as it was, so a
    // Joined that arrives after a subscriber is set is still reported.
    switch (rule) {
        case irJoined:
            // The flag moves only together with a delivery.
            if (subscriber == nullptr || group->_joinedReported) {
                return;
            }
            group->_joinedReported = true;
            break;
        case irLeft:
            if (subscriber == nullptr || !group->_joinedReported) {
                return;
            }
            group->_joinedReported = false;
            break;
        case irTxStarted:
            if (subscriber == nullptr || group->_txStartedReported) {
                return;
            }
            group->_txStartedReported = true;
            break;
        case irTxEnded:
            if (subscriber == nullptr || !group->_txStartedReported) {
                return;
            }
            group->_txStartedReported = false;
            break;
        // A blob addressed to another node, or one whose info cannot be parsed, is dropped before
        // any delivery.
        case irBlob:
            if (!isBlobForThisNode(*group, content)) {
                return;
            }
            break;
        default:
            break;
    }

    // A null subscriber skips only the delivery; the presence step below still runs.
    if (subscriber != nullptr) {
        deliver(subscriber, id.c_str());
    }

    // irConnected is a looked-up rule, so group is known to be non-null here.
    if (rule == irConnected && group->getType() == ConfigurationObjects::Group::gtPresence) {
        // A presence group that (re)connects announces every group again.
        std::vector<std::string> ids;
        // Copying the ids first keeps the loop independent of any change that
        // updatePresenceForGroup makes to _groups.
        ids.reserve(_groups.size());
        for (const auto& entry : _groups) {
            ids.push_back(entry.first);
        }
        for (const std::string& each : ids) {
            updatePresenceForGroup(each.c_str());
        }
    }
}

bool Engine::isBlobForThisNode(const Group& group, const std::string& content) const {
    // The false argument makes the parse return a discarded value instead of throwing on bad JSON,
    // and that value is tested next. Empty content is not parsed at all.
    nlohmann::json info = content.empty() ? nlohmann::json() : nlohmann::json::parse(content, nullptr, false);
    if (content.empty() || info.is_discarded()) {
        TESSAL_LOGW(kEngineIntakeTag, "onGroupBlobReceived: %s cannot deserialize blob info", group.getLogId());
        return false;
    }
    // Only the target matters here; the group has checked the rest.
    std::string target;
    // A non-object value, or a target that is missing or is not a string, leaves target empty, and
    // the blob is then accepted.
    if (info.is_object()) {
        auto it = info.find("target");
        if (it != info.end() && it->is_string()) {
            target = it->get<std::string>();
        }
    }
    if (target.empty()) {
        return true;
    }
    // Empty target, text that does not parse as a UUID, and the null UUID all accept the blob; a
    // valid UUID accepts it only when it equals _nodeIdBytes.
    uint8_t bytes[16];
    if (!Utils::stringToUuid(target.c_str(), bytes) || Utils::isNullUuid(bytes)) {
        return true;
    }
    return Utils::compareUuids(bytes, _nodeIdBytes) == 0;
}

void Engine::postEngineEvent(const char* name, const char* detail,
                             void (IEngineNotifications::*operation)(const char*)) {
    // The subscriber is read when the task runs, not when the event is posted; operation is a
    // member pointer, called on that subscriber with the copied detail.
    _mainQ->submit(name, [this, detail = intakeText(detail), operation] {
        if (_engineSubscriber != nullptr) {
            (_engineSubscriber->*operation)(detail.c_str());
        }
    });
}

void Engine::postRecordingEvent(const char* name, const char* id, const char* detail,
                                void (IAudioRecordingNotifications::*operation)(const char*, const char*)) {
    // Works like postEngineEvent with an added id; both strings are copied, so neither producer
    // buffer has to outlive the call.
    _mainQ->submit(name, [this, id = intakeText(id), detail = intakeText(detail), operation] {
        if (_recordingSubscriber != nullptr) {
            (_recordingSubscriber->*operation)(id.c_str(), detail.c_str());
        }
    });
}

// The events of one shape differ only in name, rule and subscriber operation.
#define ENGINE_DETAIL_EVENT(op, rule)                                                                             \
    void Engine::op(const char* id, const char* detail) {                                                         \
        postGroupEvent(#op, id, rule,                                                                             \
                       [d = intakeText(detail)](IGroupNotifications* s, const char* i) { s->op(i, d.c_str()); }); \
    }

// The deliverer always carries its own copy of content; readsContent(rule) decides whether the
// intake also gets one, for example for the node debug line or the asset handling.
#define ENGINE_CONTENT_EVENT(op, rule)                                                                            \
    void Engine::op(const char* id, const char* content, const char* detail) {                                    \
        postGroupEvent(#op, id, rule,                                                                             \
                       [c = intakeText(content), d = intakeText(detail)](IGroupNotifications* s, const char* i) { \
                           s->op(i, c.c_str(), d.c_str());                                                        \
                       },                                                                                         \
                       readsContent(rule) ? intakeText(content) : std::string());                                  \
    }

// The rule chooses the handling in runGroupIntake: irForward only needs a known group, irTraced
// also traces, and the Joined/Left and TxStarted/TxEnded rules dedupe through per-group flags.
ENGINE_DETAIL_EVENT(onGroupCreated, irForward)
ENGINE_DETAIL_EVENT(onGroupCreateFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupDeleted, irForward)
ENGINE_DETAIL_EVENT(onGroupConnected, irConnected)
ENGINE_DETAIL_EVENT(onGroupConnectFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupDisconnected, irForward)
ENGINE_DETAIL_EVENT(onGroupJoined, irJoined)
ENGINE_DETAIL_EVENT(onGroupJoinFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupLeft, irLeft)
ENGINE_DETAIL_EVENT(onGroupTxStarted, irTxStarted)
ENGINE_DETAIL_EVENT(onGroupTxEnded, irTxEnded)
ENGINE_DETAIL_EVENT(onGroupTxFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupTxUsurpedByPriority, irForward)
ENGINE_DETAIL_EVENT(onGroupMaxTxTimeExceeded, irForward)
ENGINE_DETAIL_EVENT(onGroupRxStarted, irTraced)
ENGINE_DETAIL_EVENT(onGroupRxEnded, irTraced)
ENGINE_CONTENT_EVENT(onGroupRxSpeakersChanged, irForward)
ENGINE_DETAIL_EVENT(onGroupRxMuted, irTraced)
ENGINE_DETAIL_EVENT(onGroupRxUnmuted, irTraced)
ENGINE_DETAIL_EVENT(onGroupTxMuted, irTraced)
ENGINE_DETAIL_EVENT(onGroupTxUnmuted, irTraced)
ENGINE_CONTENT_EVENT(onGroupNodeDiscovered, irNode)
ENGINE_CONTENT_EVENT(onGroupNodeRediscovered, irNode)
ENGINE_CONTENT_EVENT(onGroupNodeUndiscovered, irNode)
ENGINE_CONTENT_EVENT(onGroupAssetDiscovered, irAssetDiscovered)
ENGINE_CONTENT_EVENT(onGroupAssetRediscovered, irAssetRediscovered)
ENGINE_CONTENT_EVENT(onGroupAssetUndiscovered, irAssetUndiscovered)
ENGINE_DETAIL_EVENT(onGroupBlobSent, irForward)
ENGINE_DETAIL_EVENT(onGroupBlobSendFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupRtpSent, irForward)
ENGINE_DETAIL_EVENT(onGroupRtpSendFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupRawSent, irForward)
ENGINE_DETAIL_EVENT(onGroupRawSendFailed, irForward)
ENGINE_CONTENT_EVENT(onGroupTimelineReport, irForward)
ENGINE_DETAIL_EVENT(onGroupTimelineReportFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupHealthReportFailed, irForward)
ENGINE_DETAIL_EVENT(onGroupStatsReportFailed, irForward)
ENGINE_CONTENT_EVENT(onGroupRxDtmf, irForward)
ENGINE_DETAIL_EVENT(onGroupReconfigured, irForward)
ENGINE_DETAIL_EVENT(onGroupReconfigurationFailed, irForward)

// The six forwarded without a group lookup, with their debug line on the
// producer's thread. The content (a report, a timeline event) holds the
// group's id and what talkers sent: quoted like the id.
#define ENGINE_UNLOOKED_EVENT(op)                                                                                 \
    void Engine::op(const char* id, const char* content, const char* detail) {                                    \
        if (debugOn()) {                                                                                          \
            TESSAL_LOGD(kEngineIntakeTag, "{%p} " #op " %s, '%s'", static_cast<void*>(this),                      \
                        LimitedLog::Quoted(id).c_str(), LimitedLog::Quoted(content).c_str());                     \
        }                                                                                                         \
        postGroupEvent(#op, id, irNoLookup,                                                                       \
                       [c = intakeText(content), d = intakeText(detail)](IGroupNotifications* s, const char* i) { \
                           s->op(i, c.c_str(), d.c_str());                                                        \
                       });                                                                                        \
    }

ENGINE_UNLOOKED_EVENT(onGroupTimelineEventStarted)
ENGINE_UNLOOKED_EVENT(onGroupTimelineEventUpdated)
ENGINE_UNLOOKED_EVENT(onGroupTimelineEventEnded)
ENGINE_UNLOOKED_EVENT(onGroupTimelineGroomed)
ENGINE_UNLOOKED_EVENT(onGroupHealthReport)
ENGINE_UNLOOKED_EVENT(onGroupStatsReport)

#undef ENGINE_DETAIL_EVENT
#undef ENGINE_CONTENT_EVENT
#undef ENGINE_UNLOOKED_EVENT

void Engine::onGroupMembershipCountChanged(const char* id, uint64_t count, const char* detail) {
    // count is captured by value, and like any irForward event it is delivered only for a known
    // group.
    postGroupEvent("onGroupMembershipCountChanged", id, irForward,
                   [count, d = intakeText(detail)](IGroupNotifications* s, const char* i) {
                       s->onGroupMembershipCountChanged(i, count, d.c_str());
                   });
}

void Engine::onGroupRxVolumeChanged(const char* id, int32_t left, int32_t right, const char* detail) {
    // The left and right values are captured and passed to the subscriber unchanged.
    postGroupEvent("onGroupRxVolumeChanged", id, irForward,
                   [left, right, d = intakeText(detail)](IGroupNotifications* s, const char* i) {
                       s->onGroupRxVolumeChanged(i, left, right, d.c_str());
                   });
}

void Engine::onGroupBlobReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                                 const char* detail) {
    // content is copied once because it is used twice: in the deliverer, and as the intake content
    // from which isBlobForThisNode reads the target.
    std::string c = intakeText(content);
    postGroupEvent(
        "onGroupBlobReceived", id, irBlob,
        [c, b = copyBytes(bytes, size), d = intakeText(detail)](IGroupNotifications* s, const char* i) {
            s->onGroupBlobReceived(i, c.c_str(), b->data(), b->size(), d.c_str());
        },
        c);
}

void Engine::onGroupRtpReceived(const char* id, const char* content, const uint8_t* bytes, uint64_t size,
                                const char* detail) {
    // The RTP content is not handed to the intake, so no target filter applies; the group lookup
    // alone gates delivery.
    postGroupEvent("onGroupRtpReceived", id, irRtpData,
                   [c = intakeText(content), b = copyBytes(bytes, size), d = intakeText(detail)](IGroupNotifications* s,
                                                                                                 const char* i) {
                       s->onGroupRtpReceived(i, c.c_str(), b->data(), b->size(), d.c_str());
                   });
}

void Engine::onGroupRawReceived(const char* id, const uint8_t* bytes, uint64_t size, const char* detail) {
    // Raw events take the same unknown-group error path as blob and RTP events; with no bytes, the
    // subscriber gets size 0.
    postGroupEvent("onGroupRawReceived", id, irRawData,
                   [b = copyBytes(bytes, size), d = intakeText(detail)](IGroupNotifications* s, const char* i) {
                       s->onGroupRawReceived(i, b->data(), b->size(), d.c_str());
                   });
}

// ---- Engine and recording events ----

void Engine::onEngineAudioDevicesRefreshed(const char* detail) {
    // Engine events need no group; the queued task only checks that an engine subscriber is set.
    postEngineEvent("onEngineAudioDevicesRefreshed", detail, &IEngineNotifications::onEngineAudioDevicesRefreshed);
}

void Engine::onEngineGroupByGroupPcmPowerLevels(const char* detail) {
    postEngineEvent("onEngineGroupByGroupPcmPowerLevels", detail,
                    &IEngineNotifications::onEngineGroupByGroupPcmPowerLevels);
}

void Engine::onEngineAudioDeviceEvent(const char* detail) {
    postEngineEvent("onEngineAudioDeviceEvent", detail, &IEngineNotifications::onEngineAudioDeviceEvent);
}

void Engine::onAudioRecordingStarted(const char* id, const char* detail) {
    // Recording events carry an id but skip any group lookup; the subscriber gets the id as given,
    // or empty text when it is null.
    postRecordingEvent("onAudioRecordingStarted", id, detail, &IAudioRecordingNotifications::onAudioRecordingStarted);
}

void Engine::onAudioRecordingFailed(const char* id, const char* detail) {
    postRecordingEvent("onAudioRecordingFailed", id, detail, &IAudioRecordingNotifications::onAudioRecordingFailed);
}

void Engine::onAudioRecordingEnded(const char* id, const char* detail) {
    postRecordingEvent("onAudioRecordingEnded", id, detail, &IAudioRecordingNotifications::onAudioRecordingEnded);
}
