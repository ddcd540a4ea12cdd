/*
 * Carries one datagram of the SSRC, under the processor's lock, from its group header extension to
 * its place in the sequence-ordered queue. process() first updates the talker record from the
 * extension (readHeaderExtension), forced priority and alias fallback, and raises a flag for each
 * change. It then picks or replaces the decoder, drops repeats of the last played packet, conceals
 * a short gap into pooled packets, decodes, and checks for a new talk spurt or a late packet.
 * Finally it inserts the packet (insertPacket), feeds the timeline event, and releases or trims
 * the queue. The previous and last-played sequence and timestamp fields are shared with playout,
 * and zero in them means none.
 */
#include "tessal/media/rtp/InboundRtpProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/processing/Vad.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/media/rtp/IInboundTimeline.h"
#include "tessal/media/rtp/IInboundTimelineEvent.h"
#include "tessal/media/rtp/RtpPacket.h"

// Packet intake: a datagram of the SSRC from its header extension to its place
// in the queue, with the concealment of short gaps and the receive timeline event.

namespace {

// Timestamp units per millisecond the talk-spurt range test assumes.
constexpr int64_t kTimestampUnitsPerMs = 64;
// Only gaps of 1 to 10 missing packets are concealed; a larger gap gets no concealment at all.
constexpr uint16_t kMaxConcealedPackets = 10;
// The direction value given to the owner's beginTimelineEvent for this processor's events.
constexpr int32_t kReceiveDirection = 1;

// Big-endian (network order) read: bytes 0x12 0x34 give 0x1234.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Big-endian 32-bit read, most significant byte first.
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// ---------------------------------------------------------------------------
// Intake
// ---------------------------------------------------------------------------

void InboundRtpProcessor::setCname(const char* cname) {
    // Locked because the talker record is guarded by _lock and process() reads and rewrites it.
    std::lock_guard<std::mutex> guard(_lock);
    // Padding with spaces first leaves a short CNAME space-filled: "abc" becomes "abc" and 13
    // spaces. A CNAME longer than the alias is cut off, and no terminator is written.
    std::memset(_talker.alias, ' ', sizeof(_talker.alias));
    if (cname != nullptr) {
        std::memcpy(_talker.alias, cname, std::min(std::strlen(cname), sizeof(_talker.alias)));
    }
    // applyAliasFallback turns this into ofAliasChanged on the next processed packet, then clears
    // it.
    _aliasChanged = true;
}

int32_t InboundRtpProcessor::process(const uint8_t* bytes, size_t length, bool* outFlags, uint64_t arrivedAtMs) {
    // Read before locking: once a talker is ignored, every later call returns at once and leaves
    // outFlags as the caller passed them.
    const int32_t sticky = _stickyResult.load();
    if (sticky != 0) {
        return sticky;
    }
    std::lock_guard<std::mutex> guard(_lock);

    // Lets every helper write flags unconditionally when the caller passes null.
    bool localFlags[kOutFlagCount];
    bool* flags = outFlags != nullptr ? outFlags : localFlags;
    for (size_t i = 0; i < kOutFlagCount; i++) {
        flags[i] = false;
    }
    // Starts from the current state, so the flag is raised on every packet while the transmission
    // stays ended, not only when it ends.
    flags[ofEndOfTransmission] = _endOfTransmission;

    // 2. The talker as known so far.
    if (_owner->isSourceIgnored(_talker)) {
        // Sticky: no later datagram of this SSRC is looked at again.
        _stickyResult = rcIgnored;
        return rcIgnored;
    }

    // 3. The group header extension.
    uint16_t subTag = 0;
    bool ignored = false;
    // Without a readable extension, subTag stays 0 and the talker is left unchanged.
    readHeaderExtension(bytes, length, flags, subTag, ignored);
    if (ignored) {
        _stickyResult = rcIgnored;
        return rcIgnored;
    }

    // 4. A forced priority wins over the sender's.
    if (_forcedPriority > 0 && static_cast<uint8_t>(_forcedPriority) != _talker.priority) {
        // Runs after the extension, so a sender priority written there is overwritten again on
        // each such packet and the flag rises twice for one packet.
        _talker.priority = static_cast<uint8_t>(_forcedPriority);
        flags[ofPriorityChanged] = true;
    }

    // 5. An alias for a talker that sends none.
    applyAliasFallback(flags);

    // 6.
    if (_endOfTransmission) {
        // Repeated on every packet while ended; after the first call the event is null and the
        // call does nothing.
        endTimelineEvent();
    }

    // 7, 8.
    if (subTag != _expectedSubTag) {
        // Returns after the talker was updated, so talkers on another sub-channel are still
        // tracked and reported but never decoded.
        return rcSubTagMismatch;
    }
    // A datagram that is only a header has nothing to decode.
    if (RtpPacket::computeHeaderLength(bytes, length) == length) {
        return rcNoPayload;
    }

    // 9. Header fields.
    const bool marker = (bytes[1] & 0x80) != 0;
    // The payload type is the low 7 bits of byte 1 (the high bit is the marker), translated by the
    // owner. Bytes 2–3 hold the sequence and bytes 4–7 the timestamp.
    const int32_t payloadType = _owner->translateInboundRtpPayloadType(bytes[1] & 0x7F);
    const uint16_t sequence = get16(bytes + 2);
    const uint32_t timestamp = get32(bytes + 4);
    // Two clocks: the jitter estimate compares processing times (nowMs); the
    // reader's stamp (arrivedAtMs) only travels with the audio to bound how
    // late it may leave a bridge.
    const uint64_t nowMs = _owner->steadyNowMs();
    if (arrivedAtMs == 0) {
        // A caller that passes 0 gets the processing time as the arrival time.
        arrivedAtMs = nowMs;
    }
    logStateInfo("process -");

    // 10. Decoder.
    if (_decoder != nullptr && _decoder->getRtpPayloadType() != static_cast<uint16_t>(payloadType)) {
        // A payload-type change means a codec switch: the old decoder is stopped and deleted, and
        // a new one is made below.
        TESSAL_LOG_LIMITED(TESSAL_LOGW, _tag, _owner, "transmitter has switched codecs, compensating");
        _decoder->stop();
        delete _decoder;
        _decoder = nullptr;
    }
    // Each freshly made decoder, including the first, starts with an empty queue
    // (resetQueueNoLock).
    if (_decoder == nullptr) {
        RtpPayloadManager* payloads = _owner->getRtpPayloadManager();
        _decoder = payloads != nullptr ? payloads->createDecoderForPayloadType(payloadType) : nullptr;
        if (_decoder == nullptr) {
            return rcNoDecoder;
        }
        // A decoder that fails to start is deleted, so the next packet tries again.
        if (!_decoder->start()) {
            _decoder->stop();
            delete _decoder;
            _decoder = nullptr;
            return rcDecoderStartFailed;
        }
        resetQueueNoLock();
    }

    // Mended: a repeat of the packet played last would pass the talk-spurt
    // range test and play its audio twice.
    if (_lastPlayedSequence != 0 && _lastPlayedTimestamp != 0 && sequence == _lastPlayedSequence &&
        timestamp == _lastPlayedTimestamp) {
        // Counted as discarded, not lost.
        _packetsDiscarded++;
        if (detailed()) {
            logPacket(ILogger::Debug, "duplicate", sequence, timestamp, marker);
        }
        return rcDuplicate;
    }

    // Without an output nothing plays the talker: unless a timeline or a
    // voice-activity detector wants the audio, nothing is decoded.
    const bool output = _output;
    // With no consumer at all, only the counters, jitter and sequence tracking move; no packet is
    // taken from the pool.
    if (!output && _timeline == nullptr && _vad == nullptr) {
        acceptUnplayed(nullptr, nowMs, sequence, timestamp, marker, flags);
        return rcQueued;
    }

    // 11. The packet.
    IPooledPacket::IAllocator* allocator = _owner->getPacketAllocator();
    // From here on, each failing return gives the pooled packet back first.
    auto* packet = allocator != nullptr ? static_cast<RtpPacket*>(allocator->allocatePacket(0)) : nullptr;
    if (packet == nullptr) {
        return rcNoPacket;
    }
    // A datagram that fails to load returns the packet to the pool and yields rcLoadFailed.
    if (!packet->setFromRaw(bytes, length)) {
        packet->release();
        return rcLoadFailed;
    }

    // 12. Concealment of a short gap, made before the packet is decoded so
    // that the decoder conceals from the audio before the gap.
    Queue concealed;
    // Stays 0 when nothing plays, so the timeline and voice-activity path never gets concealed
    // audio.
    uint64_t concealedSamples = 0;
    // Uses the new packet's decode area as scratch before decoding fills it.
    if (output) {
        concealedSamples =
            fillLostPackets(sequence, timestamp, payloadType, packet->getDecodeArea(), concealed, nowMs, arrivedAtMs);
    }

    // 13. Decode.
    if (packet->decode(_decoder) == 0 && _decoder->getLastStatus() != IDecoder::dsResamplerEmpty) {
        // Decoding 0 samples is a failure unless the decoder reports dsResamplerEmpty; in that
        // case the packet goes on with whatever it holds.
        releaseQueue(concealed);
        packet->release();
        return rcDecodeFailed;
    }
    // Fed before the output check, so the detector sees the audio whether or not the talker plays.
    detectVoiceActivity(packet, flags);
    if (!output) {
        acceptUnplayed(packet, nowMs, sequence, timestamp, marker, flags);
        return rcQueued;
    }

    // 14. Talk spurts.
    if (detectTalkSpurt(marker, sequence, timestamp)) {
        // Concealment made for the old spurt is dropped together with the queue.
        releaseQueue(concealed);
        // The reset clears the marker run; a sender that marks every packet
        // must still start only one spurt per run, so the run survives it.
        const uint32_t markerRun = _markerRun;
        resetQueueNoLock();
        _markerRun = markerRun;
        concealedSamples = 0;
    }

    // 15. Jitter.
    updateJitter(nowMs, timestamp, marker, sequence);
    // Runs after the jitter estimate so the levels take the packet's measurement.
    periodicUpdate();

    // 16. Late packet.
    if (_lastPlayedTimestamp > timestamp) {
        // Only timestamps are compared. While _lastPlayedTimestamp is 0 (nothing played yet, or
        // reset at end of TX) no packet counts as late. A late packet counts both as an underrun
        // and as discarded.
        releaseQueue(concealed);
        if (detailed()) {
            logPacket(ILogger::Warning, "late", sequence, timestamp, marker);
        }
        _underruns++;
        _packetsDiscarded++;
        TESSAL_LOG_LIMITED(TESSAL_LOGW, _tag, _owner,
                           "late packet (timestamp before already-extracted packet), discarding");
        packet->release();
        periodicUpdate();
        if (detailed()) {
            logQueueState(ILogger::Warning, "late_packet_underrun");
        }
        return rcLate;
    }

    // 17. Insertion.
    Entry entry;
    // The entry carries both clocks: processedMs for jitter and arrivedAtMs for the lateness
    // bound.
    entry.packet = packet;
    entry.processedMs = nowMs;
    entry.arrivedAtMs = arrivedAtMs;
    entry.sequence = sequence;
    entry.timestamp = timestamp;
    // On rcDuplicate insertPacket has already returned the packet and the concealment to the pool.
    const int32_t inserted = insertPacket(entry, concealed, concealedSamples, marker);
    if (inserted != rcQueued) {
        return inserted;
    }
    flags[ofQueued] = true;
    // Only queued or accepted packets count as activity for isInactiveBeyond.
    _lastActivityMs = nowMs;

    // 18. Timeline.
    updateTimelineEvent(flags, packet);

    // 19. Release and trim.
    if (!_queueReleased) {
        // Recomputed on each packet while buffering, so changed levels move the threshold before
        // release.
        _release = computeReleaseThreshold();
        if (_samplesInQueue >= _release) {
            _queueReleased = true;
            if (detailed()) {
                logQueueState(ILogger::Info, "------> release_queue");
            }
            logStateInfo("process - releasing queue (threshold met)");
        }
    }
    // Trimming runs on every queued packet, released or not.
    trimQueueIfNecessary();
    return rcQueued;
}

// Builds a fresh record from the extension, asks the owner whether that talker is ignored, and
// only then merges it field by field into _talker, raising one out flag per changed field.
void InboundRtpProcessor::readHeaderExtension(const uint8_t* bytes, size_t length, bool* flags, uint16_t& subTag,
                                              bool& ignored) {
    // The shared reader takes only fields that lie inside the extension's
    // announced length, whatever its content flags claim.
    GroupRtpHeaderExtension::Info info;
    // A packet without a readable extension changes nothing and sets neither output.
    if (!GroupRtpHeaderExtension::readFromPacket(bytes, length, info)) {
        return;
    }
    // The extension begins after the 12-byte fixed header and 4 bytes per CSRC (low nibble of byte
    // 0). Its length field at start+2 counts 32-bit words: with no CSRC and a length of 3, 12 data
    // bytes follow offset 16.
    const size_t start = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0F);
    const size_t dataLength = static_cast<size_t>(get16(bytes + start + 2)) * 4;
    // The owner gets the raw extension data, after its 4-byte header, before any filtering.
    if (_notify) {
        _owner->onRtpHeaderExtensionReceived(this, bytes + start + 4, dataLength);
    }

