// The machine's two ends of the wire: the state packet sent every transmit
// period, departure announcements, and the handler of received datagrams.

#include "bridge/election/StateMachine.h"

#include "bridge/election/WirePacket.h"
#include "common/base/Logging.h"
#include "common/net/TransportImpairment.h"
#include "common/pools/ReferencedBuffer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>

namespace nsm {

namespace {

constexpr const char* kWireTag = "nsm";
constexpr int kReceiveDirection = 0;
constexpr int kTransmitDirection = 1;

int impairmentRoll() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int>(1, 100)(generator);
}

}  // namespace

std::string StateMachine::buildStatePacket() {
    const bool announceIdle = _cot.useCot && _cot.announceWhenIdle;
    std::vector<StatePacketEntry> entries;
    entries.reserve(_resources.size());
    for (const auto& [id, record] : _resources) {
        if (record.txSuspended) {
            continue;
        }
        const bool competing = record.state == State::GOING_ACTIVE || record.state == State::ACTIVE;
        if (competing || (announceIdle && record.state != State::NONE)) {
            entries.push_back({id, static_cast<uint8_t>(record.state), record.token});
        }
    }
    return nsm::buildStatePacket(_configuration.id, entries);
}

std::string StateMachine::buildStatePacketForTests() {
    std::lock_guard<std::mutex> guard(_lock);
    return buildStatePacket();
}

std::vector<StateMachine::ListedClaim> StateMachine::unannouncedClaims(const std::string& packet) const {
    std::vector<ListedClaim> claims;
    forEachPacketEntry(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(),
                       [&](std::string_view id, uint8_t state, int32_t token) {
                           if (state != static_cast<uint8_t>(State::GOING_ACTIVE)) {
                               return true;
                           }
                           const auto it = _resources.find(std::string(id));
                           if (it != _resources.end() && !it->second.goingActiveAnnouncedAt) {
                               claims.push_back({std::string(id), token});
                           }
                           return true;
                       });
    return claims;
}

void StateMachine::markGoingActiveAnnounced(const std::vector<ListedClaim>& claims) {
    std::lock_guard<std::mutex> guard(_lock);
    const int64_t now = nowNanos();
    for (const ListedClaim& claim : claims) {
        const auto it = _resources.find(claim.id);
        if (it == _resources.end()) {
            continue;
        }
        ResourceRecord& record = it->second;
        // A claim given up and made again while the packet was on its way
        // (another token) is not the one the packet announced.
        if (record.txSuspended || record.state != State::GOING_ACTIVE || record.token != claim.token ||
            record.goingActiveAnnouncedAt) {
            continue;
        }
        record.goingActiveAnnouncedAt = now;
        if (record.lowerClaimHeard) {
            record.lowerClaimHeard = false;
            record.nextEvaluation = std::min(record.nextEvaluation, now + lowerClaimGuardNanos());
        }
    }
}

void StateMachine::transmitStateForTests(const std::function<size_t(const std::string& wire)>& send) {
    transmitStateThrough(send);
}

std::string StateMachine::buildDeparturePacket(const std::vector<std::string>* resourceIds) {
    std::vector<std::string_view> ids;
    if (resourceIds != nullptr && !resourceIds->empty()) {
        for (const auto& id : *resourceIds) {
            if (_resources.count(id) != 0) {
                ids.push_back(id);
            }
        }
    } else {
        for (const auto& [id, record] : _resources) {
            if (!record.txSuspended && (record.state == State::GOING_ACTIVE || record.state == State::ACTIVE)) {
                ids.push_back(id);
            }
        }
    }
    return nsm::buildDeparturePacket(_configuration.id, ids);
}

