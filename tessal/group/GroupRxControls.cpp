// What the application adjusts on a running audio group: the receive
// subchannel tag, volume, the four mutes, per-talker receive rules and the
// trait lookup the mixing uses, PCM power tracking, and the group's timeline
// calls.

#include "tessal/group/Group.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "config/ConfigurationObjectBase.h"
#include "config/UuidText.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/group/IGroupTimeline.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

// Log tag shared by every message in this file.
constexpr const char* kGroupRxControlsTag = "Group";

// The 16-byte key of a rule by alias: spaces, then the alias's first 16
// bytes.
std::string aliasRuleKey(const std::string& alias) {
    // For the alias "Bob" the key is "Bob" followed by 13 spaces. An alias longer than kAliasBytes
    // is cut to its first kAliasBytes bytes.
    std::string key(InboundTalkerRecord::kAliasBytes, ' ');
    std::memcpy(key.data(), alias.data(), std::min(alias.size(), key.size()));
    return key;
}

// A number of a rule: the fallback when the key is missing; a number outside
// T (whose conversion would be undefined) or a value of another type throws,
// which ends the reading.
template <class T>
T ruleNumber(const nlohmann::json& element, const char* key, T fallback) {
    // A missing key gives the fallback.
    const auto it = element.find(key);
    if (it == element.end()) {
        return fallback;
    }
    // For a T of int32_t, a value of 3.7 passes the check and converts to 3. A value of −1.0 for
    // uint32_t fails against the lowest value, 0, and throws. NaN fails both comparisons and
    // throws as well.
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (!(value >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
              value <= static_cast<double>(std::numeric_limits<T>::max()))) {
            throw std::range_error(key);
        }
        return static_cast<T>(value);
    }
    return it->get<T>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Receive and transmit controls
// ---------------------------------------------------------------------------

bool Group::setRxTag(int16_t tag) {
    // A group of any other type keeps its tag and returns false.
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupRxControlsTag, "failed to set rx tag - not an audio group");
        return false;
    }
    // The new tag is pushed to every existing processor. The int16_t is cast to uint16_t, so −1
    // becomes 65535.
    _rxSubchannelTag = tag;
    for (auto& [ssrc, processor] : _inbounds) {
        processor->setExpectedSubTag(static_cast<uint16_t>(tag));
    }
    return true;
}

// Left and right are stored and reported as given, with no range check.
bool Group::setRxVolume(int32_t left, int32_t right) {
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupRxControlsTag, "failed to set rx volume - not an audio group");
        return false;
    }
    _config.audio.outputLevelLeft = left;
    _config.audio.outputLevelRight = right;
    eventSink()->onGroupRxVolumeChanged(_id.c_str(), left, right, "");
    return true;
}

// Shared by the four mute calls. flag refers to the chosen config or group field. The presence
// update runs before the event, and report names the notification member to call on the sink.
bool Group::setMute(bool& flag, bool muted, const char* refusal,
                    void (IGroupNotifications::*report)(const char*, const char*)) {
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupRxControlsTag, "%s", refusal);
        return false;
    }
    flag = muted;
    _engine->updatePresenceForGroup(_id.c_str());
    (eventSink()->*report)(_id.c_str(), "");
    return true;
}

// Sets the group's output mute, which getRxAudioTraits also reads.
bool Group::muteRx() {
    return setMute(_config.audio.outputMuted, true, "failed to mute rx - not an audio group",
                   &IGroupNotifications::onGroupRxMuted);
}
// Clears the output mute; rule mutes and the half-duplex mute still apply.
bool Group::unmuteRx() {
    return setMute(_config.audio.outputMuted, false, "failed to unmute rx - not an audio group",
                   &IGroupNotifications::onGroupRxUnmuted);
}
// Sets the group's transmit mute flag and sends its event.
bool Group::muteTx() {
    return setMute(_txMuted, true, "failed to mute tx - not an audio group", &IGroupNotifications::onGroupTxMuted);
}
// Clears the transmit mute flag and sends its event.
bool Group::unmuteTx() {
    return setMute(_txMuted, false, "failed to unmute tx - not an audio group",
                   &IGroupNotifications::onGroupTxUnmuted);
}

// ---------------------------------------------------------------------------
// Receive rules
// ---------------------------------------------------------------------------