    // Fields the extension lacks keep the record's defaults: a zero sub-tag and TX id, and no
    // alias or node id.
    InboundTalkerRecord fresh;
    fresh.kind = InboundTalkerRecord::tkHeaderExtension;
    fresh.txFlags = info.flags;
    fresh.priority = info.priority;
    if (info.hasAlias) {
        std::memcpy(fresh.alias, info.alias, sizeof(fresh.alias));
        fresh.specializerPresent = info.hasSpecializer ? 1 : 0;
        fresh.specializer = info.specializer;
    }
    if (info.hasNodeId) {
        std::memcpy(fresh.nodeId, info.nodeId, sizeof(fresh.nodeId));
    }
    fresh.subTag = info.hasSubchannelTag ? info.subchannelTag : 0;
    fresh.txId = info.hasTxId ? info.txId : 0;
    // Checked on the fresh values, so an ignored talker leaves _talker untouched.
    if (_owner->isSourceIgnored(fresh)) {
        ignored = true;
        return;
    }

    // Read without the lock through hasSeenHeaderExtension.
    _headerExtensionSeen = true;
    _talker.kind = InboundTalkerRecord::tkHeaderExtension;
    subTag = fresh.subTag;

    // Start of TX records its time, end of TX marks the end, and any other value after an end
    // counts as a restart.
    if (fresh.txFlags != _talker.txFlags) {
        _talker.txFlags = fresh.txFlags;
        // When a value carries both the start and the end bit, start wins.
        if ((fresh.txFlags & GroupRtpHeaderExtension::kFlagStart) != 0) {
            TESSAL_LOGD(_tag, "received notification of start of TX");
            _txStartMs = _owner->steadyNowMs();
        } else if ((fresh.txFlags & GroupRtpHeaderExtension::kFlagEnd) != 0) {
            TESSAL_LOGD(_tag, "received notification of end of TX");
            _endOfTransmission = true;
            _drainNotify = true;
            flags[ofEndOfTransmission] = true;
            // Zeroing the last played packet switches off the repeat, late and range talk-spurt
            // checks, and makes insertPacket order the next spurt by serial distance.
            _lastPlayedSequence = 0;
            _lastPlayedTimestamp = 0;
            _txStartMs = 0;
            // This profile plays out a still-buffering queue when the talker stops, instead of
            // waiting for the threshold.
            if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd && !_queueReleased) {
                TESSAL_LOGD(_tag, "rtp profile caused jitter buffer to release based on end of TX");
                _queueReleased = true;
            }
        } else if (_endOfTransmission) {
            // Also clears the drain notification pending from the end.
            TESSAL_LOGD(_tag, "RX restarted after previous end");
            _endOfTransmission = false;
            flags[ofEndOfTransmission] = false;
            flags[ofRxRestarted] = true;
            _drainNotify = false;
            _lastPlayedSequence = 0;
            _lastPlayedTimestamp = 0;
            // A new transmission: forget the old talker; the comparisons below
            // take this packet's values again.
            _talker.clear();
            // clear() would wipe the kind and TX flags just read, so both are put back.
            _talker.kind = InboundTalkerRecord::tkHeaderExtension;
            _talker.txFlags = fresh.txFlags;
        }
        // Raised for every change of the flags, including values that are neither start nor end.
        flags[ofTxFlagsChanged] = true;
    }
    // After a restart the cleared record makes this and the alias and node-id checks below raise
    // their flags again.
    if (fresh.priority != _talker.priority) {
        _talker.priority = fresh.priority;
        flags[ofPriorityChanged] = true;
    }
    // An extension without an alias field says nothing about the alias (a
    // blank here would undo the alias the talker sent or was given).
    if (info.hasAlias &&
        (std::memcmp(fresh.alias, _talker.alias, sizeof(fresh.alias)) != 0 ||
         fresh.specializerPresent != _talker.specializerPresent || fresh.specializer != _talker.specializer)) {
        // The specializer travels with the alias: a change of either one counts as an alias
        // change.
        std::memcpy(_talker.alias, fresh.alias, sizeof(fresh.alias));
        _talker.specializerPresent = fresh.specializerPresent;
        _talker.specializer = fresh.specializer;
        flags[ofAliasChanged] = true;
    }
    // A node id is only replaced when the extension carries one.
    if (info.hasNodeId && std::memcmp(fresh.nodeId, _talker.nodeId, sizeof(fresh.nodeId)) != 0) {
        std::memcpy(_talker.nodeId, fresh.nodeId, sizeof(fresh.nodeId));
        flags[ofNodeIdChanged] = true;
    }
    // Copied without a flag; process() compares it with the expected sub-tag.
    _talker.subTag = fresh.subTag;
    if (fresh.txId != _talker.txId) {
        _talker.txId = fresh.txId;
        flags[ofTxIdChanged] = true;
    }
}

