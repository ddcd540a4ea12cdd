#include "bridge/daemon/server/BridgeServer.h"

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoInit.h"

#if TESSAL_HAVE_FLAT_API
#include "tessal/api/TessalApi.h"
#endif

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace {

constexpr const char* kTag = "BridgeServer";
constexpr uint64_t kMainTimerIntervalMs = 1000;
constexpr auto kDrainPollInterval = std::chrono::milliseconds(100);

// The single server, for the engine's static callbacks.
std::atomic<BridgeServer*> g_server{nullptr};

NsmMachineFactory& nsmMachineFactory() {
    static NsmMachineFactory factory;
    return factory;
}

#if TESSAL_HAVE_FLAT_API

void onEngineStartedCallback(const char* /*eventExtraJson*/) {
    if (BridgeServer* server = g_server.load()) {
        server->onEngineStarted();
    }
}

void onEngineStoppedCallback(const char* /*eventExtraJson*/) {
    if (BridgeServer* server = g_server.load()) {
        server->onEngineStopped();
    }
}

// The group and bridge events are taken in by the server's event handlers;
// until those exist they are only logged.
#define TESSAL_BRIDGE_EVENT(name)                                         \
    void name##Callback(const char* id, const char* /*eventExtraJson*/) { \
        TESSAL_LOGD(kTag, #name " '%s'", id != nullptr ? id : "");        \
    }
TESSAL_BRIDGE_EVENT(onGroupCreated)
TESSAL_BRIDGE_EVENT(onGroupCreateFailed)
TESSAL_BRIDGE_EVENT(onGroupDeleted)
TESSAL_BRIDGE_EVENT(onGroupConnected)
TESSAL_BRIDGE_EVENT(onGroupConnectFailed)
TESSAL_BRIDGE_EVENT(onGroupDisconnected)
TESSAL_BRIDGE_EVENT(onGroupJoined)
TESSAL_BRIDGE_EVENT(onGroupJoinFailed)
TESSAL_BRIDGE_EVENT(onGroupLeft)
TESSAL_BRIDGE_EVENT(onBridgeCreated)
TESSAL_BRIDGE_EVENT(onBridgeCreateFailed)
TESSAL_BRIDGE_EVENT(onBridgeDeleted)
#undef TESSAL_BRIDGE_EVENT

void onGroupStatsReportCallback(const char* id, const char* /*statsReportJson*/, const char* /*eventExtraJson*/) {
    TESSAL_LOGD(kTag, "onGroupStatsReport '%s'", id != nullptr ? id : "");
}

void onGroupStatsReportFailedCallback(const char* /*id*/, const char* /*eventExtraJson*/) {}

#else

// This build has no engine flat API: every engine step is refused, loudly.
int refusedEngineCall(const char* call) {
    TESSAL_LOGE(kTag, "%s() refused: the engine flat API is not part of this build", call);
    return -4;
}

#endif

}  // namespace

BridgeServer::BridgeServer(const ConfigurationObjects::BridgingServerConfiguration& configuration) {
    g_server.store(this);
    _configuration = configuration;
    registerEngineCallbacks();
}

BridgeServer::~BridgeServer() {
    stop();
    BridgeServer* self = this;
    g_server.compare_exchange_strong(self, nullptr);
}

void BridgeServer::setNsmMachineFactory(NsmMachineFactory factory) {
    nsmMachineFactory() = std::move(factory);
}

