// The flat API's group and bridge calls: each checks that the library is
// initialised and started, copies what the caller handed over, and posts the
// engine operation to "apiCallQ" (directly, or through the pacer's topology
// lane for creation, join and leave).

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"

using namespace ApiInternal;

namespace {

// Tag of every debug and error line this unit writes, so all group and bridge calls share one log
// tag.
constexpr const char* kTessalApiGroupsTag = "====TessalInterface====";

// A copy of exactly size bytes for an engine operation, which takes it over
// (allocated with new[], as the engine expects). A task that never runs frees
// it with its closure.
struct ByteCopy {
    // Owns the copy until release() hands it over. If the block was never released, destroying the
    // ByteCopy frees it with delete[], which matches the new[] below.
    std::unique_ptr<uint8_t[]> bytes;

    // With a null source or a size of 0, nothing is allocated and bytes stays null. For example,
    // (nullptr, 8) and (buffer, 0) both leave release() returning null.
    ByteCopy(const uint8_t* source, size_t size) {
        if (source != nullptr && size != 0) {
            bytes.reset(new uint8_t[size]);
            std::memcpy(bytes.get(), source, size);
        }
    }
    // Hands the block to the engine; null when nothing was copied.
    const uint8_t* release() { return bytes.release(); }
};

// The strict reading of the advanced transmit parameters: every key optional,
// but a present key must have its member's type; an empty text, a text that
// is not JSON and one that is not an object are refused.
bool readAdvancedTxParams(const std::string& text, bool& reBegin) {
    // Cleared first, so every refusal path leaves the caller's flag false and never with a value
    // from an earlier call.
    reBegin = false;
    // Text that is empty after copyApiText is refused before parsing.
    if (text.empty()) {
        return false;
    }
    // Every failure inside is caught below and becomes a false return: a parse error, a get<bool>
    // or get<std::string> on a value of another type, and the invalid_argument thrown for a bad
    // number.
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        // A valid JSON array or scalar, such as "[1]" or "5", is still refused. Keys not named
        // below are never looked at, so an unknown key does not cause a refusal.
        if (!j.is_object()) {
            return false;
        }
        // Any JSON number (or boolean) is of a number member's type; it is
        // not converted here, which for a floating number beyond the 64-bit
        // range would be undefined: the engine's reader takes the value.
        auto number = [&](const nlohmann::json& value) {
            // Booleans are accepted where a number is expected, so {"priority": true} passes but
            // {"priority": "3"} throws.
            if (!value.is_number() && !value.is_boolean()) {
                throw std::invalid_argument("not a number");
            }
        };
        // Checks a number member only when its key is present; an absent key is accepted.
        auto member = [&](const char* key) {
            if (j.contains(key)) {
                number(j.at(key));
            }
        };
        // nlohmann's get<bool> throws on anything that is not a JSON boolean. So {"muted": 1} is
        // refused, even though a number member would take 1.
        auto boolean = [&](const char* key) {
            if (j.contains(key)) {
                (void)j.at(key).get<bool>();
            }
        };
        // get<std::string> throws unless the value is a JSON string, so {"alias": 7} is refused.
        auto string = [&](const char* key) {
            if (j.contains(key)) {
                (void)j.at(key).get<std::string>();
            }
        };
        member("flags");
        member("priority");
        member("subchannelTag");
        boolean("includeNodeId");
        string("alias");
        boolean("muted");
        member("txId");
        // When "audioUri" is present it must be an object. Its own "uri" and "repeatCount" are
        // optional but must be typed, following the same rules as the top-level members.
        if (j.contains("audioUri")) {
            const auto& uri = j.at("audioUri");
            if (!uri.is_object()) {
                return false;
            }
            if (uri.contains("uri")) {
                (void)uri.at("uri").get<std::string>();
            }
            if (uri.contains("repeatCount")) {
                number(uri.at("repeatCount"));
            }
        }
        member("aliasSpecializer");
        boolean("receiverRxMuteForAliasSpecializer");
        // Validated like the other booleans, then read. Of all the members, only reBegin is taken
        // out here; the engine receives the whole text and reads the rest itself.
        boolean("reBegin");
        if (j.contains("reBegin")) {
            reBegin = j.at("reBegin").get<bool>();
        }
        return true;
    } catch (...) {
        // Any exception counts as a refusal. The caller logs one generic error and cannot tell
        // which key failed.
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Groups and bridges
// ---------------------------------------------------------------------------

int tessalCreateGroup(const char* jsonConfiguration) {
    // Returns the first failing check's code (not initialised, then not started) before anything
    // is copied, logged or posted.
    if (int rc = checkReadyAndStarted("tessalCreateGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    // The configuration text itself is never logged; the fixed placeholder "-cfg-" stands in for
    // it.
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalCreateGroup(%s)", "-cfg-");
    // Creation takes the paced topology lane rather than posting directly, so the pacer can refuse
    // it (-4). The text is copied into the closure so the caller's buffer may go away as soon as
    // this returns.
    return postPaced("tessalCreateGroup",
                     [json = copyApiText(jsonConfiguration)](Engine& engine) { engine.createGroup(json.c_str()); });
}

// The id is copied once into a std::string. The log line and the task's closure both use that
// copy, so the engine later reads the text as it was at call time.
int tessalDeleteGroup(const char* id) {
    if (int rc = checkReadyAndStarted("tessalDeleteGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalDeleteGroup(%s)", LimitedLog::Quoted(groupId).c_str());
    // Deletion goes straight to "apiCallQ" without the pacer, unlike create, join and leave.
    return postDirect("tessalDeleteGroup", [groupId](Engine& engine) { engine.deleteGroup(groupId.c_str()); });
}

int tessalJoinGroup(const char* id) {
    if (int rc = checkReadyAndStarted("tessalJoinGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalJoinGroup(%s)", LimitedLog::Quoted(groupId).c_str());
    // Joining uses the paced lane, like creation and leaving. A pacer refusal comes back as -4 and
    // no task is posted.
    return postPaced("tessalJoinGroup", [groupId](Engine& engine) { engine.joinGroup(groupId.c_str()); });
}

int tessalLeaveGroup(const char* id) {
    if (int rc = checkReadyAndStarted("tessalLeaveGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalLeaveGroup(%s)", LimitedLog::Quoted(groupId).c_str());
    return postPaced("tessalLeaveGroup", [groupId](Engine& engine) { engine.leaveGroup(groupId.c_str()); });
}

// Both texts are copied into the closure at call time. The debug line carries neither of them.
int tessalReconfigureGroup(const char* id, const char* jsonConfiguration) {
    if (int rc = checkReadyAndStarted("tessalReconfigureGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    // The id and configuration are not logged here, unlike most calls in this unit.
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalReconfigureGroup()");
    return postDirect("tessalReconfigureGroup",
                      [groupId = copyApiText(id), json = copyApiText(jsonConfiguration)](Engine& engine) {
                          engine.reconfigureGroup(groupId.c_str(), json.c_str());
                      });
}

// Priority and flags are captured by value and handed to the engine unchanged; no range check
// happens at this layer.
int tessalBeginGroupTx(const char* id, int txPriority, uint32_t txFlags) {
    if (int rc = checkReadyAndStarted("tessalBeginGroupTx"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalBeginGroupTx(%s, %d, %u)", LimitedLog::Quoted(groupId).c_str(), txPriority,
                txFlags);
    return postDirect("tessalBeginGroupTx", [groupId, txPriority, txFlags](Engine& engine) {
        engine.beginGroupTx(groupId.c_str(), txPriority, txFlags);
    });
}

// The only call here that checks its argument's content before posting. Its parameters are
// validated by readAdvancedTxParams, and the reBegin flag is pulled out for the engine.
int tessalBeginGroupTxAdvanced(const char* id, const char* jsonParams) {
    if (int rc = checkReadyAndStarted("tessalBeginGroupTxAdvanced"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    const std::string params = copyApiText(jsonParams);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalBeginGroupTxAdvanced(%s, %s)", LimitedLog::Quoted(groupId).c_str(),
                params.c_str());
    // Stays false unless the text is accepted and carries "reBegin": true.
    bool reBegin = false;
    // A rejected text returns TESSAL_RESULT_GENERAL_FAILURE and posts nothing. The engine never
    // sees parameters that failed the checks above.
    if (!readAdvancedTxParams(params, reBegin)) {
        TESSAL_LOGE(kTessalApiGroupsTag, "failed to deserialize group tx advanced params");
        return TESSAL_RESULT_GENERAL_FAILURE;
    }
    // The engine receives the full parameter text, not a parsed form, together with the reBegin
    // value read here.
    return postDirect("tessalBeginGroupTxAdvanced", [groupId, params, reBegin](Engine& engine) {
        engine.beginGroupTxAdvanced(groupId.c_str(), params.c_str(), reBegin);
    });
}

int tessalEndGroupTx(const char* id) {
    if (int rc = checkReadyAndStarted("tessalEndGroupTx"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalEndGroupTx(%s)", LimitedLog::Quoted(groupId).c_str());
    return postDirect("tessalEndGroupTx", [groupId](Engine& engine) { engine.endGroupTx(groupId.c_str()); });
}

// The 16-bit tag is promoted for printf and cast to unsigned so it matches %u. For example, 65535
// prints as 65535.
int tessalSetGroupRxTag(const char* id, uint16_t tag) {
    if (int rc = checkReadyAndStarted("tessalSetGroupRxTag"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalSetGroupRxTag(%s, %u)", LimitedLog::Quoted(groupId).c_str(),
                static_cast<unsigned>(tag));
    return postDirect("tessalSetGroupRxTag",
                      [groupId, tag](Engine& engine) { engine.setGroupRxTag(groupId.c_str(), tag); });
}

// Generates a call that takes only an id. #function turns the C function's name into text for the
// readiness check, the debug format (through literal concatenation) and the task name. The engine
// member named by method is called with the copied id.
#define TESSAL_ID_ONLY_CALL(function, method)                                                        \
    int function(const char* id) {                                                                   \
        if (int rc = checkReadyAndStarted(#function); rc != TESSAL_RESULT_OK) {                      \
            return rc;                                                                               \
        }                                                                                            \
        const std::string groupId = copyApiText(id);                                                 \
        TESSAL_LOGD(kTessalApiGroupsTag, #function "(%s)", LimitedLog::Quoted(groupId).c_str());     \
        return postDirect(#function, [groupId](Engine& engine) { engine.method(groupId.c_str()); }); \
    }

// These four expand to tessalMuteGroupRx, tessalUnmuteGroupRx, tessalMuteGroupTx and
// tessalUnmuteGroupTx.
TESSAL_ID_ONLY_CALL(tessalMuteGroupRx, muteGroupRx)
TESSAL_ID_ONLY_CALL(tessalUnmuteGroupRx, unmuteGroupRx)
TESSAL_ID_ONLY_CALL(tessalMuteGroupTx, muteGroupTx)
TESSAL_ID_ONLY_CALL(tessalUnmuteGroupTx, unmuteGroupTx)

int tessalSetGroupRxVolume(const char* id, int32_t left, int32_t right) {
    if (int rc = checkReadyAndStarted("tessalSetGroupRxVolume"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalSetGroupRxVolume(%s, %d, %d)", LimitedLog::Quoted(groupId).c_str(), left,
                right);
    // Left and right are passed through as given, negative values included; no clamping happens at
    // this layer.
    return postDirect("tessalSetGroupRxVolume", [groupId, left, right](Engine& engine) {
        engine.setGroupRxVolume(groupId.c_str(), left, right);
    });
}

int tessalSetGroupRules(const char* id, const char* jsonRules) {
    if (int rc = checkReadyAndStarted("tessalSetGroupRules"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    const std::string rules = copyApiText(jsonRules);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalSetGroupRules(%s, %s)", LimitedLog::Quoted(groupId).c_str(), rules.c_str());
    return postDirect("tessalSetGroupRules",
                      [groupId, rules](Engine& engine) { engine.setGroupRules(groupId.c_str(), rules.c_str()); });
}

// Only a forceBeacon of exactly 1 forces a beacon. Values of 2, -1 or any other non-zero number
// become false.
int tessalUpdatePresenceDescriptor(const char* id, const char* jsonDescriptor, int forceBeacon) {
    if (int rc = checkReadyAndStarted("tessalUpdatePresenceDescriptor"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalUpdatePresenceDescriptor()");
    return postDirect(
        "tessalUpdatePresenceDescriptor",
        [groupId = copyApiText(id), descriptor = copyApiText(jsonDescriptor), force = forceBeacon == 1](
            Engine& engine) { engine.updatePresenceDescriptor(groupId.c_str(), descriptor.c_str(), force); });
}

// The three sends: a count of 0, or a null buffer with bytes to copy, is a bad
// argument, refused before anything is copied or logged.
#define TESSAL_SEND_CALL(function, method)                                                                        \
    int function(const char* id, const uint8_t* bytes, size_t size, const char* json) {                           \
        if (int rc = checkReadyAndStarted(#function); rc != TESSAL_RESULT_OK) {                                   \
            return rc;                                                                                            \
        }                                                                                                         \
        if (size == 0 || bytes == nullptr) {                                                                      \
            return TESSAL_RESULT_INVALID_PARAMETERS;                                                              \
        }                                                                                                         \
        const std::string groupId = copyApiText(id);                                                              \
        auto copy = std::make_shared<ByteCopy>(bytes, size);                                                      \
        TESSAL_LOGD(kTessalApiGroupsTag, #function "(%s, %zu bytes)", LimitedLog::Quoted(groupId).c_str(), size); \
        return postDirect(#function, [groupId, copy, size, params = copyApiText(json)](Engine& engine) {          \
            engine.method(groupId.c_str(), copy->release(), size, params.c_str());                                \
        });                                                                                                       \
    }

// Because of the check inside the macro, ByteCopy always copies here. For example, size 5 gives a
// new[] block of 5 bytes, released to the engine when the task runs. If the task never runs, it is
// freed with the closure. The copy is held through a shared_ptr because std::function needs a
// copyable closure, and a captured unique_ptr would make it move-only.
TESSAL_SEND_CALL(tessalSendGroupBlob, sendGroupBlob)
TESSAL_SEND_CALL(tessalSendGroupRtp, sendGroupRtp)
TESSAL_SEND_CALL(tessalSendGroupRaw, sendGroupRaw)

int tessalRegisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    if (int rc = checkReadyAndStarted("tessalRegisterGroupRtpHandler"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalRegisterGroupRtpHandler(%s, %u)", LimitedLog::Quoted(groupId).c_str(),
                static_cast<unsigned>(payloadId));
    // Registration and unregistration both post directly, keyed by the group id and the 16-bit
    // payload id.
    return postDirect("tessalRegisterGroupRtpHandler", [groupId, payloadId](Engine& engine) {
        engine.registerGroupRtpHandler(groupId.c_str(), payloadId);
    });
}

int tessalUnregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    if (int rc = checkReadyAndStarted("tessalUnregisterGroupRtpHandler"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalUnregisterGroupRtpHandler(%s, %u)", LimitedLog::Quoted(groupId).c_str(),
                static_cast<unsigned>(payloadId));
    return postDirect("tessalUnregisterGroupRtpHandler", [groupId, payloadId](Engine& engine) {
        engine.unregisterGroupRtpHandler(groupId.c_str(), payloadId);
    });
}

// The timeline report is not this call's result. The return value is only postDirect's code; the
// engine's request is made later on "apiCallQ".
int tessalQueryGroupTimeline(const char* id, const char* jsonParams) {
    if (int rc = checkReadyAndStarted("tessalQueryGroupTimeline"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    const std::string query = copyApiText(jsonParams);
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalQueryGroupTimeline(%s, %s)", LimitedLog::Quoted(groupId).c_str(),
                query.c_str());
    return postDirect("tessalQueryGroupTimeline", [groupId, query](Engine& engine) {
        engine.requestGroupTimelineReport(groupId.c_str(), query.c_str());
    });
}

// These expand to tessalQueryGroupHealth and tessalQueryGroupStats, each asking the engine for a
// report with the id alone.
TESSAL_ID_ONLY_CALL(tessalQueryGroupHealth, requestGroupHealthReport)
TESSAL_ID_ONLY_CALL(tessalQueryGroupStats, requestGroupStatsReport)

int tessalAddGroupTimelineEvent(const char* id, const char* jsonEvent, const uint8_t* audio, size_t size) {
    if (int rc = checkReadyAndStarted("tessalAddGroupTimelineEvent"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalAddGroupTimelineEvent()");
    // Bytes are copied only when there are some; otherwise the engine gets a
    // null block with the caller's count.
    auto copy = std::make_shared<ByteCopy>(audio, size);
    // Unlike the three sends, there is no size or null check here. The closure captures the shared
    // ByteCopy for the same copyability reason as the sends.
    return postDirect("tessalAddGroupTimelineEvent",
                      [groupId = copyApiText(id), event = copyApiText(jsonEvent), copy, size](Engine& engine) {
                          engine.addGroupTimelineEvent(groupId.c_str(), event.c_str(), copy->release(), size);
                      });
}

int tessalUpdateGroupTimelineEvent(const char* id, const char* jsonEvent, const uint8_t* audio, size_t size) {
    if (int rc = checkReadyAndStarted("tessalUpdateGroupTimelineEvent"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalUpdateGroupTimelineEvent()");
    // Bytes are copied only when there are some; otherwise the engine gets a
    // null block with the caller's count.
    auto copy = std::make_shared<ByteCopy>(audio, size);
    // Built the same way as the add: texts are copied and the audio goes through ByteCopy, whose
    // block the engine takes over when the task runs.
    return postDirect("tessalUpdateGroupTimelineEvent",
                      [groupId = copyApiText(id), event = copyApiText(jsonEvent), copy, size](Engine& engine) {
                          engine.updateGroupTimelineEvent(groupId.c_str(), event.c_str(), copy->release(), size);
                      });
}

int tessalDeleteGroupTimelineEvent(const char* id, const char* jsonEvent) {
    if (int rc = checkReadyAndStarted("tessalDeleteGroupTimelineEvent"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalDeleteGroupTimelineEvent()");
    // Deletion of a timeline event carries no audio, only the two copied texts.
    return postDirect("tessalDeleteGroupTimelineEvent",
                      [groupId = copyApiText(id), event = copyApiText(jsonEvent)](Engine& engine) {
                          engine.deleteGroupTimelineEvent(groupId.c_str(), event.c_str());
                      });
}

// Bridge creation is paced like group creation, and its configuration is likewise kept out of the
// log.
int tessalCreateBridge(const char* jsonConfiguration) {
    if (int rc = checkReadyAndStarted("tessalCreateBridge"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalCreateBridge(%s)", "-cfg-");
    return postPaced("tessalCreateBridge",
                     [json = copyApiText(jsonConfiguration)](Engine& engine) { engine.createBridge(json.c_str()); });
}

// Bridge deletion is posted directly.
int tessalDeleteBridge(const char* id) {
    if (int rc = checkReadyAndStarted("tessalDeleteBridge"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string bridgeId = copyApiText(id);
    // Unlike the group calls, the bridge id is put into the debug line as copied, without
    // LimitedLog::Quoted.
    TESSAL_LOGD(kTessalApiGroupsTag, "tessalDeleteBridge(%s)", bridgeId.c_str());
    return postDirect("tessalDeleteBridge", [bridgeId](Engine& engine) { engine.deleteBridge(bridgeId.c_str()); });
}
