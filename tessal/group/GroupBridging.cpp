// Group: bridging: the bridge targets, raw forwarding to them, the bridged
// talkers' transmitter entries, and the bridged transmit timing with the
// transmit smoothing timer that plays the entries out.
#include <algorithm>
#include <cstring>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/processing/AudioUtils.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"
#include "tessal/media/rtp/RtpPacket.h"

namespace {

constexpr const char* kGroupBridgingTag = "Group";

using BridgeMode = ConfigurationObjects::GroupBridgeTargetOutputDetail;

// Forwarded talker extensions one entry holds at most; a talker sending
// header-only packets faster than the entry plays out would grow the queue
// without end.
constexpr size_t kMaxForwardedExtensions = 64;

// The flags word of a group header extension (0 when too short).
uint16_t bridgedExtensionFlags(ReferencedBuffer* extension) {
    const SmartBuffer<uint8_t>& bytes = extension->data();
    if (bytes.length() < 4) {
        return 0;
    }
    return static_cast<uint16_t>(bytes.data()[0] << 8 | bytes.data()[1]);
}

template <typename T>
void ensureBridgeCapacity(SmartBuffer<T>& buffer, uint64_t count) {
    if (buffer.capacity() < count && !buffer.isFixed()) {
        buffer.assign(nullptr, count);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Bridged transmit timing and the smoothing timer
// ---------------------------------------------------------------------------

bool Group::startBridgeEncoder(IEncoder* encoder) {
    if (encoder == nullptr) {
        return false;
    }
    encoder->setFramingMs(static_cast<uint16_t>(_config.txAudio.framingMs));
    encoder->setBlockCount(static_cast<uint16_t>(_config.txAudio.blockCount));
    // Bridged PCM is queued at 8000 Hz mono, whatever the engine's format:
    // the encoder converts from that (not from the engine format the payload
    // table gave it) to its native one.
    encoder->setSamplingRate(8000);
    encoder->setChannels(1);
    encoder->setEngineSamplingRate(8000);
    encoder->setEngineChannels(1);
    if (!encoder->start()) {
        return false;
    }
    initializeBridgeTxTiming(encoder);
    return true;
}

void Group::initializeBridgeTxTiming(IEncoder* encoder) {
    if (_bridgeTxTimingInitialized || encoder == nullptr) {
        return;
    }
    _bridgeTxTimingInitialized = true;

    double durationMs = encoder->getTxDurationMs();
    if (durationMs <= 0) {
        durationMs = _config.txAudio.framingMs;
    }
    if (durationMs <= 0) {
        _bridgePcmSamplesNeededForTransmission = 480;
        _txTimerMs = 60;
    } else {
        _txTimerMs = durationMs;
        _bridgePcmSamplesNeededForTransmission = std::max<uint64_t>(1, static_cast<uint64_t>(durationMs * 8000 / 1000));
    }

    if (!_captureInfoReceived) {
        _captureInfo.rtpPayloadType = _config.txAudio.customRtpPayloadType != -1
                                          ? static_cast<uint16_t>(_config.txAudio.customRtpPayloadType)
                                          : encoder->getRtpPayloadType();
        _captureInfo.rtpTsMultiplier = encoder->getRtpTsMultiplier();
        _captureInfo.rtpFramingSize = encoder->getFramingMs();
        _captureInfo.blockCount = encoder->getBlockCount();
    }

    TESSAL_LOGD(kGroupBridgingTag, "{%p} initializeBridgeTxTiming: smoothingTxMs=%f, bridgePcmSamplesNeededForTransmission=%zu",
                static_cast<void*>(this), _txTimerMs, static_cast<size_t>(_bridgePcmSamplesNeededForTransmission));
}

void Group::addTxTimerUse() {
    _txTimerUses++;
    // A leaving group has stopped its timer for good.
    if (_txTimerUses == 1 && !_leaving && _txTimerRegisteredNs == 0) {
        TESSAL_LOGD(kGroupBridgingTag, "{%p} %s starting tx timer at %f ms", static_cast<void*>(this), _logId.c_str(),
                    _txTimerMs);
        _txTimerRegisteredNs = static_cast<uint64_t>(_txTimerMs * 1000000.0);
        _engine->registerForHighResTimer(&_txSmoothingTimerNotification, _txTimerRegisteredNs);
    }
}

void Group::releaseTxTimerUse() {
    if (_txTimerUses > 0) {
        _txTimerUses--;
    }
    if (_txTimerUses == 0 || _leaving) {
        TESSAL_LOGD(kGroupBridgingTag, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this), _logId.c_str(),
                    _txTimerMs);
        // The interval it was registered at: the capture information may
        // have changed _txTimerMs since, and a registration left behind would
        // keep the group alive.
        if (_txTimerRegisteredNs != 0 && _engine != nullptr) {
            _engine->unregisterFromHighResTimer(&_txSmoothingTimerNotification, _txTimerRegisteredNs);
        }
        _txTimerRegisteredNs = 0;
    }
}

void Group::clearBridgeTransmitters() {
    for (size_t i = 0; i < _transmitters.size(); ++i) {
        releaseTxTimerUse();
    }
    _transmitters.clear();
    _bridgeScratch.reset();
    _bridgeMixBuffer.reset();
}

// Polls 100 ms of the engine's internal format from every processor of a
// group that has targets and no output of its own; the poll hands the audio
// to onAudioPolled.
void Group::pollInboundsForBridging() {
    // The core timer's tick, for the talker changes noted under a flood.
    applyNotedTalkerChanges();
    if (_bridgeTargets.empty() || _audioOutput != nullptr) {
        return;
    }
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    const size_t samples = static_cast<size_t>(std::max(1, settings.internalRate) * std::max(1, settings.internalChannels) / 10);
    ensureBridgeCapacity(_bridgePollScratch, samples);
    for (auto& [ssrc, processor] : _inbounds) {
        processor->pollSourceAudio(_bridgePollScratch.data(), samples, false);
    }
}

void Group::serviceMultistreamTransmitter() {
    // The tick's packets go to the connection a few at a time: its sender
    // wakes once for them, not once for each talker's frame.
    struct Burst {
        explicit Burst(Group& group) : group(group) { group.beginSendBurst(); }
        ~Burst() { group.endSendBurst(); }
        Group& group;
    } burst(*this);
    // One queued packet per tick.
    if (!_outboundQueue.empty()) {
        IPooledPacket* packet = _outboundQueue.front();
        _outboundQueue.pop_front();
        sendPacket(packet, true, true);
    }
    if (_transmitters.empty()) {
        return;
    }
    uint64_t frameSamples = _bridgePcmSamplesNeededForTransmission;
    if (frameSamples == 0) {
        frameSamples = _config.txAudio.framingMs > 0 ? static_cast<uint64_t>(_config.txAudio.framingMs) * 8 : 480;
    }
    // Room for an encoded frame and, in the mixed stream, a whole frame of
    // PCM however long the framing.
    ensureBridgeCapacity(_bridgeScratch, std::max<uint64_t>(4097, 2 * frameSamples + 1));
    const uint64_t now = nowMs();
    switch (_config.bridgeTargetOutputDetail.mode) {
        case BridgeMode::bomMultistream:
            serviceMultistreamEntries(now, frameSamples);
            break;
        case BridgeMode::bomMixedStream:
            serviceMixedStream(now, frameSamples);
            break;
        default:
            break;
    }
    checkBridgeStall(now);
}

void Group::dropLateBridgedPcm(TransmissionEntry& entry, uint64_t now) {
    const size_t held = entry.pcm->countLocked();
    const uint64_t late = entry.takeLatePcm(entry.pcmWritten - held, now);
    if (late > 0) {
        _bridgeStall.lateSamples += entry.pcm->discardLocked(static_cast<size_t>(late));
    }
}

void Group::checkBridgeStall(uint64_t now) {
    BridgeStall& w = _bridgeStall;
    if (!w.windowStartedAt || now < *w.windowStartedAt) {
        w = BridgeStall{now, 0, 0, 0, 0, 0, w.lastReportAt};
        return;
    }
    const uint64_t elapsed = now - *w.windowStartedAt;
    if (elapsed < kBridgeStallWindowMs) {
        return;
    }
    const uint64_t frameSamples = std::max<uint64_t>(1, _bridgePcmSamplesNeededForTransmission);
    // Frames that were due to leave (taken from a ring, or dropped there as
    // too late) and of which none left: a stall. A talker whose few frames
    // never filled its ring enough to start is none.
    const uint64_t due = w.noPacket + w.encodeFailed + w.lateSamples / frameSamples;
    if (w.framesSent == 0 && due > 0 &&
        (!w.lastReportAt || now - *w.lastReportAt >= kBridgeStallReportIntervalMs)) {
        const char* cause = w.noPacket > 0        ? "no RTP packet left in the engine's pool"
                            : w.encodeFailed > 0  ? "the encoder produced nothing"
                            : w.lateSamples > 0   ? "frames older than the lateness bound dropped (the engine is behind)"
                                                  : "unknown";
        TESSAL_LOGW(kGroupBridgingTag,
                    "{%p} %s bridged output stalled: %lu frames received, %lu sent in the last %lu ms; cause: %s",
                    static_cast<void*>(this), _logId.c_str(),
                    static_cast<unsigned long>(w.samplesQueued / frameSamples),
                    static_cast<unsigned long>(w.framesSent), static_cast<unsigned long>(elapsed), cause);
        w.lastReportAt = now;
    }
    w = BridgeStall{now, 0, 0, 0, 0, 0, w.lastReportAt};
}

void Group::serviceMultistreamEntries(uint64_t now, uint64_t frameSamples) {
    const uint16_t kEnd = GroupRtpHeaderExtension::kFlagEnd;
    // Header-only packets this tick may still send for streams it finishes.
    // Streams that end together (a group of talkers cut off at once) would
    // otherwise hand their markers over in one burst, several times the
    // connection's send queue; those past the budget finish on the next
    // ticks. The first stream to finish in a tick always may.
    size_t finishBudget = kFinishPacketsPerTick;
    const auto finishWithinBudget = [&](TransmissionEntry& entry) {
        const size_t packets = entry.pendingHeaderExtensions.size();
        if (packets > finishBudget && finishBudget < kFinishPacketsPerTick) {
            return;
        }
        finishBudget -= std::min(packets, finishBudget);
        finishBridgedEntry(entry);
    };
    for (auto& [ssrc, entry] : _transmitters) {
        bool endWanted = entry.endPending;
        for (ReferencedBuffer* extension : entry.pendingHeaderExtensions) {
            endWanted = endWanted || (bridgedExtensionFlags(extension) & kEnd) != 0;
        }

        bool haveFrame = false;
        if (entry.pcm) {
            auto lock = entry.pcm->lock();
            dropLateBridgedPcm(entry, now);
            const size_t held = entry.pcm->countLocked();
            if (entry.flowing && held < frameSamples) {
                entry.flowing = false;
            } else if (!entry.flowing && held >= (endWanted ? frameSamples : 3 * frameSamples)) {
                entry.flowing = true;
            }
            if (entry.flowing) {
                ensureBridgeCapacity(entry.frame, 2 * frameSamples);
                haveFrame = entry.pcm->readLocked(entry.frame.data(), frameSamples);
                entry.lastServedAt = now;
            }
        }

        if (haveFrame) {
            if (!entry.encoder) {
                TESSAL_LOGE(kGroupBridgingTag, "{%p} %s multistream transmitter has audio but no encoder",
                            static_cast<void*>(this), _logId.c_str());
                continue;
            }
            uint64_t encodedSamples = 0;
            const size_t bytes = encodeBridgeFrame(entry.encoder.get(), entry.frame.data(), frameSamples, encodedSamples);
            if (bytes == 0) {
                _bridgeStall.encodeFailed++;
                continue;
            }
            bool used = false;
            if (entry.pendingHeaderExtensions.empty() ||
                (endWanted && (bridgedExtensionFlags(entry.pendingHeaderExtensions.front()) & kEnd) != 0)) {
                // An end stays queued until the audio has played out.
                sendBridgedRtp(entry, nullptr, _bridgeScratch.data(), bytes, encodedSamples, used);
                continue;
            }
            ReferencedBuffer* extension = entry.pendingHeaderExtensions.front();
            entry.pendingHeaderExtensions.pop_front();
            if (sendBridgedRtp(entry, extension, _bridgeScratch.data(), bytes, encodedSamples, used) || used) {
                extension->release();
            } else {
                entry.pendingHeaderExtensions.push_front(extension);
            }
            continue;
        }

        if (entry.finished) {
            continue;
        }
        if (entry.active && !endWanted) {
            const double idleMs = std::max(3 * _txTimerMs, 500.0);
            if (entry.lastAudioAt != 0 && static_cast<double>(now - entry.lastAudioAt) >= idleMs) {
                entry.endPending = true;
                entry.endFromTalker = false;
                queueBridgedMarkers(entry, kEnd, std::max(1, _config.txAudio.trailingHeaderBurst));
                if (entry.pcm && entry.pcm->count() >= frameSamples) {
                    // The rest plays out on the next ticks.
                    auto lock = entry.pcm->lock();
                    entry.flowing = true;
                } else {
                    // Past the budget the end stays pending and the entry
                    // finishes by the branch below on a later tick.
                    finishWithinBudget(entry);
                }
            }
        } else if (endWanted && static_cast<double>(now - entry.lastActivityAt) >= _txTimerMs) {
            finishWithinBudget(entry);
        }
    }
}

void Group::serviceMixedStream(uint64_t now, uint64_t frameSamples) {
    ensureBridgeCapacity(_bridgeMixBuffer, std::max<uint64_t>(2048, frameSamples));
    int16_t* mix = _bridgeMixBuffer.data();
    bool contributed = false;
    for (auto& [ssrc, entry] : _transmitters) {
        if (!entry.pcm || frameSamples == 0) {
            continue;
        }
        auto lock = entry.pcm->lock();
        dropLateBridgedPcm(entry, now);
        const size_t held = entry.pcm->countLocked();
        if (!entry.flowing && held >= 3 * frameSamples) {
            TESSAL_LOGD(kGroupBridgingTag, "releasing buffer %p", static_cast<void*>(entry.pcm.get()));
            entry.flowing = true;
        }
        if (!entry.flowing) {
            continue;
        }
        if (held < frameSamples) {
            TESSAL_LOGD(kGroupBridgingTag, "holding buffer %p", static_cast<void*>(entry.pcm.get()));
            entry.flowing = false;
            continue;
        }
        ensureBridgeCapacity(entry.frame, frameSamples);
        entry.pcm->readLocked(entry.frame.data(), frameSamples);
        if (contributed) {
            AudioUtils::mixMono(entry.frame.data(), mix, frameSamples);
        } else {
            std::memcpy(mix, entry.frame.data(), frameSamples * sizeof(int16_t));
            contributed = true;
        }
        entry.lastServedAt = now;
    }
    if (!contributed) {
        return;
    }

    TransmissionEntry& mixed = _bridgingMixingTransmissionEntry;
    uint64_t encodedSamples = 0;
    const size_t bytes = encodeBridgeFrame(mixed.encoder.get(), mix, frameSamples, encodedSamples);
    if (bytes == 0) {
        _bridgeStall.encodeFailed++;
        return;
    }
    // The first mixed packet carries the extension, then one in every
    // extensionSendInterval + 1.
    bool carry = false;
    if (mixed.headerExtensionLength > 0) {
        if (mixed.packetsUntilExtension == 0) {
            mixed.packetsUntilExtension = static_cast<uint64_t>(std::max(0, _config.txAudio.extensionSendInterval));
            carry = true;
        } else {
            mixed.packetsUntilExtension--;
        }
    }
    bool taken = false;
    sendEntryRtp(mixed, carry ? mixed.headerExtension : nullptr, carry ? mixed.headerExtensionLength : 0,
                 _bridgeScratch.data(), bytes, encodedSamples, taken);
}

size_t Group::encodeBridgeFrame(IEncoder* encoder, const int16_t* samples, uint64_t count, uint64_t& encodedSamples) {
    encodedSamples = 0;
    if (encoder == nullptr) {
        return 0;
    }
    encoder->addSamples(samples, count, true);
    const uint64_t bytes = encoder->encode(_bridgeScratch.data(), _bridgeScratch.capacity(), &encodedSamples);
    if (bytes > 0) {
        // What leaves is what this group transmits.
        addTxPcmPower(samples, count);
    }
    return static_cast<size_t>(bytes);
}

bool Group::sendBridgedRtp(TransmissionEntry& entry, ReferencedBuffer* extension, const uint8_t* payload,
                           size_t length, uint64_t samples, bool& extensionUsed) {
    extensionUsed = false;
    const uint8_t* bytes = nullptr;
    size_t bytesLength = 0;
    bool counts = false;
    if (_config.txAudio.noHdrExt) {
        counts = extension != nullptr;
    } else if (extension != nullptr && extension->data().length() > 0) {
        bytes = extension->data().data();
        bytesLength = static_cast<size_t>(extension->data().length());
        counts = true;
    }
    bool taken = false;
    const bool sent = sendEntryRtp(entry, bytes, bytesLength, payload, length, samples, taken);
    extensionUsed = taken && counts;
    return sent;
}

bool Group::sendEntryRtp(TransmissionEntry& entry, const uint8_t* extension, size_t extensionLength,
                         const uint8_t* payload, size_t length, uint64_t samples, bool& packetTaken) {
    packetTaken = false;
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* pooled = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
    if (pooled == nullptr) {
        // Once per bridged frame while the pool is empty (a flood of talkers
        // holds its packets): at most a line a second.
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kGroupBridgingTag, this, "{%p} %s failed to allocate RTP packet",
                           static_cast<void*>(this), _logId.c_str());
        if (length > 0) {
            _bridgeStall.noPacket++;
        }
        return false;
    }
    packetTaken = true;
    auto* packet = static_cast<RtpPacket*>(pooled);
    if (!packet->setPayload(extensionLength, payload, length) ||
        !packet->writeHeader(_captureInfo.rtpPayloadType, entry.markerPending, entry.ssrc, entry.sequence,
                             entry.timestamp, extension, extensionLength, GroupRtpHeaderExtension::kProfile)) {
        pooled->release();
        return false;
    }
    if (!encryptForSend(pooled)) {
        return false;
    }
    entry.sequence++;
    entry.markerPending = 0;
    if (samples != 0) {
        entry.timestamp += static_cast<uint32_t>((samples / 8) * _captureInfo.rtpTsMultiplier);
    }
    if (length > 0) {
        _bridgeStall.framesSent++;
    }
    sendPacket(pooled, true, true);
    return true;
}

// ---------------------------------------------------------------------------
// Bridged talkers' markers
// ---------------------------------------------------------------------------

void Group::queueBridgedMarkers(TransmissionEntry& entry, uint16_t flags, int count) {
    if (_config.txAudio.noHdrExt || count < 1) {
        return;
    }
    // A minimal group header extension: the flags, priority 0, no fields.
    // The markers of a burst are alike and never written after this: one
    // buffer, queued with a reference per marker. A buffer each took as many
    // from the pool that received datagrams come in, and a flood of bridged
    // talkers emptied it.
    const uint8_t marker[4] = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, 0};
    ReferencedBuffer* buffer = _engine->allocateInboundPacketBuffer(marker, sizeof(marker));
    if (buffer == nullptr) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupBridgingTag, this,
                           "{%p} %s failed to allocate synthetic bridged header extension", static_cast<void*>(this),
                           _logId.c_str());
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            buffer->addRef();
        }
        entry.pendingHeaderExtensions.push_back(buffer);
    }
}