void BridgeServer::registerEngineCallbacks() {
#if TESSAL_HAVE_FLAT_API
    TessalEventCallbacks callbacks{};
    callbacks.onEngineStarted = onEngineStartedCallback;
    callbacks.onEngineStopped = onEngineStoppedCallback;
    callbacks.onGroupCreated = onGroupCreatedCallback;
    callbacks.onGroupCreateFailed = onGroupCreateFailedCallback;
    callbacks.onGroupDeleted = onGroupDeletedCallback;
    callbacks.onGroupConnected = onGroupConnectedCallback;
    callbacks.onGroupConnectFailed = onGroupConnectFailedCallback;
    callbacks.onGroupDisconnected = onGroupDisconnectedCallback;
    callbacks.onGroupJoined = onGroupJoinedCallback;
    callbacks.onGroupJoinFailed = onGroupJoinFailedCallback;
    callbacks.onGroupLeft = onGroupLeftCallback;
    callbacks.onBridgeCreated = onBridgeCreatedCallback;
    callbacks.onBridgeCreateFailed = onBridgeCreateFailedCallback;
    callbacks.onBridgeDeleted = onBridgeDeletedCallback;
    callbacks.onGroupStatsReport = onGroupStatsReportCallback;
    callbacks.onGroupStatsReportFailed = onGroupStatsReportFailedCallback;
    (void)tessalRegisterEventCallbacks(&callbacks);
#else
    (void)refusedEngineCall("tessalRegisterEventCallbacks");
#endif
}

bool BridgeServer::start() {
    const auto& fips = _configuration.fipsCrypto;
    if (fips.enabled &&
        !Crypto::enableFipsMode(fips.path.c_str(), fips.debug, fips.curves.c_str(), fips.ciphers.c_str())) {
        TESSAL_LOGF(kTag, "failed to set FIPS crypto");
        return false;
    }

    _nextStatusReportDueMs = 0;
    auto& report = _configuration.statusReport;
    if (report.enabled && report.fileName.empty()) {
        report.enabled = false;
    }
    if (report.intervalSecs < 1) {
        report.intervalSecs = 1;
    }

    _mainQueue.setName("bridgeSrvMainQ");
    _mainQueue.start();
    _cmdLauncher.setName("cmdLauncher");
    _cmdLauncher.start();

    _processMonitor.start();
    startWatchdog();

    _running.store(true);
    _checkNeeded = true;  // no task has run yet; the first post publishes it

    startExternalHealthCheckResponder();

    // The period is fixed; internals.housekeeperIntervalMs does not change it.
    _mainTimer.start("mainTimer", &BridgeServer::timerTrampoline, this, kMainTimerIntervalMs);

    if (!startNsmElection()) {
        TESSAL_LOGW(kTag,
                    "NSM election is not running; bridges with resource gating remain disabled until election "
                    "state is known");
    }

    if (!_configuration.certStoreFileName.empty()) {
#if TESSAL_HAVE_FLAT_API
        int rc =
            tessalOpenCertStore(_configuration.certStoreFileName.c_str(), _configuration.certStorePasswordHex.c_str());
#else
        int rc = refusedEngineCall("tessalOpenCertStore");
#endif
        if (rc != 0) {
            TESSAL_LOGF(kTag, "tessalOpenCertStore() failed with error code %d", rc);
            return false;
        }
    }

    // The bridge carries no local audio: the engine runs its audio on the null
    // speaker at 8 kHz mono, without timelines.
    auto& policy = _configuration.enginePolicy;
    policy.audio.enabled = true;
    policy.audio.hardwareEnabled = false;
    policy.audio.internalRate = 8000;
    policy.audio.internalChannels = 1;
    policy.timelines.enabled = false;

    std::string policyText;
    try {
        ConfigurationObjects::json j;
        to_json(j, policy);
        policyText = j.dump(-1, ' ', false, ConfigurationObjects::json::error_handler_t::strict);
    } catch (...) {
        policyText = "{}";
    }

#if TESSAL_HAVE_FLAT_API
    int rc = tessalInitialize(policyText.c_str(), "{}", nullptr);
#else
    int rc = refusedEngineCall("tessalInitialize");
#endif
    if (rc != 0) {
        TESSAL_LOGF(kTag, "tessalInitialize() failed with error code %d", rc);
        return false;
    }

#if TESSAL_HAVE_FLAT_API
    rc = tessalStart();
#else
    rc = refusedEngineCall("tessalStart");
#endif
    if (rc != 0) {
        TESSAL_LOGF(kTag, "tessalStart() failed with error code %d", rc);
        return false;
    }

    startConfigurationIntake();
    return true;
}

