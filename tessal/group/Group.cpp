#include "tessal/group/Group.h"

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/exec/TimerManager.h"
#include "common/net/PCapper.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/group/IGroupHost.h"

// The group's lifecycle, what it holds of objects whose code lives elsewhere,
// and the controls and paths later work fills in; Group.h lists the units of
// its other concerns.

namespace {

constexpr const char* kGroupTag = "Group";

}  // namespace

uint64_t Group::nowMs() {
    return static_cast<uint64_t>(Utils::steadyNowMs());
}

// ---------------------------------------------------------------------------
// Timer adapter
// ---------------------------------------------------------------------------

void Group::CoreTimerNotification::onHighResTimerTick(uint64_t, uint64_t) {
    (_group->*_tick)();
}
void Group::CoreTimerNotification::addHighResTimerRef() {
    _group->addRef();
}
void Group::CoreTimerNotification::releaseHighResTimerRef() {
    _group->release();
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

Group::Group() {
    _logAllTraffic = Utils::getEnvBool("TESSAL_LOG_ALL_TRAFFIC", false);
    _dropAllIncomingPackets = Utils::getEnvBool("TESSAL_GROUP_DROP_ALL_INCOMING", false);
}

Group::~Group() {
    if (_expiryTimer != 0 && _engine != nullptr && _engine->getTimerManager() != nullptr) {
        _engine->getTimerManager()->cancelTimer(_expiryTimer);
    }
    _expiryTimer = 0;

    if (_engine != nullptr) {
        if (_txAudioInput != nullptr) {
            _engine->releaseAudioInput(_txAudioInput);
        }
        if (_audioInput != nullptr) {
            _engine->releaseAudioInput(_audioInput);
        }
        if (_audioOutput != nullptr) {
            _engine->releaseAudioOutput(_audioOutput);
        }
    }
    _txAudioInput = nullptr;
    _audioInput = nullptr;
    _audioOutput = nullptr;

    destroyTransformers();

    // The engine released the links' uses when it deleted the group; the
    // entries are only forgotten here.
    _leaves.clear();

    releaseTimelineLinks();

    // A group deleted without leave still must not leave readers calling it.
    if (_engine != nullptr && (_connection != nullptr || _rtcpPresenceConnection != nullptr ||
                               _priorityTranslationConnection != nullptr)) {
        closeDirectConnections();
    }

    for (std::unique_ptr<PCapper>* capture : {&_rxCapture, &_txCapture}) {
        if (*capture) {
            (*capture)->close();
            capture->reset();
        }
    }

    _rxPcmPower.reset();
    _txPcmPower.reset();

    clearBridgeTransmitters();

    deleteInboundProcessors();
    for (IPooledPacket* packet : _outboundQueue) {
        packet->release();
    }
    _outboundQueue.clear();
}

void Group::addLeaf(Leaf* leaf, const char* streamText) {
    LeafEntry entry;
    entry.leaf = leaf;
    entry.streamText = streamText != nullptr ? streamText : "";
    _leaves.push_back(entry);
}

void Group::getLeaves(std::vector<Leaf*>& out) const {
    for (const LeafEntry& entry : _leaves) {
        out.push_back(entry.leaf);
    }
}

// Timelines, inbound processors and audio outputs are not part of this
// library: the group can only hold them. Until the code that drives them is
// linked in, none can be set (the host hands out no timeline and nothing
// creates processors), so finding one here is a fault worth a line.
void Group::releaseTimelineLinks() {
    if (_txTimelineEvent != nullptr || _timeline != nullptr) {
        TESSAL_LOGE(kGroupTag, "{%p} %s timeline links left unreleased", static_cast<void*>(this), _id.c_str());
    }
    _txTimelineEvent = nullptr;
    _timeline = nullptr;
}

void Group::moveInboundsToOutput(AudioOutput*, AudioOutput*) {
    if (!_inbounds.empty()) {
        TESSAL_LOGE(kGroupTag, "{%p} %s inbound processors cannot change their output", static_cast<void*>(this),
                    _id.c_str());
    }
}

void Group::deleteInboundProcessors() {
    if (!_inbounds.empty() || !_zombies.empty()) {
        TESSAL_LOGE(kGroupTag, "{%p} %s inbound processors left undeleted", static_cast<void*>(this), _id.c_str());
    }
    _inbounds.clear();
    _zombies.clear();
    _lastInbound = nullptr;
}

// ---------------------------------------------------------------------------
// Paths built on top of this one
// ---------------------------------------------------------------------------
//
// Transmitting captured audio, the receive path, the link streams and file
// playback build on the group as it stands here. Until they do, a group
// refuses what reaches these entry points: nothing is encoded for it, a
// datagram is dropped (no buffer, so the transport drops it before posting
// anything), and events change nothing.

bool Group::onAudioCapturePreEncode(const int16_t*, size_t, int32_t) {
    return false;
}

void Group::onAudioCaptureEncoded(const uint8_t*, size_t, size_t, int32_t) {}

void Group::onStreamConnected(Leaf*, uint16_t) {}
void Group::onStreamDisconnected(Leaf*, uint16_t, DisconnectedReason_t) {}

void Group::onAudioEntityNotification(AudioEntity*, NotificationEvent_t) {}

// ---------------------------------------------------------------------------
// Controls whose work is not in this build yet
// ---------------------------------------------------------------------------

bool Group::refuseControl(const char* operation) const {
    TESSAL_LOGW(kGroupTag, "{%p} %s: %s is not available in this build", static_cast<const void*>(this), _id.c_str(),
                operation);
    return false;
}

bool Group::beginTx(uint8_t, uint16_t) { return refuseControl("beginTx"); }
bool Group::beginTxAdvanced(const char*, bool) { return refuseControl("beginTxAdvanced"); }
bool Group::endTx(int) { return refuseControl("endTx"); }
bool Group::setRxTag(int16_t) { return refuseControl("setRxTag"); }
bool Group::setRxVolume(int32_t, int32_t) { return refuseControl("setRxVolume"); }
bool Group::muteRx() { return refuseControl("muteRx"); }
bool Group::unmuteRx() { return refuseControl("unmuteRx"); }
bool Group::muteTx() { return refuseControl("muteTx"); }
bool Group::unmuteTx() { return refuseControl("unmuteTx"); }
bool Group::setRules(const char*) { return refuseControl("setRules"); }
void Group::notifyInboundRtpProcessorDrained(uint32_t) { refuseControl("notifyInboundRtpProcessorDrained"); }
void Group::requestTimelineReport(const char*) { refuseControl("requestTimelineReport"); }
void Group::addTimelineEvent(const char*, const uint8_t*, size_t) { refuseControl("addTimelineEvent"); }
void Group::updateTimelineEvent(const char*, const uint8_t*, size_t) { refuseControl("updateTimelineEvent"); }
void Group::deleteTimelineEvent(const char*) { refuseControl("deleteTimelineEvent"); }
bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor&, bool) {
    return refuseControl("updatePresenceDescriptor");
}