void Group::queueBridgedBeginMarkers(TransmissionEntry& entry) {
    if (entry.beginMarkersQueued || _config.txAudio.noHdrExt) {
        return;
    }
    entry.beginMarkersQueued = true;
    queueBridgedMarkers(entry, GroupRtpHeaderExtension::kFlagStart, std::max(1, _config.txAudio.initialHeaderBurst));
}

void Group::flushBridgedHeaderExtensions(TransmissionEntry& entry) {
    while (!entry.pendingHeaderExtensions.empty()) {
        ReferencedBuffer* extension = entry.pendingHeaderExtensions.front();
        entry.pendingHeaderExtensions.pop_front();
        bool used = false;
        if (sendBridgedRtp(entry, extension, nullptr, 0, 0, used)) {
            extension->release();
            continue;
        }
        if (used) {
            extension->release();
        } else {
            entry.pendingHeaderExtensions.push_front(extension);
        }
        return;
    }
}

void Group::finishBridgedEntry(TransmissionEntry& entry) {
    // A stream that ends past its talker's lateness bound (the engine was
    // behind) ends without its header-only packets.
    if (_config.txAudio.noHdrExt || (entry.lastDeadlineMs != 0 && nowMs() > entry.lastDeadlineMs)) {
        entry.releasePendingHeaderExtensions();
    } else {
        flushBridgedHeaderExtensions(entry);
    }
    // The stream's encoder and ring go with it: an entry waits 2 s after
    // this before it is removed, and a talker that comes back gets new ones
    // with its new stream. Until then the entry holds its RTP state only.
    entry.releaseStreamResources();
    entry.flowing = false;
    entry.finished = true;
    entry.endPending = false;
    entry.active = false;
    entry.beginMarkersQueued = false;
}