void BridgeServer::startWatchdog() {
    const auto& watchdog = _configuration.internals.watchdog;
    if (Utils::isBeingDebugged()) {
        TESSAL_LOGW(kTag, "watchdog has been disabled due to this process being debugged");
    } else if (watchdog.enabled) {
        _mainQueue.startWatchdog(&watchdog);
    } else {
        TESSAL_LOGW(kTag, "watchdog has been disabled in configuration");
    }
    const int32_t threshold = watchdog.slowExecutionThresholdMs;
    _mainQueue.setSlowExecutionThresholdMs(threshold > 0 ? static_cast<uint64_t>(threshold) : 0);
}

void BridgeServer::startExternalHealthCheckResponder() {
    const auto& settings = _configuration.externalHealthCheckResponder;
    if (settings.listenPort == 0) {
        return;
    }
    _healthResponder =
        std::make_unique<ExternalHealthCheckResponder>(settings.listenPort, settings.immediateClose, this);
    if (!_healthResponder->start()) {
        TESSAL_LOGE(kTag, "failed to start the external health check responder on port %d", settings.listenPort);
        _healthResponder->stop();
        _healthResponder.reset();
    }
}

void BridgeServer::stopExternalHealthCheckResponder() {
    if (_healthResponder) {
        _healthResponder->stop();
        _healthResponder.reset();
    }
}

void BridgeServer::onExternalHealthCheck() {
    _healthCheckCount.fetch_add(1);
}

bool BridgeServer::timerTrampoline(void* userData) {
    return static_cast<BridgeServer*>(userData)->timerCallback();
}

bool BridgeServer::timerCallback() {
    if (!_running.load()) {
        return true;
    }
    if (!_mainQueue.submit("timerCallback", [this] { performHousekeeping(); })) {
        TESSAL_LOGF(kTag, "TaskExecutor enqueue failure for timerCallback()");
    }
    return true;
}

void BridgeServer::performHousekeeping() {
    if (!_mainQueue.submit("performHousekeeping", [this] { runHousekeeping(); })) {
        TESSAL_LOGF(kTag, "TaskExecutor enqueue failure for performHousekeeping()");
    }
}

void BridgeServer::runHousekeeping() {
    if (_engineStarted.load()) {
        if (_checkNeeded) {
            checkOnBridges();
            checkOnGroups();
            _checkNeeded = false;
        }
        checkNsmBridgeHealth();
    }
    produceStatusReportIfNeeded();
}

void BridgeServer::onEngineStarted() {
    TESSAL_LOGD(kTag, "onEngineStarted");
    _engineStarted.store(true);
}

void BridgeServer::onEngineStopped() {
    TESSAL_LOGD(kTag, "onEngineStopped");
    _engineStarted.store(false);
    _engineStoppedEvent.notify();
}

void BridgeServer::stop() {
    _mainTimer.stop();
    if (!_running.load()) {
        return;
    }
    TESSAL_LOGD(kTag, "stopping...");
    _running.store(false);

    stopNsmElection();
    _signalListener.stop();

    if (_engineStarted.load()) {
        _engineStoppedEvent.reset();
#if TESSAL_HAVE_FLAT_API
        (void)tessalStop();
#endif
        // No time limit here: the hung-shutdown watchdog bounds the whole stop.
        _engineStoppedEvent.wait();
    }
#if TESSAL_HAVE_FLAT_API
    // Switches the logger's output off: the lines below are not written.
    (void)tessalShutdown();
#endif

    if (_watcher) {
        _watcher->stop();
        _watcher.reset();
    }
    stopExternalHealthCheckResponder();
    doCleanup();
    _processMonitor.stop();
    _mainQueue.stopWatchdog();

    // A status command still running on cmdLauncher is let finish.
    _cmdLauncher.setEnabled(false);
    while (!_cmdLauncher.isIdle()) {
        std::this_thread::sleep_for(kDrainPollInterval);
    }
    _cmdLauncher.stop();
    _mainQueue.stop();
    TESSAL_LOGD(kTag, "stopped");
}