bool StateMachine::impaired(int direction) {
    const auto& impairment = direction == kTransmitDirection ? _configuration.networking.txImpairment
                                                             : _configuration.networking.rxImpairment;
    char domainKey[300] = {};
    char portKey[32] = {};
    const char* domain = nullptr;
    const char* port = nullptr;
    if (!_domainId.empty()) {
        std::snprintf(domainKey, sizeof(domainKey), "nsm:%s", _domainId.c_str());
        domain = domainKey;
    }
    if (_configuration.networking.port > 0) {
        std::snprintf(portKey, sizeof(portKey), "udp:%d", _configuration.networking.port);
        port = portKey;
    }
    const int32_t errorPercentage =
        Utils::getImpairmentErrorPercentage(impairment.errorPercentage, direction, domain != nullptr ? domain : port);
    if (errorPercentage >= 1 && errorPercentage >= impairmentRoll()) {
        return true;
    }
    const int32_t lossPercentage =
        Utils::getImpairmentLossPercentageForKeys(impairment.lossPercentage, direction, domain, port);
    return lossPercentage >= 1 && lossPercentage >= impairmentRoll();
}

size_t StateMachine::sendCopies(const std::string& wire, const char* failureText) {
    const int32_t oversend = _configuration.networking.txOversend;
    const int copies = oversend <= 0 ? 1 : oversend + 1;
    size_t sent = 0;
    std::lock_guard<std::mutex> guard(_wireLock);
    for (int copy = 0; copy < copies; copy++) {
        if (_wire && _wire->send(reinterpret_cast<const uint8_t*>(wire.data()), wire.size())) {
            _bytesSent.fetch_add(wire.size());
            sent++;
        } else {
            TESSAL_LOGW(kWireTag, "%s", failureText);
        }
    }
    return sent;
}

void StateMachine::transmitState() {
    if (_transmitStalled.load() || !isRunning() || !hasWire()) {
        return;
    }
    stampTransmission();
    if (_wireSilenced.load()) {
        return;
    }
    transmitStateThrough([this](const std::string& wire) { return sendCopies(wire, "multicast send failed"); });
}

void StateMachine::transmitStateThrough(const std::function<size_t(const std::string& wire)>& send) {
    std::string packet;
    std::vector<ListedClaim> claims;
    bool competing;
    {
        std::lock_guard<std::mutex> guard(_lock);
        packet = buildStatePacket();
        competing = anyCompetingOrActive();
        if (!packet.empty()) {
            claims = unannouncedClaims(packet);
        }
    }
    if (packet.empty()) {
        return;
    }
    int32_t interval = _configuration.intervalSecs < 1 ? 1 : _configuration.intervalSecs;
    if (_cot.useCot && _cot.announceWhenIdle && !competing) {
        interval = _cot.idleIntervalSecs < 1 ? 30 : _cot.idleIntervalSecs;
    }
    _currentTxIntervalSecs.store(interval);
    if (impaired(kTransmitDirection)) {
        return;
    }
    const std::string wire = wrapInCot(packet);
    if (wire.empty()) {
        return;
    }
    dumpPacket("TX", "state", wire);
    // A claim counts as announced only once a copy has left: a packet
    // impaired away, not wrapped or not sent opens no window for lower
    // claims, since no peer has heard it.
    if (send(wire) > 0 && !claims.empty()) {
        markGoingActiveAnnounced(claims);
    }
}

void StateMachine::sendDepartureAnnouncement(const std::string& departurePacket) {
    if (departurePacket.empty() || !hasWire() || _wireSilenced.load()) {
        return;
    }
    const std::string wire = wrapInCot(departurePacket);
    if (wire.empty()) {
        TESSAL_LOGW(kWireTag, "departure wire build failed");
        return;
    }
    dumpPacket("TX", "departure", wire);
    const int32_t oversend = _configuration.networking.txOversend;
    const int attempts = oversend < 0 ? 1 : oversend + 1;
    if (sendCopies(wire, "departure multicast send failed") > 0) {
        TESSAL_LOGI(kWireTag, "sent departure announcement (%d copy/copies)", attempts);
    }
}

