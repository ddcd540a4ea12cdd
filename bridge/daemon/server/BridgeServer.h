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
// onExternalHealthCheck (on "extHcAcceptor"; it only counts) and
// timerCallback (on "mainTimer"; it only posts). The records and checkNeeded
// belong to "bridgeSrvMainQ"; the election state is guarded by _nsmLock.

#include "bridge/config/BridgingServerConfiguration.h"
#include "bridge/daemon/server/ExternalHealthCheckResponder.h"
#include "bridge/daemon/server/IExternalHealthCheckNotifications.h"
#include "bridge/daemon/server/INsmStateMachine.h"
#include "common/base/TessalSemaphore.h"
#include "common/exec/PeriodicTimer.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/ContentWatcher.h"
#include "common/sys/ProcessMonitor.h"
#include "common/sys/SignalListener.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class BridgeServer : public IExternalHealthCheckNotifications {
public:
    // A configured bridge as the server tracks it. State: 0 new, 1 created,
    // -1 failed.
    struct BridgeRecord {
        std::string id;
        int32_t state = 0;
        std::vector<std::string> groups;
    };

    // A configured group as the server tracks it. State: 0 new, 1 connected,
    // -1 failed; other values are steps on the way.
    struct GroupRecord {
        std::string id;
        int32_t state = 0;
    };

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

    explicit BridgeServer(const ConfigurationObjects::BridgingServerConfiguration& configuration);
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;
    ~BridgeServer() override;

    // Starts everything in order; false at the first step that fails, with
    // nothing undone (stop cleans up).
    bool start();
    // Stops everything in order; safe to call again (then only the timer).
    void stop();

    // Makes the election machines; without one no node starts.
    static void setNsmMachineFactory(NsmMachineFactory factory);

    // Console reports, posted to "bridgeSrvMainQ" and waited for.
    void showStats();
    void showBridges();
    void showConfiguration();

    // IExternalHealthCheckNotifications
    void onExternalHealthCheck() override;

    uint64_t healthCheckCount() const { return _healthCheckCount.load(); }
    bool isRunning() const { return _running.load(); }
    bool isEngineStarted() const { return _engineStarted.load(); }
    const ConfigurationObjects::BridgingServerConfiguration& configuration() const { return _configuration; }

    // The engine's events (run on the API's notification executor).
    void onEngineStarted();
    void onEngineStopped();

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
    void requestImmediateConfigurationCheck(const char* reason);

    // Parts filled by the bridging-configuration intake, the reconciliation
    // and the status report; until they are built these are logged refusals.
    void startConfigurationIntake();
    void checkOnBridges();
    void checkOnGroups();
    void produceStatusReportIfNeeded();
    void showUnavailable(const char* what);

    std::atomic<bool> _running{false};
    TaskExecutor _mainQueue;
    PeriodicTimer _mainTimer;
    TaskExecutor _cmdLauncher;
    std::unique_ptr<ExternalHealthCheckResponder> _healthResponder;
    ConfigurationObjects::BridgingServerConfiguration _configuration;
    uint64_t _nextStatusReportDueMs = 0;  // on "bridgeSrvMainQ"
    std::unique_ptr<ContentWatcher> _watcher;
    Sys::ProcessMonitor _processMonitor;
    std::atomic<int32_t> _nullSpeakerDeviceId{0};
    std::atomic<bool> _engineStarted{false};
    TessalSemaphore _engineStoppedEvent;
    bool _checkNeeded = false;                                      // on "bridgeSrvMainQ"
    std::map<std::string, std::unique_ptr<GroupRecord>> _groups;    // on "bridgeSrvMainQ"
    std::map<std::string, std::unique_ptr<BridgeRecord>> _bridges;  // on "bridgeSrvMainQ"
    std::atomic<uint64_t> _healthCheckCount{0};
    Sys::SignalListener _signalListener;
    bool _statusReportRefusalLogged = false;  // on "bridgeSrvMainQ"

    std::mutex _nsmLock;
    std::map<std::string, NsmMachineEntry> _nsmMachines;  // guarded by _nsmLock
    std::set<NsmResourceKey> _desiredResources;           // guarded by _nsmLock
    std::map<NsmResourceKey, uint64_t> _cooldowns;        // guarded by _nsmLock
};
