// Reconciliation of the engine's bridges and groups with the bridging
// configuration, in two phases: processing a document only marks records
// (new, changed, kept, obsolete); the next housekeeping check deletes and
// creates in the engine what the marks say.

#include "bridge/daemon/server/BridgeServer.h"

#include "bridge/config/BridgingServerConfigurationLoader.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"

#include <algorithm>
#include <vector>

namespace {

// Log tag for every message in this file; the tests match lines such as "D/BridgeServer:
// processBridgingConfiguration nothing to do for group gA".
constexpr const char* kBridgeServerReconcileTag = "BridgeServer";
// Transport id given to a group that has no keltohub, no rx or tx address and no app transport, so
// the group still has a transport when the engine creates it.
constexpr const char* kBlackholeTransport = "BLACKHOLE";

using ConfigurationObjects::BridgingConfiguration;
using ConfigurationObjects::Group;

// Narrows the clock reading to the unsigned type that the cooldown deadlines and
// evaluateBridgeGate compare against.
uint64_t steadyNow() {
    return static_cast<uint64_t>(Utils::steadyNowMs());
}

}  // namespace

// Only marks records and never calls the engine for bridges or groups itself; the deletes and
// creates happen in checkOnBridges and checkOnGroups. The document is changed in place (group
// type, output mode, bridge.active, timeline, packet events, transport) before it is copied into
// records. As a result, the serialize() comparison of a later, identical document sees the same
// normalised text. Returns true only when the mode check passed and nothing threw.
bool BridgeServer::processBridgingConfiguration(BridgingConfiguration& document) {
    bool result = false;
    try {
        // 1. The document's election bindings.
        const std::map<std::string, NsmBinding> bindings = takePendingBindings(&document);
        // A bridge with no entry gets a default binding whose empty node and resource ids leave it
        // ungated.
        auto bindingOf = [&bindings](const std::string& id) {
            auto it = bindings.find(id);
            return it != bindings.end() ? it->second : NsmBinding{};
        };

        // 2. The system mode.
        bool rejected = false;
        // Raw mode forces every group to raw. The two audio modes demand gtAudio groups and only
        // set the output mode. Any other mode leaves the groups as the document gives them.
        const auto mode = _configuration.mode;
        for (auto& group : document.groups) {
            if (mode == ConfigurationObjects::BridgingServerConfiguration::bmRaw) {
                group.type = Group::gtRaw;
                group.bridgeTargetOutputDetail.mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::bomRaw;
            } else if (mode == ConfigurationObjects::BridgingServerConfiguration::bmMultistream ||
                       mode == ConfigurationObjects::BridgingServerConfiguration::bmMixedStream) {
                if (group.type != Group::gtAudio) {
                    TESSAL_LOGF(kBridgeServerReconcileTag,
                                "system mode is audio but group '%s' is not of type 1 (gtAudio)", group.id.c_str());
                    rejected = true;
                    // The first non-audio group ends the loop. Steps 3 to 8 are then skipped, so
                    // no record, wanted set or cooldown is touched, but housekeeping still runs
                    // below.
                    break;
                }
                group.bridgeTargetOutputDetail.mode =
                    mode == ConfigurationObjects::BridgingServerConfiguration::bmMultistream
                        ? ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMultistream
                        : ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream;
            }
        }

        if (!rejected) {
            // 3. The resources that enabled, gated bridges want.
            {
                // Only enabled bridges with both a node id and a resource id are wanted. A bridge
                // that is disabled or has left the document drops out of the set, which is how its
                // resource gets unregistered.
                std::set<NsmResourceKey> desired;
                for (const auto& bridge : document.bridges) {
                    const NsmBinding binding = bindingOf(bridge.id);
                    if (bridge.enabled && !binding.nsmNodeId.empty() && !binding.nsmResourceId.empty()) {
                        desired.insert({binding.nsmNodeId, binding.nsmDomainId, binding.nsmResourceId});
                    }
                }
                // _nsmLock guards the wanted set, the cooldowns and the machines; buildReportBody
                // reads them under the same lock from the report path.
                std::lock_guard<std::mutex> guard(_nsmLock);
                _desiredResources = std::move(desired);
                // Drops the cooldowns of resources that are no longer wanted, so a resource that
                // becomes wanted again later starts without one.
                for (auto it = _cooldowns.begin(); it != _cooldowns.end();) {
                    it = _desiredResources.count(it->first) == 0 ? _cooldowns.erase(it) : std::next(it);
                }
            }

            // 4. Registrations follow the wanted set; then "now" for the rest.
            refreshNsmRegistrations(steadyNow());
            const uint64_t now = steadyNow();

            // 5. Bridges.
            for (auto& [id, record] : _bridges) {
                // Every bridge starts as obsolete; only an enabled, active bridge that the
                // document lists clears the mark below. Any other bridge is deleted from the
                // engine at the next check and its record is dropped.
                record->obsolete = true;
            }
            for (auto& bridge : document.bridges) {
                const NsmBinding binding = bindingOf(bridge.id);
                auto found = _bridges.find(bridge.id);
                BridgeRecord* record = found != _bridges.end() ? found->second.get() : nullptr;
                const bool gated = !binding.nsmNodeId.empty() && !binding.nsmResourceId.empty();

                // The deadline is compared strictly: a cooldown whose deadline equals now is
                // already over.
                bool coolingDown = false;
                if (gated) {
                    std::lock_guard<std::mutex> guard(_nsmLock);
                    auto cooldown = _cooldowns.find({binding.nsmNodeId, binding.nsmDomainId, binding.nsmResourceId});
                    coolingDown = cooldown != _cooldowns.end() && cooldown->second > now;
                }
                if (coolingDown) {
                    // While cooling down, the gate is not consulted. The record also gives up
                    // ownership and any loss-grace deadline, so the bridge starts fresh when the
                    // cooldown ends.
                    bridge.active = false;
                    if (record != nullptr) {
                        record->ownsResource = false;
                        record->lossGraceDeadlineMs = 0;
                    }
                } else {
                    // Gets the existing record, or null for a bridge not yet known, together with
                    // the binding's loss grace and the same "now" used for every bridge of this
                    // document.
                    bridge.active = evaluateBridgeGate(bridge.enabled, binding.nsmNodeId, binding.nsmResourceId,
                                                       binding.lossGraceMs, record, now);
                }

                auto takeBinding = [&binding](BridgeRecord& r) {
                    r.nsmNodeId = binding.nsmNodeId;
                    r.nsmDomainId = binding.nsmDomainId;
                    r.nsmResourceId = binding.nsmResourceId;
                };

                // An inactive bridge's record keeps the obsolete mark set at the start of this
                // step, so the next check deletes it. An inactive bridge without a record gets
                // none and nothing is sent for it.
                if (!bridge.enabled || !bridge.active) {
                    if (record != nullptr) {
                        record->bridge.active = false;
                        takeBinding(*record);
                        record->unhealthySinceMs = 0;
                    }
                    TESSAL_LOGD(kBridgeServerReconcileTag,
                                "processBridgingConfiguration bridge %s is inactive (enabled=%d, active=%d, "
                                "nsmDomainId='%s', resource='%s')",
                                bridge.id.c_str(), bridge.enabled ? 1 : 0, bridge.active ? 1 : 0,
                                binding.nsmDomainId.c_str(), binding.nsmResourceId.c_str());
                } else if (record == nullptr) {
                    // kBridgeNew is the state that makes checkOnBridges create the bridge at the
                    // next check.
                    auto created = std::make_unique<BridgeRecord>();
                    created->id = bridge.id;
                    created->name = bridge.name;
                    created->state = kBridgeNew;
                    created->bridge = bridge;
                    takeBinding(*created);
                    // A new gated bridge only reaches this branch after passing the gate, so it
                    // starts as the owner of its resource.
                    created->ownsResource = gated;
                    TESSAL_LOGD(kBridgeServerReconcileTag, "processBridgingConfiguration adding bridge %s",
                                bridge.id.c_str());
                    _bridges[bridge.id] = std::move(created);
                } else {
                    record->obsolete = false;
                    takeBinding(*record);
                    // A change stays marked until a check has recreated the
                    // bridge: processing the same document again before the
                    // check must not lose it.
                    if (record->bridge.serialize() != bridge.serialize()) {
                        // Any difference in the serialized text counts, including a rename or a
                        // change of active. For example, renaming b1 leads the check to send
                        // deleteBridge b1 and then a createBridge with the new name.
                        record->changed = true;
                        record->name = bridge.name;
                        record->bridge = bridge;
                        TESSAL_LOGD(kBridgeServerReconcileTag, "processBridgingConfiguration recreating bridge %s",
                                    bridge.id.c_str());
                    } else {
                        TESSAL_LOGD(kBridgeServerReconcileTag,
                                    "processBridgingConfiguration nothing to do for bridge %s", bridge.id.c_str());
                    }
                }
            }

            // 6. Groups.
            for (auto& [id, record] : _groups) {
                // Same two-phase marking as for bridges: a group missing from the document is
                // deleted at the next check.
                record->obsolete = true;
            }
            // When an override exists, every group's keltohub list becomes exactly that one entry,
            // whatever the document listed.
            const ConfigurationObjects::Keltohub* override = ConfigurationObjects::keltohubOverride();
            for (auto& group : document.groups) {
                // Forced before the comparison below, so the stored group and a repeated document
                // serialize alike.
                group.timeline.enabled = false;
                group.disablePacketEvents = true;
                if (override != nullptr) {
                    group.keltohubs.assign(1, *override);
                }
                // Checked after the override is applied, so a group that gets the override never
                // receives the blackhole transport.
                if (group.keltohubs.empty() && group.rx.address.empty() && group.tx.address.empty() &&
                    group.appTransport.id.empty()) {
                    TESSAL_LOGW(kBridgeServerReconcileTag, "group %s does not have any networking", group.id.c_str());
                    group.appTransport.enabled = true;
                    group.appTransport.id = kBlackholeTransport;
                }

                auto found = _groups.find(group.id);
                if (found == _groups.end()) {
                    auto created = std::make_unique<GroupRecord>();
                    created->id = group.id;
                    created->name = group.name;
                    // kGroupNew is what makes checkOnGroups create the group at the next check.
                    created->state = kGroupNew;
                    created->group = group;
                    created->stats.id = group.id;
                    TESSAL_LOGD(kBridgeServerReconcileTag, "processBridgingConfiguration adding group %s",
                                group.id.c_str());
                    _groups[group.id] = std::move(created);
                } else {
                    GroupRecord& record = *found->second;
                    record.obsolete = false;
                    // Compares against the stored document form, not the text sent to the engine,
                    // which has forced audio values. An unchanged document therefore matches.
                    if (record.group.serialize() != group.serialize()) {
                        record.changed = true;
                        record.name = group.name;
                        record.group = group;
                        TESSAL_LOGD(kBridgeServerReconcileTag, "processBridgingConfiguration recreating group %s",
                                    group.id.c_str());
                    } else {
                        TESSAL_LOGD(kBridgeServerReconcileTag,
                                    "processBridgingConfiguration nothing to do for group %s", group.id.c_str());
                    }
                }
            }

            // 7. Groups that no active bridge lists.
            for (auto& [groupId, groupRecord] : _groups) {
                // Groups already obsolete are skipped. Each kept group is searched for in the
                // group lists of the bridges this document kept active. A group that appears only
                // in inactive bridges, or in none, is marked for deletion.
                if (groupRecord->obsolete) {
                    continue;
                }
                bool bridged = false;
                for (const auto& [bridgeId, bridgeRecord] : _bridges) {
                    if (bridgeRecord->obsolete) {
                        continue;
                    }
                    const auto& ids = bridgeRecord->bridge.groups;
                    // Example: with b1 listing gA and gB, a group "lonely" listed by no bridge
                    // gets a new record here and is marked obsolete at once. The check then sends
                    // deleteGroup lonely without ever creating it.
                    if (std::find(ids.begin(), ids.end(), groupId) != ids.end()) {
                        bridged = true;
                        break;
                    }
                }
                if (!bridged) {
                    TESSAL_LOGD(kBridgeServerReconcileTag, "processBridgingConfiguration deleting unbridged group %s",
                                groupId.c_str());
                    groupRecord->obsolete = true;
                }
            }
            // Reached only by a document that passed the mode check and did not throw.
            result = true;
        }
    } catch (...) {
        // Any exception leaves result false, with records possibly marked partway through.
        result = false;
    }

    // 9. A check follows every processing, also a rejected one.
    _checkNeeded = true;
    performHousekeeping();
    return result;
}