ReferencedBuffer* StateMachine::onPacketReceiverAllocateReferencedBuffer(uint64_t /*connectionId*/,
                                                                         const uint8_t* bytes, size_t count) {
    return _receivePool.allocate(bytes, count);
}

int StateMachine::onPacketReceived(uint64_t /*connectionId*/, ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return 1;
    }
    // The transport's reference goes when this returns: nothing queued
    // holds the buffer.
    std::unique_ptr<ReferencedBuffer, void (*)(ReferencedBuffer*)> held(buffer,
                                                                        [](ReferencedBuffer* b) { b->release(); });
    if ((_gate.enabled && !_participating.load()) || _wireSilenced.load()) {
        return 1;
    }
    if (buffer->data().length() == 0) {
        TESSAL_LOGW(kWireTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return 1;
    }
    stampActivity();
    _bytesReceived.fetch_add(buffer->data().length());
    const std::string_view datagram(reinterpret_cast<const char*>(buffer->data().data()), buffer->data().length());

    // Opened once: an encrypted envelope opens only once (replays are
    // refused), so the dump and the evaluation share the result.
    bool replayed = false;
    std::string storage;
    std::string_view packet;
    try {
        packet = unwrapPacket(datagram, storage, &replayed);
    } catch (...) {
        packet = {};
    }
    if (packetDumpsEnabled()) {
        const std::string text = packet.empty()
                                     ? std::string()
                                     : packetToJsonText(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
        dumpPacket("RX", "multicast", std::string(datagram), &text);
    }
    if (impaired(kReceiveDirection)) {
        return 1;
    }
    // Checked whole here, decoded only by the evaluation.
    std::string_view sender;
    bool departure = false;
    if (packet.empty() ||
        !scanPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), sender, departure)) {
        // A repeated envelope is a copy (oversend) or a replay, not an error
        // of the wire. Neither queues anything: the tick evaluates.
        if (!replayed) {
            _receiveErrors.fetch_add(1);
        }
        return 1;
    }
    // No node sends an empty id: such a packet is forged or broken. Heard,
    // its departure would match every resource with no owner recorded.
    // Counted, not logged: anyone on the segment can send it.
    if (sender.empty()) {
        _receiveErrors.fetch_add(1);
        return 1;
    }
    // Only a state or departure packet of another node costs an evaluation
    // (the machine ignores this node's own); the newest per sender waits.
    if (sender == _configuration.id) {
        return 1;
    }
    // And only one that names a resource of this node: any other changes
    // nothing here. Left out of the queue, a flood of invented senders
    // naming other resources takes no room from the peers, whose packets
    // wait alone for an evaluation however slowly the evaluation keeps up.
    // Among those that do name its resources, a departure and a claim that
    // could make this node yield (GOING_ACTIVE or ACTIVE at a priority not
    // below its own) go ahead of the rest: a flood of claims of lower
    // priority never keeps out a peer that outranks this node, however
    // late that peer was first heard.
    bool named = false;
    bool mayYield = departure;
    {
        std::lock_guard<std::mutex> guard(_namedIdsLock);
        forEachPacketEntry(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(),
                           [&](std::string_view id, uint8_t state, int32_t token) {
                               const auto found = _namedIds.find(id);
                               if (found == _namedIds.end()) {
                                   return true;
                               }
                               named = true;
                               const bool claim = state == static_cast<uint8_t>(State::GOING_ACTIVE) ||
                                                  state == static_cast<uint8_t>(State::ACTIVE);
                               if (claim && (static_cast<uint32_t>(token) >> 24) >= found->second) {
                                   mayYield = true;
                               }
                               return !mayYield;
                           });
    }
    if (!named) {
        return 1;
    }
    if (_received.offer(sender, std::string(packet), departure, mayYield, nowMs()) &&
        !_executor.submit(
            "onPacketReceived", [this] { evaluateReceived(); }, TaskExecutor::RefuseWhenFull)) {
        // What waits stays for the next receive task or the tick.
        _received.postRefused();
    }
    return 1;
}

}  // namespace nsm
