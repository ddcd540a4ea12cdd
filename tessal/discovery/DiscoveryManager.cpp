// The discovery manager's object, configuration, sockets, life cycle, packet
// intake, advertising, housekeeping and the SAP side (announcing and reading).
// Services, fetches and assets are in DiscoveryManagerServices.cpp.

#include "tessal/discovery/DiscoveryManager.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <limits>
#include <memory>
#include <utility>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/Transformer.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/discovery/DiscoveryShared.h"
#include "tessal/discovery/IDiscoveryListener.h"
#include "tessal/discovery/SapAnnouncement.h"
#include "tessal/transport/http/UrlRetriever.h"
#include "tessal/transport/udp/UdpSocketConnection.h"

namespace {

// Tag of every log line this manager writes, including the rate-limited ones.
const char* const kDiscoveryManagerTag = "DiscoveryManager";

// Every time in this file comes from here: expiries, SAP and SSDP due times and the stop deadline
// all share one millisecond base, so they can be compared and subtracted with each other.
uint64_t discoveryNowMs() { return static_cast<uint64_t>(Utils::steadyNowMs()); }

// The signed difference expiry - now for the age-out lines.
long expiryDiff(uint64_t expiry, uint64_t now) {
    // Both values are unsigned, so the subtraction wraps, and the cast to signed turns an overdue
    // entry into a negative number. For example, expiry 1000 and now 1500 give -500, the
    // milliseconds the entry is past its age.
    return static_cast<long>(static_cast<int64_t>(expiry - now));
}

// Asks the platform's service browser, through a callback kept in the shared state, to begin or
// end browsing for one service type. When no callback is registered, it only writes a debug line.
void requestServiceBrowse(bool begin, const char* type) {
    Discovery::SharedState& s = Discovery::sharedState();
    // The callback is loaded once into a local, so the null check and the call below use the same
    // pointer.
    Discovery::ServiceBrowseRequest request = begin ? s.beginServiceDiscovery.load() : s.endServiceDiscovery.load();
    if (request != nullptr) {
        request(type, 0);
    } else {
        TESSAL_LOGD(kDiscoveryManagerTag, "no platform service browser to %s '%s'", begin ? "begin" : "end", type);
    }
}

}  // namespace

// Fields take their header defaults; no socket opens until configure and start are called.
DiscoveryManager::DiscoveryManager() = default;

// Stop runs first, so no socket reader or fetch still refers to this manager. The rate-limit
// records logged under this manager as source are then dropped.
DiscoveryManager::~DiscoveryManager() {
    stop();
    LimitedLog::forgetSource(this);
}

void DiscoveryManager::setToolName(const char* name) {
    // Taken under the discovery lock because sendSapAnnouncement copies the tool name under the
    // same lock. A null name is stored as empty.
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    _toolName = name != nullptr ? name : "";
}

// Same rule as the tool name: null becomes empty, and the value is read back under the lock when
// an announcement is built.
void DiscoveryManager::setNodeId(const char* nodeId) {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    _nodeId = nodeId != nullptr ? nodeId : "";
}

uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t intervalMs) {
    // The result lies in [I/2, I). For I = 10000, half is 5000 and the result is 5000 plus a
    // random value from 0 to 4999.
    const uint64_t half = intervalMs / 2;
    // Below 2 ms there is no half to spread over.
    const uint64_t result = half == 0 ? intervalMs : half + (Crypto::randomUint64() % half);
    TESSAL_LOGD(kDiscoveryManagerTag, "randomizedAdvertisingInterval %lu results in %lu",
                static_cast<unsigned long>(intervalMs), static_cast<unsigned long>(result));
    return result;
}

