#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/base/ReferenceCountedObject.h"
#include "common/packets/IPooledPacket.h"
#include "common/pools/BufferPool.h"
#include "config/DiscoveredAssets.h"
#include "config/EnginePolicyDiscovery.h"
#include "tessal/transport/core/IPacketReceiver.h"

class IDiscoveryListener;
class ReferencedBuffer;
class TaskExecutor;
class UdpSocketConnection;
class UrlRetriever;

// The engine's discovery: listens on up to five UDP sockets ("OrrelanMC",
// "OrrelanBC", "SSDP", "SAP/SDP", "CISTECH"), keeps what it found (talk-group
// assets, groups other nodes announce, SSDP services) and the groups it
// announces itself, ages them, announces joined groups by SAP and reports
// every change to its listener (the engine).
//
// Threads: the sockets' reader threads only copy datagrams into the manager's
// pool and post "onPacketReceived" tasks. Everything else runs on the owner's
// executor ("engineMainQ"). The tables, the node id and the tool name are also
// guarded by the discovery lock (Discovery::sharedState().lock, recursive):
// setters, advertising, stop, housekeeping, the SAP and Cistech readers and the
// result handlers take it; the lock is held while the listener is called.
// Configuration fetches run on their retrievers' worker threads; their
// completion touches only the interrogation, the retriever lists and the
// listener, under the same lock.
//
// Bounds, since every table is fed by the network: at most kMaxEntries assets,
// discovered groups and services each, and kMaxInterrogations fetches of
// gateway configurations in flight; new ids beyond are ignored with a warning
// at most once per kBoundWarningIntervalMs. Every other line a datagram or a
// fetched document can cause comes at most once a second per line and
// manager, with the ids and texts it quotes escaped (LimitedLog).
//
// Every posted task holds a reference on the manager.
class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver {
public:
    static constexpr size_t kMaxEntries = 1024;
    static constexpr size_t kMaxInterrogations = 8;
    static constexpr int64_t kBoundWarningIntervalMs = 30000;
    // How long stop waits for the fetches it cancelled to end.
    static constexpr uint64_t kStopWaitMs = 10000;

    // Receive context ids of the connections.
    static constexpr uint64_t kContextSsdp = 1;
    static constexpr uint64_t kContextSap = 2;
    static constexpr uint64_t kContextCistech = 3;

    static constexpr const char* kOrrelanServiceType = "_zvkorrelancore._tcp";
    static constexpr const char* kTrelliswareServiceType = "_cheetahs._tcp";
    static constexpr const char* kCistechSource = "com.keltosys.tessal.orrelan.cistech";

    DiscoveryManager();
    ~DiscoveryManager() override;

    void setTaskExecutor(TaskExecutor* executor) { _executor = executor; }
    void setPacketAllocator(IPooledPacket::IAllocator* allocator) { _packetAllocator = allocator; }
    void setListener(IDiscoveryListener* listener) { _listener = listener; }
    void setToolName(const char* name);
    void setNodeId(const char* nodeId);

    // Copies the settings, then checks them; false (with the reason logged)
    // when they cannot be used. The copy stays either way.
    bool configure(const ConfigurationObjects::DiscoveryConfiguration* config);
    // Opens the sockets of the enabled protocols; false when one fails (the
    // manager is then stopped again). True at once when already started.
    bool start();
    // Closes the sockets, reports every asset and discovered group as
    // undiscovered, forgets everything; detaches and cancels fetches still
    // running, waits (at most kStopWaitMs) for them to end and deletes every
    // finished retriever.
    bool stop();

    void advertiseGroup(const char* id, int32_t type, const char* firstAddress, int32_t firstPort,
                        const char* secondAddress, int32_t secondPort);
    void unadvertiseGroup(const char* id);
    // One pass: finished retrievers, ages of services, assets and groups, due
    // announcements. The caller paces it (every 10 s). A due group whose line
    // cannot be written (its id or an address is not one printable token, or
    // the line is too long: SapAnnouncement::groupLine) is left out of the
    // announcement with a warning, in every pass in which it is due.
    void performHousekeeping();

    // I/2 + random mod I/2; an interval below 2 is returned unchanged.
    static uint64_t randomizedAdvertisingInterval(uint64_t intervalMs);

    // Undiscovers every asset whose hosting service is serviceId (ignoring
    // case). No lock of its own.
    void removeAssetsOfService(const char* serviceId);

    // Services reported by the platform (or found by SSDP): fetch their
    // configuration. Nothing unless started.
    void platformServiceDiscovered(const char* key, const char* json);
    void platformServiceRediscovered(const char* key, const char* json);
    void platformServiceUndiscovered(const char* key);

    // Fetched configurations, handed back by the engine on the executor.
    void onOrrelanQueryResult(const char* document);
    void onTrelliswareQueryResult(const char* radioDocument, const char* gatewayDocument);

    // The readers of the three contexts (on the executor).
    bool processSapPacket(ReferencedBuffer* buffer);
    bool processSsdpPacket(ReferencedBuffer* buffer);
    bool processCistechPacket(ReferencedBuffer* buffer);