// ---------------------------------------------------------------------------
// Bridged talkers' transmitter entries
// ---------------------------------------------------------------------------

void Group::queueToTransmitter(uint32_t ssrc, ReferencedBuffer* extension, ReferencedBuffer* audio,
                               uint64_t deadlineMs) {
    const auto mode = _config.bridgeTargetOutputDetail.mode;
    if (mode == BridgeMode::bomRaw) {
        TESSAL_LOGE(kGroupBridgingTag, "queueToTransmitter '%s': not allowed if in bomRaw mode", _logId.c_str());
        return;
    }
    if (mode == BridgeMode::bomNone) {
        return;
    }
    // While this group hears a talker above its own priority, bridged audio
    // into its mixed stream waits.
    if (mode == BridgeMode::bomMixedStream && _highestRxPriority > _config.defaultAudioPriority.tx) {
        return;
    }
    const bool hasExtension = extension != nullptr && extension->data().length() > 0;
    const bool hasAudio = audio != nullptr && audio->data().length() >= sizeof(int16_t);
    if (!hasExtension && !hasAudio) {
        return;
    }
    bool forward = hasExtension && mode == BridgeMode::bomMultistream;

    auto [it, inserted] = _transmitters.try_emplace(ssrc);
    TransmissionEntry& entry = it->second;
    if (inserted) {
        resetRtpIdentity(entry);
        addTxTimerUse();
    }
    const uint64_t now = nowMs();
    if (deadlineMs == 0) {
        deadlineMs = now + kBridgedLatenessBoundMs;
    }
    entry.lastDeadlineMs = std::max(entry.lastDeadlineMs, deadlineMs);

    bool startBit = false;
    if (forward) {
        const uint16_t flags = bridgedExtensionFlags(extension);
        if ((flags & GroupRtpHeaderExtension::kFlagStart) != 0) {
            startBit = true;
            entry.finished = false;
            entry.endPending = false;
            entry.endFromTalker = false;
            entry.active = true;
            entry.beginMarkersQueued = true;
        }
        if ((flags & GroupRtpHeaderExtension::kFlagEnd) != 0) {
            entry.endPending = true;
            entry.endFromTalker = true;
        }
        forward = !_config.txAudio.noHdrExt;
    }

    if (hasAudio) {
        const bool dropped = entry.finished && entry.endFromTalker && !startBit;
        if (!dropped) {
            if (entry.finished) {
                entry.finished = false;
                entry.endPending = false;
                entry.active = false;
                entry.beginMarkersQueued = false;
                entry.endFromTalker = false;
            }
            if (!prepareBridgedEntry(entry, mode)) {
                return;
            }
            if (mode == BridgeMode::bomMultistream) {
                entry.active = true;
                queueBridgedBeginMarkers(entry);
            }
            writeBridgedPcm(entry, reinterpret_cast<const int16_t*>(audio->data().data()),
                            static_cast<size_t>(audio->data().length() / sizeof(int16_t)), deadlineMs);
            entry.lastAudioAt = now;
            if (!forward) {
                entry.lastActivityAt = now;
                return;
            }
        }
    }
    if (!forward) {
        return;
    }
    if (entry.pendingHeaderExtensions.size() >= kMaxForwardedExtensions) {
        if (!entry.extensionCapWarned) {
            entry.extensionCapWarned = true;
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupBridgingTag, this,
                               "queueToTransmitter '%s': more than %zu header extensions pending for ssrc %u; dropping",
                               _logId.c_str(), kMaxForwardedExtensions, ssrc);
        }
    } else {
        extension->addRef();
        entry.pendingHeaderExtensions.push_back(extension);
    }
    entry.lastActivityAt = now;
}