// Gives a talker a fallback alias while its own alias is blank, according to the group's alias
// mode.
void InboundRtpProcessor::applyAliasFallback(bool* flags) {
    // Once an alias is set it is not blank, so a fallback is written only while the alias stays
    // blank.
    if (!_talker.isAliasBlank()) {
        _talker.aliasSource = InboundTalkerRecord::asPackets;
    } else if (_aliasMode == amFromSsrc) {
        // "SSRC%012X" is 16 characters: SSRC 0x1A2B3C4D gives "SSRC00001A2B3C4D". The extra byte
        // holds snprintf's terminator, which is not copied.
        char text[InboundTalkerRecord::kAliasBytes + 1];
        snprintf(text, sizeof(text), "SSRC%012X", _ssrc);
        std::memcpy(_talker.alias, text, InboundTalkerRecord::kAliasBytes);
        _talker.aliasSource = InboundTalkerRecord::asSsrc;
        _aliasChanged = true;
    } else if (_aliasMode == amDefaultAlias && _defaultAlias[0] != '\0') {
        // A default alias is used only when the group set one (its first byte is not 0).
        std::memcpy(_talker.alias, _defaultAlias, InboundTalkerRecord::kAliasBytes);
        _talker.aliasSource = InboundTalkerRecord::asDefaultAlias;
        _aliasChanged = true;
    }
    // Reports a change from setCname or from a fallback once, then forgets it.
    if (_aliasChanged) {
        _aliasChanged = false;
        flags[ofAliasChanged] = true;
    }
}

