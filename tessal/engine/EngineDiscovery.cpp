// The engine's side of discovery and of the platform's notices: the engine as
// the discovery manager's listener, the manager's set-up at start, services
// the platform reports, its change notices, and what discovered assets and
// nodes do in the group intake.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/exec/TaskExecutor.h"
#include "config/PresenceDescriptor.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/engine/Engine.h"
#include "tessal/group/Group.h"
#include "tessal/transport/core/NetworkAvailability.h"
#include "tessal/transport/link/Leaf.h"

namespace {

const char* const kEngineDiscoveryTag = "Engine";

// Null becomes an empty string, and the copy lets the text outlive the caller's pointer while a
// task is queued.
std::string discoveryText(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

// ---- The manager ----

void Engine::createDiscoveryManager() {
    // Creating again first stops and releases any earlier manager and clears the asset map, so
    // only one manager is ever held.
    releaseDiscoveryManager();
    _discoveryManager = new DiscoveryManager();
    // This reference is the one that releaseDiscoveryManager gives back.
    _discoveryManager->addRef();
    _discoveryManager->setTaskExecutor(_mainQ);
    _discoveryManager->setPacketAllocator(this);
    _discoveryManager->setListener(this);
    // A negative policy value is clamped to 0, for example -5 becomes 0 and 30 stays 30.
    // setUpDiscovery sets it again from the policy at that point.
    _discoveryManager->_multicastRejoinSecs = static_cast<uint32_t>(std::max<int32_t>(0, _policy.networking.multicastRejoinSecs));
    _discoveryManager->setNodeId(_identity.nodeId.c_str());
    _discoveryManager->setToolName((std::string("Tessal Engine ") + kVersion).c_str());
}

void Engine::releaseDiscoveryManager() {
    // The manager is stopped before its reference is released.
    if (_discoveryManager != nullptr) {
        _discoveryManager->stop();
        _discoveryManager->release();
        _discoveryManager = nullptr;
    }
    // Asset groups are forgotten even when there was no manager.
    _assetGroups.clear();
}

void Engine::setUpDiscovery() {
    if (_discoveryManager == nullptr) {
        return;
    }
    // A copy, so the defaults filled in below never change _policy.
    ConfigurationObjects::DiscoveryConfiguration config = _policy.discovery;
    // When all five mechanisms are off, the manager is neither configured nor started.
    if (!config.orrelan.enabled && !config.ssdp.enabled && !config.sap.enabled && !config.cistech.enabled &&
        !config.trellisware.enabled) {
        TESSAL_LOGI(kEngineDiscoveryTag, "discovery has been disabled");
        return;
    }
    // Empty interface names are filled with the default NIC; trellisware is not in this list and
    // keeps its own.
    for (std::string* nic : {&config.orrelan.interfaceName, &config.ssdp.interfaceName, &config.sap.interfaceName,
                             &config.cistech.interfaceName}) {
        if (nic->empty()) {
            *nic = _policy.networking.defaultNic;
        }
    }
    auto& orrelan = config.orrelan.security;
    // If either half of the orrelan pair is missing, both are replaced by the engine's certificate
    // and key, so a set pair is never mixed with half of another.
    if (config.orrelan.enabled && (orrelan.certificate.empty() || orrelan.key.empty())) {
        orrelan.certificate = _policy.security.certificate.certificate;
        orrelan.key = _policy.security.certificate.key;
        TESSAL_LOGI(kEngineDiscoveryTag, "assigned engine default certificate and key for orrelan discovery");
    }
    _discoveryManager->_multicastRejoinSecs =
        static_cast<uint32_t>(std::max<int32_t>(0, _policy.networking.multicastRejoinSecs));
    // When configure fails, the manager is not started and nothing more is logged here.
    if (_discoveryManager->configure(&config)) {
        _discoveryManager->start();
    }
}

// ---- IDiscoveryListener ----

void Engine::onAssetDiscovered(const char* id, const char* json) { onGroupAssetDiscovered(id, json, nullptr); }
// Each asset callback goes into the group intake with nullptr as its third argument.
void Engine::onAssetRediscovered(const char* id, const char* json) { onGroupAssetRediscovered(id, json, nullptr); }
void Engine::onAssetUndiscovered(const char* id, const char* json) { onGroupAssetUndiscovered(id, json, nullptr); }

// Groups announced on the network: their ids and documents are outside text.
void Engine::onGroupDiscovered(const char* id, const char* json) {
    // Only logged; the id and document are quoted because they come from the network.
    TESSAL_LOGD(kEngineDiscoveryTag, "onGroupDiscovered %s = [%s]", LimitedLog::Quoted(id).c_str(),
                LimitedLog::Quoted(json).c_str());
}

void Engine::onGroupRediscovered(const char* id, const char* json) {
    TESSAL_LOGD(kEngineDiscoveryTag, "onGroupRediscovered %s = [%s]", LimitedLog::Quoted(id).c_str(),
                LimitedLog::Quoted(json).c_str());
}

void Engine::onGroupUndiscovered(const char* id, const char* json) {
    TESSAL_LOGD(kEngineDiscoveryTag, "onGroupUndiscovered %s = [%s]", LimitedLog::Quoted(id).c_str(),
                LimitedLog::Quoted(json).c_str());
}

void Engine::onForwardOrrelanQueryToActiveDiscoveryManager(const char* document) {
    // The task runs later on "engineMainQ", where the manager may have been released by then, so
    // it is checked again there.
    _mainQ->submit("onForwardOrrelanQueryToActiveDiscoveryManager", [this, document = discoveryText(document)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->onOrrelanQueryResult(document.c_str());
        }
    });
}

void Engine::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioDocument,
                                                                const char* gatewayDocument) {
    _mainQ->submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
                   [this, radio = discoveryText(radioDocument), gateway = discoveryText(gatewayDocument)] {
                       if (_discoveryManager != nullptr) {
                           _discoveryManager->onTrelliswareQueryResult(radio.c_str(), gateway.c_str());
                       }
                   });
}