// A null config leaves the previous copy untouched; any other config is copied before it is
// checked.
bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* config) {
    if (config == nullptr) {
        TESSAL_LOGW(kDiscoveryManagerTag, "no configuration provided");
        return false;
    }
    _config = *config;
    struct Check {
        bool failed;
        const char* message;
    };
    // The checks run in list order, and only the first failing one is logged before returning
    // false. Orrelan needs both a certificate and a key, while trellisware needs only a
    // certificate. SSDP, SAP and Cistech need an interface name.
    for (const Check& c : {
             Check{_config.orrelan.enabled && _config.orrelan.security.certificate.empty(),
                   "no X.509 certificate provided for orrelan"},
             Check{_config.orrelan.enabled && _config.orrelan.security.key.empty(),
                   "no X.509 private key provided for orrelan"},
             Check{_config.ssdp.enabled && _config.ssdp.interfaceName.empty(), "no interfaceName provided for ssdp"},
             Check{_config.sap.enabled && _config.sap.interfaceName.empty(), "no interfaceName provided for sap"},
             Check{_config.cistech.enabled && _config.cistech.interfaceName.empty(),
                   "no interfaceName provided for cistech"},
             Check{_config.trellisware.enabled && _config.trellisware.security.certificate.empty(),
                   "no X.509 certificate provided for trellisware"},
         }) {
        // A check only counts when its protocol is enabled, so a disabled protocol may have empty
        // settings.
        if (c.failed) {
            TESSAL_LOGE(kDiscoveryManagerTag, "%s", c.message);
            return false;
        }
    }
    return true;
}

// Builds and starts one UDP socket whose receive context tells onPacketReceived which reader gets
// its datagrams. On success the caller owns the connection until closeConnections deletes it. On
// failure it is deleted here and null is returned.
UdpSocketConnection* DiscoveryManager::makeConnection(const char* name, uint64_t context, bool rejoin,
                                                      const std::string& nic, const std::string& address,
                                                      int32_t port, bool transmit) {
    auto* c = new UdpSocketConnection(name, 0, this, context);
    // Only sockets opened with rejoin set get the engine's multicast rejoin period; the orrelan
    // broadcast socket is the one opened without it.
    if (rejoin) {
        c->setMulticastRejoinSecs(static_cast<int>(_multicastRejoinSecs));
    }
    c->setNicName(nic.c_str());
    c->setRxAddress(address.c_str());
    c->setRxPort(port);
    // Only the SAP socket is opened with transmit set, to the same address and port it listens on.
    // That is the socket sendSapAnnouncement enqueues on.
    if (transmit) {
        c->setTxAddress(address.c_str());
        c->setTxPort(port);
    }
    if (!c->start()) {
        delete c;
        return nullptr;
    }
    return c;
}

