// Group: the send path (impairments, ranger packets, counting, trace and
// capture, then the connection), and captured and encoded audio becoming
// RTP packets of the group's own transmission.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/base/Logging.h"
#include "common/base/LimitedLog.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/net/PCapper.h"
#include "common/net/TransportImpairment.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/RtpPacket.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/udp/IDatagramSocketConnection.h"

namespace {

// Log tag of every message in the send path and the capture callbacks.
constexpr const char* kGroupSendTag = "Group";

}  // namespace

// ---------------------------------------------------------------------------
// Send path
// ---------------------------------------------------------------------------

void Group::sendPacket(IPooledPacket* packet, bool media, bool allowRanger) {
    // A null packet is ignored before any impairment or counting.
    if (packet == nullptr) {
        return;
    }
    // Loss is a percentage, and a random draw from 0 to 99 below it drops the packet. At 25, draws
    // 0 through 24 drop, about one packet in four. A dropped packet goes back to its pool
    // uncounted.
    const int32_t loss =
        Utils::getImpairmentLossPercentage(_config.txImpairment.lossPercentage, 1, _impairmentKey.c_str());
    if (loss > 0 && static_cast<int32_t>(Crypto::randomUint32() % 100) < loss) {
        TESSAL_LOGW(kGroupSendTag, "enforced tx loss impairment - dropping packet");
        packet->release();
        return;
    }
    // The delay is drawn from 0 to jitter-1 ms, so a jitter of 1 never delays. The sleep blocks
    // the calling thread, which holds back every later send made on it as well.
    const int32_t jitter = Utils::getImpairmentJitterMs(_config.txImpairment.jitterMs, 1, _impairmentKey.c_str());
    if (jitter > 0) {
        const uint32_t delay = Crypto::randomUint32() % static_cast<uint32_t>(jitter);
        if (delay != 0) {
            TESSAL_LOGW(kGroupSendTag, "enforced tx jitter impairment - delay for %ums", delay);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }

    // Read after any sleep, so the ranger check and the last-send time both use the moment the
    // packet actually goes.
    const uint64_t now = nowMs();
    const ConfigurationObjects::RangerPackets& ranger = _config.rangerPackets;
    // Ranger markers go out ahead of the packet when sending resumes after an idle gap of at least
    // hangTimerSecs; with 3 the gap must reach 3000 ms. The multiply is done in 64 bits, so a
    // large setting cannot overflow.
    if (allowRanger && ranger.count > 0 && ranger.hangTimerSecs > 0 &&
        Utils::elapsedSince(_lastTxAt, now) >= static_cast<uint64_t>(ranger.hangTimerSecs) * 1000) {
        TESSAL_LOGI(kGroupSendTag, "sending %d ranger packets", ranger.count);
        IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
        // Each marker takes the full send path recursively with allowRanger false, so markers
        // never start another round. They are impaired, counted and captured like any packet, and
        // each one also sets the last-send time.
        for (int32_t i = 0; i < ranger.count; ++i) {
            IPooledPacket* marker = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob)
                                                         : nullptr;
            if (marker == nullptr) {
                TESSAL_LOGF(kGroupSendTag, "cannot allocate ranger blob packet");
                // A failed allocation ends the round; markers already sent stay sent and the
                // packet itself still goes.
                break;
            }
            marker->setData(reinterpret_cast<const uint8_t*>(kRangerMarker), kRangerMarkerBytes);
            sendPacket(marker, media, false);
        }
    }

    // Counted only after the impairments, so dropped packets never show in the traffic totals,
    // while ranger markers do.
    _txTraffic.packets++;
    _txTraffic.bytes += packet->getSize();
    if (_logAllTraffic) {
        logPacket("TX", packet->getData(), packet->getSize());
    }
    if (_txCapture) {
        _txCapture->writePacket(packet->getData(), packet->getSize());
    }

    // The connection takes ownership of the packet; inside a send burst packets are held instead
    // and handed over as one batch.
    if (_txConnection != nullptr) {
        if (_sendBursts > 0) {
            holdForConnection(packet);
        } else {
            _txConnection->enqueue(packet);
        }
    } else if (!_leaves.empty()) {
        // One copy shared by every stream; each link takes its own reference.
        ReferencedBuffer* buffer = _engine->allocateInboundPacketBuffer(packet->getData(), packet->getSize());
        // The data now lives in the buffer, so the pooled packet goes back at once; if the buffer
        // could not be allocated, no link gets anything.
        packet->release();
        if (buffer != nullptr) {
            for (const LeafEntry& entry : _leaves) {
                // A link without a stream id gets nothing, only a rate-limited warning.
                if (entry.streamId != 0 && entry.leaf != nullptr) {
                    entry.leaf->sendStreamBlob(entry.streamId, buffer, media);
                } else {
                    TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupSendTag, this, "cannot send media, stream token = 0");
                }
            }
            // Drops the reference from allocation once every link has been handed the buffer.
            buffer->release();
        }
    } else {
        // With neither a connection nor any link, the packet is only returned to its pool.
        packet->release();
    }
    // Set on every path that reaches here, sends with no target included, so the idle gap for
    // ranger packets counts from the last attempt.
    _lastTxAt = now;
}

