// Group: an audio group's own transmissions. The begin (its checks and
// their statuses, the yielding to talkers already heard, the parameters,
// header extension, RTP identity, audio source and begin notices), the end
// (trailer, flush, report), the usurp rule that received talkers apply while
// the group transmits, and the played resource's events.

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "common/packets/IPooledPacket.h"
#include "common/sys/LogArgs.h"
#include "config/RtpEventDescriptors.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"
#include "tessal/media/rtp/RtpPacket.h"

namespace {

// Begins, re-begins and ends an audio group's own transmissions, and ends them when a received
// talker wins. beginTx turns its arguments into JSON for beginTxAdvanced. That method parses the
// JSON into the stored parameters and runs its checks, each failure reported through
// onGroupTxFailed with a negative status. It then builds the RTP header extension, picks the RTP
// identity, subscribes the audio source and sends begin notices. endTx clears the transmit state,
// sends the end-flagged trailer, flushes the outbound queue and reports the end. Played-resource
// notifications are posted to the executor, and a failed start, stop or end of file ends the
// transmission.
constexpr const char* kGroupTransmitTag = "Group";
// Values for the fail helper's error argument: true logs an error, false a warning.
constexpr bool kTxFailError = true;
constexpr bool kTxFailWarning = false;

// How long a received talker's last audio keeps a non-fdx group from
// beginning at the same priority.
constexpr uint64_t kNonFdxRxHangMs = 750;
// After this much transmit idleness a begin takes a new RTP identity.
constexpr uint64_t kTxIdleResetMs = 29999;
// Flags of the begin parameters the group sets itself (end, tid
// invalidated, rx mute by specializer, start).
constexpr uint16_t kGroupOwnedTxFlags = 0x0072;
// Payload kind of the blobs that announce a transmission's talker details.
constexpr uint32_t kTxBeginNoticeBlobKind = 42;
// Begin notice: 0x00 0x01, length of what follows the length field, SSRC,
// payload type, then the extension data.
constexpr size_t kTxBeginNoticePrefixBytes = 10;

// "priority" as a number (of any kind) or a boolean, in 8 bits; anything
// else counts as 0.
uint8_t txPriorityOf(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_unsigned()) {
        // Keeps the low 8 bits, so 300 gives 44.
        return static_cast<uint8_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        // A negative value wraps, so -1 gives 255.
        return static_cast<uint8_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Only a value the conversion can hold is converted.
        if (std::isfinite(d) && d > static_cast<double>(std::numeric_limits<int64_t>::min()) &&
            d < static_cast<double>(std::numeric_limits<int64_t>::max())) {
            // Truncates toward zero and then keeps 8 bits, so 3.9 gives 3 and 258.0 gives 2. NaN,
            // infinities and values outside the int64 range give 0.
            return static_cast<uint8_t>(static_cast<int64_t>(d));
        }
    }
    return 0;
}

// The begin parameters of a JSON object text; false for a text that is empty,
// no JSON or no object.
bool readTxParams(const char* text, ConfigurationObjects::AdvancedTxParams& params) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object()) {
            return false;
        }
        uint8_t priority = 0;
        auto found = j.find("priority");
        if (found != j.end()) {
            priority = txPriorityOf(*found);
            // The raw value is taken out before the whole-object conversion, and the narrowed
            // value is set after it. That way the conversion never handles the original priority.
            j.erase(found);
        }
        // A field of the wrong type throws here and ends in the catch. params is assigned only
        // after the conversion succeeds, so a failed read leaves the caller's object untouched.
        params = j.get<ConfigurationObjects::AdvancedTxParams>();
        params.priority = priority;
        return true;
    } catch (...) {
        return false;
    }
}