// A second start while started returns true and opens nothing more.
bool DiscoveryManager::start() {
    if (_started) {
        return true;
    }
    // Set before any socket opens, so a failure's call to stop clears it again together with the
    // sockets already opened.
    _started = true;

    // Each failure closes what is already open, so a false start leaves no socket behind.
    auto failed = [this](const char* message) {
        TESSAL_LOGE(kDiscoveryManagerTag, "%s", message);
        stop();
        return false;
    };

    if (_config.orrelan.enabled) {
        TESSAL_LOGI(kDiscoveryManagerTag, "discovering via orrelan");
        // The well-known SSDP multicast group and port. This socket and the broadcast one below
        // both use the SSDP context, so orrelan datagrams go to processSsdpPacket.
        _orrelanMcConnection =
            makeConnection("OrrelanMC", kContextSsdp, true, _config.orrelan.interfaceName, "239.255.255.250", 1900,
                           false);
        if (_orrelanMcConnection == nullptr) {
            return failed("failed to start udp socket connection for orrelan multicast");
        }
        _orrelanBcConnection =
            makeConnection("OrrelanBC", kContextSsdp, false, _config.orrelan.interfaceName, "255.255.255.255", 1900,
                           false);
        if (_orrelanBcConnection == nullptr) {
            return failed("failed to start udp socket connection for orrelan broadcast");
        }
    } else {
        TESSAL_LOGI(kDiscoveryManagerTag, "orrelan discovery has been disabled");
    }

    // The three single-socket protocols, in their order of start.
    struct SocketProtocol {
        // Each entry holds references into _config and a pointer to the member that receives the
        // socket. The entries live only for this loop, which is within the lifetime of _config.
        bool enabled;
        const char* starting;
        const char* disabled;
        const char* failure;
        const char* name;
        uint64_t context;
        const std::string& nic;
        const ConfigurationObjects::NetworkAddress& address;
        bool transmit;
        UdpSocketConnection** connection;
    };
    // Order of start: SSDP, then SAP, then Cistech. A failure stops at that protocol after closing
    // those already opened.
    for (const SocketProtocol& p : {
             SocketProtocol{_config.ssdp.enabled, "discovering on ssdp", "ssdp discovery has been disabled",
                            "failed to start udp socket connection for ssdp", "SSDP", kContextSsdp,
                            _config.ssdp.interfaceName, _config.ssdp.address, false, &_ssdpConnection},
             SocketProtocol{_config.sap.enabled, "discovering on sap", "sap discovery has been disabled",
                            "failed to start udp socket connection for sap", "SAP/SDP", kContextSap,
                            _config.sap.interfaceName, _config.sap.address, true, &_sapConnection},
             SocketProtocol{_config.cistech.enabled, "discovering for cistech gv1",
                            "cistech gv1 discovery has been disabled",
                            "failed to start udp socket connection for cistech", "CISTECH", kContextCistech,
                            _config.cistech.interfaceName, _config.cistech.address, false, &_cistechConnection},
         }) {
        if (!p.enabled) {
            TESSAL_LOGI(kDiscoveryManagerTag, "%s", p.disabled);
            continue;
        }
        TESSAL_LOGI(kDiscoveryManagerTag, "%s", p.starting);
        *p.connection =
            makeConnection(p.name, p.context, true, p.nic, p.address.address, p.address.port, p.transmit);
        if (*p.connection == nullptr) {
            // Any connection already stored is closed by stop within failed, and its member
            // pointer is cleared.
            return failed(p.failure);
        }
    }

    // Trellisware opens no socket: the platform browses for its service type and reports what it
    // finds through the platformService calls.
    if (_config.trellisware.enabled) {
        TESSAL_LOGI(kDiscoveryManagerTag, "discovering for trellisware");
        requestServiceBrowse(true, kTrelliswareServiceType);
    } else {
        TESSAL_LOGI(kDiscoveryManagerTag, "trellisware discovery has been disabled");
    }
    return true;
}

// Each member is stopped, deleted and cleared. A second call, such as stop run again from the
// destructor, finds only nulls and does nothing.
void DiscoveryManager::closeConnections() {
    // No lock is held here: a connection's stop joins its reader.
    for (UdpSocketConnection** c :
         {&_orrelanMcConnection, &_orrelanBcConnection, &_ssdpConnection, &_sapConnection, &_cistechConnection}) {
        if (*c != nullptr) {
            (*c)->stop();
            delete *c;
            *c = nullptr;
        }
    }
}