// Bursts nest as a count, and only the outermost end hands the held packets over.
void Group::beginSendBurst() {
    _sendBursts++;
}

void Group::endSendBurst() {
    // An end without a matching begin leaves the count at 0 and hands nothing over.
    if (_sendBursts > 0 && --_sendBursts == 0) {
        handOverHeldSends();
    }
}

void Group::holdForConnection(IPooledPacket* packet) {
    const int64_t now = Utils::steadyNowNs();
    // The first packet of a batch reserves room for the full limit and marks when holding began.
    if (_heldSends.empty()) {
        if (_heldSends.capacity() < kHeldSendsLimit) {
            _heldSends.reserve(kHeldSendsLimit);
        }
        _heldSinceNs = now;
    }
    _heldSends.push_back(packet);
    // A batch goes out early when it reaches kHeldSendsLimit packets or its first packet has
    // waited kHeldSendsMaxNs. Age is checked only when another packet arrives, so a burst that
    // goes quiet waits for endSendBurst.
    if (_heldSends.size() >= kHeldSendsLimit || now - _heldSinceNs >= kHeldSendsMaxNs) {
        handOverHeldSends();
    }
}

void Group::handOverHeldSends() {
    if (_heldSends.empty()) {
        return;
    }
    if (_txConnection != nullptr) {
        _txConnection->enqueueBatch(_heldSends.data(), _heldSends.size());
    } else {
        // Not while a burst runs on "engineMainQ"; were the connection gone,
        // its packets would go back to their pool as they do without one.
        for (IPooledPacket* packet : _heldSends) {
            packet->release();
        }
    }
    // clear keeps the vector's capacity, so the reserve above only runs while the capacity is
    // below the limit.
    _heldSends.clear();
}

// Turns the connection's running drop count into new errors: with 3 seen before and 5 now, errors
// grow by 2.
void Group::collectTxDrops() {
    if (_txConnection == nullptr) {
        return;
    }
    const uint64_t drops = _txConnection->getDropCount();
    _txTraffic.errors += drops - _txDropsSeen;
    _txDropsSeen = drops;
}

void Group::sendOrQueue(IPooledPacket* packet, bool media, bool smoothingAllowed, bool allowRanger) {
    // Queued only when the smoothing timer has an interval, the caller allows it and the
    // configuration enables smoothing; flushOutboundQueue empties the queue later.
    if (_txTimerMs > 0 && smoothingAllowed && _config.txAudio.enableSmoothing) {
        _outboundQueue.push_back(packet);
        return;
    }
    sendPacket(packet, media, allowRanger);
}

void Group::flushOutboundQueue() {
    int count = 0;
    // The whole queue goes out inside one burst, so a connection receives it as one batch when the
    // outermost burst ends. Every flushed packet counts as media and never triggers ranger
    // packets.
    beginSendBurst();
    while (!_outboundQueue.empty()) {
        IPooledPacket* packet = _outboundQueue.front();
        _outboundQueue.pop_front();
        sendPacket(packet, true, false);
        count++;
    }
    endSendBurst();
    TESSAL_LOGD(kGroupSendTag, "{%p} %s flushed %d packets to the network", static_cast<void*>(this), _logId.c_str(),
                count);
}

