#include "tessal/media/rtp/InboundRtpProcessor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "tessal/media/processing/AudioUtils.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/media/rtp/IInboundTimeline.h"
#include "tessal/media/rtp/IInboundTimelineEvent.h"
#include "tessal/media/rtp/RtpPacket.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace {

std::atomic<int32_t> g_liveProcessors{0};
// Shared by every processor: the periodic state line is written on every 16th
// update across all of them.
std::atomic<uint64_t> g_periodicUpdates{0};

constexpr uint64_t kSamplesPerMs = 8;
// Timestamp units per millisecond the talk-spurt range test assumes.
constexpr int64_t kTimestampUnitsPerMs = 64;
constexpr uint16_t kMaxConcealedPackets = 10;
constexpr size_t kMaxCsvNameLength = 4096;
constexpr int32_t kReceiveDirection = 1;

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

const char* modeName(uint32_t mode) {
    switch (mode) {
        case ConfigurationObjects::RtpProfile::jmStandard:
            return "jmStandard";
        case ConfigurationObjects::RtpProfile::jmLowLatency:
            return "jmLowLatency";
        case ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd:
            return "jmReleaseOnTxEnd";
        default:
            return "?";
    }
}

bool logEnabled(int32_t level) {
    ILogger* logger = Logging::getLogger();
    return logger != nullptr && logger->isLevelEnabled(level);
}

void logAt(int32_t level, const char* tag, const char* format, ...) TESSAL_PRINTF_FORMAT(3, 4);
void logAt(int32_t level, const char* tag, const char* format, ...) {
    ILogger* logger = Logging::getLogger();
    if (logger == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    logger->writeLine(level, tag, format, args);
    va_end(args);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

InboundRtpProcessor::InboundRtpProcessor(IInboundRtpProcessorOwner* owner, uint32_t ssrc,
                                         const ConfigurationObjects::RtpProfile& profile)
    : _owner(owner), _ssrc(ssrc), _profile(profile) {
    g_liveProcessors.fetch_add(1);
    snprintf(_tag, sizeof(_tag), "IRP:%p:%u", static_cast<void*>(this), ssrc);
    _talker.clear();
    {
        std::lock_guard<std::mutex> guard(_lock);
        resetQueueNoLock();
    }
    _agerCountdown = _profile.jitterUnderrunReductionAger;

    _plcEnabled = Utils::getEnvBool("TESSAL_PLC", true);
    _detailedLogging = Utils::getEnvBool("TESSAL_JB_LOG_DETAILED", false);
    _stateInfoLines = (_owner->getSystemFlags() & 1) != 0;

    // One file per talker: the variable names a base, the SSRC completes it,
    // so that talkers of the same process do not overwrite each other's lines.
    char base[kMaxCsvNameLength + 1];
    if (Utils::getEnv("TESSAL_RTP_CSV_LOG_BASE_NAME", base, sizeof(base)) && base[0] != '\0') {
        const std::string name = std::string(base) + "-" + std::to_string(ssrc);
        _csvFile = fopen(name.c_str(), "w");
        if (_csvFile != nullptr) {
            fputs("wallclock,wallclock_delta,jitter,marker,seq,ts\n", _csvFile);
            fflush(_csvFile);
            TESSAL_LOGI(_tag, "logging rtp packets to csv file [%s]", name.c_str());
        } else {
            TESSAL_LOGE(_tag, "cannot open csv file [%s]", name.c_str());
        }
    }

    TESSAL_LOGD(_tag, "created inbound processor");
    if (detailed()) {
        logSettings("start");
    }
}

InboundRtpProcessor::~InboundRtpProcessor() {
    g_liveProcessors.fetch_sub(1);
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_decoder != nullptr) {
            _decoder->stop();
            delete _decoder;
            _decoder = nullptr;
        }
        resetQueueNoLock();
        releaseQueue(_spare);
        endTimelineEvent();
    }
    if (_csvFile != nullptr) {
        fclose(_csvFile);
        _csvFile = nullptr;
    }
    TESSAL_LOGD(_tag, "deleted inbound processor");
}

int32_t InboundRtpProcessor::getLiveCount() {
    return g_liveProcessors.load();
}

void InboundRtpProcessor::setDefaultAlias(const char* alias) {
    std::lock_guard<std::mutex> guard(_lock);
    std::memset(_defaultAlias, 0, sizeof(_defaultAlias));
    if (alias != nullptr && alias[0] != '\0') {
        std::memset(_defaultAlias, ' ', sizeof(_defaultAlias));
        std::memcpy(_defaultAlias, alias, std::min(std::strlen(alias), sizeof(_defaultAlias)));
    }
}

void InboundRtpProcessor::setTimeline(IInboundTimeline* timeline, int32_t maxEventAudioMs) {
    std::lock_guard<std::mutex> guard(_lock);
    _timeline = timeline;
    _maxEventAudioMs = maxEventAudioMs;
}

void InboundRtpProcessor::setCname(const char* cname) {
    std::lock_guard<std::mutex> guard(_lock);
    std::memset(_talker.alias, ' ', sizeof(_talker.alias));
    if (cname != nullptr) {
        std::memcpy(_talker.alias, cname, std::min(std::strlen(cname), sizeof(_talker.alias)));
    }
    _aliasChanged = true;
}

InboundTalkerRecord InboundRtpProcessor::getTalker() {
    std::lock_guard<std::mutex> guard(_lock);
    return _talker;
}

InboundRtpProcessor::Statistics InboundRtpProcessor::getStatistics() {
    std::lock_guard<std::mutex> guard(_lock);
    return statisticsNoLock();
}

InboundRtpProcessor::Statistics InboundRtpProcessor::getLastReportedStatistics() {
    std::lock_guard<std::mutex> guard(_lock);
    return _lastReported;
}

