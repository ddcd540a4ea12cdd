// Group: join and leave, the direct connections and their events, the packet
// capture files.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsFiles.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TaskExecutor.h"
#include "common/exec/TimerManager.h"
#include "common/net/PCapper.h"
#include "common/net/UtilsSockets.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/group/Group.h"
#include "tessal/group/GroupHostSettings.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/udp/IDatagramSocketConnection.h"

namespace {

// Tag that every log line in this file is written under.
constexpr const char* kGroupConnectionsTag = "Group";

// The stand-in for "no transport at all".
bool isBlackhole(const ConfigurationObjects::GroupAppTransport& appTransport) {
    // Both conditions must hold: the transport is enabled and its id matches case-insensitively.
    // For example, "BlackHole" with enabled set gives true, but a disabled transport with that id
    // gives false.
    return appTransport.enabled && strcasecmp(appTransport.id.c_str(), "blackhole") == 0;
}

// A text that, written into a path below our capture directory, stays a
// single file-name part there.
bool isSafePathPart(const std::string& text, bool mayBeEmpty) {
    // Empty text passes only when the caller allows it. A capture prefix may be empty, so the file
    // is then just "rx.pcap"; a group id may not.
    if (text.empty()) {
        return mayBeEmpty;
    }
    // "." and ".." would name the capture directory itself or its parent rather than a new entry
    // in it.
    if (text == "." || text == "..") {
        return false;
    }
    // A slash would add a directory level, and a NUL would cut the path short once it is handed on
    // as a C string. Any other byte passes.
    return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Join and leave
// ---------------------------------------------------------------------------

bool Group::join() {
    IGroupNotifications* sink = eventSink();
    // A second join only repeats the joined event; none of the state below is reset.
    if (_joined) {
        sink->onGroupJoined(_id.c_str(), "");
        return true;
    }

    // Receive, presence, health, statistics and traffic state start from zero on each join, so a
    // rejoin after leave behaves like a first join.
    _joined = true;
    _leaving = false;
    _rxActive = false;
    _highestRxPriority = 0;
    _rxStartedAt = 0;
    _lastInbound = nullptr;
    _directState = 0;
    _streamState = 0;
    _currentPath = 0;
    _multicastFailoverDueAt = 0;
    _lastPresenceSentAt = 0;
    _nextPresenceDueAt = 0;
    _presenceAnnounced = false;
    _lastStatsLogAt.reset();
    _lastTalkersJson.clear();
    _jitterHints = JitterHints();
    _health.clear();
    _lastHealthReportAt = 0;
    _lastInboundTxId = 0;
    _lastInboundTxIdAt = 0;
    _txRtp.txStartedAt = 0;
    _txRtp.lastTxEndedAt = 0;
    _lastTxAt.reset();
    _rxTraffic.clear();
    _txTraffic.clear();
    _txTimerUses = 0;

    // The capture files first: the readers started below write to them.
    openCaptures();

    bool primaryFailed = false;
    // With no leaves the group attaches directly through datagram sockets (mode 1). Otherwise it
    // attaches through each leaf's stream (mode 2), and the direct connection is not opened at
    // all.
    if (_leaves.empty()) {
        _attachMode = 1;
        _primaryStartFailed = false;
        openDirectConnections();
        // The primary counts as failed if it was created but would not start. It also counts as
        // failed if it was never created for a transport other than blackhole, because a blackhole
        // group has no connection by design.
        primaryFailed = _primaryStartFailed || (_connection == nullptr && !isBlackhole(_config.appTransport));
    } else {
        _attachMode = 2;
        for (LeafEntry& entry : _leaves) {
            // Every leaf is acquired here, a null one included; closeLinkStreams releases each
            // entry again, so the two stay balanced. A null leaf gets stream id 0, which later
            // loops skip.
            _engine->acquireLeaf(entry.leaf);
            // The link's mission id travels in the entry; the stream is named
            // by the group id.
            entry.streamId = entry.leaf != nullptr
                                 ? entry.leaf->registerStream(this, entry.streamText, _id, _config.rx.address.c_str(),
                                                              _config.rx.port, _config.tx.address.c_str(),
                                                              _config.tx.port, true, _config.securityLevel)
                                 : 0;
        }
        if (_config.enableMulticastFailover) {
            // A negative number of seconds is clamped to 0, which makes failover due at once. For
            // example, 5 s puts it 5000 ms past now.
            const uint64_t inMs = static_cast<uint64_t>(std::max(0, _config.multicastFailoverSecs)) * 1000;
            _multicastFailoverDueAt = nowMs() + inMs;
            TESSAL_LOGD(kGroupConnectionsTag, "{%p} join - multicast failover scheduled in %lu ms", static_cast<void*>(this),
                        static_cast<unsigned long>(inMs));
        }
    }

    // The path stays unchosen (0) until a connection event sets it, so isActiveTransportConnected
    // is false right after join.
    _currentPath = 0;
    sink->onGroupJoined(_id.c_str(), "");
    // The group reports its own failure: without a primary connection the
    // engine would otherwise never hear that nothing can flow.
    if (primaryFailed) {
        // The direct state is set to 0 before the failure event is sent.
        _directState = 0;
        sink->onGroupConnectFailed(_id.c_str(), directConnectionDetail().c_str());
    }
    // Presence is refreshed on every join, whether it succeeded or failed.
    _engine->updatePresenceForGroup(_id.c_str());
    if (!_config.blockAdvertising) {
        _engine->advertiseGroup(_id.c_str(), static_cast<int32_t>(_config.type), _config.rx.address.c_str(),
                                _config.rx.port, _config.tx.address.c_str(), _config.tx.port);
    }
    return true;
}

void Group::openDirectConnections() {
    // A blackhole transport opens nothing and leaves _connection null.
    if (isBlackhole(_config.appTransport)) {
        return;
    }
    // The connections' log tags are made of their name: the id's printable
    // form, as in the group's own lines.
    const std::string name = std::string("GRP:") + _logId;
    const int rejoinSecs = _engine->getGroupHostSettings().multicastRejoinSecs;

    IDatagramSocketConnection* primary =
        _engine->createDatagramSocketConnection(_config.appTransport.id.c_str(), name.c_str(), 0, this, 0);
    if (primary == nullptr) {
        TESSAL_LOGE(kGroupConnectionsTag, "cannot create direct datagram socket connection for '%s'",
                    LimitedLog::Quoted(_config.appTransport.id).c_str());
        return;
    }
    // Every setting is applied before start, which is the call that begins reading and sending.
    primary->setMulticastRejoinSecs(rejoinSecs);
    primary->setNicName(_config.interfaceName.c_str());
    primary->setRxAddress(_config.rx.address.c_str());
    primary->setRxPort(_config.rx.port);
    primary->setTxAddress(_config.tx.address.c_str());
    primary->setTxPort(_config.tx.port);
    primary->setTxPriority(static_cast<int>(_config.txOptions.priority));
    primary->setTtl(_config.txOptions.ttl);
    // Both pointers are stored before start, so a connection that fails to start is still
    // destroyed by closeDirectConnections.
    _connection = primary;
    _txConnection = primary;
    if (!primary->start()) {
        // The connection stays: leave destroys it like any other. Nothing
        // flows through it, so the group reports the failure itself.
        TESSAL_LOGE(kGroupConnectionsTag, "{%p} %s cannot start direct datagram socket connection",
                    static_cast<void*>(this), _logId.c_str());
        _primaryStartFailed = true;
    }

    // With an app transport enabled only the primary is opened. The side connections below exist
    // for plain datagram groups only.
    if (_config.appTransport.enabled) {
        return;
    }
    // Each side connection opens only when its receive address parses as an IP address. Its start
    // result is not checked, and no failure is reported.
    if (Utils::isIpAddress(_config.rtcpPresenceRx.address.c_str())) {
        IDatagramSocketConnection* c =
            _engine->createDatagramSocketConnection(nullptr, name.c_str(), 0, this, 1);
        if (c != nullptr) {
            c->setMulticastRejoinSecs(rejoinSecs);
            c->setNicName(_config.interfaceName.c_str());
            c->setRxAddress(_config.rtcpPresenceRx.address.c_str());
            c->setRxPort(_config.rtcpPresenceRx.port);
            _rtcpPresenceConnection = c;
            c->start();
        }
    }
    if (Utils::isIpAddress(_config.priorityTranslation.rx.address.c_str())) {
        IDatagramSocketConnection* c =
            _engine->createDatagramSocketConnection(nullptr, name.c_str(), 0, this, 2);
        if (c != nullptr) {
            c->setMulticastRejoinSecs(rejoinSecs);
            c->setNicName(_config.interfaceName.c_str());
            c->setRxAddress(_config.priorityTranslation.rx.address.c_str());
            c->setRxPort(_config.priorityTranslation.rx.port);
            c->setTxAddress(_config.priorityTranslation.tx.address.c_str());
            c->setTxPort(_config.priorityTranslation.tx.port);
            _priorityTranslationConnection = c;
            c->start();
        }
    }
}

void Group::closeDirectConnections() {
    // What the connection discarded up to its stop (queued datagrams it
    // never sent among them) stays in the transmit errors.
    if (_txConnection != nullptr) {
        // The connection is stopped before its drops are collected, so datagrams discarded by the
        // stop are counted as well.
        _txConnection->stop();
        collectTxDrops();
    }
    // The drop baseline restarts at zero for whichever connection is opened next.
    _txDropsSeen = 0;
    // Destroying stops each reader, so no event of these connections is
    // posted after this.
    _engine->destroyDatagramSocketConnection(_priorityTranslationConnection);
    _engine->destroyDatagramSocketConnection(_rtcpPresenceConnection);
    _engine->destroyDatagramSocketConnection(_connection);
    _priorityTranslationConnection = nullptr;
    _rtcpPresenceConnection = nullptr;
    _connection = nullptr;
    _txConnection = nullptr;
    // The generation bump makes any connection event task already queued with the old value return
    // without effect in onConnectionEventTask.
    _connectionGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void Group::closeLinkStreams() {
    // Every stream is unregistered before any leaf is released. Ids are zeroed so that
    // waitForOutboundFlush and a repeated close skip these entries.
    for (LeafEntry& entry : _leaves) {
        if (entry.streamId != 0 && entry.leaf != nullptr) {
            entry.leaf->unregisterStream(entry.streamId);
        }
        entry.streamId = 0;
    }
    for (LeafEntry& entry : _leaves) {
        _engine->releaseLeaf(entry.leaf);
    }
}

bool Group::leave(bool notify) {
    IGroupNotifications* sink = eventSink();
    // _leaving is set first, so connection event tasks still queued are ignored from this point
    // on.
    _leaving = true;
    releaseTxTimerUse();
    stopExpiryTimer();
    // The group is unadvertised even when it never joined.
    _engine->unadvertiseGroup(_id.c_str());

    // If the group is not joined there is nothing to close: the left event is sent if asked for,
    // and presence is updated.
    if (!_joined) {
        if (notify) {
            sink->onGroupLeft(_id.c_str(), "");
        }
        _engine->updatePresenceForGroup(_id.c_str());
        return true;
    }

    // An audio group ends its transmission. A presence group sends one last presence and waits up
    // to 50 ms for it to leave the queues before the connections are closed.
    if (isAudioGroup()) {
        endTx(2);
    } else if (_config.type == ConfigurationObjects::Group::gtPresence) {
        sendPresence();
        if (!waitForOutboundFlush(50)) {
            TESSAL_LOGW(kGroupConnectionsTag, "{%p} leave exceeded wait time of %lu milliseconds waiting for outbound flush",
                        static_cast<void*>(this), 50UL);
        }
    }

    _joined = false;
    _directState = 0;
    _streamState = 0;
    _multicastFailoverDueAt = 0;

    closeDirectConnections();
    closeLinkStreams();

    if (_config.type == ConfigurationObjects::Group::gtPresence) {
        // Every discovered node gets an undiscovered event before the map is emptied.
        for (const auto& [nodeId, node] : _discoveredNodes) {
            sink->onGroupNodeUndiscovered(_id.c_str(), node.descriptor.c_str(), "");
        }
        _discoveredNodes.clear();
    }

    // Off the output, then deleted with the zombies.
    deleteInboundProcessors();

    // The disconnected detail is built after closeDirectConnections has run, so its peer is empty.
    if (notify) {
        sink->onGroupLeft(_id.c_str(), "");
        sink->onGroupDisconnected(_id.c_str(), directConnectionDetail().c_str());
    }
    _engine->updatePresenceForGroup(_id.c_str());

    // Packets still queued are released without being sent.
    for (IPooledPacket* packet : _outboundQueue) {
        packet->release();
    }
    _outboundQueue.clear();

    // After the connections: their readers wrote to the files until now.
    closeCaptures();
    return true;
}

// Polls once per millisecond. It returns true once the primary queue (or a missing primary) and
// every registered leaf queue are empty. It returns false once ms of steady time has passed; with
// ms 0 it checks once.
bool Group::waitForOutboundFlush(uint64_t ms) {
    // A wait of real time, whatever the host's clock says.
    const auto realNowMs = [] { return static_cast<uint64_t>(Utils::steadyNowMs()); };
    const uint64_t started = realNowMs();
    for (;;) {
        bool flushed = _connection == nullptr || _connection->isQueueEmpty();
        for (const LeafEntry& entry : _leaves) {
            // Once one queue is found non-empty, the remaining entries skip their check.
            if (flushed && entry.streamId != 0 && entry.leaf != nullptr && !entry.leaf->isQueueEmpty()) {
                flushed = false;
            }
        }
        if (flushed) {
            return true;
        }
        if (realNowMs() - started >= ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Group::openCaptures() {
    // Nothing is opened when both directions are disabled, so neither capture member is set.
    if (!_config.rxCapture.enabled && !_config.txCapture.enabled) {
        return;
    }
    // The id and the prefixes come from outside and end up in a path the
    // daemon (often root) writes: each must stay one name in our directory.
    if (!isSafePathPart(_id, false)) {
        TESSAL_LOGE(kGroupConnectionsTag, "{%p} group id '%s' cannot name a capture directory; no packet capture",
                    static_cast<void*>(this), _logId.c_str());
        return;
    }
    // For example, a data directory "/d" and id "g1" give "/d/capture/g1".
    std::string directory = _engine->getGroupHostSettings().dataDirectory + "/capture/" + _id;
    Utils::resolveDirectory(directory, "");

    // Side binds each direction's settings to the member it fills, by reference, so one loop
    // serves both rx and tx.
    struct Side {
        const ConfigurationObjects::PacketCapturer& settings;
        std::unique_ptr<PCapper>& capture;
        const char* suffix;
        bool rx;
    };
    for (const Side& side : {Side{_config.rxCapture, _rxCapture, "rx.pcap", true},
                             Side{_config.txCapture, _txCapture, "tx.pcap", false}}) {
        if (!side.settings.enabled) {
            continue;
        }
        // An unusable prefix disables only its own direction; the other one is still opened.
        if (!isSafePathPart(side.settings.filePrefix, true)) {
            TESSAL_LOGE(
                kGroupConnectionsTag, "{%p} capture prefix '%s' cannot be part of a file name; no %s packet capture",
                static_cast<void*>(this), LimitedLog::Quoted(side.settings.filePrefix).c_str(), side.rx ? "rx" : "tx");
            continue;
        }
        // For example, prefix "a-" on the rx side gives "/d/capture/g1/a-rx.pcap".
        const std::string file = directory + "/" + side.settings.filePrefix + side.suffix;
        const LimitedLog::Quoted shownFile(file);  // the path holds the group's id
        auto capture = std::make_unique<PCapper>();
        // On success, ownership moves into the member. On failure, the local capture is closed and
        // destroyed and the member stays null, so that direction is not captured.
        if (capture->open(file, true, side.settings.maxMb)) {
            if (side.rx) {
                TESSAL_LOGI(kGroupConnectionsTag, "{%p} capturing rx to '%s'", static_cast<void*>(this),
                            shownFile.c_str());
            } else {
                TESSAL_LOGI(kGroupConnectionsTag, "{%p} capturing tx to '%s'", static_cast<void*>(this),
                            shownFile.c_str());
            }
            side.capture = std::move(capture);
        } else {
            if (side.rx) {
                TESSAL_LOGE(kGroupConnectionsTag, "cannot open rx packet capture file '%s'", shownFile.c_str());
            } else {
                TESSAL_LOGE(kGroupConnectionsTag, "cannot open tx packet capture file '%s'", shownFile.c_str());
            }
            capture->close();
        }
    }
}

void Group::closeCaptures() {
    // Pointers to both members let one loop close and reset each member that is set. Members that
    // are already null are left as they are.
    for (std::unique_ptr<PCapper>* capture : {&_rxCapture, &_txCapture}) {
        if (*capture) {
            (*capture)->close();
            capture->reset();
        }
    }
}

// ---------------------------------------------------------------------------
// Direct connection events
// ---------------------------------------------------------------------------

void Group::onPacketReceiverConnected(uint64_t connectionId) {
    TESSAL_LOGD(kGroupConnectionsTag, "{%p} packet receiver is connected, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(connectionId));
    postConnectionEvent(connectionId, ceConnected);
}

void Group::onPacketReceiverConnectFailed(uint64_t connectionId) {
    TESSAL_LOGW(kGroupConnectionsTag, "{%p} packet receiver connection failed, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(connectionId));
    postConnectionEvent(connectionId, ceConnectFailed);
}

void Group::onPacketReceiverDisconnected(uint64_t connectionId) {
    TESSAL_LOGD(kGroupConnectionsTag, "{%p} packet receiver disconnected, ctx=%p", static_cast<void*>(this),
                reinterpret_cast<void*>(connectionId));
    postConnectionEvent(connectionId, ceDisconnected);
}

void Group::postConnectionEvent(uint64_t connectionId, ConnectionEvent_t event) {
    // Only events of the primary (id 0) are posted, and only while an executor exists.
    if (connectionId != 0 || _executor == nullptr) {
        return;
    }
    // The array is indexed by the event value, so its order must follow ConnectionEvent_t:
    // connected, failed, disconnected.
    static constexpr const char* kNames[] = {"onPacketReceiverConnected", "onPacketReceiverConnectFailed",
                                             "onPacketReceiverDisconnected"};
    // The generation is captured when the event is posted and compared when the task runs.
    const uint64_t generation = _connectionGeneration.load(std::memory_order_acquire);
    // The reference keeps the group alive until the task has run. It is dropped inside the task,
    // or right away if submit refuses the task.
    addRef();
    if (!_executor->submit(kNames[event], [this, event, generation]() {
            onConnectionEventTask(event, generation);
            release();
        })) {
        release();
    }
}

void Group::onConnectionEventTask(ConnectionEvent_t event, uint64_t generation) {
    // The last events of a connection that leave (or a failover) already
    // closed: that connection's state is gone, and so is its news.
    if (!_joined || _leaving || generation != _connectionGeneration.load(std::memory_order_acquire) ||
        _connection == nullptr) {
        return;
    }
    IGroupNotifications* sink = eventSink();
    switch (event) {
        case ceConnected:
            // With failover on and the stream path already connected, a late direct connection is
            // closed instead of taking over.
            if (_config.enableMulticastFailover && _streamState == 2) {
                closeDirectConnections();
                return;
            }
            // State 2 means connected; path 1 is the direct connection.
            _directState = 2;
            _currentPath = 1;
            sink->onGroupConnected(_id.c_str(), directConnectionDetail().c_str());
            announcePresenceOnConnect();
            break;
        case ceConnectFailed:
            _directState = 0;
            sink->onGroupConnectFailed(_id.c_str(), directConnectionDetail().c_str());
            _engine->updatePresenceForGroup(_id.c_str());
            break;
        case ceDisconnected:
            _directState = 0;
            // The disconnected event goes out only if the direct connection was the active path.
            // Presence timing is reset so the next connect announces again.
            if (_currentPath == 1) {
                sink->onGroupDisconnected(_id.c_str(), directConnectionDetail().c_str());
            }
            _engine->updatePresenceForGroup(_id.c_str());
            _lastPresenceSentAt = 0;
            _nextPresenceDueAt = 0;
            _presenceAnnounced = false;
            break;
    }
}

std::string Group::directConnectionDetail() const {
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = _id;
    detail.connectionType = ConfigurationObjects::GroupConnectionDetail::ctDirectDatagram;
    detail.peer = _connection != nullptr ? _connection->describe() : std::string();
    // The detail reports itself as failover whenever the group is attached through leaves.
    detail.asFailover = _attachMode == 2;
    return detail.serialize();
}

bool Group::isActiveTransportConnected() const {
    // The group counts as connected only when the current path's own state is 2: the direct state
    // for path 1, the stream state for path 2. Path 0 never counts as connected.
    return (_currentPath == 1 && _directState == 2) || (_currentPath == 2 && _streamState == 2);
}