// ---------------------------------------------------------------------------
// Audio capture
// ---------------------------------------------------------------------------

uint32_t Group::getAudioCaptureEncoderId() {
    return static_cast<uint32_t>(_config.txAudio.internalEncoder);
}
int32_t Group::getAudioCaptureFramingMs() {
    return _config.txAudio.framingMs;
}
int32_t Group::getAudioCaptureBlockCount() {
    return _config.txAudio.blockCount;
}
// Option 1 when dtx is set in the transmit configuration, else 0.
uint8_t Group::getAudioCaptureEncoderOption() {
    return _config.txAudio.dtx ? 1 : 0;
}

// Capture information: only the first report of the group's lifetime counts.
void Group::onAudioCaptureProvidedInfo(uint16_t rtpPayloadType, uint16_t rtpTsMultiplier, uint16_t framingMs,
                                       uint16_t blockCount, double txDurationMs) {
    if (_captureInfoReceived) {
        return;
    }
    _captureInfoReceived = true;
    // The smoothing interval becomes the input's transmit duration, which sendOrQueue checks
    // before queueing.
    _txTimerMs = txDurationMs;
    _captureInfo.rtpTsMultiplier = rtpTsMultiplier;
    _captureInfo.rtpFramingSize = framingMs;
    _captureInfo.blockCount = blockCount;
    // A custom payload type from the configuration, anything but -1, replaces the one the input
    // reports.
    _captureInfo.rtpPayloadType = _config.txAudio.customRtpPayloadType != -1
                                      ? static_cast<uint16_t>(_config.txAudio.customRtpPayloadType)
                                      : rtpPayloadType;
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    // PCM samples per transmission in the engine's format: 16000 Hz, 20 ms and one channel give
    // 320. A zero or negative duration gives 0.
    const double samples =
        static_cast<double>(settings.internalRate) * txDurationMs * settings.internalChannels / 1000.0;
    _pcmSamplesNeededForTransmission = samples > 0 ? static_cast<uint64_t>(samples) : 0;
    TESSAL_LOGD(kGroupSendTag,
                "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, "
                "smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
                _captureInfo.rtpPayloadType, _captureInfo.rtpTsMultiplier, _captureInfo.rtpFramingSize,
                _captureInfo.blockCount, _txTimerMs, static_cast<size_t>(_pcmSamplesNeededForTransmission));
}

// ---------------------------------------------------------------------------
// Captured and encoded audio
// ---------------------------------------------------------------------------

bool Group::onAudioCapturePreEncode(const int16_t* samples, size_t count, int32_t) {
    // No capture work while transmit is muted, while not transmitting, or once capture is
    // inactive.
    if (_txMuted || !_transmitting || !_captureActive) {
        return false;
    }
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    // The engine's limit, when it sets one, stands over the group's own.
    const int32_t limitSecs = settings.maxTxSecs > 0 ? settings.maxTxSecs : std::max(0, _config.txAudio.maxTxSecs);
    // With no engine limit and a group limit of 30, capture stops once 30000 ms have passed since
    // txStartedAt; a negative group limit counts as none.
    if (limitSecs > 0 && nowMs() - _txRtp.txStartedAt >= static_cast<uint64_t>(limitSecs) * 1000) {
        TESSAL_LOGW(kGroupSendTag, "onAudioCapturePreEncode: maximum allowed transmit time reached");
        // Capture goes inactive first, so later blocks stop at the first check and the event and
        // the end request are made once.
        _captureActive = false;
        eventSink()->onGroupMaxTxTimeExceeded(_id.c_str(), "");
        _engine->endGroupTx(_id.c_str());
        return false;
    }
    // A connection or at least one link is needed to send through; the warning is rate-limited.
    if (_connection == nullptr && _leaves.empty()) {
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupSendTag, this, "onAudioCapturePreEncode: no target to send to");
        return false;
    }
    // The timeline and the power average see the raw PCM before it is encoded.
    if (_txTimelineEvent != nullptr) {
        _txTimelineEvent->appendAudio(samples, count);
    }
    addTxPcmPower(samples, count);
    return true;
}

