// The engine's shared router links: finding or making the link of a group's
// Keltohub cluster, counting the groups that use it, starting it with the
// first joined group and stopping it a while after the last one left, its
// housekeeping and round trips, the link events on their way to the
// Keltohub subscriber, the mission id and the machine identifier.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/crypto/UtilsCrypto.h"
#include "common/exec/TaskExecutor.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/IKeltohubNotifications.h"
#include "tessal/group/Group.h"
#include "tessal/transport/link/Leaf.h"

namespace {

const char* const kEngineLinksTag = "Engine";

// How long a link stays up after its last joined group left: a quick rejoin
// keeps the connection.
constexpr uint64_t kLinkStopDelayMs = 5000;

// Mixed into the machine id before hashing, so that the identifier a router
// sees cannot be matched with the raw id other software may show.
constexpr const char* kMachineIdentifierText = "tessal router link machine identifier";

const char* const kNoMission = "{00000000-0000-0000-0000-000000000000}";

bool linkDebugOn() {
    ILogger* logger = Logging::getLogger();
    return logger != nullptr && logger->isLevelEnabled(ILogger::Debug);
}

std::string compactJson(const nlohmann::json* detail) {
    if (detail == nullptr) {
        return "null";
    }
    return detail->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The member, or null when the object or the member is missing: reading a
// number from it then fails with the library's type error.
const nlohmann::json& memberOrNull(const nlohmann::json& object, const char* key) {
    static const nlohmann::json kNull;
    if (!object.is_object()) {
        return kNull;
    }
    auto it = object.find(key);
    return it != object.end() ? *it : kNull;
}

}  // namespace

// ---- Machine identifier and mission ----

const std::string& Engine::machineIdentifier() {
    static const std::string identifier = [] {
        const std::string hex = Utils::sha256Hex(Utils::getDeviceId() + "/" + kMachineIdentifierText);
        uint8_t bytes[16] = {};
        for (size_t i = 0; i < sizeof(bytes) && hex.size() >= 2 * sizeof(bytes); ++i) {
            bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        }
        // A name-based UUID of the RFC 4122 variant (version 8: the hash is
        // our own choice).
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x80);
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
        std::string text;
        Utils::uuidToString(bytes, text);
        return text;
    }();
    return identifier;
}

uint64_t Engine::randomValue() { return Crypto::randomUint64(); }

void Engine::setMissionId(const char* missionId) {
    const std::string id = missionId != nullptr ? missionId : kNoMission;
    _mainQ->submitAndWait("setMissionId", [this, id] { _missionId = id; });
}

// ---- Create and delete ----

