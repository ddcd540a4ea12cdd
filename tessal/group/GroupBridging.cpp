// Group: bridging: the bridge targets, raw forwarding to them, and the bridged
// transmit timing with the transmit smoothing timer.
#include <algorithm>

#include "common/base/Logging.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/group/Group.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

constexpr const char* kGroupBridgingTag = "Group";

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
    // Bridged PCM is queued at 8000 Hz mono.
    encoder->setSamplingRate(8000);
    encoder->setChannels(1);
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
        TESSAL_LOGD(kGroupBridgingTag, "{%p} %s starting tx timer at %f ms", static_cast<void*>(this), _id.c_str(), _txTimerMs);
        _txTimerRegisteredNs = static_cast<uint64_t>(_txTimerMs * 1000000.0);
        _engine->registerForHighResTimer(&_txSmoothingTimerNotification, _txTimerRegisteredNs);
    }
}

void Group::releaseTxTimerUse() {
    if (_txTimerUses > 0) {
        _txTimerUses--;
    }
    if (_txTimerUses == 0 || _leaving) {
        TESSAL_LOGD(kGroupBridgingTag, "{%p} %s stopping tx timer at %f ms", static_cast<void*>(this), _id.c_str(), _txTimerMs);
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

// The bridging parts that feed these ticks build on the receive path and
// the transmitter entries; until then the bridging tick has nothing to do,
// and the smoothing tick only paces the group's own queued packets.
void Group::pollInboundsForBridging() {}

void Group::serviceMultistreamTransmitter() {
    // One queued packet per tick.
    if (!_outboundQueue.empty()) {
        IPooledPacket* packet = _outboundQueue.front();
        _outboundQueue.pop_front();
        sendPacket(packet, true, true);
    }
    if (_transmitters.empty()) {
        return;
    }
    // The bridged talkers' frames are served here once bridging queues them.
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
    // extensions they receive.
    for (auto& [ssrc, processor] : _inbounds) {
        processor->setNotify(true);
    }
    if (isAudioGroup()) {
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
        _engine->getGroupNotifications()->onGroupRxEnded(_id.c_str(), "");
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