// Cleared first, so the platformService calls that check it do nothing while the manager winds
// down.
bool DiscoveryManager::stop() {
    _started = false;
    // Closing the sockets joins their readers, so no new onPacketReceived task is posted after
    // this point.
    closeConnections();
    if (_config.trellisware.enabled) {
        requestServiceBrowse(false, kTrelliswareServiceType);
    }

    // The manager's own state is guarded by the recursive discovery lock taken in the blocks
    // below.
    Discovery::SharedState& shared = Discovery::sharedState();
    std::vector<UrlRetriever*> cancelled;
    {
        std::lock_guard<std::recursive_mutex> lock(shared.lock);
        // Fetches still running finish on their own threads: they must find
        // neither this manager nor its listener, and need not run to their
        // end.
        for (InterrogationContext* context : _interrogations) {
            // The contexts are detached but not deleted here. A completion arriving later finds no
            // owner and no listener to call.
            context->listener = nullptr;
            context->owner = nullptr;
        }
        // Only retrievers whose context belongs to this manager are cancelled; fetches of other
        // managers in the shared list are left alone.
        for (UrlRetriever* retriever : shared.activeRetrievers) {
            if (_interrogations.count(static_cast<InterrogationContext*>(retriever->getContext())) != 0) {
                retriever->cancel();
                cancelled.push_back(retriever);
            }
        }
        // The detached contexts leave the manager's set; it no longer counts them.
        _interrogations.clear();
    }
    // A cancelled fetch completes soon (its completion takes the lock, so it
    // is not held here); then every finished retriever is joined and deleted,
    // so that no fetch thread outlives the manager's stop unjoined.
    const uint64_t deadline = discoveryNowMs() + kStopWaitMs;
    // Polls every 5 ms until none of the cancelled retrievers is still listed as active, or until
    // kStopWaitMs (10 s) has passed. The lock is dropped between polls so completions can take it.
    for (;;) {
        bool pending = false;
        {
            std::lock_guard<std::recursive_mutex> lock(shared.lock);
            for (UrlRetriever* retriever : cancelled) {
                pending = pending || shared.activeRetrievers.count(retriever) != 0;
            }
        }
        if (!pending || discoveryNowMs() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Held to the end of stop, so the listener calls below run under the discovery lock.
    std::lock_guard<std::recursive_mutex> lock(shared.lock);
    // Joins and deletes whatever retrievers have finished. A cancelled one still active after the
    // deadline is left for a later call of this function.
    Discovery::deleteFinishedRetrieversLocked();

    // Assets and discovered groups are reported as undiscovered before being deleted. Advertised
    // groups and services are deleted without any callback.
    for (auto& entry : _assets) {
        if (_listener != nullptr) {
            _listener->onAssetUndiscovered(entry.second->asset.group.id.c_str(), entry.second->json.c_str());
        }
        delete entry.second;
    }
    _assets.clear();
    for (auto& entry : _advertisedGroups) {
        delete entry.second;
    }
    _advertisedGroups.clear();
    for (auto& entry : _discoveredGroups) {
        if (_listener != nullptr) {
            _listener->onGroupUndiscovered(entry.first.c_str(), entry.second->json.c_str());
        }
        delete entry.second;
    }
    _discoveredGroups.clear();
    for (auto& entry : _services) {
        delete entry.second;
    }
    _services.clear();
    return true;
}

void DiscoveryManager::advertiseGroup(const char* id, int32_t type, const char* firstAddress, int32_t firstPort,
                                      const char* secondAddress, int32_t secondPort) {
    // A null id is treated as the empty key, as in unadvertiseGroup.
    const std::string key = id != nullptr ? id : "";
    TESSAL_LOGD(kDiscoveryManagerTag, "{%p} advertiseGroup %s", static_cast<void*>(this),
                LimitedLog::Quoted(key).c_str());
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    // A group already advertised keeps its first entry; the addresses and ports of a repeated call
    // are dropped.
    if (_advertisedGroups.count(key) != 0) {
        return;
    }
    TESSAL_LOGD(kDiscoveryManagerTag, "{%p} advertiseGroup adding %s", static_cast<void*>(this),
                LimitedLog::Quoted(key).c_str());
    auto* entry = new AdvertisedGroupEntry();
    entry->type = type;
    entry->firstAddress = firstAddress != nullptr ? firstAddress : "";
    entry->firstPort = firstPort;
    entry->secondAddress = secondAddress != nullptr ? secondAddress : "";
    entry->secondPort = secondPort;
    const uint64_t now = discoveryNowMs();
    const auto& ssdp = _config.ssdp;
    // A protocol that is disabled or has no positive interval leaves that interval at 0, which
    // performHousekeeping reads as "never announce here".
    if (ssdp.enabled && ssdp.advertising.enabled && ssdp.advertising.intervalMs > 0) {
        entry->ssdpIntervalMs = ssdp.advertising.intervalMs;
        // The first announcement falls between half and all of one interval from now. With 10000
        // ms it comes 5 to 10 s after the call, so nodes that join at once spread their traffic.
        entry->ssdpNextDueMs = now + randomizedAdvertisingInterval(static_cast<uint64_t>(ssdp.advertising.intervalMs));
    }
    const auto& sap = _config.sap;
    if (sap.enabled && sap.advertising.enabled && sap.advertising.intervalMs > 0) {
        entry->sapIntervalMs = sap.advertising.intervalMs;
        entry->sapNextDueMs = now + randomizedAdvertisingInterval(static_cast<uint64_t>(sap.advertising.intervalMs));
    }
    _advertisedGroups[key] = entry;
}

void DiscoveryManager::unadvertiseGroup(const char* id) {
    const std::string key = id != nullptr ? id : "";
    TESSAL_LOGD(kDiscoveryManagerTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this),
                LimitedLog::Quoted(key).c_str());
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    // An unknown id is a no-op. A group removed here leaves any line already collected for this
    // pass untouched.
    auto it = _advertisedGroups.find(key);
    if (it != _advertisedGroups.end()) {
        TESSAL_LOGD(kDiscoveryManagerTag, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this),
                    LimitedLog::Quoted(key).c_str());
        delete it->second;
        _advertisedGroups.erase(it);
    }
}