void Engine::attachSharedLink(Group* group, const ConfigurationObjects::Group& config) {
    ConfigurationObjects::KeltohubCluster cluster;
    if (!config.keltohubCluster.keltohubs.empty()) {
        cluster = config.keltohubCluster;
    } else {
        // The class defaults stand for the time-outs here, whatever the
        // policy's internals say: those fill only values below 1.
        cluster.connectionStrategy = _policy.internals.khClusterStrategy;
        cluster.rolloverSecs = _policy.internals.khClusterRolloverSecs;
        cluster.keltohubs = config.keltohubs;
        cluster.connectionTimeoutSecs = ConfigurationObjects::KeltohubCluster().connectionTimeoutSecs;
        cluster.transactionTimeoutMs = ConfigurationObjects::KeltohubCluster().transactionTimeoutMs;
    }
    if (cluster.connectionTimeoutSecs <= 0) {
        cluster.connectionTimeoutSecs = _policy.internals.khConnectionTimeoutSecs;
    }
    if (cluster.transactionTimeoutMs <= 0) {
        cluster.transactionTimeoutMs = _policy.internals.khTransactionTimeoutMs;
    }
    // The group's id and its routers' hosts come from its document, which
    // for a discovered asset was fetched.
    const char* groupId = group->getLogId();
    for (ConfigurationObjects::Keltohub& entry : cluster.keltohubs) {
        const int port = entry.host.port;
        if (entry.certificate.empty() || entry.certificateKey.empty()) {
            entry.certificate = _policy.security.certificate.certificate;
            entry.certificateKey = _policy.security.certificate.key;
            TESSAL_LOGD(kEngineLinksTag, "assigning default certificate for %s keltohub connection to '%s:%d'", groupId,
                        LimitedLog::Quoted(entry.host.address).c_str(), port);
        }
        if (entry.caCertificates.empty()) {
            entry.caCertificates = _policy.security.caCertificates;
            TESSAL_LOGD(kEngineLinksTag, "assigning default CA certificates for %s keltohub connection to '%s:%d'",
                        groupId, LimitedLog::Quoted(entry.host.address).c_str(), port);
        }
        if (entry.connectionTimeoutSecs <= 0) {
            entry.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
            TESSAL_LOGD(kEngineLinksTag,
                        "assigning cluster connectionTimeoutSecs of %d for %s keltohub connection to '%s:%d'",
                        entry.connectionTimeoutSecs, groupId, LimitedLog::Quoted(entry.host.address).c_str(), port);
        }
        if (entry.transactionTimeoutMs <= 0) {
            entry.transactionTimeoutMs = cluster.transactionTimeoutMs;
            TESSAL_LOGD(kEngineLinksTag,
                        "assigning cluster transactionTimeoutMs of %d for %s keltohub connection to '%s:%d'",
                        entry.transactionTimeoutMs, groupId, LimitedLog::Quoted(entry.host.address).c_str(), port);
        }
    }

    Leaf* shared = nullptr;
    for (Leaf* leaf : _sharedLinks) {
        if (leaf->matchesCluster(cluster)) {
            shared = leaf;
            break;
        }
    }
    if (shared != nullptr) {
        TESSAL_LOGD(kEngineLinksTag, "createGroup/incrementing use count for unicast leaf");
        shared->_useCount++;
    } else {
        TESSAL_LOGD(kEngineLinksTag, "createGroup/creating unicast leaf");
        shared = new Leaf(this, nullptr, machineIdentifier(), _identity.nodeId);
        shared->setAddressResolutionPolicy(static_cast<int>(_policy.networking.addressResolutionPolicy));
        // Both receive pools: the message pool's active limit is what bounds
        // the messages a router can queue while "leafQ" is busy.
        for (BufferPool* pool : {&shared->getMessageBufferPool(), &shared->getPacketReceivePool()}) {
            pool->setMaxPooledObjects(_policy.internals.tuning.maxPooledBufferObjects);
            pool->setMaxActiveObjects(_policy.internals.tuning.maxActiveBufferObjects);
        }
        shared->setCluster(cluster);
        shared->setUdpStreamingSettings(_policy.networking.khUdpStreaming);
        shared->_useCount = 1;
        _sharedLinks.push_back(shared);
    }
    group->addLeaf(shared, _missionId.c_str());
}

void Engine::detachSharedLinks(Group* group) {
    std::vector<Leaf*> links;
    group->getLeaves(links);
    for (Leaf* leaf : links) {
        auto it = std::find(_sharedLinks.begin(), _sharedLinks.end(), leaf);
        if (it == _sharedLinks.end()) {
            continue;
        }
        if (--leaf->_useCount <= 0) {
            TESSAL_LOGD(kEngineLinksTag, "deleteGroup/deleting unicast leaf");
            leaf->stop();
            _sharedLinks.erase(it);
            delete leaf;
        }
    }
}

// ---- Uses by joined groups ----

void Engine::acquireLeaf(Leaf* leaf) {
    if (leaf == nullptr) {
        return;
    }
    if (++leaf->_activeCount == 1) {
        leaf->_stopAtMs = 0;
        leaf->start();
    }
}

void Engine::releaseLeaf(Leaf* leaf) {
    if (leaf == nullptr) {
        return;
    }
    if (--leaf->_activeCount <= 0) {
        leaf->_activeCount = 0;
        leaf->_stopAtMs = static_cast<uint64_t>(steadyNowMs()) + kLinkStopDelayMs;
    }
}

// ---- Housekeeping and stop ----

