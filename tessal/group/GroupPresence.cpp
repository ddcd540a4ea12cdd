// Group: this node's presence descriptor on a presence group (the items the
// engine maintains in it, the application's own parts), its sends and their
// timing, and this node's entry among the discovered nodes.
#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/packets/IPooledPacket.h"
#include "tessal/group/Group.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"

namespace {

constexpr const char* kGroupPresenceTag = "Group";

}  // namespace

// ---------------------------------------------------------------------------
// Presence items the engine maintains
// ---------------------------------------------------------------------------

bool Group::hasPresenceGroupAffinity(const char* presenceGroupId) const {
    // With no affinities configured every presence group matches. Otherwise a null id matches
    // nothing, and ids compare without regard to case, so "Alpha" matches "ALPHA".
    if (_config.presenceGroupAffinities.empty()) {
        return true;
    }
    if (presenceGroupId == nullptr) {
        return false;
    }
    for (const std::string& id : _config.presenceGroupAffinities) {
        if (strcasecmp(id.c_str(), presenceGroupId) == 0) {
            return true;
        }
    }
    return false;
}

// Items are keyed by groupId. A matching item has its alias and status overwritten and a new one
// is appended, so this method never adds a second item for the same groupId.
void Group::updatePresenceDescriptorGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item) {
    auto& items = _myPresence.groupAliases;
    auto it = std::find_if(items.begin(), items.end(),
                           [&item](const auto& existing) { return existing.groupId == item.groupId; });
    if (it != items.end()) {
        it->groupId = item.groupId;
        it->alias = item.alias;
        it->status = item.status;
    } else {
        items.push_back(item);
    }
    if (!_config.presence.reduceImmediacy) {
        bringPresenceForward();
    }
    reportOwnPresence();
}

// A null groupId is searched for as the empty string. Even when nothing is removed, presence is
// brought forward, ignoring reduceImmediacy, and this node is reported again.
void Group::removePresenceDescriptorGroupItem(const char* groupId) {
    auto& items = _myPresence.groupAliases;
    const std::string id = groupId != nullptr ? groupId : "";
    auto it = std::find_if(items.begin(), items.end(), [&id](const auto& existing) { return existing.groupId == id; });
    if (it != items.end()) {
        items.erase(it);
    }
    bringPresenceForward();
    reportOwnPresence();
}

// ---------------------------------------------------------------------------
// Presence sends
// ---------------------------------------------------------------------------

std::string Group::presenceJson(bool self) const {
    // The descriptor without self is what goes on the wire. The self copy marks this node's own
    // entry and leaves _myPresence unchanged.
    if (!self) {
        return _myPresence.serialize();
    }
    ConfigurationObjects::PresenceDescriptor own = _myPresence;
    own.self = true;
    return own.serialize();
}

