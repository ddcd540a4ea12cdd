// Group: the streams on router links. The link tells on "leafQ" that a
// stream was accepted or lost; the tasks on "engineMainQ" move the group
// between its link path and its direct (failover) path and report both.

#include <algorithm>

#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"
#include "config/GroupReports.h"
#include "tessal/group/Group.h"
#include "tessal/group/IGroupHost.h"
#include "tessal/group/IGroupNotifications.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/udp/IDatagramSocketConnection.h"

namespace {

// Relays stream events from the link's thread to the group's executor and applies them there.
// onStreamConnected and onStreamDisconnected only log and hand off to postStreamEvent.
// postStreamEvent copies the leaf's host and port, holds a reference on the group, and submits a
// task that runs onStreamEventTask. That task ignores streams the current join does not hold.
// Otherwise it either moves the group onto the stream path (_currentPath 2), closing any direct
// connections, or marks the stream down and schedules multicast failover. The _currentPath and
// _streamState values it sets decide whether the presence code may send.
constexpr const char* kGroupLinkStreamsTag = "Group";

// Gives the text that goes into the disconnect detail's reason field; a value outside the five
// listed cases falls through to "NoReason".
const char* disconnectedReasonText(IStreamNotifications::DisconnectedReason_t reason) {
    switch (reason) {
        case IStreamNotifications::NoReason:
            return "NoReason";
        case IStreamNotifications::NoLink:
            return "NoLink";
        case IStreamNotifications::Unregistered:
            return "Unregistered";
        case IStreamNotifications::NotAllowed:
            return "NotAllowed";
        case IStreamNotifications::GeneralDenial:
            return "GeneralDenial";
    }
    return "NoReason";
}

}  // namespace

// ---------------------------------------------------------------------------
// On "leafQ": copy, reference, post
// ---------------------------------------------------------------------------

void Group::onStreamConnected(Leaf* leaf, uint16_t streamId) {
    TESSAL_LOGD(kGroupLinkStreamsTag, "{%p} onStreamConnected %u", static_cast<void*>(leaf),
                static_cast<unsigned>(streamId));
    postStreamEvent(leaf, streamId, true, NoReason);
}

void Group::onStreamDisconnected(Leaf* leaf, uint16_t streamId, DisconnectedReason_t reason) {
    TESSAL_LOGD(kGroupLinkStreamsTag, "{%p} onStreamDisconnected %u - reason %d", static_cast<void*>(leaf),
                static_cast<unsigned>(streamId), static_cast<int>(reason));
    postStreamEvent(leaf, streamId, false, reason);
}

void Group::postStreamEvent(Leaf* leaf, uint16_t streamId, bool connected, DisconnectedReason_t reason) {
    // With no executor the event is dropped before any reference is taken.
    if (_executor == nullptr) {
        return;
    }
    // The leaf's host and port are read here, on the calling thread, and moved into the task by
    // value.
    std::string host = leaf != nullptr ? leaf->getHostAndPort() : std::string();
    // The reference keeps the group alive until the task has run. It is released at the end of the
    // task, or at once when submit refuses the task, so each addRef is paired with one release.
    addRef();
    const char* name = connected ? "onStreamConnected" : "onStreamDisconnected";
    if (!_executor->submit(name, [this, leaf, streamId, connected, reason, host = std::move(host)] {
            onStreamEventTask(leaf, streamId, connected, reason, host);
            release();
        })) {
        release();
    }
}

// ---------------------------------------------------------------------------
// On "engineMainQ"
// ---------------------------------------------------------------------------

bool Group::holdsStream(Leaf* leaf, uint16_t streamId) const {
    // Stream id 0 never counts as held. Any other id must match both the leaf pointer and the
    // stream id of an entry in _leaves.
    if (streamId == 0) {
        return false;
    }
    for (const LeafEntry& entry : _leaves) {
        if (entry.leaf == leaf && entry.streamId == streamId) {
            return true;
        }
    }
    return false;
}

void Group::onStreamEventTask(Leaf* leaf, uint16_t streamId, bool connected, DisconnectedReason_t reason,
                              const std::string& host) {
    // News of a stream this join no longer holds (the late "Unregistered" of
    // an earlier join, anything after leave) changes nothing.
    if (!_joined || _leaving || !holdsStream(leaf, streamId)) {
        return;
    }
    IGroupNotifications* sink = eventSink();
    if (connected) {
        // On connect the pending failover deadline is cleared. The direct path is reported gone
        // only when it was the current path.
        _streamState = 2;
        _multicastFailoverDueAt = 0;
        if (_currentPath == 1) {
            sink->onGroupDisconnected(_id.c_str(), directConnectionDetail().c_str());
        }
        _currentPath = 2;
        // Any of the three direct connections still open is closed once the stream carries the
        // group, and _directState goes back to 0.
        if (_connection != nullptr || _rtcpPresenceConnection != nullptr || _priorityTranslationConnection != nullptr) {
            closeDirectConnections();
        }
        _directState = 0;
        sink->onGroupConnected(_id.c_str(), streamConnectionDetail(host, nullptr).c_str());
        announcePresenceOnConnect();
        return;
    }

    // On loss with failover enabled, a negative failover time is clamped to 0. The deadline is now
    // + secs * 1000, for example 2 s at now 1000000 gives 1002000. A later loss replaces an
    // earlier deadline.
    _streamState = 0;
    if (_config.enableMulticastFailover) {
        const uint64_t inMs = static_cast<uint64_t>(std::max(0, _config.multicastFailoverSecs)) * 1000;
        _multicastFailoverDueAt = nowMs() + inMs;
        TESSAL_LOGD(kGroupLinkStreamsTag, "{%p} onStreamDisconnected - multicast failover scheduled in %lu ms",
                    static_cast<void*>(this), static_cast<unsigned long>(inMs));
    } else {
        _multicastFailoverDueAt = 0;
    }
    // The loss is reported only when the stream was the current path. While the group is on the
    // direct path, a loss only reschedules failover.
    if (_currentPath == 2) {
        sink->onGroupDisconnected(_id.c_str(), streamConnectionDetail(host, disconnectedReasonText(reason)).c_str());
    }
    _engine->updatePresenceForGroup(_id.c_str());
    // Clearing the presence timers makes the first send after the next connect carry
    // announceOnReceive true.
    resetPresenceTiming();
}

// Connected events pass a null reason, so their detail carries no reason field; the peer is the
// host captured on the link's thread.
std::string Group::streamConnectionDetail(const std::string& host, const char* reason) const {
    ConfigurationObjects::GroupConnectionDetail detail;
    detail.id = _id;
    detail.connectionType = ConfigurationObjects::GroupConnectionDetail::ctKeltohubStream;
    detail.peer = host;
    if (reason != nullptr) {
        detail.reason = reason;
    }
    return detail.serialize();
}
