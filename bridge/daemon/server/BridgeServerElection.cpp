// Election gating of bridges: which configured node a bridge's resource binds
// to, whether a gated bridge may run, which resources each node's machine has
// registered, and the release of a resource whose owning bridge does not
// become healthy. Without started machines nothing is registered and no
// cool-down ever starts; a bridge bound to a configured node then stays
// inactive, and every ungated bridge runs.
//
// The processing and housekeeping tasks below run on "bridgeSrvMainQ" and
// never wait for a machine's mutex (held through hook commands of up to 5 s):
// the daemon's machines (NsmMachineAdapter) answer state queries from a copy
// that their state-change callback keeps, and queue registrations to an
// executor of their own.

#include "bridge/daemon/server/BridgeServer.h"

#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"

#include <algorithm>
#include <vector>

namespace {

// Log tag shared by this file's info and warning lines.
constexpr const char* kBridgeServerElectionTag = "BridgeServer";
// The rollover per Keltohub when a joining group has no cluster list or its cluster's rolloverSecs
// is not above 0.
constexpr uint64_t kDefaultRolloverSecs = 10;
constexpr uint64_t kMsPerSecond = 1000;

// Turns a millisecond setting into an unsigned span; zero or negative counts as 0, so -5 gives 0.
uint64_t nonNegative(int32_t value) {
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace

// Clears all three outputs first, so a false return leaves them empty. A domain id picks the first
// node with that domain; with neither a domain nor a legacy id, the only configured node is taken;
// otherwise the legacy id must equal a node id.
bool BridgeServer::resolveNsmBinding(const std::string& domainId, const std::string& legacyNodeId,
                                     std::string& nodeId, std::string& resolvedDomainId, std::string& reason) {
    nodeId.clear();
    resolvedDomainId.clear();
    reason.clear();
    const auto& nodes = _configuration.nsm.nodes;
    if (nodes.empty()) {
        reason = "no NSM nodes configured";
        return false;
    }
    // A given domain id decides alone; the legacy node id is then ignored, even when it would
    // match.
    if (!domainId.empty()) {
        for (const auto& node : nodes) {
            if (node.domainId == domainId) {
                nodeId = node.id;
                resolvedDomainId = node.domainId;
                return true;
            }
        }
        reason = "domainId '" + domainId + "' does not match any configured NSM node domainId";
        return false;
    }
    if (legacyNodeId.empty()) {
        // Example: the single node n1 in domain d1 and a binding naming only a resource resolve to
        // n1 and d1; with two nodes the binding must name a domain.
        if (nodes.size() == 1 && !nodes.front().id.empty()) {
            nodeId = nodes.front().id;
            resolvedDomainId = nodes.front().domainId;
            return true;
        }
        reason = "nsmResource.domainId is required when multiple NSM nodes are configured";
        return false;
    }
    for (const auto& node : nodes) {
        if (node.id == legacyNodeId) {
            nodeId = node.id;
            resolvedDomainId = node.domainId;
            return true;
        }
    }
    reason = "legacy nsmNodeId '" + legacyNodeId + "' does not match any configured NSM node id";
    return false;
}

// Returns whether the bridge may run now. Disabled gives false, ungated gives true, an unknown
// resource or NONE gives false, ACTIVE gives true and marks ownership, and any other state gives
// true only while a former owner's loss grace lasts.
bool BridgeServer::evaluateBridgeGate(bool enabled, const std::string& nodeId, const std::string& resourceId,
                                      uint64_t lossGraceMs, BridgeRecord* record, uint64_t nowMs) {
    // Clearing both fields makes the next loss after a regain start a full grace again.
    auto release = [record] {
        if (record != nullptr) {
            record->ownsResource = false;
            record->lossGraceDeadlineMs = 0;
        }
    };
    if (!enabled) {
        release();
        return false;
    }
    // Without a node or resource id the bridge is not gated: it runs whenever enabled.
    if (nodeId.empty() || resourceId.empty()) {
        release();
        return true;
    }

    int32_t state = INsmStateMachine::NONE;
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(_nsmLock);
        auto it = _nsmMachines.find(nodeId);
        if (it != _nsmMachines.end() && it->second.machine) {
            known = it->second.machine->getResourceLocalState(resourceId, state);
        }
    }
    // A missing node, a machine not started, or a resource it does not know all count as not
    // holding it.
    if (!known || state == INsmStateMachine::NONE) {
        release();
        return false;
    }
    if (state == INsmStateMachine::ACTIVE) {
        if (record != nullptr) {
            record->ownsResource = true;
            record->lossGraceDeadlineMs = 0;
        }
        return true;
    }
    // IDLE or GOING_ACTIVE: only a bridge that owned the resource may hold on
    // for its loss grace.
    if (record == nullptr || !record->ownsResource) {
        return false;
    }
    // A grace of 0 gives the resource up at the first evaluation that is not ACTIVE. The deadline
    // is fixed once: at now 10000 and grace 5000 it is 15000, so 14999 still runs and 15000
    // releases.
    if (lossGraceMs != 0) {
        if (record->lossGraceDeadlineMs == 0) {
            record->lossGraceDeadlineMs = nowMs + lossGraceMs;
        }
        if (nowMs < record->lossGraceDeadlineMs) {
            return true;
        }
    }
    release();
    return false;
}

// Builds each node's wanted set from the desired resources, leaving out those still cooling down.
// Cool-downs that have ended are erased here, which checkNsmBridgeHealth detects by the map's
// size.
void BridgeServer::refreshNsmRegistrations(uint64_t nowMs) {
    std::map<std::string, std::set<std::string>> wanted;
    std::vector<std::string> nodes;
    {
        std::lock_guard<std::mutex> guard(_nsmLock);
        if (_nsmMachines.empty()) {
            return;
        }
        // A key with an ended cool-down is wanted again in the same run.
        for (const auto& key : _desiredResources) {
            auto cooldown = _cooldowns.find(key);
            if (cooldown == _cooldowns.end()) {
                wanted[key.nodeId].insert(key.resourceId);
            } else if (cooldown->second <= nowMs) {
                TESSAL_LOGI(kBridgeServerElectionTag,
                            "NSM resource '%s' on node '%s' cooldown elapsed; rejoining election",
                            key.resourceId.c_str(), key.nodeId.c_str());
                _cooldowns.erase(cooldown);
                wanted[key.nodeId].insert(key.resourceId);
            }
        }
        // Node ids are copied so the syncs run after the lock is released; syncNsmResources takes
        // _nsmLock itself, and std::mutex is not recursive.
        for (const auto& [nodeId, entry] : _nsmMachines) {
            nodes.push_back(nodeId);
        }
    }
    for (const auto& nodeId : nodes) {
        // operator[] gives a node with nothing wanted an empty set, so every resource it
        // registered is unregistered.
        syncNsmResources(nodeId, wanted[nodeId]);
    }
}

// Makes the node's registrations match wanted. A registration the machine refuses is not recorded,
// so the next call tries it again.
void BridgeServer::syncNsmResources(const std::string& nodeId, const std::set<std::string>& wanted) {
    // The machine's own lock is taken inside register/unregister; an
    // unregistration calls the state-change callback after releasing it, and
    // that callback takes none of the server's locks.
    std::lock_guard<std::mutex> guard(_nsmLock);
    auto it = _nsmMachines.find(nodeId);
    if (it == _nsmMachines.end() || !it->second.machine) {
        return;
    }
    NsmMachineEntry& entry = it->second;
    for (const auto& resourceId : wanted) {
        if (entry.registered.count(resourceId) == 0 && entry.machine->registerResource(resourceId, entry.priority)) {
            entry.registered.insert(resourceId);
        }
    }
    // Removals are gathered first; erasing from registered while iterating it would invalidate the
    // loop.
    std::vector<std::string> unwanted;
    for (const auto& resourceId : entry.registered) {
        if (wanted.count(resourceId) == 0) {
            unwanted.push_back(resourceId);
        }
    }
    for (const auto& resourceId : unwanted) {
        (void)entry.machine->unregisterResource(resourceId);
        entry.registered.erase(resourceId);
    }
}

// Healthy means created, with every listed group known and connected; a created bridge without
// groups counts as healthy.
bool BridgeServer::isBridgeHealthy(const BridgeRecord& record) const {
    if (record.state != kBridgeCreated) {
        return false;
    }
    for (const auto& groupId : record.bridge.groups) {
        auto it = _groups.find(groupId);
        if (it == _groups.end() || it->second->state != kGroupConnected) {
            return false;
        }
    }
    return true;
}

// Starts from the configured grace. A group still joining with two or more Keltohubs stretches it
// to count × rollover s, taking the largest over the groups. A failed bridge, or any group
// missing, left, deleted or failed, gives back the plain grace.
uint64_t BridgeServer::unhealthyBridgeAllowanceMs(const BridgeRecord& record) const {
    const uint64_t grace = nonNegative(_configuration.internals.nsmUnhealthyBridgeGraceMs);
    if (record.state == kBridgeFailed || record.bridge.groups.empty()) {
        return grace;
    }
    uint64_t allowance = grace;
    for (const auto& groupId : record.bridge.groups) {
        auto it = _groups.find(groupId);
        if (it == _groups.end()) {
            return grace;
        }
        const GroupRecord& group = *it->second;
        if (group.state == kGroupLeft || group.state == kGroupDeleted || group.state == kGroupFailed) {
            return grace;
        }
        if (group.state == kGroupConnected) {
            continue;
        }
        const auto& cluster = group.group.keltohubCluster;
        // A non-empty cluster list is counted instead of the group's own Keltohub list.
        const bool useCluster = !cluster.keltohubs.empty();
        const size_t count = useCluster ? cluster.keltohubs.size() : group.group.keltohubs.size();
        if (count < 2) {
            continue;
        }
        const uint64_t rollover =
            useCluster && cluster.rolloverSecs > 0 ? static_cast<uint64_t>(cluster.rolloverSecs) : kDefaultRolloverSecs;
        // Example: 3 Keltohubs with rolloverSecs 20 give 60000 ms, and 2 listed Keltohubs give 2 ×
        // 10 × 1000 = 20000 ms; the result is never below the grace.
        allowance = std::max(allowance, count * rollover * kMsPerSecond);
    }
    return allowance;
}

// Housekeeping step, returning at once when no machine was started. It times each gated bridge
// that owns its ACTIVE resource but is unhealthy, and releases that resource for a cool-down once
// the allowance runs out. The released key leaves the wanted sets, so the refresh unregisters it
// from the machine.
void BridgeServer::checkNsmBridgeHealth() {
    {
        std::lock_guard<std::mutex> guard(_nsmLock);
        if (_nsmMachines.empty()) {
            return;
        }
    }
    const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
    const uint64_t grace = nonNegative(_configuration.internals.nsmUnhealthyBridgeGraceMs);
    const uint64_t cooldownMs = nonNegative(_configuration.internals.nsmResourceReleaseCooldownMs);
    bool released = false;

    for (auto& [id, recordPtr] : _bridges) {
        BridgeRecord& record = *recordPtr;
        if (record.nsmNodeId.empty() || record.nsmResourceId.empty()) {
            continue;
        }
        int32_t state = INsmStateMachine::NONE;
        bool known = false;
        {
            std::lock_guard<std::mutex> guard(_nsmLock);
            auto it = _nsmMachines.find(record.nsmNodeId);
            if (it != _nsmMachines.end() && it->second.machine) {
                known = it->second.machine->getResourceLocalState(record.nsmResourceId, state);
            }
        }
        // Not owning, or being healthy, resets the timer, so the next unhealthy spell gets a full
        // allowance.
        if (!known || state != INsmStateMachine::ACTIVE || isBridgeHealthy(record)) {
            record.unhealthySinceMs = 0;
            continue;
        }
        const uint64_t allowance = unhealthyBridgeAllowanceMs(record);
        if (record.unhealthySinceMs == 0) {
            record.unhealthySinceMs = now;
            // The info line appears only when groups stretch the allowance beyond the grace, once
            // per unhealthy spell.
            if (allowance > grace) {
                TESSAL_LOGI(kBridgeServerElectionTag,
                            "bridge '%s' not yet healthy while owning NSM resource '%s'; allowing %llu ms for KH "
                            "cluster connect before release",
                            id.c_str(), record.nsmResourceId.c_str(), static_cast<unsigned long long>(allowance));
            }
        }
        if (now - record.unhealthySinceMs >= allowance) {
            std::lock_guard<std::mutex> guard(_nsmLock);
            const NsmResourceKey key{record.nsmNodeId, record.nsmDomainId, record.nsmResourceId};
            auto cooldown = _cooldowns.find(key);
            // A cool-down still running for this key is left as it is, and unhealthySinceMs stays
            // set, so a later run tries again.
            if (cooldown == _cooldowns.end() || cooldown->second <= now) {
                // Example: at now 20000 with a 3000 ms cool-down, the resource rejoins at the
                // first refresh at or after 23000. With 0 the cool-down ends at now, so the
                // refresh below erases it and the resource stays registered.
                _cooldowns[key] = now + cooldownMs;
                record.unhealthySinceMs = 0;
                TESSAL_LOGW(kBridgeServerElectionTag,
                            "bridge '%s' unhealthy while owning NSM resource '%s' on node '%s'; releasing ownership "
                            "for %llu ms",
                            id.c_str(), record.nsmResourceId.c_str(), record.nsmNodeId.c_str(),
                            static_cast<unsigned long long>(cooldownMs));
                released = true;
            }
        }
    }

    // A bridge whose loss grace has run out stops only when a configuration
    // is processed: ask for one, so that it does not run on beside the new
    // owner's until some other change comes.
    bool graceElapsed = false;
    for (const auto& [id, recordPtr] : _bridges) {
        const BridgeRecord& record = *recordPtr;
        if (!record.nsmNodeId.empty() && !record.nsmResourceId.empty() && record.lossGraceDeadlineMs != 0 &&
            now >= record.lossGraceDeadlineMs) {
            graceElapsed = true;
        }
    }
    if (graceElapsed) {
        requestImmediateConfigurationCheck("nsm-loss-grace-elapsed");
    }

    // Unregisters right away and asks for a check, which finds the resource cooling down and makes
    // the bridge inactive.
    if (released) {
        refreshNsmRegistrations(now);
        requestImmediateConfigurationCheck("bridge-unhealthy-resource-release");
        return;
    }
    // A drop in the cool-down count across the refresh means a resource rejoined the election, so
    // a check is asked for to re-evaluate the gated bridges.
    size_t before = 0;
    {
        std::lock_guard<std::mutex> guard(_nsmLock);
        before = _cooldowns.size();
    }
    refreshNsmRegistrations(now);
    size_t after = 0;
    {
        std::lock_guard<std::mutex> guard(_nsmLock);
        after = _cooldowns.size();
    }
    if (after < before) {
        requestImmediateConfigurationCheck("resource-cooldown-elapsed");
    }
}