// The tables are aged under the lock, and the due SAP lines are collected there as well. The
// announcement itself is sent after the lock is dropped.
void DiscoveryManager::performHousekeeping() {
    const uint64_t now = discoveryNowMs();
    std::vector<std::string> lines;
    {
        std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
        Discovery::deleteFinishedRetrieversLocked();

        // Services are aged first, so the assets they host are removed with them before the asset
        // pass runs.
        for (auto it = _services.begin(); it != _services.end();) {
            // An entry is kept while now is strictly below its expiry; at equality it is removed.
            if (now < it->second->expiry) {
                ++it;
                continue;
            }
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kDiscoveryManagerTag, this, "service '%s' has disappeared (diff=%ld)",
                               LimitedLog::Quoted(it->first).c_str(), expiryDiff(it->second->expiry, now));
            // This call has no lock of its own and relies on the lock held here.
            removeAssetsOfService(it->first.c_str());
            delete it->second;
            // erase returns the next iterator, so removal does not skip any entry.
            it = _services.erase(it);
        }

        // Assets whose own expiry has passed go here, whether or not their service is still known.
        for (auto it = _assets.begin(); it != _assets.end();) {
            if (now < it->second->expiry) {
                ++it;
                continue;
            }
            const std::string& id = it->second->asset.group.id;
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kDiscoveryManagerTag, this, "asset '%s' has disappeared (diff=%ld)",
                               LimitedLog::Quoted(id).c_str(), expiryDiff(it->second->expiry, now));
            if (_listener != nullptr) {
                _listener->onAssetUndiscovered(id.c_str(), it->second->json.c_str());
            }
            delete it->second;
            it = _assets.erase(it);
        }

        for (auto it = _discoveredGroups.begin(); it != _discoveredGroups.end();) {
            if (now < it->second->expiry) {
                ++it;
                continue;
            }
            TESSAL_LOG_LIMITED(TESSAL_LOGW, kDiscoveryManagerTag, this, "group '%s' has disappeared (diff=%ld)",
                               LimitedLog::Quoted(it->first).c_str(), expiryDiff(it->second->expiry, now));
            if (_listener != nullptr) {
                _listener->onGroupUndiscovered(it->first.c_str(), it->second->json.c_str());
            }
            delete it->second;
            it = _discoveredGroups.erase(it);
        }

        for (auto& entry : _advertisedGroups) {
            AdvertisedGroupEntry& g = *entry.second;
            // The next due time is set before the line is built. A refused line is therefore
            // warned about again only when it next falls due, not on every pass.
            if (g.sapIntervalMs != 0 && now >= g.sapNextDueMs) {
                g.sapNextDueMs = now + randomizedAdvertisingInterval(static_cast<uint64_t>(g.sapIntervalMs));
                SapAnnouncement::LineRefusal_t refusal = SapAnnouncement::lrNone;
                std::string line = SapAnnouncement::groupLine(entry.first, g.type, g.firstAddress, g.firstPort,
                                                              g.secondAddress, g.secondPort, &refusal);
                // The two refusals get their own warnings; any other outcome adds the line to this
                // pass's announcement.
                if (refusal == SapAnnouncement::lrNotOneToken) {
                    TESSAL_LOGW(kDiscoveryManagerTag,
                                "group '%s' is not announced on sap: its id or an address ('%s', '%s') holds a blank "
                                "or a byte outside printable ascii",
                                LimitedLog::Quoted(entry.first).c_str(), LimitedLog::Quoted(g.firstAddress).c_str(),
                                LimitedLog::Quoted(g.secondAddress).c_str());
                } else if (refusal == SapAnnouncement::lrTooLong) {
                    TESSAL_LOGW(kDiscoveryManagerTag,
                                "group '%s' is not announced on sap: its line would exceed %zu characters",
                                LimitedLog::Quoted(entry.first).c_str(), SapAnnouncement::kMaxGroupLineLength);
                } else {
                    lines.push_back(std::move(line));
                }
            }
            // SSDP advertising is only rescheduled and logged here; this pass builds no SSDP
            // datagram.
            if (g.ssdpIntervalMs != 0 && now >= g.ssdpNextDueMs) {
                g.ssdpNextDueMs = now + randomizedAdvertisingInterval(static_cast<uint64_t>(g.ssdpIntervalMs));
                TESSAL_LOGD(kDiscoveryManagerTag, "advertising group %s on ssdp",
                            LimitedLog::Quoted(entry.first).c_str());
            }
        }
    }
    // All groups due in one pass share a single SAP announcement, and none is sent when no group
    // was due.
    if (!lines.empty()) {
        sendSapAnnouncement(lines);
    }
}