bool Group::setRules(const char* rulesJson) {
    // All three rule maps are cleared before anything is checked. A null or over-nested text
    // leaves no rules at all, and the call still returns true.
    _rxRulesByAlias.clear();
    _rxRulesByNodeId.clear();
    _rxRulesBySsrc.clear();
    if (rulesJson == nullptr || !ConfigurationObjects::jsonNestingWithinLimit(rulesJson, std::strlen(rulesJson))) {
        return true;
    }
    // Reading stops at the first thing it cannot use; the rules read so far
    // stay.
    try {
        // A parse error, a missing "rxAudio" key, or a ruleNumber or value() call that throws is
        // caught below. The rules stored before the throw remain.
        const nlohmann::json document = nlohmann::json::parse(rulesJson);
        for (const nlohmann::json& element : document.at("rxAudio")) {
            // The first element that is not an object ends the reading; later elements are never
            // looked at.
            if (!element.is_object()) {
                break;
            }
            // value() throws if the key holds something other than a string, which ends the
            // reading.
            const std::string alias = element.value("alias", std::string());
            const std::string nodeId = element.value("nodeId", std::string());
            const uint32_t ssrc = ruleNumber<uint32_t>(element, "ssrc", 0);
            RxTraits traits;
            // A rule that leaves these out gets both channels at 100, gain at 0 and no mute.
            traits.leftPerc = ruleNumber<int32_t>(element, "leftPerc", 100);
            traits.rightPerc = ruleNumber<int32_t>(element, "rightPerc", 100);
            traits.gainPerc = ruleNumber<int32_t>(element, "gainPerc", 0);
            traits.muted = element.value("muted", false);
            uint8_t nodeIdBytes[16] = {};
            // Each element makes one rule, in this order: a non-empty alias, then a nodeId that
            // parses as a UUID, then a non-zero SSRC. An element with none of these is skipped. A
            // later rule with the same key replaces the earlier one.
            if (!alias.empty()) {
                _rxRulesByAlias[aliasRuleKey(alias)] = traits;
                TESSAL_LOGD(kGroupRxControlsTag, "set audio traits %d/%d/%d/%d for alias '%s'", traits.muted ? 1 : 0,
                            traits.leftPerc, traits.rightPerc, traits.gainPerc, alias.c_str());
            } else if (!nodeId.empty() && ConfigurationObjects::parseUuidText(nodeId.c_str(), nodeIdBytes)) {
                // The key is the 16 parsed bytes, not the text, so different spellings of the same
                // UUID give the same key.
                _rxRulesByNodeId[std::string(reinterpret_cast<const char*>(nodeIdBytes), 16)] = traits;
                TESSAL_LOGD(kGroupRxControlsTag, "set audio traits %d/%d/%d/%d for nodeId '%s'", traits.muted ? 1 : 0,
                            traits.leftPerc, traits.rightPerc, traits.gainPerc, nodeId.c_str());
            } else if (ssrc != 0) {
                // SSRC 0 can never hold a rule, since 0 is the fallback for a missing key.
                _rxRulesBySsrc[ssrc] = traits;
                TESSAL_LOGD(kGroupRxControlsTag, "set audio traits %d/%d/%d/%d for ssrc %u", traits.muted ? 1 : 0,
                            traits.leftPerc, traits.rightPerc, traits.gainPerc, ssrc);
            }
        }
    } catch (const std::exception&) {
    }
    return true;
}

// Returns false and leaves every output untouched when no rule matches. Rules are tried by alias,
// then node id, then SSRC, and the first match wins.
bool Group::getRxAudioTraits(InboundRtpProcessor* processor, bool& muted, int32_t& leftPercent,
                             int32_t& rightPercent, int32_t& gainPercent) {
    const RxTraits* found = nullptr;
    // The talker record is fetched only when an alias or node id rule exists, so a group with SSRC
    // rules alone never calls getTalker.
    if (!_rxRulesByAlias.empty() || !_rxRulesByNodeId.empty()) {
        const InboundTalkerRecord talker = processor->getTalker();
        if (!_rxRulesByAlias.empty()) {
            // The lookup key is the talker's whole alias field. A rule applies only when that
            // field equals the space-padded key byte for byte.
            auto it = _rxRulesByAlias.find(std::string(talker.alias, sizeof(talker.alias)));
            found = it != _rxRulesByAlias.end() ? &it->second : nullptr;
        }
        if (found == nullptr && !_rxRulesByNodeId.empty()) {
            auto it = _rxRulesByNodeId.find(std::string(reinterpret_cast<const char*>(talker.nodeId), 16));
            found = it != _rxRulesByNodeId.end() ? &it->second : nullptr;
        }
    }
    if (found == nullptr && !_rxRulesBySsrc.empty()) {
        auto it = _rxRulesBySsrc.find(processor->getSsrc());
        found = it != _rxRulesBySsrc.end() ? &it->second : nullptr;
    }
    if (found == nullptr) {
        return false;
    }
    // Muted if the group output is muted, if the group is transmitting without full duplex, or if
    // the rule says so; the rule alone cannot unmute.
    muted = _config.audio.outputMuted || (_transmitting && !_config.txAudio.fdx) || found->muted;
    leftPercent = found->leftPerc;
    rightPercent = found->rightPerc;
    gainPercent = found->gainPerc;
    return true;
}

// ---------------------------------------------------------------------------
// PCM power
// ---------------------------------------------------------------------------