// Conceals the packets between the previous packet and this one into pooled packets on the side
// list `concealed`, and returns their total samples. insertPacket keeps them only when it appends
// the new packet.
size_t InboundRtpProcessor::fillLostPackets(uint16_t sequence, uint32_t timestamp, int32_t payloadType,
                                            int16_t* scratch, Queue& concealed, uint64_t processedMs,
                                            uint64_t arrivedAtMs) {
    // Sequence 0 serves as "no previous packet", so no gap is concealed after a reset or after a
    // real sequence 0.
    if (!_decoder->supportsPlc() || !_plcEnabled || _previousSequence == 0 || scratch == nullptr) {
        return 0;
    }
    // Wraps modulo 65536: previous 65534 and current 1 give 2 missing. A repeat or an older packet
    // gives 65535 or near it and is skipped by the range test.
    const uint16_t missing = static_cast<uint16_t>(sequence - _previousSequence - 1);
    if (missing < 1 || missing > kMaxConcealedPackets) {
        return 0;
    }
    // Plain integer span: previous 100 at timestamp 1000 and current 103 at 1480 give a step of
    // 160, so the concealed packets get 1160 and 1320. Across a wrap the span is negative and the
    // step is 0.
    const int32_t sequenceSpan = static_cast<int32_t>(sequence) - static_cast<int32_t>(_previousSequence);
    const int32_t step = sequenceSpan > 0 ? static_cast<int32_t>(timestamp - _previousTimestamp) / sequenceSpan : 0;

    size_t total = 0;
    size_t made = 0;
    IPooledPacket::IAllocator* allocator = _owner->getPacketAllocator();
    // Each concealed packet is a fresh decodePlc call continuing from the decoder's state, written
    // into the same scratch area.
    for (uint16_t i = 0; i < missing; i++) {
        const uint16_t plcSequence = static_cast<uint16_t>(_previousSequence + 1 + i);
        const int32_t produced = _decoder->decodePlc(scratch, RtpPacket::kDecodeAreaSamples);
        if (produced < 1) {
            TESSAL_LOG_LIMITED(TESSAL_LOGW, _tag, _owner, "PLC failed for missing seq %u (produced %d samples)",
                               plcSequence, produced);
            // Stops at the first failure and keeps what was already made, so the gap can be partly
            // concealed.
            break;
        }
        auto* plc = static_cast<RtpPacket*>(allocator->allocatePacket(0));
        if (plc == nullptr) {
            TESSAL_LOG_LIMITED(TESSAL_LOGW, _tag, _owner, "cannot allocate RTP packet for PLC seq %u", plcSequence);
            break;
        }
        // Unsigned arithmetic, so timestamps wrap as RTP timestamps do.
        const uint32_t plcTimestamp = _previousTimestamp + static_cast<uint32_t>(step) * (i + 1u);
        // An empty payload with a header built here: the packet holds only the concealed samples.
        plc->setPayload(0, nullptr, 0);
        plc->writeHeader(static_cast<uint32_t>(payloadType), 0, _ssrc, plcSequence, plcTimestamp, nullptr, 0, 0);
        plc->setDecodedSamples(scratch, static_cast<uint64_t>(produced));
        Entry entry;
        entry.packet = plc;
        // It plays what the packet after the gap brought.
        entry.processedMs = processedMs;
        entry.arrivedAtMs = arrivedAtMs;
        entry.sequence = plcSequence;
        entry.timestamp = plcTimestamp;
        // Reuses a spare node when one is kept, so the packet path does not allocate.
        if (!_spare.empty()) {
            _spare.front() = entry;
            concealed.splice(concealed.end(), _spare, _spare.begin());
        } else {
            concealed.push_back(entry);
        }
        // The total goes into _samplesInQueue only if insertPacket appends; it also feeds the gap
        // log below.
        total += static_cast<size_t>(produced);
        made++;
        if (detailed()) {
            TESSAL_LOGW(_tag, "#JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", _ssrc, plcSequence, plcTimestamp,
                        produced);
        }
    }
    // One summary line per concealed gap, printed even when detailed logging is off.
    if (made > 0) {
        TESSAL_LOGD(_tag, "#JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu", _ssrc,
                    _previousSequence, sequence, made, missing, total);
    }
    return total;
}