void DiscoveryManager::sendSapAnnouncement(const std::vector<std::string>& lines) {
    // The node id and tool name are copied under the lock, so the text is built without holding
    // it.
    std::string nodeId;
    std::string toolName;
    {
        std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
        nodeId = _nodeId;
        toolName = _toolName;
    }
    std::string text;
    std::vector<uint8_t> bytes;
    // The text and the datagram bytes are built even when there is no SAP socket; they are then
    // dropped below.
    SapAnnouncement::build(lines, nodeId, toolName, _config.sap.address.address, text, bytes);
    if (_sapConnection == nullptr) {
        return;
    }
    // Without an allocator or a free packet, the announcement for this pass is lost. The groups
    // are due again only after their new interval.
    IPooledPacket* packet =
        _packetAllocator != nullptr ? _packetAllocator->allocatePacket(IPooledPacket::IAllocator::pkBlob) : nullptr;
    if (packet == nullptr) {
        TESSAL_LOGE(kDiscoveryManagerTag, "could not allocate a packet for sap/sdp advert");
        return;
    }
    packet->setData(bytes.data(), bytes.size());
    _sapConnection->enqueue(packet);
    // The text as it went, line by line: each line is this node's own or a
    // group line that groupLine checked, so every one is printable.
    TESSAL_LOGD(kDiscoveryManagerTag, "sending sap/sdp advert \n%s", text.c_str());
}

