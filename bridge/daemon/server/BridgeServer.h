#pragma once

// The daemon's core: exactly one exists, made and started by startProduct.
// It owns the daemon's executors ("bridgeSrvMainQ" for every server task,
// "cmdLauncher" for the status report's command), the one-second "mainTimer",
// the external health-check responder, the election machines and its own copy
// of the daemon configuration, and reaches the engine only through the flat
// API (tessal/api/TessalApi.h).
//
// Threads: construction, start, stop and destruction run on the main thread;
// every other operation runs as a task on "bridgeSrvMainQ", except the
// engine-started and engine-stopped callbacks (on the API's notification
// executor; they only write engineStarted and signal the stop event),
// onExternalHealthCheck (on "extHcAcceptor"; it only counts),
// timerCallback (on "mainTimer"; it only posts), the watcher's and the
// semaphore listener's callbacks (they read or only post) and the immediate
// configuration checks, which read the file or run the command on their own
// executor "cfgCheckQ" and post what they load. The records and checkNeeded
// belong to "bridgeSrvMainQ"; the election state is guarded by _nsmLock, the
// pending election bindings by _pendingBindingsLock.

#include "bridge/config/BridgingServerConfiguration.h"
#include "bridge/daemon/server/ExternalHealthCheckResponder.h"
#include "bridge/daemon/server/IExternalHealthCheckNotifications.h"
#include "bridge/daemon/server/IFlatApi.h"
#include "bridge/daemon/server/INsmStateMachine.h"
#include "bridge/daemon/server/StatusReport.h"
#include "config/Bridge.h"
#include "config/GroupStats.h"
#include "common/base/TessalSemaphore.h"
#include "common/exec/PeriodicTimer.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/ContentWatcher.h"
#include "common/sys/ProcessMonitor.h"
#include "common/sys/SignalListener.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class BridgeServer : public IExternalHealthCheckNotifications {
public:
    // A bridge's election binding, read from the bridging configuration's own
    // keys ("nsmResource" and the rest) while loading. Empty node or resource
    // id: the bridge is not gated.
    struct NsmBinding {
        std::string nsmNodeId;
        std::string nsmDomainId;
        std::string nsmResourceId;
        uint64_t lossGraceMs = 0;  // how long the bridge outlives a lost resource; 0: not at all
    };

    // One configured bridge. Records live in _bridges (ordered by id) and are
    // touched only on "bridgeSrvMainQ".
    //
    // State: 0 new (to be created), 2 creation requested, 1 created,
    // 3 deleted, -1 failed.
    struct BridgeRecord {
        std::string id;
        std::string name;
        int32_t state = 0;
        bool changed = false;   // delete and create again at the next check
        bool obsolete = false;  // delete at the next check and drop the record
        // The definition last taken from a document; `active` holds the
        // server's own activity decision, never the document's.
        ConfigurationObjects::Bridge bridge;
        std::string nsmNodeId;
        std::string nsmDomainId;
        std::string nsmResourceId;
        bool ownsResource = false;          // the node held the resource at the last decision
        uint64_t lossGraceDeadlineMs = 0;   // steady ms; 0: no loss grace running
        uint64_t unhealthySinceMs = 0;      // steady ms; 0: not unhealthy while owning
    };

    // One configured group, in _groups (ordered by id), on "bridgeSrvMainQ".
    //
    // State: 0 new, 2 creation requested, 3 created (join requested),
    // 5 joined (or disconnected again), 1 connected, 4 left, 6 deleted,
    // -1 failed.
    struct GroupRecord {
        std::string id;
        std::string name;
        int32_t state = 0;
        bool changed = false;
        bool obsolete = false;
        // The definition last taken from a document, after the server's forced
        // values (type and output mode by system mode, no timeline, no packet
        // events, override router); the audio values forced at creation are
        // not kept here.
        ConfigurationObjects::Group group;
        // The group's last statistics report (running totals); zero until the
        // first one arrives.
        ConfigurationObjects::GroupStats stats;
    };

    // Record states, as stored and reported.
    static constexpr int32_t kBridgeNew = 0;
    static constexpr int32_t kBridgeCreated = 1;
    static constexpr int32_t kBridgeCreating = 2;
    static constexpr int32_t kBridgeDeleted = 3;
    static constexpr int32_t kBridgeFailed = -1;
    static constexpr int32_t kGroupNew = 0;
    static constexpr int32_t kGroupConnected = 1;
    static constexpr int32_t kGroupCreating = 2;
    static constexpr int32_t kGroupCreated = 3;
    static constexpr int32_t kGroupLeft = 4;
    static constexpr int32_t kGroupJoined = 5;
    static constexpr int32_t kGroupDeleted = 6;
    static constexpr int32_t kGroupFailed = -1;

    // One started election node.
    struct NsmMachineEntry {
        std::string nodeId;
        std::string domainId;
        std::unique_ptr<INsmStateMachine> machine;
        int32_t priority = 0;
        std::set<std::string> registered;
    };

    // (node id, domain id, resource id), ordered by node id, then resource id;
    // the domain id is carried, not compared.
    struct NsmResourceKey {
        std::string nodeId;
        std::string domainId;
        std::string resourceId;
        bool operator<(const NsmResourceKey& other) const {
            return std::tie(nodeId, resourceId) < std::tie(other.nodeId, other.resourceId);
        }
    };

    using BridgeMap = std::map<std::string, std::unique_ptr<BridgeRecord>>;
    using GroupMap = std::map<std::string, std::unique_ptr<GroupRecord>>;

    explicit BridgeServer(const ConfigurationObjects::BridgingServerConfiguration& configuration);
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;
    ~BridgeServer() override;

    // Every engine call goes through api (the real flat API when none is
    // given); tests pass a recording one. Set before start; the server does
    // not own it.
    void setFlatApi(IFlatApi* api);

    // Starts everything in order; false at the first step that fails, with
    // nothing undone (stop cleans up).
    bool start();
    // Stops everything in order; safe to call again (then only the timer).
    void stop();

    // Makes the election machines; without one no node starts.
    static void setNsmMachineFactory(NsmMachineFactory factory);

    // ---- Console reports (BridgeServerConsole.cpp) ----
    // showBridges and showConfiguration post their display to
    // "bridgeSrvMainQ"; showStats prints getReport on the caller's thread.
    void showStats();
    void showBridges();
    void showConfiguration();

    // ---- Status report (BridgeServerReports.cpp) ----
    // The report body; false when "bridgeSrvMainQ" is busy or not running.
    bool getReport(ConfigurationObjects::json& report);

    // IExternalHealthCheckNotifications
    void onExternalHealthCheck() override;

    uint64_t healthCheckCount() const { return _healthCheckCount.load(); }
    bool isRunning() const { return _running.load(); }
    bool isEngineStarted() const { return _engineStarted.load(); }
    int32_t nullSpeakerDeviceId() const { return _nullSpeakerDeviceId.load(); }
    const ConfigurationObjects::BridgingServerConfiguration& configuration() const { return _configuration; }

    // ---- Bridging-configuration intake (BridgeServerIntake.cpp) ----
    // Any thread: reads (file) or parses (content) a new document and posts
    // its processing to "bridgeSrvMainQ". Nothing while the server is not
    // running; content that is empty or begins with '0' is ignored.
    void processBridgingConfigurationFileChange(const char* path);
    void processBridgingConfigurationContentChange(const char* data, uint64_t length);
    bool readBridgingConfigurationFile(const char* path, ConfigurationObjects::BridgingConfiguration& document);
    // Parses the document and its election keys; on success the bindings wait
    // in the pending map under the document's address until it is processed.
    // A refused text is logged with its reason and `source` ("file '<path>'",
    // the command's output), never with the text.
    bool loadBridgingConfigurationFromJson(const char* text, ConfigurationObjects::BridgingConfiguration& document,
                                           const char* source = "text");
    // One read of the configured source now (the file whatever its time, or
    // the command with a 30 s time-out).
    void checkBridgingConfigurationNow();
    // The semaphore listener's callback (its thread): posts the check.
    void onCheckConfigurationSignalled();
    // Any thread; single flight: requests during a check cause exactly one
    // more. A null reason is recorded as "n/a".
    void requestImmediateConfigurationCheck(const char* reason);

    // ---- Reconciliation (BridgeServerReconcile.cpp), on "bridgeSrvMainQ" ----
    // Marks records new, changed, kept or obsolete; no engine call. False when
    // the document is rejected (an audio mode with a group of another type).
    bool processBridgingConfiguration(ConfigurationObjects::BridgingConfiguration& document);
    // Delete and create in the engine what the last processing marked.
    void checkOnBridges();
    void checkOnGroups();

    // ---- Engine events (BridgeServerEvents.cpp) ----
    // Run on the API's notification executor; all but onEngineStarted and
    // onEngineStopped only copy their arguments and post a task of the same
    // name to "bridgeSrvMainQ".
    void onEngineStarted();
    void onEngineStopped();
    void onGroupCreated(const char* id, const char* detail);
    void onGroupCreateFailed(const char* id, const char* detail);
    void onGroupDeleted(const char* id, const char* detail);
    void onGroupConnected(const char* id, const char* detail);
    void onGroupConnectFailed(const char* id, const char* detail);
    void onGroupDisconnected(const char* id, const char* detail);
    void onGroupJoined(const char* id, const char* detail);
    void onGroupJoinFailed(const char* id, const char* detail);
    void onGroupLeft(const char* id, const char* detail);
    void onBridgeCreated(const char* id, const char* detail);
    void onBridgeCreateFailed(const char* id, const char* detail);
    void onBridgeDeleted(const char* id, const char* detail);
    void onGroupStatsReport(const char* id, const char* report);

    // ---- Election gating (BridgeServerElection.cpp) ----
    // Which configured node a binding names; false with the reason when none.
    bool resolveNsmBinding(const std::string& domainId, const std::string& legacyNodeId, std::string& nodeId,
                           std::string& resolvedDomainId, std::string& reason);
    // Whether a bridge may run now; updates the record's ownership and loss
    // grace. record may be null.
    bool evaluateBridgeGate(bool enabled, const std::string& nodeId, const std::string& resourceId,
                            uint64_t lossGraceMs, BridgeRecord* record, uint64_t nowMs);
    void refreshNsmRegistrations(uint64_t nowMs);
    void syncNsmResources(const std::string& nodeId, const std::set<std::string>& wanted);
    bool isBridgeHealthy(const BridgeRecord& record) const;
    uint64_t unhealthyBridgeAllowanceMs(const BridgeRecord& record) const;

    // ---- Test access; only on "bridgeSrvMainQ" (e.g. inside runOnMainQueue) ----
    const BridgeMap& bridges() const { return _bridges; }
    const GroupMap& groups() const { return _groups; }
    // Runs task on "bridgeSrvMainQ" and waits; false when refused.
    bool runOnMainQueue(const std::function<void()>& task);
    size_t pendingBindingCount();