// Deletes first, then creates. Obsolete records are removed from the map between the two passes so
// they are never created. A changed record is deleted and then created again under the same id.
// The engine's delete results are ignored.
void BridgeServer::checkOnBridges() {
    TESSAL_LOGD(kBridgeServerReconcileTag, "checkOnBridges");
    // With no records there is nothing to delete or create.
    if (_bridges.empty()) {
        return;
    }
    std::vector<std::string> obsolete;
    for (auto& [id, record] : _bridges) {
        if (record->obsolete) {
            TESSAL_LOGD(kBridgeServerReconcileTag, "checkOnBridges deleting unused bridge %s", id.c_str());
            (void)_api->deleteBridge(id.c_str());
            obsolete.push_back(id);
        } else if (record->changed) {
            TESSAL_LOGD(kBridgeServerReconcileTag, "checkOnBridges deleting recreatable bridge %s", id.c_str());
            (void)_api->deleteBridge(id.c_str());
        }
    }
    // Ids are collected and erased after the loop, because erasing from the map inside the
    // range-for would invalidate its iterator.
    for (const auto& id : obsolete) {
        _bridges.erase(id);
    }
    for (auto& [id, record] : _bridges) {
        // Only new and changed records are created. A failed record whose definition has not
        // changed is not retried by later checks.
        if (!record->changed && record->state != kBridgeNew) {
            continue;
        }
        record->state = kBridgeCreating;
        // The state is set before the call; a non-zero result marks the bridge failed. Later
        // engine events then move the state on from kBridgeCreating.
        record->changed = false;  // recreated now; only a later difference marks it again
        const std::string text = record->bridge.serialize();
        TESSAL_LOGD(kBridgeServerReconcileTag, "checkOnBridges creating bridge %s", id.c_str());
        if (_api->createBridge(text.c_str()) != 0) {
            record->state = kBridgeFailed;
        }
    }
}