// Returns false only when the parser rejects the datagram; the caller on the executor does not use
// the result.
bool DiscoveryManager::processSapPacket(ReferencedBuffer* buffer) {
    SapAnnouncement::Parsed parsed;
    const SapAnnouncement::Result_t result =
        SapAnnouncement::parse(buffer->data().data(), buffer->data().length(), parsed, this);
    if (result == SapAnnouncement::rRejected) {
        return false;
    }
    // Other results, or an accepted announcement with no group lines, change nothing.
    if (result != SapAnnouncement::rAccepted || parsed.groups.empty()) {
        return true;
    }
    const uint64_t now = discoveryNowMs();
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    for (const SapAnnouncement::GroupRecord& record : parsed.groups) {
        auto it = _discoveredGroups.find(record.id);
        const bool discovered = it == _discoveredGroups.end();
        DiscoveredGroupEntry* entry = nullptr;
        if (discovered) {
            // The bound applies to new ids only. Groups already known are still refreshed when the
            // table is full.
            if (_discoveredGroups.size() >= kMaxEntries) {
                warnBound("discovered groups", record.id);
                continue;
            }
            entry = new DiscoveredGroupEntry();
            entry->group.id = record.id;
            _discoveredGroups[record.id] = entry;
        } else {
            entry = it->second;
        }
        // Every announcement overwrites the stored fields and the JSON, so the latest sender's
        // values win.
        entry->group.type = record.type;
        entry->group.rx.address = record.firstAddress;
        entry->group.rx.port = record.firstPort;
        entry->group.tx.address = record.secondAddress;
        entry->group.tx.port = record.secondPort;
        entry->json = entry->group.serialize();
        // A negative age timeout counts as 0, so such a group expires at the next housekeeping.
        // With 60000 ms received at now 1000, the expiry is 61000, and the group goes at the first
        // housekeeping from 61000 on.
        entry->expiry = now + static_cast<uint64_t>(std::max<int32_t>(0, _config.sap.ageTimeoutMs));
        if (discovered) {
            TESSAL_LOGD(kDiscoveryManagerTag, "{%p} discovered group [%s]", static_cast<void*>(this),
                        LimitedLog::Quoted(record.id).c_str());
            if (_listener != nullptr) {
                _listener->onGroupDiscovered(record.id.c_str(), entry->json.c_str());
            }
        } else {
            TESSAL_LOGD(kDiscoveryManagerTag, "{%p} rediscovered group [%s]", static_cast<void*>(this),
                        LimitedLog::Quoted(record.id).c_str());
            if (_listener != nullptr) {
                _listener->onGroupRediscovered(record.id.c_str(), entry->json.c_str());
            }
        }
        // Unless alwaysAdvertise is set, hearing another node announce a group this node also
        // advertises on SAP pushes this node's next announcement a fresh random interval away. As
        // long as the other node keeps announcing, this one stays quiet.
        if (!_config.sap.advertising.alwaysAdvertise) {
            auto own = _advertisedGroups.find(record.id);
            if (own != _advertisedGroups.end() && own->second->sapIntervalMs != 0) {
                TESSAL_LOGD(kDiscoveryManagerTag,
                            "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                            static_cast<void*>(this), LimitedLog::Quoted(record.id).c_str());
                own->second->sapNextDueMs =
                    now + randomizedAdvertisingInterval(static_cast<uint64_t>(own->second->sapIntervalMs));
            }
        }
    }
    return true;
}

void DiscoveryManager::warnBound(const char* what, const std::string& id) {
    // At most one such warning per manager every kBoundWarningIntervalMs (30 s), with the id
    // quoted and escaped.
    TESSAL_LOG_LIMITED_EVERY(kBoundWarningIntervalMs, TESSAL_LOGW, kDiscoveryManagerTag, this,
                             "{%p} %s are at their limit; '%s' ignored", static_cast<void*>(this), what,
                             LimitedLog::Quoted(id).c_str());
}

// ---- Packet intake ----

namespace {

// The references a posted task holds: released when the task has run, or
// when an executor that drops tasks unrun (after the engine's stop) destroys
// it, or at once when the post is refused.
struct DiscoveryTaskHold {
    // The owner gains a reference in the constructor and loses it in the destructor.
    ReferenceCountedObject* owner;
    // Not referenced again here: the hold adopts the reference that came with the received buffer
    // and releases it once. It is null for tasks that carry no packet.
    ReferencedBuffer* buffer;
    DiscoveryTaskHold(ReferenceCountedObject* o, ReferencedBuffer* b) : owner(o), buffer(b) { owner->addRef(); }
    ~DiscoveryTaskHold() {
        if (buffer != nullptr) {
            buffer->release();
        }
        owner->release();
    }
    // Not copyable: the single shared_ptr that wraps a hold decides when both releases happen.
    DiscoveryTaskHold(const DiscoveryTaskHold&) = delete;
    DiscoveryTaskHold& operator=(const DiscoveryTaskHold&) = delete;
};

}  // namespace

// The hold is captured in the task and released when the task is destroyed, whether or not it ran.
// With no executor, it is released as this function returns.
void DiscoveryManager::postSelfTask(const char* name, std::function<void()> task) {
    auto hold = std::make_shared<DiscoveryTaskHold>(this, nullptr);
    if (_executor != nullptr) {
        _executor->submit(name, [hold, task = std::move(task)] { task(); });
    }
}

ReferencedBuffer* DiscoveryManager::onPacketReceiverAllocateReferencedBuffer(uint64_t, const uint8_t* bytes,
                                                                             size_t count) {
    // Called on a socket reader's thread; the datagram goes into a buffer from this manager's
    // pool.
    return _bufferPool.allocate(bytes, count);
}

int DiscoveryManager::onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) {
    // A null buffer has nothing to release.
    if (buffer == nullptr) {
        return 0;
    }
    // An empty buffer is released here and never posted.
    if (buffer->data().length() == 0 || buffer->data().data() == nullptr) {
        buffer->release();
        TESSAL_LOG_LIMITED(TESSAL_LOGW, kDiscoveryManagerTag, this, "{%p} no data in inbound packet",
                           static_cast<void*>(this));
        return 0;
    }
    // From here the buffer belongs to the hold. It is released after the task runs or is dropped,
    // or at once when there is no executor.
    auto hold = std::make_shared<DiscoveryTaskHold>(this, buffer);
    if (_executor != nullptr) {
        _executor->submit("onPacketReceived", [this, connectionId, hold] {
            // The context given to makeConnection picks the reader. The two orrelan sockets share
            // the SSDP context, and no socket is opened with any other id.
            switch (connectionId) {
                case kContextSsdp:
                    processSsdpPacket(hold->buffer);
                    break;
                case kContextSap:
                    processSapPacket(hold->buffer);
                    break;
                case kContextCistech:
                    processCistechPacket(hold->buffer);
                    break;
                default:
                    TESSAL_LOGE(kDiscoveryManagerTag, "{%p} packet receiver received a packet for an unknown context",
                                static_cast<void*>(this));
                    break;
            }
        });
    }
    return 0;
}