// Returns true when the packet starts a new talk spurt, which makes process() reset the queue.
bool InboundRtpProcessor::detectTalkSpurt(bool marker, uint16_t sequence, uint32_t timestamp) {
    // Only the first four packets of a run of marked packets start a spurt; from the fifth on, the
    // marker is ignored until an unmarked packet ends the run.
    if (marker) {
        _markerRun++;
        // A sender that marks every packet starts one spurt, not one per packet.
        if (_markerRun <= 4) {
            TESSAL_LOGD(_tag, "new talk spurt based on marker bit");
            return true;
        }
    } else {
        _markerRun = 0;
    }
    // Until a packet of the spurt has played there is nothing to compare with.
    if (_lastPlayedTimestamp == 0 || _lastPlayedSequence == 0) {
        return false;
    }
    if (timestamp == _lastPlayedTimestamp && sequence != _lastPlayedSequence) {
        TESSAL_LOGD(_tag, "new talk spurt based on same timestamp but different sequence");
        return true;
    }
    if (sequence == _lastPlayedSequence && timestamp != _lastPlayedTimestamp) {
        TESSAL_LOGD(_tag, "new talk spurt based on same sequence but different timestamp");
        return true;
    }
    // Positive differences mean the packet is behind the last played one; a packet ahead always
    // passes. With latePacketTimestampRangeMs 100 the limit is 6400 units, so a packet 7000 units
    // behind starts a new spurt. A sequence that wrapped (3 after 65534) also lands far behind and
    // starts one.
    const int64_t tsDiff = static_cast<int64_t>(_lastPlayedTimestamp) - static_cast<int64_t>(timestamp);
    const int64_t seqDiff = static_cast<int64_t>(_lastPlayedSequence) - static_cast<int64_t>(sequence);
    const int64_t tsLimit = kTimestampUnitsPerMs * _profile.latePacketTimestampRangeMs;
    const int64_t seqLimit = _profile.latePacketSequenceRange;
    // Both differences must be within range for the packet to belong to the current spurt.
    if (tsDiff < tsLimit && seqDiff < seqLimit) {
        return false;
    }
    TESSAL_LOGD(_tag,
                "new talk spurt based on range difference in timestamp and/or sequence number, tsDiff=%ld/ts=%ld, "
                "l=%ld, seqDiff=%ld/l=%ld",
                static_cast<long>(tsDiff), static_cast<long>(timestamp), static_cast<long>(tsLimit),
                static_cast<long>(seqDiff), static_cast<long>(seqLimit));
    return true;
}