private:
    void registerEngineCallbacks();
    void startWatchdog();
    void startExternalHealthCheckResponder();
    void stopExternalHealthCheckResponder();
    void doCleanup();

    static bool timerTrampoline(void* userData);
    bool timerCallback();
    void performHousekeeping();
    void runHousekeeping();

    bool startNsmElection();
    void stopNsmElection();
    void checkNsmBridgeHealth();

    void startConfigurationIntake();
    void runImmediateChecks(std::string reason);
    void postProcessing(const char* taskName, const char* refusalText,
                        std::unique_ptr<ConfigurationObjects::BridgingConfiguration> document);
    std::map<std::string, NsmBinding> takePendingBindings(const ConfigurationObjects::BridgingConfiguration* document);

    // Posts an event task that finds the record by id and runs apply on it.
    void postGroupEvent(const char* taskName, const char* id, std::function<void(GroupRecord&)> apply);
    void postBridgeEvent(const char* taskName, const char* id, std::function<void(BridgeRecord&)> apply);
    void joinCreatedGroup(GroupRecord& record);

    // The statistics intake, task "onGroupStatsReport" (BridgeServerReports.cpp).
    void takeGroupStatsReport(const std::string& id, const std::string& report);
    void produceStatusReportIfNeeded();
    // The status-report settings check of start: reporting without a file
    // name is switched off, an interval below 1 s raised to 1 s (each with its
    // warning); the first housekeeping run reports.
    void checkStatusReportSettings();
    // Every member of the report but id, version, ts and uptime; asks for the
    // group statistics and updates the rates at nowMs.
    void buildReportBody(ConfigurationObjects::json& body, uint64_t nowMs);

    IFlatApi* _api = nullptr;
    std::atomic<bool> _running{false};
    TaskExecutor _mainQueue;
    PeriodicTimer _mainTimer;
    TaskExecutor _cmdLauncher;
    // Runs the immediate checks (file reads and the configuration command, up
    // to 30 s) so that "bridgeSrvMainQ" and its watchdog never wait for them.
    TaskExecutor _checkQueue;
    std::unique_ptr<ExternalHealthCheckResponder> _healthResponder;
    ConfigurationObjects::BridgingServerConfiguration _configuration;
    uint64_t _nextStatusReportDueMs = 0;  // on "bridgeSrvMainQ"
    std::unique_ptr<ContentWatcher> _watcher;
    std::atomic<bool> _watching{false};  // a watcher was started: signalled checks are served
    // Digest of the last command output that was refused, 0 after one was
    // taken; the watcher's thread and the check queue both read the command.
    std::atomic<size_t> _refusedContentDigest{0};
    Sys::ProcessMonitor _processMonitor;
    std::atomic<int32_t> _nullSpeakerDeviceId{-1};
    std::atomic<bool> _engineStarted{false};
    TessalSemaphore _engineStoppedEvent;
    bool _checkNeeded = false;  // on "bridgeSrvMainQ"
    GroupMap _groups;           // on "bridgeSrvMainQ"
    BridgeMap _bridges;         // on "bridgeSrvMainQ"
    std::atomic<uint64_t> _healthCheckCount{0};
    Sys::SignalListener _signalListener;

    // Status report (BridgeServerReports.cpp), on "bridgeSrvMainQ": the rates
    // of its reports.
    StatusReport::Rates _rates;

    // Intake.
    std::atomic<bool> _immediateCheckPending{false};
    std::atomic<bool> _immediateCheckInFlight{false};
    std::mutex _pendingBindingsLock;
    std::map<const ConfigurationObjects::BridgingConfiguration*, std::map<std::string, NsmBinding>>
        _pendingBindings;  // guarded by _pendingBindingsLock

    std::mutex _nsmLock;
    std::map<std::string, NsmMachineEntry> _nsmMachines;  // guarded by _nsmLock
    std::set<NsmResourceKey> _desiredResources;           // guarded by _nsmLock
    std::map<NsmResourceKey, uint64_t> _cooldowns;        // guarded by _nsmLock
};