// The three connection events only log, on the executor, so the reader thread does no logging work
// itself.
void DiscoveryManager::onPacketReceiverConnected(uint64_t) {
    postSelfTask("onPacketReceiverConnected", [this] {
        TESSAL_LOGD(kDiscoveryManagerTag, "{%p} packet receiver is connected", static_cast<void*>(this));
    });
}

void DiscoveryManager::onPacketReceiverConnectFailed(uint64_t) {
    postSelfTask("onPacketReceiverConnectFailed", [this] {
        TESSAL_LOGW(kDiscoveryManagerTag, "{%p} packet receiver connection failed", static_cast<void*>(this));
    });
}

void DiscoveryManager::onPacketReceiverDisconnected(uint64_t) {
    postSelfTask("onPacketReceiverDisconnected", [this] {
        TESSAL_LOGD(kDiscoveryManagerTag, "{%p} packet receiver disconnected", static_cast<void*>(this));
    });
}

// ---- Diagnostics ----

size_t DiscoveryManager::countAssets() {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    return _assets.size();
}

size_t DiscoveryManager::countDiscoveredGroups() {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    return _discoveredGroups.size();
}

size_t DiscoveryManager::countServices() {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    return _services.size();
}

size_t DiscoveryManager::countAdvertisedGroups() {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    return _advertisedGroups.size();
}

size_t DiscoveryManager::countInterrogations() {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    return _interrogations.size();
}

// A high-water mark of interrogations in flight at once, unlike countInterrogations, which gives
// the current count.
size_t DiscoveryManager::getMaxInterrogations() {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    return _maxInterrogations;
}

uint64_t DiscoveryManager::getSapNextDueMs(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    auto it = _advertisedGroups.find(id);
    // Also 0 for a group whose SAP advertising is off, since its due time is never set.
    return it != _advertisedGroups.end() ? it->second->sapNextDueMs : 0;
}

std::string DiscoveryManager::getAdvertisedLine(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(Discovery::sharedState().lock);
    auto it = _advertisedGroups.find(id);
    if (it == _advertisedGroups.end()) {
        return std::string();
    }
    const AdvertisedGroupEntry& g = *it->second;
    // Called without a refusal output, so a group whose line cannot be written gives the empty
    // string.
    return SapAnnouncement::groupLine(id, g.type, g.firstAddress, g.firstPort, g.secondAddress, g.secondPort);
}