// Smooths, with gain 1/16, the gap between the processing-time difference and the timestamp
// difference at 0.125 ms per unit.
void InboundRtpProcessor::updateJitter(uint64_t nowMs, uint32_t timestamp, bool marker, uint16_t sequence) {
    uint64_t delta = 0;
    // Zero times or timestamps mean no previous packet; the estimate then restarts from 0.
    if (_previousProcessedMs != 0 && _previousTimestamp != 0) {
        delta = nowMs - _previousProcessedMs;
        // Packets 160 units apart give 20 ms. Processed 30 ms apart, they deviate by 10, moving a
        // jitter of 0 to 0.625.
        const double transit = static_cast<double>(static_cast<int32_t>(timestamp - _previousTimestamp)) * 0.125;
        _jitterMs += (std::fabs(static_cast<double>(delta) - transit) - _jitterMs) / 16.0;
    } else {
        // Also restarts whenever the previous timestamp is exactly 0.
        _jitterMs = 0.0;
    }
    if (_csvFile != nullptr) {
        fprintf(_csvFile, "%lu,%lu,%f,%d,%u,%u\n", static_cast<unsigned long>(nowMs), static_cast<unsigned long>(delta),
                _jitterMs, marker ? 1 : 0, static_cast<unsigned>(sequence), timestamp);
        fflush(_csvFile);
    }
}