void Group::PcmPowerHistory::add(const int16_t* samples, size_t n) {
    // Keeps the magnitudes of the last kCapacity samples in a ring and keeps sum in step with
    // them, so average() does not rescan the samples.
    for (size_t i = 0; i < n; ++i) {
        // |-32768| does not fit: it counts as the largest magnitude that does.
        const int16_t magnitude =
            samples[i] == INT16_MIN ? INT16_MAX : static_cast<int16_t>(std::abs(static_cast<int>(samples[i])));
        // Once full, the magnitude about to be overwritten is taken out of sum first, and count
        // stays at kCapacity.
        if (count == kCapacity) {
            sum -= this->samples[writePosition];
        } else {
            count++;
        }
        // Samples −32768 and 100 store 32767 and 100, which adds 32867 to sum.
        this->samples[writePosition] = magnitude;
        sum += magnitude;
        // The write position wraps to 0 after kCapacity − 1.
        writePosition = (writePosition + 1) % kCapacity;
    }
}

// An empty history gives 0.0 rather than dividing by zero.
double Group::PcmPowerHistory::average() const {
    return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

// Turning on keeps any existing history. Turning off discards it, so the next turn on starts from
// an empty history.
void Group::setRxPcmPowerTracking(bool on) {
    if (on && !_rxPcmPower) {
        _rxPcmPower = std::make_unique<PcmPowerHistory>();
    } else if (!on) {
        _rxPcmPower.reset();
    }
    // The processors hand over what they play while measuring or bridging.
    for (auto& [ssrc, processor] : _inbounds) {
        // Notify stays on while bridge targets exist, even when tracking is turned off.
        processor->setNotify(on || !_bridgeTargets.empty());
    }
}

// Same keep and discard rules as receive tracking, with no processors to update.
void Group::setTxPcmPowerTracking(bool on) {
    if (on && !_txPcmPower) {
        _txPcmPower = std::make_unique<PcmPowerHistory>();
    } else if (!on) {
        _txPcmPower.reset();
    }
}

// Returns 0.0 while tracking is off, the same as a history with no samples.
double Group::getAverageRxPcmPower() const {
    return _rxPcmPower ? _rxPcmPower->average() : 0.0;
}

double Group::getAverageTxPcmPower() const {
    return _txPcmPower ? _txPcmPower->average() : 0.0;
}

// Samples are dropped while tracking is off or when the pointer is null.
void Group::addTxPcmPower(const int16_t* samples, size_t count) {
    if (_txPcmPower && samples != nullptr) {
        _txPcmPower->add(samples, count);
    }
}

// ---------------------------------------------------------------------------
// Timeline
// ---------------------------------------------------------------------------

IGroupTimelineEvent* Group::beginTimelineEvent(int32_t direction) {
    // A group without a timeline returns null, and the caller gets no event.
    if (_timeline == nullptr) {
        return nullptr;
    }
    // The setting in ms is multiplied by 1,000,000; 60000 ms gives a limit of 60,000,000,000.
    const uint64_t limit = _engine->getGroupHostSettings().timelineAudioLimitMs * 1000000ull;
    IGroupTimelineEvent* event =
        _timeline->createEvent(IGroupTimeline::etGroupAudio,
                               _config.timeline.recordAudio ? IGroupTimeline::mkAudio : IGroupTimeline::mkNone,
                               direction, limit);
    // The extra reference is added only when the timeline created an event.
    if (event != nullptr) {
        // The caller's own: the timeline's open events hold the other.
        event->addReference();
    }
    return event;
}

// The report, or its failure, always goes out through eventSink(), so a pending talker change is
// sent first.
void Group::requestTimelineReport(const char* queryJson) {
    IGroupNotifications* sink = eventSink();
    if (_timeline == nullptr) {
        sink->onGroupTimelineReportFailed(_id.c_str(), "");
        return;
    }
    // A null query is passed to the timeline as an empty string.
    const std::string result = _timeline->query(queryJson != nullptr ? queryJson : "");
    sink->onGroupTimelineReport(_id.c_str(), result.c_str(), "");
}

void Group::addTimelineEvent(const char* eventJson, const uint8_t* bytes, size_t size) {
    TESSAL_LOGD(kGroupRxControlsTag, "addTimelineEvent");
    if (_timeline == nullptr) {
        return;
    }
    // Application events are created without media, without direction and with a limit of 0, and
    // each is ended within this call.
    IGroupTimelineEvent* event =
        _timeline->createEvent(IGroupTimeline::etApplication, IGroupTimeline::mkNone, IGroupTimeline::dirNone, 0);
    if (event == nullptr) {
        return;
    }
    // The event is marked modified only when the JSON attachment is accepted. A blob is attached
    // whenever bytes are given, whatever became of the JSON.
    if (eventJson != nullptr && event->setJsonAttachment(eventJson)) {
        event->markModified();
    }
    // A null pointer or a size of 0 attaches no blob.
    if (bytes != nullptr && size > 0) {
        event->setBlobAttachment(bytes, size);
        event->markModified();
    }
    // Ending saves it and takes it out of the open events.
    event->end();
}

// Only logs an error; the arguments are ignored and nothing changes.
void Group::updateTimelineEvent(const char*, const uint8_t*, size_t) {
    TESSAL_LOGE(kGroupRxControlsTag, "updateTimelineEvent is not supported at this time");
}

// Only logs an error; no event is removed.
void Group::deleteTimelineEvent(const char*) {
    TESSAL_LOGE(kGroupRxControlsTag, "deleteimelineEvent is not supported at this time");
}