    // ---- IPacketReceiver (readers' threads) ----
    void onPacketReceiverConnected(uint64_t connectionId) override;
    void onPacketReceiverConnectFailed(uint64_t connectionId) override;
    void onPacketReceiverDisconnected(uint64_t connectionId) override;
    int onPacketReceived(uint64_t connectionId, ReferencedBuffer* buffer) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uint64_t connectionId, const uint8_t* bytes,
                                                               size_t count) override;

    // Written by the engine after construction.
    uint32_t _multicastRejoinSecs = 10;

    // ---- For tests and diagnostics (take the lock) ----
    size_t countAssets();
    size_t countDiscoveredGroups();
    size_t countServices();
    size_t countAdvertisedGroups();
    size_t countInterrogations();
    // The most interrogations ever in flight at once.
    size_t getMaxInterrogations();
    bool isStarted() const { return _started; }
    // The next SAP announcement time of an advertised group; 0 when absent.
    uint64_t getSapNextDueMs(const std::string& id);
    // The SAP group line of an advertised group ("" when absent or when its
    // line cannot be written).
    std::string getAdvertisedLine(const std::string& id);

private:
    struct DiscoveredAssetEntry {
        uint64_t expiry = 0;
        ConfigurationObjects::TalkgroupAsset asset;
        std::string json;
        std::string serviceId;  // the hosting service
    };
    struct AdvertisedGroupEntry {
        int32_t type = 0;
        std::string firstAddress;
        int32_t firstPort = 0;
        std::string secondAddress;
        int32_t secondPort = 0;
        int64_t sapIntervalMs = 0;
        uint64_t sapNextDueMs = 0;
        int64_t ssdpIntervalMs = 0;
        uint64_t ssdpNextDueMs = 0;
    };
    struct DiscoveredGroupEntry {
        uint64_t expiry = 0;
        ConfigurationObjects::TessalDiscoveredGroup group;
        std::string json;
    };
    struct DiscoveredServiceEntry {
        uint64_t expiry = 0;
        ConfigurationObjects::PlatformDiscoveredService service;
    };

public:
    // The fetches of one service: shared by its retrievers, deleted when its
    // interrogation is reported. Guarded by the discovery lock.
    struct InterrogationContext {
        IDiscoveryListener* listener = nullptr;  // cleared by stop
        DiscoveryManager* owner = nullptr;       // cleared by stop
        std::string result1;
        std::string result2;
        uint64_t mask = 0;
        bool failed = false;
        std::string serviceKey;
    };

    // The completion of one fetch, on the retriever's worker thread.
    static void onInterrogationCompleted(UrlRetriever* retriever, uint64_t bit);

private:
    UdpSocketConnection* makeConnection(const char* name, uint64_t context, bool rejoin, const std::string& nic,
                                        const std::string& address, int32_t port, bool transmit);
    void closeConnections();
    // Warns (rate-limited) that a table or the fetches are full.
    void warnBound(const char* what, const std::string& id);
    // Starts the fetches of a service; false when refused or none started
    // (a fetch that cannot start fails the interrogation at once).
    bool startInterrogation(const std::string& key, const ConfigurationObjects::PlatformDiscoveredService& s);
    bool startFetch(InterrogationContext* context, const std::string& host, int port, const std::string& url,
                    bool https, const ConfigurationObjects::SecurityCertificate& identity,
                    const ConfigurationObjects::Tls* tls, uint64_t bit);
    // Lock held: the interrogation is done with; reports it when complete.
    static void finishInterrogationLocked(InterrogationContext* context);
    // Lock held: stores the parsed assets of a result and reports them.
    void applyAssetsLocked(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, bool keyedByHost);
    // False (with an error line) for an asset whose group names local
    // certificate material; captures are switched off.
    bool admitAsset(ConfigurationObjects::TalkgroupAsset& asset);
    void sendSapAnnouncement(const std::vector<std::string>& lines);
    void postSelfTask(const char* name, std::function<void()> task);

    TaskExecutor* _executor = nullptr;                    // not owned
    BufferPool _bufferPool;                               // receive buffers
    IPooledPacket::IAllocator* _packetAllocator = nullptr;  // not owned
    IDiscoveryListener* _listener = nullptr;              // not owned
    ConfigurationObjects::DiscoveryConfiguration _config;
    bool _started = false;

    UdpSocketConnection* _orrelanMcConnection = nullptr;
    UdpSocketConnection* _orrelanBcConnection = nullptr;
    UdpSocketConnection* _ssdpConnection = nullptr;
    UdpSocketConnection* _sapConnection = nullptr;
    UdpSocketConnection* _cistechConnection = nullptr;

    // Guarded by the discovery lock.
    std::string _toolName;
    std::string _nodeId;
    std::map<std::string, DiscoveredAssetEntry*> _assets;
    std::map<std::string, AdvertisedGroupEntry*> _advertisedGroups;
    std::map<std::string, DiscoveredGroupEntry*> _discoveredGroups;
    std::map<std::string, DiscoveredServiceEntry*> _services;
    std::set<InterrogationContext*> _interrogations;
    size_t _maxInterrogations = 0;
};