void BridgeServer::doCleanup() {
    // The records belong to "bridgeSrvMainQ", which may still be running a
    // housekeeping task posted before the timer stopped: the clean-up runs
    // there too when it can, so the two never overlap.
    auto cleanup = [this] {
        for (auto& [id, record] : _bridges) {
            TESSAL_LOGD(kTag, "doCleanup deleting bridge %s", id.c_str());
            record.reset();
        }
        _bridges.clear();
        for (auto& [id, record] : _groups) {
            TESSAL_LOGD(kTag, "doCleanup deleting group %s", id.c_str());
            record.reset();
        }
        _groups.clear();
    };
    if (!_mainQueue.isRunning() || !_mainQueue.submitAndWait("doCleanup", cleanup)) {
        cleanup();
    }
}

// ---------------------------------------------------------------------------
// Election
// ---------------------------------------------------------------------------

bool BridgeServer::startNsmElection() {
    stopNsmElection();
    const auto& nodes = _configuration.nsm.nodes;
    if (nodes.empty()) {
        TESSAL_LOGW(kTag, "NSM election disabled because nsm.nodes is empty");
        return false;
    }

    size_t named = 0;
    for (const auto& node : nodes) {
        named += node.id.empty() ? 0 : 1;
    }
    std::set<std::string> domains;
    for (const auto& node : nodes) {
        if (node.id.empty()) {
            continue;
        }
        if (node.domainId.empty()) {
            if (named >= 2) {
                TESSAL_LOGE(kTag,
                            "NSM node '%s' is missing required domainId (multi-node NSM configs must set a unique "
                            "domain on every node)",
                            node.id.c_str());
                return false;
            }
            continue;
        }
        if (!domains.insert(node.domainId).second) {
            TESSAL_LOGE(kTag, "duplicate NSM domainId '%s' (node '%s') \xE2\x80\x94 domains must be unique",
                        node.domainId.c_str(), node.id.c_str());
            return false;
        }
    }

    std::lock_guard<std::mutex> guard(_nsmLock);
    for (const auto& node : nodes) {
        if (node.id.empty()) {
            TESSAL_LOGE(kTag, "skipping NSM node with empty id");
            continue;
        }
        const auto& networking = node.stateMachine.networking;
        if (networking.address.empty() || networking.port < 1) {
            TESSAL_LOGW(kTag, "skipping NSM node '%s' because networking settings are incomplete", node.id.c_str());
            continue;
        }
        if (_nsmMachines.count(node.id) != 0) {
            TESSAL_LOGE(kTag, "duplicate NSM node id '%s' \xE2\x80\x94 skipping", node.id.c_str());
            continue;
        }

        std::unique_ptr<INsmStateMachine> machine;
        if (nsmMachineFactory()) {
            machine = nsmMachineFactory()();
        }
        if (!machine) {
            // No election machine is part of this build.
            TESSAL_LOGE(kTag, "failed to start NSM election state machine for node '%s'", node.id.c_str());
            continue;
        }
        machine->initFromNodeConfig(node, Logging::getLogger(), _configuration.enginePolicy.networking.defaultNic,
                                    _configuration.id, nullptr);
        const std::string nodeId = node.id;
        machine->setStateChangeCallback(
            [this, nodeId](const std::string& resourceId, int32_t oldState, int32_t newState) {
                TESSAL_LOGD(kTag, "NSM resource '%s' on node '%s' local state changed from %d to %d",
                            resourceId.c_str(), nodeId.c_str(), oldState, newState);
                requestImmediateConfigurationCheck("nsm-state-change");
            });

        ConfigurationObjects::NsmConfiguration copy = node.stateMachine;
        if (!_configuration.id.empty()) {
            copy.id = _configuration.id;
        } else if (copy.id.empty()) {
            copy.id = node.id;
        }
        if (!copy.resources.empty()) {
            TESSAL_LOGI(kTag, "ignoring %zu static NSM resource definitions for embedded node '%s'",
                        copy.resources.size(), node.id.c_str());
            copy.resources.clear();
        }
        if (!machine->configure(copy)) {
            TESSAL_LOGE(kTag, "failed to configure NSM election state machine for node '%s'", node.id.c_str());
            continue;
        }
        if (!machine->validateStatePacketMtu()) {
            TESSAL_LOGE(kTag, "NSM election payload exceeds configured MTU for node '%s'", node.id.c_str());
            continue;
        }
        if (!machine->start()) {
            TESSAL_LOGE(kTag, "failed to start NSM election state machine for node '%s'", node.id.c_str());
            continue;
        }
        TESSAL_LOGI(kTag, "NSM election started for node '%s' domain='%s' (resources are dynamically registered)",
                    node.id.c_str(), node.domainId.c_str());
        NsmMachineEntry entry;
        entry.nodeId = node.id;
        entry.domainId = node.domainId;
        entry.machine = std::move(machine);
        entry.priority = node.defaultPriority;
        _nsmMachines.emplace(node.id, std::move(entry));
    }
    if (_nsmMachines.empty()) {
        TESSAL_LOGW(kTag, "NSM election disabled because no nsm.nodes could be started");
        return false;
    }
    return true;
}