void InboundRtpProcessor::markStatisticsReported() {
    std::lock_guard<std::mutex> guard(_lock);
    _lastReported = statisticsNoLock();
}

InboundRtpProcessor::Statistics InboundRtpProcessor::statisticsNoLock() const {
    Statistics s;
    s.packetsReceived = _packetsReceived;
    s.packetsLost = _packetsLost;
    s.packetsDiscarded = _packetsDiscarded;
    s.samplesTrimmed = _samplesTrimmed;
    s.underruns = _underruns;
    s.overflows = _overflows;
    s.samplesInQueue = _samplesInQueue;
    s.minSamples = _min;
    s.maxSamples = _max;
    s.releaseSamples = _release;
    s.optimalSamples = _optimal;
    s.jitterMs = _jitterMs;
    s.queueReleased = _queueReleased;
    return s;
}

// ---------------------------------------------------------------------------
// Intake
// ---------------------------------------------------------------------------

int32_t InboundRtpProcessor::process(const uint8_t* bytes, size_t length, bool* outFlags) {
    const int32_t sticky = _stickyResult.load();
    if (sticky != 0) {
        return sticky;
    }
    std::lock_guard<std::mutex> guard(_lock);

    bool localFlags[kOutFlagCount];
    bool* flags = outFlags != nullptr ? outFlags : localFlags;
    for (size_t i = 0; i < kOutFlagCount; i++) {
        flags[i] = false;
    }
    flags[ofEndOfTransmission] = _endOfTransmission;

    // 2. The talker as known so far.
    if (_owner->isSourceIgnored(_talker)) {
        _stickyResult = rcIgnored;
        return rcIgnored;
    }

    // 3. The group header extension.
    uint16_t subTag = 0;
    bool ignored = false;
    readHeaderExtension(bytes, length, flags, subTag, ignored);
    if (ignored) {
        _stickyResult = rcIgnored;
        return rcIgnored;
    }

    // 4. A forced priority wins over the sender's.
    if (_forcedPriority > 0 && static_cast<uint8_t>(_forcedPriority) != _talker.priority) {
        _talker.priority = static_cast<uint8_t>(_forcedPriority);
        flags[ofPriorityChanged] = true;
    }

    // 5. An alias for a talker that sends none.
    applyAliasFallback(flags);

    // 6.
    if (_endOfTransmission) {
        endTimelineEvent();
    }

    // 7, 8.
    if (subTag != _expectedSubTag) {
        return rcSubTagMismatch;
    }
    if (RtpPacket::computeHeaderLength(bytes, length) == length) {
        return rcNoPayload;
    }

    // 9. Header fields.
    const bool marker = (bytes[1] & 0x80) != 0;
    const int32_t payloadType = _owner->translateInboundRtpPayloadType(bytes[1] & 0x7F);
    const uint16_t sequence = get16(bytes + 2);
    const uint32_t timestamp = get32(bytes + 4);
    const uint64_t nowMs = _owner->steadyNowMs();
    logStateInfo("process -");

    // 10. Decoder.
    if (_decoder != nullptr && _decoder->getRtpPayloadType() != static_cast<uint16_t>(payloadType)) {
        TESSAL_LOGW(_tag, "transmitter has switched codecs, compensating");
        _decoder->stop();
        delete _decoder;
        _decoder = nullptr;
    }
    if (_decoder == nullptr) {
        RtpPayloadManager* payloads = _owner->getRtpPayloadManager();
        _decoder = payloads != nullptr ? payloads->createDecoderForPayloadType(payloadType) : nullptr;
        if (_decoder == nullptr) {
            return rcNoDecoder;
        }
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
        _packetsDiscarded++;
        if (detailed()) {
            logPacket(ILogger::Debug, "duplicate", sequence, timestamp, marker);
        }
        return rcDuplicate;
    }

    // 11. The packet.
    IPooledPacket::IAllocator* allocator = _owner->getPacketAllocator();
    auto* packet = allocator != nullptr ? static_cast<RtpPacket*>(allocator->allocatePacket(0)) : nullptr;
    if (packet == nullptr) {
        return rcNoPacket;
    }
    if (!packet->setFromRaw(bytes, length)) {
        packet->release();
        return rcLoadFailed;
    }

    // 12. Concealment of a short gap, made before the packet is decoded so
    // that the decoder conceals from the audio before the gap.
    Queue concealed;
    uint64_t concealedSamples = fillLostPackets(sequence, timestamp, payloadType, packet->getDecodeArea(), concealed);

    // 13. Decode.
    if (packet->decode(_decoder) == 0 && _decoder->getLastStatus() != IDecoder::dsResamplerEmpty) {
        releaseQueue(concealed);
        packet->release();
        return rcDecodeFailed;
    }

    // 14. Talk spurts.
    if (detectTalkSpurt(marker, sequence, timestamp)) {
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
    periodicUpdate();

    // 16. Late packet.
    if (_lastPlayedTimestamp > timestamp) {
        releaseQueue(concealed);
        if (detailed()) {
            logPacket(ILogger::Warning, "late", sequence, timestamp, marker);
        }
        _underruns++;
        _packetsDiscarded++;
        TESSAL_LOGW(_tag, "late packet (timestamp before already-extracted packet), discarding");
        packet->release();
        periodicUpdate();
        if (detailed()) {
            logQueueState(ILogger::Warning, "late_packet_underrun");
        }
        return rcLate;
    }

    // 17. Insertion.
    Entry entry;
    entry.packet = packet;
    entry.arrivalMs = nowMs;
    entry.sequence = sequence;
    entry.timestamp = timestamp;
    const int32_t inserted = insertPacket(entry, concealed, concealedSamples, marker);
    if (inserted != rcQueued) {
        return inserted;
    }
    flags[ofQueued] = true;
    _lastActivityMs = nowMs;

    // 18. Timeline.
    updateTimelineEvent(flags, packet);

    // 19. Release and trim.
    if (!_queueReleased) {
        _release = computeReleaseThreshold();
        if (_samplesInQueue >= _release) {
            _queueReleased = true;
            if (detailed()) {
                logQueueState(ILogger::Info, "------> release_queue");
            }
            logStateInfo("process - releasing queue (threshold met)");
        }
    }
    trimQueueIfNecessary();
    return rcQueued;
}

void InboundRtpProcessor::readHeaderExtension(const uint8_t* bytes, size_t length, bool* flags, uint16_t& subTag,
                                              bool& ignored) {
    // The shared reader takes only fields that lie inside the extension's
    // announced length, whatever its content flags claim.
    GroupRtpHeaderExtension::Info info;
    if (!GroupRtpHeaderExtension::readFromPacket(bytes, length, info)) {
        return;
    }
    const size_t start = 12 + 4 * static_cast<size_t>(bytes[0] & 0x0F);
    const size_t dataLength = static_cast<size_t>(get16(bytes + start + 2)) * 4;
    if (_notify) {
        _owner->onRtpHeaderExtensionReceived(this, bytes + start + 4, dataLength);
    }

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
    if (_owner->isSourceIgnored(fresh)) {
        ignored = true;
        return;
    }

    _headerExtensionSeen = true;
    _talker.kind = InboundTalkerRecord::tkHeaderExtension;
    subTag = fresh.subTag;

    if (fresh.txFlags != _talker.txFlags) {
        _talker.txFlags = fresh.txFlags;
        if ((fresh.txFlags & GroupRtpHeaderExtension::kFlagStart) != 0) {
            TESSAL_LOGD(_tag, "received notification of start of TX");
            _txStartMs = _owner->steadyNowMs();
        } else if ((fresh.txFlags & GroupRtpHeaderExtension::kFlagEnd) != 0) {
            TESSAL_LOGD(_tag, "received notification of end of TX");
            _endOfTransmission = true;
            _drainNotify = true;
            flags[ofEndOfTransmission] = true;
            _lastPlayedSequence = 0;
            _lastPlayedTimestamp = 0;
            _txStartMs = 0;
            if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd && !_queueReleased) {
                TESSAL_LOGD(_tag, "rtp profile caused jitter buffer to release based on end of TX");
                _queueReleased = true;
            }
        } else if (_endOfTransmission) {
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
            _talker.kind = InboundTalkerRecord::tkHeaderExtension;
            _talker.txFlags = fresh.txFlags;
        }
        flags[ofTxFlagsChanged] = true;
    }
    if (fresh.priority != _talker.priority) {
        _talker.priority = fresh.priority;
        flags[ofPriorityChanged] = true;
    }
    // An extension without an alias field says nothing about the alias (a
    // blank here would undo the alias the talker sent or was given).
    if (info.hasAlias &&
        (std::memcmp(fresh.alias, _talker.alias, sizeof(fresh.alias)) != 0 ||
         fresh.specializerPresent != _talker.specializerPresent || fresh.specializer != _talker.specializer)) {
        std::memcpy(_talker.alias, fresh.alias, sizeof(fresh.alias));
        _talker.specializerPresent = fresh.specializerPresent;
        _talker.specializer = fresh.specializer;
        flags[ofAliasChanged] = true;
    }
    if (info.hasNodeId && std::memcmp(fresh.nodeId, _talker.nodeId, sizeof(fresh.nodeId)) != 0) {
        std::memcpy(_talker.nodeId, fresh.nodeId, sizeof(fresh.nodeId));
        flags[ofNodeIdChanged] = true;
    }
    _talker.subTag = fresh.subTag;
    if (fresh.txId != _talker.txId) {
        _talker.txId = fresh.txId;
        flags[ofTxIdChanged] = true;
    }
}