void txPut16(uint8_t* at, uint16_t value) {
    // Network byte order: 0x1234 is written as 0x12 then 0x34.
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void txPut32(uint8_t* at, uint32_t value) {
    // High half first, so an SSRC reads big-endian across 4 bytes.
    txPut16(at, static_cast<uint16_t>(value >> 16));
    txPut16(at + 2, static_cast<uint16_t>(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// Begin
// ---------------------------------------------------------------------------

bool Group::beginTx(uint8_t priority, uint16_t flags) {
    // Only priority, flags, alias and muted are filled in. The muted flag comes from the host
    // setting that mutes on transmit.
    ConfigurationObjects::AdvancedTxParams params;
    params.priority = priority;
    params.flags = flags;
    params.alias = _config.alias;
    params.muted = _engine->getGroupHostSettings().muteTxOnTx;
    std::string text = params.serialize();
    // readTxParams rejects empty text, so an empty serialization is replaced by an empty object,
    // which parses.
    if (text.empty()) {
        text = "{}";
    }
    return beginTxAdvanced(text.c_str(), false);
}

void Group::reportTxDetail(void (IGroupNotifications::*report)(const char*, const char*), int32_t status,
                           int32_t remotePriority, int64_t hangRemainingMs) {
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _id;
    detail.status = status;
    detail.localPriority = _txRtp.txParams.priority;
    detail.txId = _txRtp.txParams.txId;
    detail.remotePriority = remotePriority;
    detail.nonFdxMsHangRemaining = hangRemainingMs;
    (eventSink()->*report)(_id.c_str(), detail.serialize().c_str());
}

bool Group::beginTxAdvanced(const char* advancedTxJson, bool reBegin) {
    Logging::logArg("bool Group::beginTxAdvanced(const char*, bool)", "AdvancedTxParams", advancedTxJson);

    ConfigurationObjects::AdvancedTxParams& params = _txRtp.txParams;
    // Logs the message (an error or a warning), reports the status.
    auto fail = [&](int32_t status, bool error, const char* message, int32_t remotePriority = 0,
                    int64_t hangRemainingMs = 0) {
        // Returns false so each check can end with "return fail(...)". The statuses used are -1,
        // -13, -11, -5, -7, -8, -2, -3 and -6.
        if (error) {
            TESSAL_LOGE(kGroupTransmitTag, "%s", message);
        } else {
            TESSAL_LOGW(kGroupTransmitTag, "%s", message);
        }
        reportTxDetail(&IGroupNotifications::onGroupTxFailed, status, remotePriority, hangRemainingMs);
        return false;
    };

    if (!isAudioGroup()) {
        return fail(-1, kTxFailWarning, "failed to begin tx - not an audio group");
    }
    if (reBegin) {
        if (!_transmitting) {
            return fail(-13, kTxFailWarning, "failed to rebegin tx - not already transmitting");
        }
    } else {
        // A repeated plain begin is not a failure. It reports onGroupTxStarted with status -4 and
        // returns true without touching the parameters.
        if (_transmitting) {
            TESSAL_LOGW(kGroupTransmitTag, "already transmitting");
            reportTxDetail(&IGroupNotifications::onGroupTxStarted, -4);
            return true;
        }
        // A group with bridge targets may transmit only when its bridge output mode is
        // multistream.
        if (!_bridgeTargets.empty() &&
            _config.bridgeTargetOutputDetail.mode != ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream) {
            return fail(-11, kTxFailWarning, "cannot transmit on a bridged group that is not in multistream mode");
        }
    }

    ConfigurationObjects::AdvancedTxParams parsed;
    if (!readTxParams(advancedTxJson, parsed)) {
        return fail(-5, kTxFailWarning, "failed to begin tx - invalid json data");
    }
    params = parsed;
    // A priority of 0, whether absent, non-numeric or a float out of range, falls back to the
    // group's default transmit priority.
    if (params.priority == 0) {
        params.priority = _config.defaultAudioPriority.tx;
    }
    params.flags &= static_cast<uint16_t>(~kGroupOwnedTxFlags);
    // Cleared on every begin and re-begin, so extension parts of the previous parameters (alias,
    // node id, subchannel tag, txId) do not carry over.
    _txRtp.extensionFlags = 0;
    _txRtp.headerExtensionLength = 0;
    _txRtp.extensionCountdown = 0;

    // Muting receivers by specializer needs both a nonzero specializer and an alias; either one
    // missing fails with -5.
    if (params.receiverRxMuteForAliasSpecializer) {
        if (params.aliasSpecializer == 0) {
            return fail(-5, kTxFailWarning,
                        "failed to begin tx - parameters require rx mute alias specializer but no specializer is "
                        "present");
        }
        if (params.alias.empty()) {
            return fail(-5, kTxFailWarning,
                        "failed to begin tx - parameters require rx mute alias specializer but no alias is present");
        }
    }
    if (!params.alias.empty()) {
        _txRtp.extensionFlags |= GroupRtpHeaderExtension::kExtAlias;
        // When fillAliasField returns true, the rx-mute-by-specializer flag is added to the
        // parameters' flags.
        if (fillAliasField(_txRtp.alias, params)) {
            params.flags |= GroupRtpHeaderExtension::kFlagRxMuteSpc;
        }
        if (_txTimelineEvent != nullptr) {
            _txTimelineEvent->setAlias(params.alias.c_str());
        }
    }

    const uint64_t now = nowMs();
    // A sticky inbound txId is forgotten once stickyTidHangSecs have passed since it was seen. For
    // example, with 5 seconds it is cleared when 5000 ms or more have elapsed. A negative setting
    // counts as 0, so the next begin clears it.
    if (_lastInboundTxId != 0 &&
        now - _lastInboundTxIdAt >= static_cast<uint64_t>(std::max(0, _config.stickyTidHangSecs)) * 1000) {
        _lastInboundTxId = 0;
        _lastInboundTxIdAt = 0;
    }

    const bool fresh = !_transmitting;
    if (fresh) {
        if (!inboundsAllowTx(params.priority)) {
            return fail(-7, kTxFailWarning, "failed to begin tx - others are or soon will be active");
        }

        AudioInput* source = nullptr;
        if (!params.audioUri.uri.empty()) {
            // A resource a failed begin left behind goes first.
            releaseTxAudioInput();
            _txAudioInput = _engine->createAudioUriInput(params.audioUri.uri.c_str(), params.audioUri.repeatCount);
            if (_txAudioInput == nullptr) {
                return fail(-8, kTxFailError, "failed to begin tx - cannot subscribe to audio uri");
            }
            // With the group as listener, a failed start, stop or end of file of the resource ends
            // this transmission through onAudioEntityNotification.
            _txAudioInput->setEventListener(this);
            source = _txAudioInput;
        } else {
            source = _audioInput;
            if (source == nullptr) {
                return fail(-8, kTxFailError, "failed to begin tx - cannot subscribe to microphone");
            }
        }

        if (!_joined) {
            return fail(-2, kTxFailError, "failed to begin tx - not joined/connected");
        }
        if (!isActiveTransportConnected()) {
            return fail(-3, kTxFailError, "failed to begin tx - not joined/connected");
        }

        // Applies only while something is received at a priority at or above ours. In fdx mode
        // only a strictly higher talker blocks, with -6. Otherwise, within 750 ms of _rxStartedAt,
        // a higher talker gives -6 and an equal one gives -7 with the remaining hang. For example,
        // rx started 500 ms ago gives 250. After 750 ms this check passes.
        if (_rxStartedAt != 0 && params.priority <= _highestRxPriority) {
            const bool lower = params.priority < _highestRxPriority;
            if (_config.txAudio.fdx) {
                if (lower) {
                    return fail(-6, kTxFailWarning,
                                "failed to begin tx - non-fdx and tx priority is too low compared to an existing "
                                "transmitter",
                                _highestRxPriority);
                }
            } else if (now - _rxStartedAt <= kNonFdxRxHangMs) {
                if (lower) {
                    return fail(-6, kTxFailWarning, "failed to begin tx - non-fdx and tx priority is too low for now",
                                _highestRxPriority);
                }
                return fail(-7, kTxFailWarning, "failed to begin tx - non-fdx and rx is in hang time", 0,
                            static_cast<int64_t>(_rxStartedAt + kNonFdxRxHangMs - now));
            }
        }

        // A leftover transmit timeline event is removed and released before a new one begins, so
        // only one is ever held.
        if (_timeline != nullptr) {
            if (_txTimelineEvent != nullptr) {
                TESSAL_LOGF(kGroupTransmitTag, "attempt to start a new tx timeline event while one is already in progress");
                _timeline->removeEvent(_txTimelineEvent);
                _txTimelineEvent->releaseReference();
                _txTimelineEvent = nullptr;
            }
            _txTimelineEvent = beginTimelineEvent(IGroupTimeline::dirTransmit);
            if (_txTimelineEvent != nullptr) {
                _txTimelineEvent->setGroup(_id.c_str(), _config.name.c_str());
            }
        }

        // Both bursts are reloaded from the configuration on each fresh begin. sendTxTrailer
        // consumes the trailing count.
        _txRtp.initialHeaderBurstRemaining = _config.txAudio.initialHeaderBurst;
        _txRtp.trailingHeaderBurstRemaining = _config.txAudio.trailingHeaderBurst;

        uint8_t beginNotice[GroupRtpHeaderExtension::kBufferBytes] = {};
        const size_t beginNoticeLength = buildTxHeaderExtensions(true, beginNotice);

        // Must run before lastTxEndedAt is cleared on the next line, because it measures the idle
        // time from that value.
        prepareTxRtpIdentity(now);
        _txRtp.txStartedAt = now;
        _txRtp.lastTxEndedAt = 0;
        // Each fresh begin takes its mute state from the parameters and reports either muted or
        // unmuted.
        _txMuted = params.muted;
        if (_txMuted) {
            eventSink()->onGroupTxMuted(_id.c_str(), "");
        } else {
            eventSink()->onGroupTxUnmuted(_id.c_str(), "");
        }

        // On failure only the timeline event is undone. The RTP identity, start time and mute
        // state set above stay as they are.
        if (!_engine->subscribeToAudioInput(source, this)) {
            if (_txTimelineEvent != nullptr) {
                _timeline->removeEvent(_txTimelineEvent);
                _txTimelineEvent->releaseReference();
                _txTimelineEvent = nullptr;
            }
            return fail(-8, kTxFailError, "failed to begin tx - cannot subscribe to microphone");
        }

        _transmitting = true;
        _captureActive = true;
        if (_txTimelineEvent != nullptr) {
            if (_txTimelineEvent->carriesAudio()) {
                const GroupHostSettings& settings = _engine->getGroupHostSettings();
                _txTimelineEvent->setRecordingFormat(settings.internalRate, settings.internalChannels);
                if (_config.timeline.maxAudioTimeMs > 0) {
                    _txTimelineEvent->setRecordingFixedSizeMs(_config.timeline.maxAudioTimeMs);
                }
            }
            _timeline->notifyEventChange(IInboundTimeline::ecStarted, _txTimelineEvent->toJsonString());
        }
        TESSAL_LOGD(kGroupTransmitTag, "beginning transmission with a header size of %zu bytes, seq=%u, ts=%u",
                    _txRtp.headerExtensionLength, static_cast<unsigned>(_txRtp.sequence),
                    static_cast<unsigned>(_txRtp.timestamp));
        reportTxDetail(&IGroupNotifications::onGroupTxStarted, 1);

        // Only a transmission with nonzero priority uses the priority-translation connection, when
        // one exists. Changing connection resets the RTP identity, which overrides the
        // continuation chosen by prepareTxRtpIdentity.
        IDatagramSocketConnection* connection =
            params.priority > 0 && _priorityTranslationConnection != nullptr ? _priorityTranslationConnection
                                                                             : _connection;
        if (connection != _txConnection) {
            _txConnection = connection;
            resetRtpIdentity(_txRtp);
        }

        sendTxBeginNotices(beginNotice, beginNoticeLength);
        // Balanced by releaseTxTimerUse in endTx, which releases only when a transmission was
        // actually running.
        addTxTimerUse();
        return true;
    }

    // A re-begin only replaces the parameters and the header extension.
    uint8_t unused[GroupRtpHeaderExtension::kBufferBytes] = {};
    buildTxHeaderExtensions(false, unused);
    return true;
}

bool Group::inboundsAllowTx(uint8_t priority) const {
    // Allows a transmission when there are no inbound streams, when every stream has ended, or
    // when any still-active talker is below our priority (or equal to it in fdx). With active
    // talkers at 3 and 5, priority 4 passes because 3 < 4. Priority 3 passes only in fdx.
    if (_inbounds.empty()) {
        return true;
    }
    bool allEnded = true;
    for (const auto& [ssrc, processor] : _inbounds) {
        if (processor->isEndOfTransmission()) {
            continue;
        }
        allEnded = false;
        const uint8_t talker = processor->getTalker().priority;
        if (talker < priority || (_config.txAudio.fdx && talker == priority)) {
            return true;
        }
    }
    return allEnded;
}

size_t Group::buildTxHeaderExtensions(bool fresh, uint8_t* beginNotice) {
    // With header extensions disabled, nothing is built. The stored length stays at the 0 set by
    // the begin.
    if (_config.txAudio.noHdrExt) {
        return 0;
    }
    ConfigurationObjects::AdvancedTxParams& params = _txRtp.txParams;
    if (params.includeNodeId) {
        _txRtp.extensionFlags |= GroupRtpHeaderExtension::kExtNodeId;
        Utils::stringToUuid(_engine->getGroupHostSettings().nodeId.c_str(), _txRtp.nodeId);
    }
    // Timeline details are set only on a fresh begin, not on a re-begin.
    if (fresh && _txTimelineEvent != nullptr) {
        if (!params.alias.empty()) {
            _txTimelineEvent->setAlias(params.alias.c_str());
        }
        if (params.includeNodeId) {
            _txTimelineEvent->setNodeId(_engine->getGroupHostSettings().nodeId.c_str());
        }
        if (params.flags != 0) {
            _txTimelineEvent->setRxTxFlags(params.flags);
        }
        if (params.priority != 0) {
            _txTimelineEvent->setRxTxPriority(params.priority);
        }
        if (params.subchannelTag != 0) {
            _txTimelineEvent->setRxTxSubchannelTag(params.subchannelTag);
        }
        if (params.txId != 0) {
            _txTimelineEvent->setTxId(params.txId);
        }
    }
    if (params.subchannelTag != 0) {
        _txRtp.extensionFlags |= GroupRtpHeaderExtension::kExtSubTag;
    }
    if (params.txId != 0) {
        _txRtp.extensionFlags |= GroupRtpHeaderExtension::kExtTxId;
    }
    // Zeroed first so that a shorter extension leaves no bytes of the previous one behind.
    std::memset(_txRtp.headerExtension, 0, sizeof(_txRtp.headerExtension));
    // The stored extension, sent with every packet, lacks the start flag. The returned begin
    // notice is the same extension with the start flag added, written to the caller's buffer.
    _txRtp.headerExtensionLength =
        buildHeaderExtension(params.flags, params.priority, _txRtp.extensionFlags, _txRtp.headerExtension,
                             _txRtp.alias, _txRtp.nodeId, params.subchannelTag, params.txId);
    return buildHeaderExtension(static_cast<uint16_t>(params.flags | GroupRtpHeaderExtension::kFlagStart),
                                params.priority, _txRtp.extensionFlags, beginNotice, _txRtp.alias, _txRtp.nodeId,
                                params.subchannelTag, params.txId);
}

void Group::prepareTxRtpIdentity(uint64_t now) {
    TransmissionEntry& rtp = _txRtp;
    // An end time of 0 is none known (no transmission since the join).
    const bool idle = rtp.lastTxEndedAt != 0 && now - rtp.lastTxEndedAt > kTxIdleResetMs;
    // A reset is forced by configuration or by 30 s or more of transmit idleness. The resetNeeded
    // path below is set when this group lost an equal-priority tie.
    if (_config.txAudio.resetRtpOnTx || idle) {
        TESSAL_LOGD(kGroupTransmitTag, "resetting rtp because of required reset on tx or after tx idle timeout");
        resetRtpIdentity(rtp);
        return;
    }
    if (rtp.resetNeeded) {
        resetRtpIdentity(rtp);
        return;
    }
    // The stream goes on past anything a receiver could take for a late
    // packet of the last transmission.
    rtp.markerPending = 1;
    // Skips past the late-packet sequence range, wrapping at 16 bits and avoiding 0. For example,
    // sequence 65530 with a range of 5 gives 65536, which wraps to 0 and becomes 1.
    const uint16_t sequence =
        static_cast<uint16_t>(rtp.sequence + static_cast<uint16_t>(_config.rtpProfile.latePacketSequenceRange) + 1u);
    rtp.sequence = sequence == 0 ? 1 : sequence;
    // Advances the timestamp by the idle time times the capture multiplier. For example, 2000 ms
    // at a multiplier of 8 adds 16000.
    if (rtp.lastTxEndedAt != 0) {
        const uint64_t idleMs = now - rtp.lastTxEndedAt;
        const uint32_t before = rtp.timestamp;
        const uint32_t after =
            static_cast<uint32_t>(rtp.timestamp + idleMs * static_cast<uint64_t>(_captureInfo.rtpTsMultiplier));
        rtp.timestamp = after == 0 ? 1 : after;
        TESSAL_LOGD(kGroupTransmitTag, "%lums since last audio sample, rtpTs goes from %u to %u",
                    static_cast<unsigned long>(idleMs), before, rtp.timestamp);
    } else {
        // With no end time known, the timestamp is moved back by range × 8 + 1, with unsigned
        // wrap, and 0 is avoided. A 100 ms range subtracts 801.
        const uint32_t lowered =
            rtp.timestamp - (static_cast<uint32_t>(_config.rtpProfile.latePacketTimestampRangeMs) * 8u + 1u);
        rtp.timestamp = lowered == 0 ? 1 : lowered;
    }
}

void Group::sendTxBeginNotices(const uint8_t* extension, size_t extensionLength) {
    const int32_t count = _config.txAudio.startTxNotifications;
    // Nothing is sent when notices are disabled, the count is not positive, or the extension is
    // empty.
    if (_config.txAudio.noHdrExt || count <= 0 || extensionLength == 0) {
        return;
    }
    TESSAL_LOGD(kGroupTransmitTag, "{%p} %s sending %d TX begin notifications", static_cast<void*>(this),
                _logId.c_str(), count);
    uint8_t payload[kTxBeginNoticePrefixBytes + GroupRtpHeaderExtension::kBufferBytes] = {};
    payload[0] = 0x00;
    payload[1] = 0x01;
    // Length of what follows the length field. For example, a 12-byte extension gives 18, and the
    // blob is 22 bytes in total.
    txPut16(payload + 2, static_cast<uint16_t>(extensionLength + 6));
    txPut32(payload + 4, _txRtp.ssrc);
    txPut16(payload + 8, _captureInfo.rtpPayloadType);
    std::memcpy(payload + kTxBeginNoticePrefixBytes, extension, extensionLength);

    ConfigurationObjects::BlobInfo info;
    info.payloadType = kTxBeginNoticeBlobKind;
    info.rtpHeader.pt = _config.blobRtpPayloadType;
    const std::string infoJson = info.serialize();
    // The same blob is sent count times, so a count of 3 sends three identical notices.
    for (int32_t i = 0; i < count; ++i) {
        sendBlob(payload, kTxBeginNoticePrefixBytes + extensionLength, infoJson.c_str(), false, true);
    }
}

// ---------------------------------------------------------------------------
// End
// ---------------------------------------------------------------------------

bool Group::endTx(int reason) {
    if (!isAudioGroup()) {
        TESSAL_LOGW(kGroupTransmitTag, "failed to end tx - not an audio group");
        return false;
    }
    // Captured before clearing, so the timer release and the ended event happen only for a real
    // transmission. The trailer, flush and end time still run every time.
    const bool wasTransmitting = _transmitting;
    _txMuted = false;
    _transmitting = false;

    // A played resource is released outright, while the microphone input is only unsubscribed.
    releaseTxAudioInput();
    if (_audioInput != nullptr) {
        _engine->unsubscribeFromAudioInput(_audioInput, this);
    }

    if (_txTimelineEvent != nullptr) {
        _txTimelineEvent->end();
        _txTimelineEvent->releaseReference();
        _txTimelineEvent = nullptr;
    }

    // The trailer goes before the flush, so trailer packets handed to sendOrQueue are flushed too.
    sendTxTrailer();
    flushOutboundQueue();

    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _id;
    detail.status = reason;
    detail.localPriority = _txRtp.txParams.priority;
    detail.txId = _txRtp.txParams.txId;
    _txRtp.txParams.clear();

    if (wasTransmitting) {
        releaseTxTimerUse();
        eventSink()->onGroupTxEnded(_id.c_str(), detail.serialize().c_str());
        if (ILogger* logger = Logging::getLogger()) {
            logger->flush();
        }
    }
    _txRtp.txStartedAt = 0;
    // Set even when nothing was transmitting. The next fresh begin uses it to measure idle time in
    // prepareTxRtpIdentity.
    _txRtp.lastTxEndedAt = nowMs();
    return true;
}

void Group::releaseTxAudioInput() {
    if (_txAudioInput == nullptr) {
        return;
    }
    // Its later events concern no transmission of this group.
    _txAudioInput->setEventListener(nullptr);
    // Unsubscribed before being released, and the pointer is cleared, so a second call does
    // nothing.
    _engine->unsubscribeFromAudioInput(_txAudioInput, this);
    _engine->releaseAudioInput(_txAudioInput);
    _txAudioInput = nullptr;
}

void Group::sendTxTrailer() {
    TransmissionEntry& rtp = _txRtp;
    // The burst count is reloaded only by a fresh begin and zeroed at the end. A second endTx
    // therefore sends no trailer.
    if (rtp.trailingHeaderBurstRemaining <= 0) {
        return;
    }
    if (rtp.headerExtensionLength >= 2) {
        // Adds the end flag into the second byte of the stored extension. The next fresh begin
        // rebuilds the extension.
        rtp.headerExtension[1] |= static_cast<uint8_t>(GroupRtpHeaderExtension::kFlagEnd);
    }
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    // Each trailer packet carries the extension and no audio. The sequence advances per packet,
    // and only the first packet can carry the pending marker.
    while (rtp.trailingHeaderBurstRemaining > 0) {
        rtp.trailingHeaderBurstRemaining--;
        IPooledPacket* pooled = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
        if (pooled == nullptr) {
            TESSAL_LOGF(kGroupTransmitTag, "cannot allocate outbound rtp packet for TX trailer");
            break;
        }
        auto* packet = static_cast<RtpPacket*>(pooled);
        if (!packet->setPayload(rtp.headerExtensionLength, nullptr, 0) ||
            !packet->writeHeader(_captureInfo.rtpPayloadType, rtp.markerPending, rtp.ssrc, rtp.sequence,
                                 rtp.timestamp, rtp.headerExtensionLength > 0 ? rtp.headerExtension : nullptr,
                                 rtp.headerExtensionLength, GroupRtpHeaderExtension::kProfile)) {
            pooled->release();
            break;
        }
        if (!encryptForSend(pooled)) {
            break;
        }
        sendOrQueue(pooled, true, true, false);
        rtp.sequence++;
        rtp.markerPending = 0;
    }
    rtp.trailingHeaderBurstRemaining = 0;
}

// ---------------------------------------------------------------------------
// Arbitration against received talkers
// ---------------------------------------------------------------------------

bool Group::arbitrateTxAgainstTalker(uint8_t remotePriority, uint32_t remoteSsrc, uint16_t remoteSequence) {
    if (!_transmitting) {
        return false;
    }
    const uint8_t localPriority = _txRtp.txParams.priority;
    int32_t reportedLocal = localPriority;
    int32_t reportedRemote = remotePriority;
    // In fdx mode our transmission ends only for a strictly higher remote priority.
    if (_config.txAudio.fdx) {
        if (localPriority >= remotePriority) {
            return false;
        }
        TESSAL_LOGD(kGroupTransmitTag, "fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                    static_cast<unsigned>(remotePriority), static_cast<unsigned>(localPriority));
    } else if (localPriority < remotePriority) {
        TESSAL_LOGW(kGroupTransmitTag,
                    "non-fdx; other talker has higher priority of %u (mine is %u), aborting transmission",
                    static_cast<unsigned>(remotePriority), static_cast<unsigned>(localPriority));
    } else if (localPriority > remotePriority) {
        return false;
    } else {
        const uint64_t remote = (static_cast<uint64_t>(remoteSsrc) << 32) + remoteSequence;
        const uint64_t local = (static_cast<uint64_t>(_txRtp.ssrc) << 32) + _txRtp.sequence;
        if (remote < local) {
            TESSAL_LOGD(kGroupTransmitTag,
                        "non-fdx; other talker with lower algorithmic priority of %lu (mine is %lu) continues to "
                        "transmit",
                        static_cast<unsigned long>(remote), static_cast<unsigned long>(local));
            return false;
        }
        // The loser of a tie takes a new RTP identity on its next fresh begin. The tie is reported
        // with both priorities as 0.
        _txRtp.resetNeeded = true;
        TESSAL_LOGD(kGroupTransmitTag,
                    "non-fdx; other talker has higher algorithmic priority of %lu (mine is %lu), aborting transmission",
                    static_cast<unsigned long>(remote), static_cast<unsigned long>(local));
        reportedLocal = 0;
        reportedRemote = 0;
    }

    ConfigurationObjects::GroupTxDetail detail;
    detail.id = _id;
    detail.status = -6;
    detail.localPriority = reportedLocal;
    detail.remotePriority = reportedRemote;
    detail.txId = _txRtp.txParams.txId;
    // The usurp event is sent before endTx, whose ended event follows it with status 2.
    eventSink()->onGroupTxUsurpedByPriority(_id.c_str(), detail.serialize().c_str());
    endTx(2);
    return true;
}

// ---------------------------------------------------------------------------
// The played resource's events
// ---------------------------------------------------------------------------

void Group::onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) {
    // Groups play resources through audio inputs only.
    auto* input = dynamic_cast<AudioInput*>(entity);
    // Without an executor the notification is dropped.
    if (_executor == nullptr) {
        return;
    }
    // Both the group and the input are kept referenced until the task has run. They are released
    // at once when the submit fails.
    addRef();
    if (input != nullptr) {
        input->addRef();
    }
    const bool posted = _executor->submit("onAudioEntityNotification", [this, input, event] {
        onAudioEntityNotificationTask(input, event);
        if (input != nullptr) {
            input->release();
        }
        release();
    });
    if (!posted) {
        if (input != nullptr) {
            input->release();
        }
        release();
    }
}

void Group::onAudioEntityNotificationTask(AudioInput*, NotificationEvent_t event) {
    // A failed start ends the transmission with -10, and a stop or end of file ends it with 2.
    // Other events are only logged. endTx also runs when the group is no longer transmitting.
    switch (static_cast<int32_t>(event)) {
        case neStartFailed:
            TESSAL_LOGE(kGroupTransmitTag, "onAudioEntityNotification: neStartFailed - cannot subscribe to audio uri");
            endTx(-10);
            break;
        case neStarted:
            TESSAL_LOGD(kGroupTransmitTag, "onAudioEntityNotification: neStarted");
            break;
        case neStopped:
            TESSAL_LOGD(kGroupTransmitTag, "onAudioEntityNotification: neStopped");
            endTx(2);
            break;
        case neEndOfFile:
            TESSAL_LOGD(kGroupTransmitTag, "onAudioEntityNotification: nePlaybackCompleted");
            endTx(2);
            break;
        default:
            TESSAL_LOGD(kGroupTransmitTag, "onAudioEntityNotification: neNone");
            break;
    }
}