bool Group::prepareBridgedEntry(TransmissionEntry& entry, int mode) {
    if (mode == BridgeMode::bomMultistream && !entry.encoder) {
        RtpPayloadManager* payloads = _engine->getRtpPayloadManager();
        IEncoder* encoder =
            payloads != nullptr
                ? payloads->createEncoder(static_cast<uint32_t>(_config.txAudio.internalEncoder), _config.txAudio.dtx)
                : nullptr;
        if (encoder == nullptr) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kGroupBridgingTag, this, "queueToTransmitter '%s': cannot create encoder",
                               _logId.c_str());
            return false;
        }
        if (!startBridgeEncoder(encoder)) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kGroupBridgingTag, this,
                               "queueToTransmitter '%s': cannot start bridge encoder", _logId.c_str());
            delete encoder;
            return false;
        }
        entry.encoder.reset(encoder);
    }
    if (mode == BridgeMode::bomMixedStream && !_bridgingMixingTransmissionEntry.encoder) {
        TESSAL_LOG_LIMITED(TESSAL_LOGE, kGroupBridgingTag, this,
                           "queueToTransmitter '%s': _bridgingMixingTransmissionEntry has no encoder - cannot proceed",
                           _logId.c_str());
        return false;
    }
    if (!entry.pcm) {
        entry.pcm = std::make_unique<TransmissionEntry::PcmRing>();
        TESSAL_LOGD(kGroupBridgingTag, "queueToTransmitter '%s': creating pcm buffer for ssrc %u buff=%p",
                    _logId.c_str(), entry.ssrc, static_cast<void*>(entry.pcm.get()));
    }
    return true;
}