// Places the entry in the queue, with the concealment ahead of it when appended; returns rcQueued,
// or rcDuplicate after returning its packets to the pool.
int32_t InboundRtpProcessor::insertPacket(Entry& entry, Queue& concealed, uint64_t concealedSamples, bool marker) {
    _packetsReceived++;
    // Updated before ordering, so even a discarded repeat becomes the reference for the next gap
    // and jitter measurement.
    _previousProcessedMs = entry.processedMs;
    _previousSequence = entry.sequence;
    _previousTimestamp = entry.timestamp;

    // Mended: until a packet of the spurt has played, no talk-spurt check
    // guards the order, so sequence numbers that wrap from 65535 to 0 while
    // the queue fills are ordered by their serial distance (0 follows 65535)
    // rather than by value. Once playing, a wrap starts a new talk spurt
    // before the packet gets here.
    const bool serial = _lastPlayedSequence == 0;
    // Serial order: 0 follows 65535 because (0 − 65535) mod 65536 is 1, which is positive as
    // int16; by value 0 would come first.
    auto follows = [serial](uint16_t a, uint16_t b) {
        return serial ? static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0 : a > b;
    };

    const char* order = nullptr;
    bool appended = false;
    // The usual case is appending at the back, the only case that keeps the concealment and counts
    // it as lost.
    if (_queue.empty()) {
        order = "first";
        appended = true;
    } else if (follows(entry.sequence, _queue.back().sequence)) {
        order = "in_order";
        appended = true;
    }

    Queue node;
    // The node is prepared before the order is known and goes back to the spare list if the packet
    // is discarded.
    if (!_spare.empty()) {
        node.splice(node.end(), _spare, _spare.begin());
        node.front() = entry;
    } else {
        node.push_back(entry);
    }

    // Counts only the samples not yet played from the packet.
    uint64_t added = entry.packet->getRemainingSamples();
    // An out-of-order packet drops the concealment, since it may fill the very gap that was
    // concealed.
    if (appended) {
        _packetsLost += concealed.size();
        added += concealedSamples;
        _queue.splice(_queue.end(), concealed);
        _queue.splice(_queue.end(), node);
    } else {
        // Finds the first entry that follows the packet; inserting before it keeps the queue
        // ascending.
        Queue::iterator it = _queue.begin();
        for (; it != _queue.end(); ++it) {
            if (it->sequence == entry.sequence) {
                TESSAL_LOGD(_tag, "duplicate packet %u, discarding", entry.sequence);
                order = "duplicate";
                break;
            }
            if (follows(it->sequence, entry.sequence)) {
                order = "out_of_order";
                break;
            }
        }
        if (it == _queue.end()) {
            TESSAL_LOGD(_tag, "could not find an insertion point for this packet, discarding");
            order = "no_insert";
        }
        // Concealment never survives an insertion that is not an append.
        releaseQueue(concealed);
        // Only "out_of_order" is inserted; "duplicate" and "no_insert" return the node and its
        // packet to the pool.
        if (std::strcmp(order, "out_of_order") != 0) {
            releaseQueue(node);
            _packetsDiscarded++;
            if (detailed()) {
                logPacket(ILogger::Debug, order, entry.sequence, entry.timestamp, marker);
            }
            return rcDuplicate;
        }
        // Splicing before `it` keeps the ascending order without copying the entry.
        _queue.splice(it, node);
    }

    // Excludes _current, which playout holds apart from the queue.
    _samplesInQueue += added;
    if (detailed()) {
        logPacket(appended ? ILogger::Debug : ILogger::Warning, order, entry.sequence, entry.timestamp, marker);
        char label[48];
        snprintf(label, sizeof(label), "add %zu", static_cast<size_t>(added));
        logQueueState(ILogger::Debug, label);
    }
    return rcQueued;
}