// ---- Platform services and changes ----

void Engine::platformServiceDiscovered(const char* key, const char* json) {
    // Key and document are copied into the task; with no manager when it runs, the notice is
    // dropped.
    _mainQ->submit("platformServiceDiscovered", [this, key = discoveryText(key), json = discoveryText(json)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->platformServiceDiscovered(key.c_str(), json.c_str());
        }
    });
}

void Engine::platformServiceRediscovered(const char* key, const char* json) {
    _mainQ->submit("platformServiceRediscovered", [this, key = discoveryText(key), json = discoveryText(json)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->platformServiceRediscovered(key.c_str(), json.c_str());
        }
    });
}

void Engine::platformServiceUndiscovered(const char* key) {
    _mainQ->submit("platformServiceUndiscovered", [this, key = discoveryText(key)] {
        if (_discoveryManager != nullptr) {
            _discoveryManager->platformServiceUndiscovered(key.c_str());
        }
    });
}

void Engine::platformNotifyChanges(const char* json) {
    // Parsing and applying the changes both happen on "engineMainQ".
    _mainQ->submit("platformNotifyChanges", [this, json = discoveryText(json)] { applyPlatformChanges(json); });
}

void Engine::applyPlatformChanges(const std::string& text) {
    try {
        // Malformed text throws here and lands in the catch below, which logs and drops the whole
        // notice.
        const nlohmann::json changes = nlohmann::json::parse(text);
        // Valid JSON that is not an array is logged and ignored.
        if (!changes.is_array()) {
            TESSAL_LOGE(kEngineDiscoveryTag, "platformNotifyChanges was not passed an array '%s'", text.c_str());
            return;
        }
        // Changes are applied in array order. An exception partway leaves the earlier changes in
        // effect and skips the rest.
        for (const auto& element : changes) {
            // A non-text element raises here and ends the task.
            const std::string change = element.get<std::string>();
            TESSAL_LOGD(kEngineDiscoveryTag, "platformNotifyChanges '%s'", change.c_str());
            // The offline and online changes also update network availability and every shared
            // link, and they are passed on to PlatformNotifyChange like any other change.
            if (change == "TESSAL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE") {
                NetworkAvailability::set(false);
                notifyLinksOfNetwork(false);
            } else if (change == "TESSAL_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE") {
                NetworkAvailability::set(true);
                notifyLinksOfNetwork(true);
            }
            PlatformNotifyChange(change.c_str());
        }
    } catch (const std::exception&) {
        TESSAL_LOGE(kEngineDiscoveryTag, "exception in platformNotifyChanges!");
    }
}

// ---- Discovered assets and nodes in the intake (on "engineMainQ") ----