void Group::writeBridgedPcm(TransmissionEntry& entry, const int16_t* samples, size_t count, uint64_t deadlineMs) {
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    const int32_t rate = std::max(1, settings.internalRate);
    const int32_t channels = std::max(1, settings.internalChannels);
    if (rate == 8000 && channels == 1) {
        entry.pcm->write(samples, count);
        entry.notePcmWritten(count, deadlineMs);
        _bridgeStall.samplesQueued += count;
        return;
    }
    if (!entry.resampler || entry.resampler->getInputRate() != rate || entry.resampler->getInputChannels() != channels) {
        entry.resampler = std::make_unique<AudioUtils::Resampler>(rate, channels, 8000, 1);
    }
    const uint64_t needed = static_cast<uint64_t>(count) / static_cast<uint64_t>(channels) * 8000 /
                                static_cast<uint64_t>(rate) + 16;
    if (entry.resampled.capacity() < needed) {
        const uint64_t grown = entry.resampled.capacity() > 0
                                   ? std::max<uint64_t>(needed, entry.resampled.capacity() * 5 / 2)
                                   : needed;
        entry.resampled.assign(nullptr, grown);
    }
    const size_t converted =
        entry.resampler->process(samples, count, entry.resampled.data(), static_cast<size_t>(entry.resampled.capacity()));
    if (converted > 0) {
        entry.pcm->write(entry.resampled.data(), converted);
        entry.notePcmWritten(converted, deadlineMs);
        _bridgeStall.samplesQueued += converted;
    }
}