void BridgeServer::stopNsmElection() {
    std::lock_guard<std::mutex> guard(_nsmLock);
    for (auto& [nodeId, entry] : _nsmMachines) {
        if (entry.machine) {
            entry.machine->stop();
            entry.machine.reset();
        }
    }
    _nsmMachines.clear();
    _desiredResources.clear();
    _cooldowns.clear();
}

void BridgeServer::checkNsmBridgeHealth() {
    std::lock_guard<std::mutex> guard(_nsmLock);
    if (_nsmMachines.empty()) {
        return;
    }
    // Gated bridges come with the bridging-configuration intake; until then no
    // bridge is gated and there is nothing to watch.
}

// ---------------------------------------------------------------------------
// Not yet built: the bridging-configuration intake and reconciliation, the
// status report and the console reports.
// ---------------------------------------------------------------------------

void BridgeServer::requestImmediateConfigurationCheck(const char* reason) {
    TESSAL_LOGD(kTag, "immediate configuration check (%s) refused: no bridging configuration intake in this build",
                reason);
}

void BridgeServer::startConfigurationIntake() {
    TESSAL_LOGW(kTag, "bridging configuration intake is not part of this build; no bridges or groups are created");
}

void BridgeServer::checkOnBridges() {}

void BridgeServer::checkOnGroups() {}

void BridgeServer::produceStatusReportIfNeeded() {
    if (_configuration.statusReport.enabled && !_statusReportRefusalLogged) {
        _statusReportRefusalLogged = true;
        TESSAL_LOGW(kTag, "status report to '%s' is not written: the status report is not part of this build",
                    _configuration.statusReport.fileName.c_str());
    }
}

void BridgeServer::showUnavailable(const char* what) {
    if (!_mainQueue.submitAndWait(what, [what] { std::printf("%s: not part of this build\n", what); })) {
        TESSAL_LOGF(kTag, "TaskExecutor enqueue failure for %s()", what);
    }
}

void BridgeServer::showStats() {
    showUnavailable("showStats");
}

void BridgeServer::showBridges() {
    showUnavailable("showBridges");
}

void BridgeServer::showConfiguration() {
    showUnavailable("showConfiguration");
}