void Group::sendPresence() {
    // Connected means the current path is in state 2: the direct state on path 1, the stream state
    // on path 2. Otherwise, or when listen-only, the timers stay as they are.
    const bool connected = (_currentPath == 1 && _directState == 2) || (_currentPath == 2 && _streamState == 2);
    if (!connected || _config.presence.listenOnly) {
        return;
    }
    const uint64_t now = nowMs();
    const uint64_t nodes = _discoveredNodes.size();
    const uint64_t intervalMs = static_cast<uint64_t>(std::max(0, _config.presence.intervalSecs)) * 1000;
    // Next send = now + interval + 1 s per 50 discovered nodes + random 0–999 ms. For example, 30
    // s with 121 nodes and random 999 gives 30000 + 2000 + 999 = 32999 ms.
    _nextPresenceDueAt = now + intervalMs + (nodes / 50) * 1000 + (_engine->randomValue() & 0xffff) % 1000;
    _lastPresenceSentAt = now;

    const uint64_t ts = static_cast<uint64_t>(Utils::systemNowMs()) / 1000;
    _myPresence.ts = static_cast<uint32_t>(ts);
    if (_leaving) {
        _myPresence.nextUpdate = 0;
    } else {
        // About 1.575 times the time to the next send plus a second.
        const uint64_t a = _nextPresenceDueAt - now + 1000;
        const uint64_t sMs = a + a / 2;
        _myPresence.nextUpdate = static_cast<uint32_t>(ts + (sMs + sMs / 20) / 1000);
    }
    // This is true only on the first send after resetPresenceTiming.
    _myPresence.announceOnReceive = !_presenceAnnounced;
    _presenceAnnounced = true;

    const std::string text = presenceJson(false);
    IPooledPacket::IAllocator* allocator = _engine->getPacketAllocator();
    IPooledPacket* packet = allocator != nullptr ? allocator->allocatePacket(IPooledPacket::IAllocator::pkBlob) : nullptr;
    // On failure the timers and ts have already moved, so no retry comes before the new due time.
    if (packet == nullptr) {
        TESSAL_LOGF(kGroupPresenceTag, "cannot allocate outbound presence packet");
        return;
    }
    // The text and its terminating zero byte.
    packet->setData(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    // If encryption fails, nothing is sent and the own entry is not reported again.
    if (!encryptForSend(packet)) {
        return;
    }
    TESSAL_LOGD(kGroupPresenceTag, "sending presence descriptor on '%s' of %zu bytes", _logId.c_str(),
                static_cast<size_t>(packet->getSize()));
    sendOrQueue(packet, false, false, false);
    reportOwnPresence();
}

void Group::reportOwnPresence() {
    const std::string text = presenceJson(true);
    IGroupNotifications* sink = eventSink();
    const std::string& nodeId = _myPresence.identity.nodeId;
    auto it = _discoveredNodes.find(nodeId);
    if (it == _discoveredNodes.end()) {
        // The own entry's staleAt of UINT64_MAX keeps housekeepPresence from ever removing it. The
        // first report raises Discovered and later ones raise Rediscovered.
        _discoveredNodes[nodeId] = DiscoveredNode{UINT64_MAX, text};
        sink->onGroupNodeDiscovered(_id.c_str(), text.c_str(), "");
    } else {
        it->second.descriptor = text;
        it->second.staleAt = UINT64_MAX;
        sink->onGroupNodeRediscovered(_id.c_str(), text.c_str(), "");
    }
}

void Group::bringPresenceForward() {
    const uint64_t now = nowMs();
    const uint64_t minimumMs = static_cast<uint64_t>(std::max(0, _config.presence.minIntervalSecs)) * 1000;
    // A clock standing before the last send counts as no time passed.
    if (now - std::min(now, _lastPresenceSentAt) <= minimumMs && _lastPresenceSentAt != 0) {
        return;
    }
    // A next send already in the past counts as far away.
    if (_nextPresenceDueAt > now && _nextPresenceDueAt - now <= minimumMs) {
        return;
    }
    // The candidate is now + 1 s per 50 nodes + random 0–4999 ms. It is kept only if earlier than
    // the current due time. It is sent at once only if it falls before the engine's next
    // housekeeping; otherwise housekeeping sends it.
    const uint64_t t = now + (_discoveredNodes.size() / 50) * 1000 + _engine->randomValue() % 5000;
    if (_nextPresenceDueAt != 0 && t >= _nextPresenceDueAt) {
        return;
    }
    _nextPresenceDueAt = t;
    if (t < _engine->getNextHousekeepingTime()) {
        sendPresence();
    }
}

void Group::announcePresenceOnConnect() {
    _engine->updatePresenceForGroup(_id.c_str());
    // Only presence groups send here. reduceImmediacy takes the jittered bring-forward, and
    // otherwise the send is immediate.
    if (_config.type == ConfigurationObjects::Group::gtPresence) {
        if (_config.presence.reduceImmediacy) {
            bringPresenceForward();
        } else {
            sendPresence();
        }
    }
}

void Group::resetPresenceTiming() {
    _lastPresenceSentAt = 0;
    _nextPresenceDueAt = 0;
    _presenceAnnounced = false;
}

void Group::housekeepPresence(uint64_t now) {
    IGroupNotifications* sink = eventSink();
    for (auto it = _discoveredNodes.begin(); it != _discoveredNodes.end();) {
        // A node is removed once now reaches staleAt, so staleAt at +3000 ms survives the
        // housekeeping at +2999 ms. The descriptor is copied before erase destroys the entry.
        if (now < it->second.staleAt) {
            ++it;
            continue;
        }
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kGroupPresenceTag, this, "node '%s' has disappeared (diff=%ld)",
                           LimitedLog::Quoted(it->first).c_str(),
                           static_cast<long>(static_cast<int64_t>(it->second.staleAt - now)));
        const std::string descriptor = it->second.descriptor;
        it = _discoveredNodes.erase(it);
        sink->onGroupNodeUndiscovered(_id.c_str(), descriptor.c_str(), "");
    }
    // After resetPresenceTiming, _nextPresenceDueAt is 0, so the next housekeeping while joined
    // sends at once.
    if (_joined && !_config.presence.listenOnly && now >= _nextPresenceDueAt) {
        sendPresence();
    }
}

// ---------------------------------------------------------------------------
// This node's descriptor
// ---------------------------------------------------------------------------

bool Group::updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool force) {
    if (_config.type != ConfigurationObjects::Group::gtPresence) {
        TESSAL_LOGE(kGroupPresenceTag, "failed to update presence descriptor - not a presence group");
        return false;
    }
    // In listen-only mode the call succeeds but the descriptor is left untouched.
    if (_config.presence.listenOnly) {
        return true;
    }
    // Only these fields are taken; nodeId, group items, ts, nextUpdate and announceOnReceive are
    // kept. Without force the change goes out with the next scheduled send.
    _myPresence.identity.userId = descriptor.identity.userId;
    _myPresence.identity.displayName = descriptor.identity.displayName;
    _myPresence.identity.avatar = descriptor.identity.avatar;
    _myPresence.comment = descriptor.comment;
    _myPresence.disposition = descriptor.disposition;
    _myPresence.location = descriptor.location;
    _myPresence.custom = descriptor.custom;
    _myPresence.connectivity = descriptor.connectivity;
    _myPresence.power = descriptor.power;
    if (force) {
        sendPresence();
    }
    return true;
}