void Engine::logNodeEvent(const char* name, const std::string& id, const std::string& content) {
    // A descriptor that does not deserialize produces no log line.
    ConfigurationObjects::PresenceDescriptor descriptor;
    if (!descriptor.deserialize(content.c_str())) {
        return;
    }
    // The node id comes from the network as the descriptor does.
    TESSAL_LOGD(kEngineDiscoveryTag, "%s: %s -> nid='%s'%s", name, LimitedLog::Quoted(id).c_str(),
                LimitedLog::Quoted(descriptor.identity.nodeId).c_str(), descriptor.self ? " (self)" : " (remote)");
}

// _assetGroups maps an asset id to the sequence number of the group made from it. A discovery
// creates the group, a rediscovery only notifies, and anything else counts as an undiscovery.
void Engine::runAssetIntake(IntakeRule_t rule, const std::string& id, const std::string& content,
                            const GroupDelivery& deliver) {
    IGroupNotifications* subscriber = _groupSubscriber;
    Group* group = findGroup(id);
    auto assetGroup = _assetGroups.find(id);
    // Only a group made from this asset is the asset's: an application's own
    // group of the same id is neither reported as the asset's nor deleted.
    const bool ours = group != nullptr && assetGroup != _assetGroups.end() &&
                      assetGroup->second == group->getSequenceNumber();
    // An entry whose group no longer exists is dropped, so a later discovery of the same id can
    // create the group afresh.
    if (group == nullptr && assetGroup != _assetGroups.end()) {
        _assetGroups.erase(assetGroup);  // deleted meanwhile
    }
    // The id as the lines show it: the printable form its group keeps, or the
    // same form made here while no group has the id.
    std::optional<LimitedLog::Quoted> quoted;
    if (group == nullptr) {
        quoted.emplace(id);
    }
    const char* shownId = group != nullptr ? group->getLogId() : quoted->c_str();

    if (rule == irAssetDiscovered) {
        TESSAL_LOGD(kEngineDiscoveryTag, "onGroupAssetDiscovered: %s", shownId);
        ConfigurationObjects::Group config;
        // An empty or unreadable configuration is reported through the limited log and creates
        // nothing.
        if (content.empty() || !config.deserialize(content.c_str())) {
            TESSAL_LOG_LIMITED(TESSAL_LOGE, kEngineDiscoveryTag, this,
                               "onGroupAssetDiscovered: %s has an unreadable group configuration", shownId);
            return;
        }
        // A group that already has the id, whether the application's or an earlier asset's, is not
        // created again.
        if (group != nullptr) {
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kEngineDiscoveryTag, this,
                               "onGroupAssetDiscovered: %s already exists as a group", shownId);
            return;
        }
        if (subscriber != nullptr) {
            // The subscriber hears of the asset before the group is created.
            deliver(subscriber, id.c_str());
        }
        // Created in this task, so that the group found afterwards is the
        // one made from the asset.
        createGroupTask(content);
        // The sequence number is recorded only if the creation actually produced a group with this
        // id.
        if (Group* created = findGroup(id)) {
            _assetGroups[id] = created->getSequenceNumber();
        }
        return;
    }

    if (rule == irAssetRediscovered) {
        TESSAL_LOGD(kEngineDiscoveryTag, "onGroupAssetRediscovered: %s", shownId);
        // A rediscovery for a group that does not exist is warned through the limited log and not
        // delivered.
        if (group == nullptr) {
            // Every announcement of a Cistech gateway rediscovers its asset.
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kEngineDiscoveryTag, this,
                               "onGroupAssetRediscovered: %s for an unknown group!", shownId);
            return;
        }
        if (subscriber != nullptr) {
            deliver(subscriber, id.c_str());
        }
        return;
    }

    TESSAL_LOGD(kEngineDiscoveryTag, "onGroupAssetUndiscovered: %s", shownId);
    // Only a group made from this asset is deleted; for any other id the undiscovery is just
    // logged.
    if (!ours) {
        TESSAL_LOGD(kEngineDiscoveryTag, "onGroupAssetUndiscovered: %s for an unknown group!", shownId);
        return;
    }
    // The map entry goes first, then the subscriber is told, then the group is deleted by its id.
    _assetGroups.erase(id);
    if (subscriber != nullptr) {
        deliver(subscriber, id.c_str());
    }
    deleteGroup(id.c_str());
}

void Engine::notifyLinksOfNetwork(bool up) {
    // Each shared link is told whether the network is up.
    for (Leaf* leaf : _sharedLinks) {
        leaf->networkConnected(up);
    }
}