void Group::removeStaleTransmitter(uint64_t now) {
    size_t removed = 0;
    for (auto it = _transmitters.begin(); it != _transmitters.end() && removed < kTransmitterRemovalSlice;) {
        const uint64_t limit = it->second.finished ? 2000 : 30000;
        if (now - it->second.lastActivityAt < limit) {
            ++it;
            continue;
        }
        removed++;
        TESSAL_LOGD(kGroupBridgingTag, "removeStaleTransmitter '%s': removing stale transmitter for ssrc %u",
                    _logId.c_str(), it->first);
        releaseTxTimerUse();
        it = _transmitters.erase(it);
    }
}

// ---------------------------------------------------------------------------
// Bridging
// ---------------------------------------------------------------------------

void Group::addBridgeTarget(Group* target) {
    if (target == nullptr) {
        return;
    }
    _bridgeTargets.push_back(target);
    // From now on the processors hand over what they play and the header
    // extensions they receive, and keep no audio past the lateness bound.
    for (auto& [ssrc, processor] : _inbounds) {
        processor->setNotify(true);
        processor->setOutput(true);
        processor->setLatenessBoundMs(bridgedLatenessBoundMs());
    }
    if (isAudioGroup()) {
        // Only a multistream target keeps its own transmission beside the
        // bridged talkers.
        if (_transmitting && _config.bridgeTargetOutputDetail.mode != BridgeMode::bomMultistream) {
            endTx(-12);
        }
        _engine->registerForHighResTimer(&_bridgingTimerNotification, kBridgingTimerIntervalNs);
    }
}

void Group::clearBridgeTargets() {
    if (isAudioGroup()) {
        _engine->unregisterFromHighResTimer(&_bridgingTimerNotification, kBridgingTimerIntervalNs);
    }
    _bridgeTargets.clear();
    // Off the output, then deleted with the zombies.
    deleteInboundProcessors();
    notifyRxSpeakersChanged();
    _rxStartedAt = 0;
    _highestRxPriority = 0;
    if (_rxActive) {
        _rxActive = false;
        eventSink()->onGroupRxEnded(_id.c_str(), "");
    }
}

void Group::forwardToBridgeTargets(const uint8_t* bytes, size_t size) {
    for (Group* target : _bridgeTargets) {
        if (target->_config.bridgeTargetOutputDetail.mode == ConfigurationObjects::GroupBridgeTargetOutputDetail::bomNone) {
            continue;
        }
        target->sendRaw(bytes, size);
    }
}
