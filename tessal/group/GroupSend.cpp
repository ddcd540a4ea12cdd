// Group: the send path (impairments, ranger packets, counting, trace and
// capture, then the connection) and what the audio capture asks of the group.
#include <chrono>
#include <thread>

#include "common/base/Logging.h"
#include "common/base/RateLimitedCount.h"
#include "common/crypto/Transformer.h"
#include "common/net/PCapper.h"
#include "common/net/TransportImpairment.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/transport/IDatagramSocketConnection.h"

namespace {

constexpr const char* kGroupSendTag = "Group";

}  // namespace

// ---------------------------------------------------------------------------
// Send path
// ---------------------------------------------------------------------------

void Group::sendPacket(IPooledPacket* packet, bool media, bool allowRanger) {
    if (packet == nullptr) {
        return;
    }
    const int32_t loss =
        Utils::getImpairmentLossPercentage(_config.txImpairment.lossPercentage, 1, _impairmentKey.c_str());
    if (loss > 0 && static_cast<int32_t>(Crypto::randomUint32() % 100) < loss) {
        TESSAL_LOGW(kGroupSendTag, "enforced tx loss impairment - dropping packet");
        packet->release();
        return;
    }
    const int32_t jitter = Utils::getImpairmentJitterMs(_config.txImpairment.jitterMs, 1, _impairmentKey.c_str());
    if (jitter > 0) {
        const uint32_t delay = Crypto::randomUint32() % static_cast<uint32_t>(jitter);
        if (delay != 0) {
            TESSAL_LOGW(kGroupSendTag, "enforced tx jitter impairment - delay for %ums", delay);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }

    const uint64_t now = nowMs();
    const ConfigurationObjects::RangerPackets& ranger = _config.rangerPackets;
    if (allowRanger && ranger.count > 0 && ranger.hangTimerSecs > 0 &&
        now - _lastTxAt >= static_cast<uint64_t>(ranger.hangTimerSecs) * 1000) {
        TESSAL_LOGI(kGroupSendTag, "sending %d ranger packets", ranger.count);
        IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
        for (int32_t i = 0; i < ranger.count; ++i) {
            IPooledPacket* marker = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob)
                                                         : nullptr;
            if (marker == nullptr) {
                TESSAL_LOGF(kGroupSendTag, "cannot allocate ranger blob packet");
                break;
            }
            marker->setData(reinterpret_cast<const uint8_t*>(kRangerMarker), kRangerMarkerBytes);
            sendPacket(marker, media, false);
        }
    }

    _txTraffic.packets++;
    _txTraffic.bytes += packet->getSize();
    if (_logAllTraffic) {
        logPacket("TX", packet->getData(), packet->getSize());
    }
    if (_txCapture) {
        _txCapture->writePacket(packet->getData(), packet->getSize());
    }

    if (_txConnection != nullptr) {
        _txConnection->enqueue(packet);
    } else {
        // Router-link streams are registered by the link layer, absent in
        // this build: every entry has stream id 0.
        for (size_t i = 0; i < _leaves.size(); ++i) {
            TESSAL_LOG_THROTTLED(TESSAL_LOGW, kGroupSendTag, "cannot send media, stream token = 0");
        }
        packet->release();
    }
    (void)media;
    _lastTxAt = now;
}

void Group::collectTxDrops() {
    if (_txConnection == nullptr) {
        return;
    }
    const uint64_t drops = _txConnection->getDropCount();
    _txTraffic.errors += drops - _txDropsSeen;
    _txDropsSeen = drops;
}

void Group::sendOrQueue(IPooledPacket* packet, bool media, bool smoothingAllowed, bool allowRanger) {
    if (_txTimerMs > 0 && smoothingAllowed && _config.txAudio.enableSmoothing) {
        _outboundQueue.push_back(packet);
        return;
    }
    sendPacket(packet, media, allowRanger);
}

void Group::flushOutboundQueue() {
    int count = 0;
    while (!_outboundQueue.empty()) {
        IPooledPacket* packet = _outboundQueue.front();
        _outboundQueue.pop_front();
        sendPacket(packet, true, false);
        count++;
    }
    TESSAL_LOGD(kGroupSendTag, "{%p} %s flushed %d packets to the network", static_cast<void*>(this), _id.c_str(), count);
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
    _txTimerMs = txDurationMs;
    _captureInfo.rtpTsMultiplier = rtpTsMultiplier;
    _captureInfo.rtpFramingSize = framingMs;
    _captureInfo.blockCount = blockCount;
    _captureInfo.rtpPayloadType = _config.txAudio.customRtpPayloadType != -1
                                      ? static_cast<uint16_t>(_config.txAudio.customRtpPayloadType)
                                      : rtpPayloadType;
    const GroupHostSettings& settings = _engine->getGroupHostSettings();
    const double samples =
        static_cast<double>(settings.internalRate) * txDurationMs * settings.internalChannels / 1000.0;
    _pcmSamplesNeededForTransmission = samples > 0 ? static_cast<uint64_t>(samples) : 0;
    TESSAL_LOGD(kGroupSendTag,
                "onAudioCaptureProvidedInfo: rtpPayloadType=%d, rtpTsMultiplier=%d, rtpFramingSize=%d, blockCount=%d, "
                "smoothingTxMs=%f, pcmSamplesNeededForTransmission=%zu",
                _captureInfo.rtpPayloadType, _captureInfo.rtpTsMultiplier, _captureInfo.rtpFramingSize,
                _captureInfo.blockCount, _txTimerMs, static_cast<size_t>(_pcmSamplesNeededForTransmission));
}