// Accepts a packet that no output plays: counters, jitter, sequence references and activity move
// as for a queued packet, so tracking and inactivity still work. A decoded packet only feeds the
// timeline and goes back to the pool.
void InboundRtpProcessor::acceptUnplayed(RtpPacket* packet, uint64_t nowMs, uint16_t sequence, uint32_t timestamp,
                                         bool marker, bool* flags) {
    _packetsReceived++;
    updateJitter(nowMs, timestamp, marker, sequence);
    _previousProcessedMs = nowMs;
    _previousSequence = sequence;
    _previousTimestamp = timestamp;
    // Reported as queued so the group handles the talker as active, although nothing was queued.
    flags[ofQueued] = true;
    _lastActivityMs = nowMs;
    if (packet != nullptr) {
        updateTimelineEvent(flags, packet);
        packet->release();
    }
}

// Runs the group's detector on the decoded samples, if any.
void InboundRtpProcessor::detectVoiceActivity(const RtpPacket* packet, bool* flags) {
    if (_vad == nullptr || packet->getDecodedCount() == 0) {
        return;
    }
    _vad->process(packet->getReadPosition(), static_cast<size_t>(packet->getDecodedCount()));
    const bool voice = _vad->isVoice();
    // Raised only when the detector's state flips, not for every voiced packet.
    if (voice != _voice) {
        _voice = voice;
        flags[ofVoiceActivityChanged] = true;
    }
}

// The first packet opens an event carrying the whole talker; later packets send only the fields
// whose flags changed this time. Every packet's decoded audio is appended when the event carries
// audio.
void InboundRtpProcessor::updateTimelineEvent(const bool* flags, const RtpPacket* packet) {
    if (_timeline == nullptr) {
        return;
    }
    auto aliasText = [this] {
        std::string alias(_talker.alias, sizeof(_talker.alias));
        // Cut at the first NUL and stripped of whitespace, so a space-padded alias prints without
        // padding.
        alias = alias.substr(0, std::strlen(alias.c_str()));
        Utils::trim(alias, " \t\n\r\f\v");
        return alias;
    };
    auto nodeIdText = [this] {
        std::string text;
        Utils::uuidToString(_talker.nodeId, text);
        return text;
    };

    // Updates are notified only when a reported field actually changed.
    if (_timelineEvent != nullptr) {
        bool changed = false;
        if (flags[ofTxFlagsChanged]) {
            _timelineEvent->setRxTxFlags(_talker.txFlags);
            changed = true;
        }
        if (flags[ofPriorityChanged]) {
            _timelineEvent->setRxTxPriority(_talker.priority);
            changed = true;
        }
        if (flags[ofAliasChanged]) {
            _timelineEvent->setAlias(aliasText().c_str());
            changed = true;
        }
        if (flags[ofNodeIdChanged]) {
            _timelineEvent->setNodeId(nodeIdText().c_str());
            changed = true;
        }
        if (changed) {
            _timelineEvent->markModified();
            _timeline->notifyEventChange(IInboundTimeline::ecUpdated, _timelineEvent->toJsonString());
        }
    } else {
        // An event the owner refuses to begin is asked for again on the next packet.
        _timelineEvent = _owner->beginTimelineEvent(kReceiveDirection);
        if (_timelineEvent == nullptr) {
            return;
        }
        _timelineEvent->setGroup(_owner->getGroupId(), _owner->getGroupName());
        if (_timelineEvent->carriesAudio()) {
            RtpPayloadManager* payloads = _owner->getRtpPayloadManager();
            if (payloads != nullptr) {
                _timelineEvent->setRecordingFormat(payloads->getEngineRate(), payloads->getEngineChannels());
            }
            if (_maxEventAudioMs > 0) {
                _timelineEvent->setRecordingFixedSizeMs(_maxEventAudioMs);
            }
        }
        _timelineEvent->setRxTxFlags(_talker.txFlags);
        _timelineEvent->setRxTxPriority(_talker.priority);
        _timelineEvent->setAlias(aliasText().c_str());
        _timelineEvent->setNodeId(nodeIdText().c_str());
        _timelineEvent->setTxId(_talker.txId);
        _timeline->notifyEventChange(IInboundTimeline::ecStarted, _timelineEvent->toJsonString());
    }
    // Appends the same decoded samples that playout will read from the packet.
    if (_timelineEvent->carriesAudio()) {
        _timelineEvent->appendAudio(packet->getReadPosition(), static_cast<size_t>(packet->getDecodedCount()));
    }
}

// Ends and releases the event; the next processed packet begins a new one.
void InboundRtpProcessor::endTimelineEvent() {
    if (_timelineEvent != nullptr) {
        _timelineEvent->end();
        _timelineEvent->releaseReference();
        _timelineEvent = nullptr;
    }
}