void Engine::linkHousekeeping(uint64_t now, bool roundtripDue) {
    for (Leaf* leaf : _sharedLinks) {
        if (leaf->_stopAtMs == 0) {
            leaf->performHouseKeeping();
            if (roundtripDue) {
                leaf->sendRoundtripRequest();
            }
        } else if (leaf->_stopAtMs <= now) {
            TESSAL_LOGD(kEngineLinksTag, "housekeeper stopping unicast link");
            leaf->_stopAtMs = 0;
            leaf->stop();
        }
    }
}

void Engine::stopAllSharedLinks() {
    if (_sharedLinks.empty()) {
        return;
    }
    // A moment for the last unregistrations queued on the links to leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (Leaf* leaf : _sharedLinks) {
        leaf->stop();
        delete leaf;
    }
    _sharedLinks.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// ---- Link events ----

void Engine::postLeafEvent(const char* name, Leaf* leaf, const nlohmann::json* detail,
                           void (IKeltohubNotifications::*operation)(const char*, const char*)) {
    std::string host = leaf != nullptr ? leaf->getCurrentHost() : std::string();
    std::string json = compactJson(detail);
    _mainQ->submit(name, [this, operation, host = std::move(host), json = std::move(json)] {
        if (_keltohubSubscriber != nullptr) {
            (_keltohubSubscriber->*operation)(host.c_str(), json.c_str());
        }
    });
}

void Engine::onLeafConnecting(Leaf* leaf, void*, const nlohmann::json* detail) {
    if (linkDebugOn()) {
        TESSAL_LOGD(kEngineLinksTag, "{%p} onLeafConnecting %p", static_cast<void*>(this), static_cast<void*>(leaf));
    }
    postLeafEvent("onLeafConnecting", leaf, detail, &IKeltohubNotifications::onKhLeafConnecting);
}

void Engine::onLeafPausingConnectionAttempt(Leaf* leaf, void*, const nlohmann::json* detail) {
    if (linkDebugOn()) {
        TESSAL_LOGD(kEngineLinksTag, "{%p} onLeafPausingConnectionAttempt %p", static_cast<void*>(this),
                    static_cast<void*>(leaf));
    }
    postLeafEvent("onLeafPausingConnectionAttempt", leaf, detail,
                  &IKeltohubNotifications::onKhLeafPausingConnectionAttempt);
}

void Engine::onLeafConnected(Leaf* leaf, void*, const nlohmann::json* detail) {
    if (linkDebugOn()) {
        TESSAL_LOGD(kEngineLinksTag, "{%p} onLeafConnected %p", static_cast<void*>(this), static_cast<void*>(leaf));
    }
    postLeafEvent("onLeafConnected", leaf, detail, &IKeltohubNotifications::onKhLeafConnected);
}

void Engine::onLeafDisconnected(Leaf* leaf, void*, const nlohmann::json* detail) {
    if (linkDebugOn()) {
        TESSAL_LOGD(kEngineLinksTag, "{%p} onLeafDisconnected %p", static_cast<void*>(this), static_cast<void*>(leaf));
    }
    postLeafEvent("onLeafDisconnected", leaf, detail, &IKeltohubNotifications::onKhLeafDisconnected);
}

void Engine::onLeafRoundtripReport(Leaf* leaf, void*, const nlohmann::json* detail) {
    if (linkDebugOn()) {
        TESSAL_LOGD(kEngineLinksTag, "{%p} onLeafRoundtripReport %p", static_cast<void*>(this),
                    static_cast<void*>(leaf));
    }
    std::string host = leaf != nullptr ? leaf->getCurrentHost() : std::string();
    std::string json = compactJson(detail);
    // A missing or non-numeric value throws here, before anything is posted;
    // the link drops the report.
    static const nlohmann::json kNull;
    const nlohmann::json& inner = memberOrNull(detail != nullptr ? *detail : kNull, "keltohubConnectionDetail");
    const uint32_t rtMs = memberOrNull(inner, "rtMs").get<uint32_t>();
    const uint32_t rating = memberOrNull(inner, "rating").get<uint32_t>();
    _mainQ->submit("onLeafRoundtripReport", [this, rtMs, rating, host = std::move(host), json = std::move(json)] {
        if (_keltohubSubscriber != nullptr) {
            _keltohubSubscriber->onKhLeafRoundtripReport(host.c_str(), rtMs, rating, json.c_str());
        }
    });
}