void InboundRtpProcessor::applyAliasFallback(bool* flags) {
    if (!_talker.isAliasBlank()) {
        _talker.aliasSource = InboundTalkerRecord::asPackets;
    } else if (_aliasMode == amFromSsrc) {
        char text[InboundTalkerRecord::kAliasBytes + 1];
        snprintf(text, sizeof(text), "SSRC%012X", _ssrc);
        std::memcpy(_talker.alias, text, InboundTalkerRecord::kAliasBytes);
        _talker.aliasSource = InboundTalkerRecord::asSsrc;
        _aliasChanged = true;
    } else if (_aliasMode == amDefaultAlias && _defaultAlias[0] != '\0') {
        std::memcpy(_talker.alias, _defaultAlias, InboundTalkerRecord::kAliasBytes);
        _talker.aliasSource = InboundTalkerRecord::asDefaultAlias;
        _aliasChanged = true;
    }
    if (_aliasChanged) {
        _aliasChanged = false;
        flags[ofAliasChanged] = true;
    }
}

size_t InboundRtpProcessor::fillLostPackets(uint16_t sequence, uint32_t timestamp, int32_t payloadType,
                                            int16_t* scratch, Queue& concealed) {
    if (!_decoder->supportsPlc() || !_plcEnabled || _previousSequence == 0 || scratch == nullptr) {
        return 0;
    }
    const uint16_t missing = static_cast<uint16_t>(sequence - _previousSequence - 1);
    if (missing < 1 || missing > kMaxConcealedPackets) {
        return 0;
    }
    const int32_t sequenceSpan = static_cast<int32_t>(sequence) - static_cast<int32_t>(_previousSequence);
    const int32_t step = sequenceSpan > 0 ? static_cast<int32_t>(timestamp - _previousTimestamp) / sequenceSpan : 0;

    size_t total = 0;
    size_t made = 0;
    IPooledPacket::IAllocator* allocator = _owner->getPacketAllocator();
    for (uint16_t i = 0; i < missing; i++) {
        const uint16_t plcSequence = static_cast<uint16_t>(_previousSequence + 1 + i);
        const int32_t produced = _decoder->decodePlc(scratch, RtpPacket::kDecodeAreaSamples);
        if (produced < 1) {
            TESSAL_LOGW(_tag, "PLC failed for missing seq %u (produced %d samples)", plcSequence, produced);
            break;
        }
        auto* plc = static_cast<RtpPacket*>(allocator->allocatePacket(0));
        if (plc == nullptr) {
            TESSAL_LOGW(_tag, "cannot allocate RTP packet for PLC seq %u", plcSequence);
            break;
        }
        const uint32_t plcTimestamp = _previousTimestamp + static_cast<uint32_t>(step) * (i + 1u);
        plc->setPayload(0, nullptr, 0);
        plc->writeHeader(static_cast<uint32_t>(payloadType), 0, _ssrc, plcSequence, plcTimestamp, nullptr, 0, 0);
        plc->setDecodedSamples(scratch, static_cast<uint64_t>(produced));
        Entry entry;
        entry.packet = plc;
        entry.sequence = plcSequence;
        entry.timestamp = plcTimestamp;
        if (!_spare.empty()) {
            _spare.front() = entry;
            concealed.splice(concealed.end(), _spare, _spare.begin());
        } else {
            concealed.push_back(entry);
        }
        total += static_cast<size_t>(produced);
        made++;
        if (detailed()) {
            TESSAL_LOGW(_tag, "#JB# plc_fill ssrc=0x%08X seq=%u ts=%u samples=%d", _ssrc, plcSequence, plcTimestamp,
                        produced);
        }
    }
    if (made > 0) {
        TESSAL_LOGD(_tag, "#JB# plc_gap ssrc=0x%08X last_seq=%u current_seq=%u filled=%zu/%u samples=%zu", _ssrc,
                    _previousSequence, sequence, made, missing, total);
    }
    return total;
}