void BridgeServer::checkOnGroups() {
    // Same order as checkOnBridges: delete obsolete and changed groups, drop obsolete records,
    // then create new and changed ones.
    if (_groups.empty()) {
        return;
    }
    std::vector<std::string> obsolete;
    for (auto& [id, record] : _groups) {
        if (record->obsolete) {
            TESSAL_LOGD(kBridgeServerReconcileTag, "checkOnGroups deleting unused group %s", id.c_str());
            (void)_api->deleteGroup(id.c_str());
            obsolete.push_back(id);
        } else if (record->changed) {
            TESSAL_LOGD(kBridgeServerReconcileTag, "checkOnGroups deleting recreatable group %s", id.c_str());
            (void)_api->deleteGroup(id.c_str());
        }
    }
    for (const auto& id : obsolete) {
        _groups.erase(id);
    }
    for (auto& [id, record] : _groups) {
        if (!record->changed && record->state != kGroupNew) {
            continue;
        }
        record->state = kGroupCreating;
        record->changed = false;
        // The audio values go only into the text sent: the record keeps the
        // document's, so an unchanged document stays unchanged.
        Group sent = record->group;
        sent.audio.enabled = true;
        sent.audio.inputId = -1;
        // Atomic load of the id found at engine start; it is -1 when no start found the null
        // speaker.
        sent.audio.outputId = _nullSpeakerDeviceId.load();
        const std::string text = sent.serialize();
        TESSAL_LOGD(kBridgeServerReconcileTag, "checkOnGroups creating group %s", id.c_str());
        // A non-zero result marks the group failed. As with bridges, only a later change to its
        // definition makes a check try again.
        if (_api->createGroup(text.c_str()) != 0) {
            record->state = kGroupFailed;
        }
    }
}