void Group::onAudioCaptureEncoded(const uint8_t* frame, size_t frameBytes, size_t samplesCovered, int32_t) {
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    // A failed allocation drops the encoded frame with a rate-limited log.
    IPooledPacket* pooled = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkRtp) : nullptr;
    if (pooled == nullptr) {
        TESSAL_LOG_LIMITED(TESSAL_LOGF, kGroupSendTag, this, "cannot allocate outbound rtp packet");
        return;
    }
    TransmissionEntry& rtp = _txRtp;

    // The extension rides on the first packets of a transmission and then on
    // every extensionSendInterval-th one; with a subchannel tag on all.
    bool attach = false;
    // No extension at all when no flags are set or none was built. With an initial burst of 2 and
    // an interval of 4, packets 1 and 2 attach through the burst, each resetting the countdown to
    // 4. Packets 3 to 5 count it down to 1, packet 6 reaches 0 and attaches, then 10, 14 and so
    // on. An interval of 0 attaches to every packet.
    if (rtp.extensionFlags != 0 && rtp.headerExtensionLength > 0) {
        if ((rtp.extensionFlags & GroupRtpHeaderExtension::kExtSubTag) != 0) {
            rtp.extensionCountdown = 0;
            if (rtp.initialHeaderBurstRemaining > 0) {
                rtp.initialHeaderBurstRemaining--;
            }
            attach = true;
        } else {
            if (rtp.extensionCountdown > 0) {
                rtp.extensionCountdown--;
            }
            if (rtp.initialHeaderBurstRemaining > 0) {
                rtp.initialHeaderBurstRemaining--;
                attach = true;
            } else {
                attach = rtp.extensionCountdown == 0;
            }
        }
    }
    if (attach) {
        rtp.extensionCountdown = static_cast<uint64_t>(std::max(0, _config.txAudio.extensionSendInterval));
    }

    // Allocated as pkRtp, so the pooled packet is an RtpPacket.
    auto* packet = static_cast<RtpPacket*>(pooled);
    const size_t extensionLength = attach ? rtp.headerExtensionLength : 0;
    // Room for the extension is left ahead of the payload; if either step fails, the packet
    // returns to its pool and the sequence and timestamp stay as they were.
    if (!packet->setPayload(extensionLength, frame, frameBytes) ||
        !packet->writeHeader(_captureInfo.rtpPayloadType, rtp.markerPending, rtp.ssrc, rtp.sequence, rtp.timestamp,
                             attach ? rtp.headerExtension : nullptr, extensionLength,
                             GroupRtpHeaderExtension::kProfile)) {
        pooled->release();
        return;
    }
    // Encryption runs on the finished packet, before the mute check below.
    if (!encryptForSend(pooled)) {
        return;
    }

    // The packet was built and encrypted with the current sequence and timestamp; it is dropped
    // here when transmit is muted or capture is inactive at this point.
    if (_txMuted || !_captureActive) {
        // Receivers see the stream start over once sending resumes.
        rtp.markerPending = 1;
        rtp.timestamp = 1;
        rtp.sequence = 1;
        pooled->release();
        return;
    }

    // Incremented only after the header was written, so this packet carries the previous value.
    // The marker is set only on the first packet sent after a reset.
    rtp.sequence++;
    rtp.markerPending = 0;
    // Samples at 8000 Hz mono: G.711 counts its own, the others count the
    // engine's format.
    size_t samples8k = samplesCovered;
    // At 16000 Hz stereo, 640 samples covered become 640 / 2 / 2 = 160 samples at 8000 Hz mono.
    if (_captureInfo.rtpTsMultiplier != 8) {
        const GroupHostSettings& settings = _engine->getGroupHostSettings();
        const size_t channels = static_cast<size_t>(std::max(1, settings.internalChannels));
        const size_t rateFactor = static_cast<size_t>(std::max(1, settings.internalRate / 8000));
        samples8k = samplesCovered / channels / rateFactor;
    }
    // Eight samples at 8000 Hz make one ms, which is multiplied by the timestamp units per ms: 160
    // samples with a multiplier of 16 advance the timestamp by 320. Integer division drops a
    // partial ms, so 155 samples count as 19 ms.
    rtp.timestamp += static_cast<uint32_t>((samples8k / 8) * _captureInfo.rtpTsMultiplier);

    // Encoded media may wait in the smoothing queue and may trigger ranger packets.
    sendOrQueue(pooled, true, true, true);
}