bool InboundRtpProcessor::detectTalkSpurt(bool marker, uint16_t sequence, uint32_t timestamp) {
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
    const int64_t tsDiff = static_cast<int64_t>(_lastPlayedTimestamp) - static_cast<int64_t>(timestamp);
    const int64_t seqDiff = static_cast<int64_t>(_lastPlayedSequence) - static_cast<int64_t>(sequence);
    const int64_t tsLimit = kTimestampUnitsPerMs * _profile.latePacketTimestampRangeMs;
    const int64_t seqLimit = _profile.latePacketSequenceRange;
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

void InboundRtpProcessor::updateJitter(uint64_t nowMs, uint32_t timestamp, bool marker, uint16_t sequence) {
    uint64_t delta = 0;
    if (_previousArrivalMs != 0 && _previousTimestamp != 0) {
        delta = nowMs - _previousArrivalMs;
        const double transit = static_cast<double>(static_cast<int32_t>(timestamp - _previousTimestamp)) * 0.125;
        _jitterMs += (std::fabs(static_cast<double>(delta) - transit) - _jitterMs) / 16.0;
    } else {
        _jitterMs = 0.0;
    }
    if (_csvFile != nullptr) {
        fprintf(_csvFile, "%lu,%lu,%f,%d,%u,%u\n", static_cast<unsigned long>(nowMs), static_cast<unsigned long>(delta),
                _jitterMs, marker ? 1 : 0, static_cast<unsigned>(sequence), timestamp);
        fflush(_csvFile);
    }
}

int32_t InboundRtpProcessor::insertPacket(Entry& entry, Queue& concealed, uint64_t concealedSamples, bool marker) {
    _packetsReceived++;
    _previousArrivalMs = entry.arrivalMs;
    _previousSequence = entry.sequence;
    _previousTimestamp = entry.timestamp;

    const char* order = nullptr;
    bool appended = false;
    if (_queue.empty()) {
        order = "first";
        appended = true;
    } else if (entry.sequence > _queue.back().sequence) {
        order = "in_order";
        appended = true;
    }

    Queue node;
    if (!_spare.empty()) {
        node.splice(node.end(), _spare, _spare.begin());
        node.front() = entry;
    } else {
        node.push_back(entry);
    }

    uint64_t added = entry.packet->getRemainingSamples();
    if (appended) {
        _packetsLost += concealed.size();
        added += concealedSamples;
        _queue.splice(_queue.end(), concealed);
        _queue.splice(_queue.end(), node);
    } else {
        Queue::iterator it = _queue.begin();
        for (; it != _queue.end(); ++it) {
            if (it->sequence == entry.sequence) {
                TESSAL_LOGD(_tag, "duplicate packet %u, discarding", entry.sequence);
                order = "duplicate";
                break;
            }
            if (it->sequence > entry.sequence) {
                order = "out_of_order";
                break;
            }
        }
        if (it == _queue.end()) {
            TESSAL_LOGD(_tag, "could not find an insertion point for this packet, discarding");
            order = "no_insert";
        }
        releaseQueue(concealed);
        if (std::strcmp(order, "out_of_order") != 0) {
            releaseQueue(node);
            _packetsDiscarded++;
            if (detailed()) {
                logPacket(ILogger::Debug, order, entry.sequence, entry.timestamp, marker);
            }
            return rcDuplicate;
        }
        _queue.splice(it, node);
    }

    _samplesInQueue += added;
    if (detailed()) {
        logPacket(appended ? ILogger::Debug : ILogger::Warning, order, entry.sequence, entry.timestamp, marker);
        char label[48];
        snprintf(label, sizeof(label), "add %zu", static_cast<size_t>(added));
        logQueueState(ILogger::Debug, label);
    }
    return rcQueued;
}

void InboundRtpProcessor::updateTimelineEvent(const bool* flags, const RtpPacket* packet) {
    if (_timeline == nullptr) {
        return;
    }
    auto aliasText = [this] {
        std::string alias(_talker.alias, sizeof(_talker.alias));
        alias = alias.substr(0, std::strlen(alias.c_str()));
        Utils::trim(alias, " \t\n\r\f\v");
        return alias;
    };
    auto nodeIdText = [this] {
        std::string text;
        Utils::uuidToString(_talker.nodeId, text);
        return text;
    };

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
    if (_timelineEvent->carriesAudio()) {
        _timelineEvent->appendAudio(packet->getReadPosition(), static_cast<size_t>(packet->getDecodedCount()));
    }
}

void InboundRtpProcessor::endTimelineEvent() {
    if (_timelineEvent != nullptr) {
        _timelineEvent->end();
        _timelineEvent->releaseReference();
        _timelineEvent = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Playout
// ---------------------------------------------------------------------------

bool InboundRtpProcessor::getSourceMixParameters(bool& muted, int32_t& leftPercent, int32_t& rightPercent,
                                                 int32_t& gainPercent) {
    if (_owner->getRxAudioTraits(this, muted, leftPercent, rightPercent, gainPercent)) {
        return true;
    }
    IInboundRtpProcessorOwner::GroupRxAudioState state;
    _owner->getGroupRxAudioState(state);
    muted = state.rxMuted || (state.transmitting && !state.fullDuplex);
    leftPercent = state.leftPercent;
    rightPercent = state.rightPercent;
    gainPercent = state.gainPercent;
    return true;
}

void InboundRtpProcessor::serve(RtpPacket* packet, int16_t* buffer, size_t offset, size_t n, bool mix) {
    const int16_t* source = packet->getReadPosition();
    if (_notify) {
        _owner->onAudioPolled(this, source, n);
    }
    if (!_silenced) {
        if (mix) {
            if (!_mutedBySpecializer) {
                AudioUtils::mixSamples(source, buffer + offset, n);
            }
        } else if (_mutedBySpecializer) {
            std::memset(buffer + offset, 0, n * sizeof(int16_t));
        } else {
            std::memcpy(buffer + offset, source, n * sizeof(int16_t));
        }
    }
    packet->takeSamples(n);
}

size_t InboundRtpProcessor::pollSourceAudio(int16_t* buffer, size_t count, bool mix) {
    size_t taken = 0;
    bool drained = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        updatePollStatistics(count);
        if (count == 0) {
            TESSAL_LOGF(_tag, "maxSamples == 0");
            return 0;
        }

        // 3. The packet being played first.
        if (_current != nullptr) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(_current->getRemainingSamples(), count));
            serve(_current, buffer, 0, n, mix);
            taken += n;
            if (_current->getRemainingSamples() == 0) {
                releaseCurrent();
            }
        }

        // 4. Then the queue.
        if (taken < count) {
            bool stopped = false;
            while (taken < count) {
                if (!_queueReleased) {
                    _release = computeReleaseThreshold();
                    if (_samplesInQueue < _release) {
                        if (detailed()) {
                            logQueueState(ILogger::Debug, "buffering");
                        }
                        logStateInfo("pollSourceAudio - queue is buffering");
                        stopped = true;
                        break;
                    }
                    _queueReleased = true;
                    if (detailed()) {
                        logQueueState(ILogger::Info, "------> release_queue");
                    }
                    logStateInfo("pollSourceAudio - releasing queue");
                    if (_queue.empty()) {
                        logStateInfo("pollSourceAudio - queue is but released, return to buffering");
                        returnToBuffering();
                        stopped = true;
                        break;
                    }
                }
                if (_queue.empty()) {
                    _underruns++;
                    _agerCountdown = _profile.jitterUnderrunReductionAger;
                    if (detailed()) {
                        logQueueState(ILogger::Error, "------> underrun_queue_dry");
                    }
                    returnToBuffering();
                    logStateInfo("pollSourceAudio - queue has run dry, return to buffering");
                    stopped = true;
                    break;
                }

                Entry& head = _queue.front();
                RtpPacket* packet = head.packet;
                const uint64_t remaining = packet->getRemainingSamples();
                if (_samplesInQueue < remaining) {
                    TESSAL_LOGF(_tag,
                                "pollSourceAudio - _samplesInQueue %zu is less than the packet we're extracting %zu!!!",
                                static_cast<size_t>(_samplesInQueue), static_cast<size_t>(remaining));
                    PlatformAbort();
                }
                _samplesInQueue -= remaining;
                if (detailed()) {
                    char label[48];
                    snprintf(label, sizeof(label), "consumed %zu", static_cast<size_t>(remaining));
                    logQueueState(ILogger::Debug, label);
                }
                if (_lastPlayedSequence != 0 &&
                    static_cast<int32_t>(_lastPlayedSequence) < static_cast<int32_t>(head.sequence) - 1) {
                    const uint32_t missing = static_cast<uint32_t>(head.sequence) - _lastPlayedSequence - 1;
                    _packetsLost += missing;
                    if (detailed()) {
                        TESSAL_LOGW(_tag, "#JB# missing_packets ssrc=0x%08X last_seq=%u current_seq=%u missing=%u",
                                    _ssrc, _lastPlayedSequence, head.sequence, missing);
                    }
                }
                _lastPlayedSequence = head.sequence;
                _lastPlayedTimestamp = head.timestamp;
                _current = packet;
                head.packet = nullptr;
                _spare.splice(_spare.begin(), _queue, _queue.begin());

                const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, count - taken));
                serve(_current, buffer, taken, n, mix);
                taken += n;
                if (_current->getRemainingSamples() == 0) {
                    releaseCurrent();
                }
            }

            if (stopped) {
                _playoutAccumulatorMs = 0;
            } else {
                // 5. Continuous playout ages the underruns away.
                _playoutAccumulatorMs += taken / kSamplesPerMs;
                if (_playoutAccumulatorMs >=
                        static_cast<uint64_t>(std::max(0, _profile.jitterUnderrunReductionThresholdMs)) &&
                    _underruns > 0) {
                    if (_agerCountdown > 0) {
                        _agerCountdown--;
                    }
                    if (_agerCountdown <= 0) {
                        _underruns--;
                        _agerCountdown = _profile.jitterUnderrunReductionAger;
                    }
                }
            }
        }

        // 6. Played out after an end of transmission.
        if (_drainNotify && _queue.empty() && _current == nullptr) {
            _drainNotify = false;
            drained = true;
        }
    }
    if (drained) {
        _owner->onInboundRtpProcessorDrained(_ssrc);
    }
    return _silenced ? 0 : taken;
}

