#include "tessal/group/Group.h"

#include <algorithm>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/exec/TimerManager.h"
#include "common/net/PCapper.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/media/audio/AudioInput.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

// The group's lifecycle, what it holds of objects whose code lives elsewhere,
// and the controls and paths later work fills in; Group.h lists the units of
// its other concerns.

namespace {

constexpr const char* kGroupTag = "Group";

}  // namespace

uint64_t Group::nowMs() const {
    return static_cast<uint64_t>(_engine->steadyNowMs());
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
    // A running expiry check holds a group reference: none is left by now.
    // The processors leave the output before it goes, and end their timeline
    // events before the timeline goes.
    deleteInboundProcessors();
    releaseTimelineLinks();

    if (_engine != nullptr) {
        if (_txAudioInput != nullptr) {
            _txAudioInput->setEventListener(nullptr);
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
    // A group made later at this address starts with budgets of its own.
    LimitedLog::forgetSource(this);

    // The engine released the links' uses when it deleted the group; the
    // entries are only forgotten here.
    _leaves.clear();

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

    for (IPooledPacket* packet : _outboundQueue) {
        packet->release();
    }
    _outboundQueue.clear();
}

void Group::setId(const std::string& id) {
    _id = id;
    _logId = LimitedLog::Quoted(id).c_str();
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

void Group::releaseTimelineLinks() {
    if (_txTimelineEvent != nullptr) {
        _txTimelineEvent->releaseReference();
        _txTimelineEvent = nullptr;
    }
    if (_timeline != nullptr) {
        _timeline->releaseReference();
        _timeline = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Housekeeping
// ---------------------------------------------------------------------------

void Group::performHousekeeping() {
    const uint64_t now = nowMs();
    if (_multicastFailoverDueAt != 0 && now >= _multicastFailoverDueAt && _joined && !_leaving) {
        TESSAL_LOGD(kGroupTag, "{%p} %s failing over to multicast operation", static_cast<void*>(this), _logId.c_str());
        _multicastFailoverDueAt = 0;
        // A stream lost again while the group already runs on its failover
        // connections keeps them: a second set would bind the same ports.
        if (_connection == nullptr) {
            openDirectConnections();
        }
    }
    if (isAudioGroup() && !_rtcpCnames.empty()) {
        const uint64_t timeout = static_cast<uint64_t>(std::max(0, _config.rtpProfile.rtcpPresenceTimeoutMs));
        for (auto it = _rtcpCnames.begin(); it != _rtcpCnames.end();) {
            if (now - it->second.lastReportAt < timeout) {
                ++it;
                continue;
            }
            // Looked up without touching the one-entry cache.
            auto live = _inbounds.find(it->first);
            if (live != _inbounds.end()) {
                live->second->setCname(nullptr);
            }
            it = _rtcpCnames.erase(it);
        }
    }
    if (_config.type == ConfigurationObjects::Group::gtPresence) {
        housekeepPresence(now);
    }
    removeExpiredZombies(now);
    removeStaleTransmitter(now);
}