void InboundRtpProcessor::updatePollStatistics(size_t requested) {
    if (_pollCount + 1 > 999) {
        _pollCount = 1;
        _pollTotal = requested;
    } else {
        _pollCount++;
        _pollTotal += requested;
    }
    const uint64_t nowMs = _owner->steadyNowMs();
    if (_lastPollMs != 0) {
        const uint64_t d = nowMs - _lastPollMs;
        if (d > 0 && d < 10000) {
            const double dd = static_cast<double>(d);
            _pollPeriodMs = (_pollPeriodMs == 0.0) ? dd : _pollPeriodMs + (dd - _pollPeriodMs) / 8.0;
        }
    }
    _lastPollMs = nowMs;
}

// ---------------------------------------------------------------------------
// Queue management
// ---------------------------------------------------------------------------

bool InboundRtpProcessor::isHealthy() const {
    if (_underruns > 0) {
        return false;
    }
    if (_packetsReceived == 0) {
        return true;
    }
    return static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived) < 10.0;
}

void InboundRtpProcessor::trimQueueIfNecessary() {
    const uint64_t maxTrim =
        _profile.jitterMaxTrimMs > 0 ? static_cast<uint64_t>(_profile.jitterMaxTrimMs) * kSamplesPerMs : 0;
    uint64_t trim = 0;

    if (_samplesInQueue < _hardLimit) {
        if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd || maxTrim == 0 || _underruns > 0) {
            return;
        }
    } else {
        _queueReleased = true;
        if (detailed()) {
            logQueueState(ILogger::Info, "overflow_force_trim");
        }
        if (isHealthy()) {
            TESSAL_LOGW(_tag, "jitter buffer overflow detected - forcing trim & release");
            trim = _samplesInQueue - _hardLimit;
        } else {
            const double loss = _packetsReceived > 0
                                    ? static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived)
                                    : 0.0;
            TESSAL_LOGW(_tag,
                        "jitter buffer overflow detected - releasing queue only (no trim, underruns=%zu loss=%.1f%%)",
                        static_cast<size_t>(_underruns), loss);
        }
    }

    // Clip a queue that has stayed well above its maximum.
    if (_profile.jitterMaxExceededClipPerc > 0) {
        const uint64_t clipLevel = (static_cast<uint64_t>(_profile.jitterMaxExceededClipPerc) + 100) * _max / 100;
        if (_samplesInQueue < clipLevel) {
            _clipStartMs = 0;
        } else {
            const uint64_t nowMs = _owner->steadyNowMs();
            if (_clipStartMs == 0) {
                _clipStartMs = nowMs;
            }
            if (nowMs - _clipStartMs >= static_cast<uint64_t>(std::max(0, _profile.jitterMaxExceededClipHangMs))) {
                _clipStartMs = 0;
                trim = _samplesInQueue - _max + (_max - _min) / 2;
                TESSAL_LOGW(_tag, "samples in queue of %zu significantly exceeds max of %zu, should clip %zu samples",
                            static_cast<size_t>(_samplesInQueue), static_cast<size_t>(_max), static_cast<size_t>(trim));
            }
        }
    }

    // Percentage trim towards the target level.
    if (trim == 0 && _samplesInQueue < _hardLimit && _profile.jitterTrimPercentage > 0) {
        const bool lowLatency = _profile.mode == ConfigurationObjects::RtpProfile::jmLowLatency;
        // A factor under 1 leaves the maximum below the minimum: aim at the minimum.
        const uint64_t target = lowLatency || _max <= _min ? _min : _min + (_max - _min) / 2;
        if (target < _samplesInQueue && _samplesInQueue > _optimal) {
            const double share = static_cast<double>(_profile.jitterTrimPercentage) / 100.0;
            trim = static_cast<uint64_t>(share * static_cast<double>(lowLatency ? _samplesInQueue - _optimal : target));
        }
    }

    if (maxTrim != 0 && trim > maxTrim) {
        trim = maxTrim;
    }
    if (trim == 0) {
        return;
    }

    // Oldest first; the packet being played is not touched.
    uint64_t left = trim;
    uint64_t done = 0;
    while (left > 0) {
        if (_queue.empty()) {
            TESSAL_LOGE(_tag, "out-of-sync [1] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        Entry& head = _queue.front();
        const uint64_t got = head.packet->takeSamples(left);
        if (got > _samplesInQueue) {
            TESSAL_LOGE(_tag, "out-of-sync [2] detected in jitter buffer - resetting");
            resetQueueNoLock();
            return;
        }
        _samplesInQueue -= got;
        _samplesTrimmed += got;
        left -= got;
        done += got;
        if (head.packet->getRemainingSamples() == 0) {
            head.packet->release();
            head.packet = nullptr;
            _spare.splice(_spare.begin(), _queue, _queue.begin());
        }
    }

    if (done > 0) {
        if (detailed()) {
            char label[48];
            snprintf(label, sizeof(label), "trimmed %zu samples", static_cast<size_t>(done));
            logQueueState(ILogger::Debug, label);
        }
        if (!_queueReleased) {
            logStateInfo("trimQueueIfNecessary - releasing queue after trimming samples");
            _queueReleased = true;
        }
    }
}

void InboundRtpProcessor::resetQueueNoLock() {
    if (detailed()) {
        logSettings("restart");
    }
    releaseCurrent();
    for (Entry& e : _queue) {
        if (e.packet != nullptr) {
            e.packet->release();
            e.packet = nullptr;
        }
    }
    _spare.splice(_spare.begin(), _queue);
    _samplesInQueue = 0;
    setQueueReleased(false, "resetQueueNoLock", 542);
    _previousSequence = 0;
    _previousTimestamp = 0;
    _lastPlayedSequence = 0;
    _lastPlayedTimestamp = 0;
    _previousArrivalMs = 0;
    _jitterMs = 0.0;
    _overflows = 0;
    _markerRun = 0;
    _clipStartMs = 0;
    returnToBuffering();
}

void InboundRtpProcessor::returnToBuffering() {
    _queueReleased = false;
    if (detailed()) {
        TESSAL_LOGE(_tag, "#JB# ------> return to buffering");
    }
    setQueueReleased(false, "returnToBuffering", 693);
    periodicUpdate();
}

void InboundRtpProcessor::setQueueReleased(bool released, const char* operation, int line) {
    _queueReleased = released;
    TESSAL_LOGD(_tag, "%s:%d: _queueReleased = %s", operation, line, released ? "true" : "false");
}

void InboundRtpProcessor::periodicUpdate() {
    updateQueueLimits();
    const uint64_t n = g_periodicUpdates.fetch_add(1) + 1;
    if (n % 16 == 0 && detailed()) {
        logQueueState(ILogger::Debug, "periodic");
    }
}

uint64_t InboundRtpProcessor::computeOptimalSamples() const {
    if (_pollCount != 0 && _pollTotal != 0) {
        const uint64_t product = 2 * (_pollTotal / _pollCount) * (_underruns + 1);
        return product != 0 ? product : 4800;
    }
    if (_profile.jitterForceTrimAtMs > 0) {
        return kSamplesPerMs * static_cast<uint64_t>(_profile.jitterForceTrimAtMs);
    }
    return 4800;
}

void InboundRtpProcessor::updateQueueLimits() {
    const uint64_t maxMs = static_cast<uint64_t>(std::max(0, _profile.jitterMaxMs));
    _hardLimit = maxMs * kSamplesPerMs;
    _cap = static_cast<uint64_t>(static_cast<double>(maxMs * kSamplesPerMs) * 2.0 / 3.0);
    _optimal = computeOptimalSamples();

    const double jitterTerm = std::min(static_cast<double>(maxMs), 5.0 * _jitterMs) * kSamplesPerMs;
    uint64_t lossTerm = 0;
    if (_packetsLost > 0) {
        lossTerm = (2 * _packetsLost > 40) ? 320 : 2 * _packetsLost * kSamplesPerMs;
    }
    uint64_t minimum = _optimal + static_cast<uint64_t>(jitterTerm) + lossTerm;
    minimum = std::min(minimum, _cap);
    const uint64_t floor = static_cast<uint64_t>(std::max(0, _profile.jitterMinMs)) * kSamplesPerMs;
    minimum = std::max(minimum, floor);
    if (_underruns > 1) {
        minimum = std::min(minimum * _underruns, _cap);
    }
    _min = minimum;
    _max = minimum * static_cast<uint64_t>(std::max(0, _profile.jitterMaxFactor));
    _release = computeReleaseThreshold();
}

uint64_t InboundRtpProcessor::computeReleaseThreshold() const {
    const double period = _pollPeriodMs > 0.0 ? std::max(_pollPeriodMs, 60.0) : 60.0;
    // Negative depths count as 0, as in the other queue levels.
    double x = std::min(static_cast<double>(std::max(0, _profile.jitterMaxMs)) * 2.0 / 3.0, _jitterMs + period);
    x = std::max(x, static_cast<double>(std::max(0, _profile.jitterMinMs)));
    const uint64_t release = static_cast<uint64_t>(x * kSamplesPerMs);
    return std::min(release, _min);
}

void InboundRtpProcessor::releaseQueue(Queue& queue) {
    for (Entry& e : queue) {
        if (e.packet != nullptr) {
            e.packet->release();
            e.packet = nullptr;
        }
    }
    if (&queue != &_spare) {
        _spare.splice(_spare.begin(), queue);
    } else {
        queue.clear();
    }
}

void InboundRtpProcessor::releaseCurrent() {
    if (_current != nullptr) {
        _current->release();
        _current = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Life and removal
// ---------------------------------------------------------------------------

bool InboundRtpProcessor::isInactiveBeyond(uint64_t nowMs, uint32_t factor) const {
    const uint64_t lastActivity = _lastActivityMs.load();
    if (!_headerExtensionSeen.load()) {
        return nowMs - lastActivity >
               static_cast<uint64_t>(factor) * static_cast<uint64_t>(_profile.inboundProcessorInactivityMs);
    }
    const uint64_t reference = lastActivity != 0 ? lastActivity : _txStartMs.load();
    return nowMs - reference >
           static_cast<uint64_t>(factor) * static_cast<uint64_t>(_profile.signalledInboundProcessorInactivityMs);
}

bool InboundRtpProcessor::isReadyForRemoval(uint64_t nowMs) {
    if (!isInactiveBeyond(nowMs, 1)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(_lock);
    if (_samplesInQueue == 0 || !_registeredWithSpeaker) {
        return true;
    }
    if (_queueReleased) {
        if (isInactiveBeyond(nowMs, 5)) {
            TESSAL_LOGD(_tag,
                        "queue has aged away, samples are still in queue, but the queue is too old - allowing removal");
            return true;
        }
        return false;
    }
    if (_profile.mode == ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd) {
        // Play what is left before the processor goes.
        TESSAL_LOGD(_tag, "queue not released but no recent activity - forcing queue release");
        _queueReleased = true;
        return false;
    }
    return true;
}

void InboundRtpProcessor::onTransitionedToZombieState() {
    std::lock_guard<std::mutex> guard(_lock);
    logStateInfo("onTransitionedToZombieState");
    endTimelineEvent();
}

void InboundRtpProcessor::resetTalkerState() {
    std::lock_guard<std::mutex> guard(_lock);
    _talker.clear();
    _endOfTransmission = false;
    _silenced = false;
    _pollCount = 0;
    _pollTotal = 0;
    _overflows = 0;
    _underruns = 0;
    _queueReleased = false;
    _lastPlayedTimestamp = 0;
    _lastPlayedSequence = 0;
    endTimelineEvent();
}

// ---------------------------------------------------------------------------
// Statistics lines
// ---------------------------------------------------------------------------

void InboundRtpProcessor::logStats() {
    std::lock_guard<std::mutex> guard(_lock);
    logStatsNoLock();
}

void InboundRtpProcessor::logQueueState(int32_t level, const char* label) {
    if (!logEnabled(level)) {
        return;
    }
    const double lossPercent =
        _packetsReceived > 0 ? static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived) : 0.0;
    logAt(level, _tag,
          "#JB# %s jit=%.3f ms siq=%zu bufMs=%.1f min=%zu max=%zu rel=%zu opt=%zu under=%zu over=%zu pktsRx=%lu "
          "pktsLost=%lu (%.2f%%) discarded=%lu trimmed=%zu released=%d",
          label != nullptr ? label : "periodic", _jitterMs, static_cast<size_t>(_samplesInQueue),
          static_cast<double>(_samplesInQueue) / 8.0, static_cast<size_t>(_min), static_cast<size_t>(_max),
          static_cast<size_t>(_release), static_cast<size_t>(_optimal), static_cast<size_t>(_underruns),
          static_cast<size_t>(_overflows), static_cast<unsigned long>(_packetsReceived),
          static_cast<unsigned long>(_packetsLost), lossPercent, static_cast<unsigned long>(_packetsDiscarded),
          static_cast<size_t>(_samplesTrimmed), _queueReleased ? 1 : 0);
}

void InboundRtpProcessor::logStateInfo(const char* label) {
    if (!_stateInfoLines || !logEnabled(ILogger::Debug)) {
        return;
    }
    TESSAL_LOGD(_tag,
                "#JBSI#: %-42s rlsd=%d, jit=%5.3f, siq=%zu, min=%zu, max=%zu, trimmed=%zu, over=%zu, under=%zu, "
                "opt=%zu",
                label, _queueReleased ? 1 : 0, _jitterMs, static_cast<size_t>(_samplesInQueue),
                static_cast<size_t>(_min), static_cast<size_t>(_max), static_cast<size_t>(_samplesTrimmed),
                static_cast<size_t>(_overflows), static_cast<size_t>(_underruns), static_cast<size_t>(_optimal));
}

void InboundRtpProcessor::logStatsNoLock() {
    if (!detailed() || !logEnabled(ILogger::Debug)) {
        return;
    }
    const double lossPercent =
        _packetsReceived > 0 ? static_cast<double>(_packetsLost) * 100.0 / static_cast<double>(_packetsReceived) : 0.0;
    TESSAL_LOGD(_tag,
                "logStats: pktsRx=%lu, pktsLost=%lu (%.4f%%), pktsDiscarded=%lu, jit=%.4f, siq=%zu, min=%zu, max=%zu, "
                "trim=%zu, over=%zu, under=%zu, opt=%zu",
                static_cast<unsigned long>(_packetsReceived), static_cast<unsigned long>(_packetsLost), lossPercent,
                static_cast<unsigned long>(_packetsDiscarded), _jitterMs, static_cast<size_t>(_samplesInQueue),
                static_cast<size_t>(_min), static_cast<size_t>(_max), static_cast<size_t>(_samplesTrimmed),
                static_cast<size_t>(_overflows), static_cast<size_t>(_underruns), static_cast<size_t>(_optimal));
}

void InboundRtpProcessor::logSettings(const char* label) {
    TESSAL_LOGD(_tag,
                "#JB# settings %s ssrc=0x%08X mode=%s jitterMinMs=%d jitterMaxMs=%d jitterMaxFactor=%d "
                "jitterTrimPct=%d jitterMaxTrimMs=%d",
                label, _ssrc, modeName(_profile.mode), _profile.jitterMinMs, _profile.jitterMaxMs,
                _profile.jitterMaxFactor, _profile.jitterTrimPercentage, _profile.jitterMaxTrimMs);
    TESSAL_LOGD(_tag,
                "#JB# settings %s lateSeqRange=%d lateTsRangeMs=%d underrunThreshMs=%d underrunAger=%d "
                "forceTrimAtMs=%d maxExceededClipPct=%d maxExceededClipHangMs=%d inactivityMs=%d "
                "signalledInactivityMs=%d zombieLifetimeMs=%d",
                label, _profile.latePacketSequenceRange, _profile.latePacketTimestampRangeMs,
                _profile.jitterUnderrunReductionThresholdMs, _profile.jitterUnderrunReductionAger,
                _profile.jitterForceTrimAtMs, _profile.jitterMaxExceededClipPerc, _profile.jitterMaxExceededClipHangMs,
                _profile.inboundProcessorInactivityMs, _profile.signalledInboundProcessorInactivityMs,
                _profile.zombieLifetimeMs);
}

void InboundRtpProcessor::logPacket(int32_t level, const char* order, uint16_t sequence, uint32_t timestamp,
                                    bool marker) {
    logAt(level, _tag, "#JB# pkt ssrc=0x%08X seq=%u ts=%u order=%s marker=%d siq=%zu", _ssrc, sequence, timestamp,
          order, marker ? 1 : 0, static_cast<size_t>(_samplesInQueue));
}
