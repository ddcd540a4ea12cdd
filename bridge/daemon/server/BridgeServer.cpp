/*
 * Connects one server object to the Tessal engine through an IFlatApi and routes the engine's C
 * callbacks to it through a process-wide atomic pointer. start() runs its steps in order: FIPS
 * crypto, status-report poster, the three task executors, the watchdog, the health-check
 * responder, a one-second timer, NSM election, the certificate store, and then engine initialize
 * and start. Each timer tick posts housekeeping onto "bridgeSrvMainQ", which owns the bridge and
 * group records. stop() undoes start in roughly reverse order and waits for the engine's stopped
 * event. NSM election machines sit in a map guarded by _nsmLock and are started and stopped as a
 * set.
 */
#include "bridge/daemon/server/BridgeServer.h"

#include "common/base/Logging.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CryptoInit.h"

#include "bridge/daemon/server/FlatApi.h"
#include "bridge/election/StatusReportPoster.h"
#include "tessal/api/TessalApi.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace {

constexpr const char* kBridgeServerTag = "BridgeServer";
// Period of the main timer; each tick posts one housekeeping round onto the main queue.
constexpr uint64_t kMainTimerIntervalMs = 1000;
// How long stop() sleeps between checks of whether the command launcher has gone idle.
constexpr auto kDrainPollInterval = std::chrono::milliseconds(100);

// The single server, for the engine's static callbacks.
std::atomic<BridgeServer*> g_server{nullptr};

// A function-local static is built on first use, so its creation does not depend on static
// initialisation order. setNsmMachineFactory writes it, startNsmElection reads it, and neither
// call takes a lock.
NsmMachineFactory& nsmMachineFactory() {
    static NsmMachineFactory factory;
    return factory;
}

// Returns null before any server is constructed and after the destructor clears the pointer, so
// every callback below drops events that arrive in that window.
BridgeServer* server() {
    return g_server.load();
}

// The extra JSON is ignored; only the fact that the engine started reaches the server.
void onEngineStartedCallback(const char* /*eventExtraJson*/) {
    if (BridgeServer* s = server()) {
        s->onEngineStarted();
    }
}

void onEngineStoppedCallback(const char* /*eventExtraJson*/) {
    if (BridgeServer* s = server()) {
        s->onEngineStopped();
    }
}

// Defines a free callback that forwards id and extra JSON to the member of the same name. For
// example, TESSAL_BRIDGE_EVENT(onGroupDeleted) produces onGroupDeletedCallback, which calls
// s->onGroupDeleted(id, eventExtraJson).
#define TESSAL_BRIDGE_EVENT(name)                                    \
    void name##Callback(const char* id, const char* eventExtraJson) { \
        if (BridgeServer* s = server()) {                             \
            s->name(id, eventExtraJson);                              \
        }                                                             \
    }
// Each line creates one callback, and the #undef keeps the macro local to this block.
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

void onGroupStatsReportCallback(const char* id, const char* statsReportJson, const char* /*eventExtraJson*/) {
    // The extra JSON is dropped; only the id and the stats text are passed on.
    if (BridgeServer* s = server()) {
        s->onGroupStatsReport(id, statsReportJson);
    }
}

// Registered so this slot holds a function; failed stats reports are accepted and do nothing.
void onGroupStatsReportFailedCallback(const char* /*id*/, const char* /*eventExtraJson*/) {}

}  // namespace

// The server pointer is published before callbacks are registered, so an event raised during
// registration already finds this object. A second instance would replace the pointer.
BridgeServer::BridgeServer(const ConfigurationObjects::BridgingServerConfiguration& configuration)
    : _api(&FlatApi::instance()) {
    g_server.store(this);
    _configuration = configuration;
    registerEngineCallbacks();
}

// The pointer is cleared only if it still points at this object. If a later server has replaced
// it, that server's registration stays in place.
BridgeServer::~BridgeServer() {
    stop();
    BridgeServer* self = this;
    g_server.compare_exchange_strong(self, nullptr);
}

// Passing null restores the singleton. Callbacks are registered only in the constructor, so an API
// set here later does not receive them.
void BridgeServer::setFlatApi(IFlatApi* api) {
    _api = api != nullptr ? api : &FlatApi::instance();
}

// Replaces the shared factory, which every later startNsmElection call uses, including calls from
// other instances.
void BridgeServer::setNsmMachineFactory(NsmMachineFactory factory) {
    nsmMachineFactory() = std::move(factory);
}

void BridgeServer::registerEngineCallbacks() {
    // Value-initialised, so any slot not assigned below stays null; the result of registration is
    // ignored.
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
    (void)_api->registerEventCallbacks(&callbacks);
}

// A FIPS failure returns before anything starts. A false return at any later point leaves the
// queues, timer and election running; stop() still tears them down because _running is already
// true.
bool BridgeServer::start() {
    const auto& fips = _configuration.fipsCrypto;
    if (fips.enabled &&
        !Crypto::enableFipsMode(fips.path.c_str(), fips.curves.c_str(), fips.ciphers.c_str())) {
        TESSAL_LOGF(kBridgeServerTag, "failed to set FIPS crypto");
        return false;
    }

    checkStatusReportSettings();
    StatusReportPoster::resumeProcessPoster();

    _mainQueue.setName("bridgeSrvMainQ");
    _mainQueue.start();
    _cmdLauncher.setName("cmdLauncher");
    _cmdLauncher.start();
    _checkQueue.setName("cfgCheckQ");
    _checkQueue.start();

    _processMonitor.start();
    startWatchdog();

    // Set before the timer starts, so the first tick is not skipped by timerCallback's running
    // check.
    _running.store(true);
    _checkNeeded = true;  // no task has run yet; the first post publishes it

    startExternalHealthCheckResponder();

    // The period is fixed; internals.housekeeperIntervalMs does not change it.
    _mainTimer.start("mainTimer", &BridgeServer::timerTrampoline, this, kMainTimerIntervalMs);

    // A failed election does not fail start(); the server carries on without it.
    if (!startNsmElection()) {
        TESSAL_LOGW(kBridgeServerTag,
                    "NSM election is not running; bridges with resource gating remain disabled until election "
                    "state is known");
    }

    // The store is opened only when a file name is configured, and a nonzero code aborts start.
    if (!_configuration.certStoreFileName.empty()) {
        int rc =
            _api->openCertStore(_configuration.certStoreFileName.c_str(), _configuration.certStorePasswordHex.c_str());
        if (rc != 0) {
            TESSAL_LOGF(kBridgeServerTag, "tessalOpenCertStore() failed with error code %d", rc);
            return false;
        }
    }

    // The bridge carries no local audio: the engine runs its audio on the null
    // speaker at 8 kHz mono, without timelines.
    auto& policy = _configuration.enginePolicy;
    // policy refers to _configuration itself, so these forced values stay in the stored
    // configuration after start.
    policy.audio.enabled = true;
    policy.audio.hardwareEnabled = false;
    policy.audio.internalRate = 8000;
    policy.audio.internalChannels = 1;
    policy.timelines.enabled = false;

    std::string policyText;
    try {
        ConfigurationObjects::json j;
        to_json(j, policy);
        // Compact single-line output; the strict handler throws on text it cannot encode, and the
        // catch below handles that.
        policyText = j.dump(-1, ' ', false, ConfigurationObjects::json::error_handler_t::strict);
    } catch (...) {
        // Any serialisation failure means the engine receives an empty JSON object instead of the
        // policy.
        policyText = "{}";
    }

    int rc = _api->initialize(policyText.c_str(), "{}");
    if (rc != 0) {
        TESSAL_LOGF(kBridgeServerTag, "tessalInitialize() failed with error code %d", rc);
        return false;
    }

    rc = _api->start();
    if (rc != 0) {
        TESSAL_LOGF(kBridgeServerTag, "tessalStart() failed with error code %d", rc);
        return false;
    }

    // Configuration intake starts only after the engine has both initialised and started.
    startConfigurationIntake();
    return true;
}

// A debugger takes precedence over the enabled flag. The slow-execution threshold is applied in
// every case.
void BridgeServer::startWatchdog() {
    const auto& watchdog = _configuration.internals.watchdog;
    if (Utils::isBeingDebugged()) {
        TESSAL_LOGW(kBridgeServerTag, "watchdog has been disabled due to this process being debugged");
    } else if (watchdog.enabled) {
        _mainQueue.startWatchdog(&watchdog);
    } else {
        TESSAL_LOGW(kBridgeServerTag, "watchdog has been disabled in configuration");
    }
    const int32_t threshold = watchdog.slowExecutionThresholdMs;
    // Non-positive thresholds become 0. For example, -5 gives 0 and 250 gives 250.
    _mainQueue.setSlowExecutionThresholdMs(threshold > 0 ? static_cast<uint64_t>(threshold) : 0);
}

void BridgeServer::startExternalHealthCheckResponder() {
    const auto& settings = _configuration.externalHealthCheckResponder;
    // A port of 0 means no responder is created.
    if (settings.listenPort == 0) {
        return;
    }
    _healthResponder =
        std::make_unique<ExternalHealthCheckResponder>(settings.listenPort, settings.immediateClose, this);
    if (!_healthResponder->start()) {
        TESSAL_LOGE(kBridgeServerTag, "failed to start the external health check responder on port %d",
                    settings.listenPort);
        // A responder that failed to start is stopped and dropped, so none is left half-started;
        // start() is not told of the failure.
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
    // An atomic increment, so calls from any thread are counted.
    _healthCheckCount.fetch_add(1);
}

// Static adapter for the timer; userData is the this pointer passed to _mainTimer.start.
bool BridgeServer::timerTrampoline(void* userData) {
    return static_cast<BridgeServer*>(userData)->timerCallback();
}

// Returns true in every case. After stop it skips the work but still answers true.
bool BridgeServer::timerCallback() {
    if (!_running.load()) {
        return true;
    }
    // A failed enqueue is only logged, and that tick's housekeeping is lost.
    if (!_mainQueue.submit("timerCallback", [this] { performHousekeeping(); })) {
        TESSAL_LOGF(kBridgeServerTag, "TaskExecutor enqueue failure for timerCallback()");
    }
    return true;
}

void BridgeServer::performHousekeeping() {
    // This already runs on the main queue and posts again, so each tick reaches runHousekeeping
    // through two tasks, the second behind any work already queued.
    if (!_mainQueue.submit("performHousekeeping", [this] { runHousekeeping(); })) {
        TESSAL_LOGF(kBridgeServerTag, "TaskExecutor enqueue failure for performHousekeeping()");
    }
}

void BridgeServer::runHousekeeping() {
    if (_engineStarted.load()) {
        // _checkNeeded starts true and is read only once the engine has started, so the first tick
        // after engine start runs both checks.
        if (_checkNeeded) {
            checkOnBridges();
            checkOnGroups();
            _checkNeeded = false;
        }
        checkNsmBridgeHealth();
    }
    // Status reporting runs even while the engine is not started.
    produceStatusReportIfNeeded();
}

void BridgeServer::onEngineStopped() {
    TESSAL_LOGD(kBridgeServerTag, "onEngineStopped");
    // The flag is cleared before notifying, so a thread woken in stop() sees the engine as
    // stopped.
    _engineStarted.store(false);
    _engineStoppedEvent.notify();
}

void BridgeServer::stop() {
    // The timer is stopped before the running check, so a repeated stop, or a stop before start,
    // still stops it.
    _mainTimer.stop();
    if (!_running.load()) {
        return;
    }
    TESSAL_LOGD(kBridgeServerTag, "stopping...");
    _running.store(false);

    stopNsmElection();
    // Exit does not wait for an upload: queued ones are dropped and the one
    // in flight (up to 30 s to an unreachable endpoint) is abandoned.
    StatusReportPoster::stopProcessPoster();
    _signalListener.stop();
    // No new immediate check; one still reading or running its command is
    // let finish at the end (what it finds is dropped, the server no longer
    // runs).
    _checkQueue.setEnabled(false);

    if (_engineStarted.load()) {
        // Reset before asking the engine to stop, so an earlier notification cannot satisfy the
        // wait below.
        _engineStoppedEvent.reset();
        (void)_api->stop();
        // No time limit here: the hung-shutdown watchdog bounds the whole stop.
        _engineStoppedEvent.wait();
    }
    // Switches the logger's output off: the lines below are not written.
    (void)_api->shutdown();

    // The watcher is stopped after the engine has shut down.
    if (_watcher) {
        _watcher->stop();
        _watcher.reset();
    }
    stopExternalHealthCheckResponder();
    // Runs before the main queue is stopped, so the clean-up can still run as a task on it.
    doCleanup();
    _processMonitor.stop();
    _mainQueue.stopWatchdog();

    // A status command still running on cmdLauncher is let finish.
    _cmdLauncher.setEnabled(false);
    // Polls every 100 ms with no time limit.
    while (!_cmdLauncher.isIdle()) {
        std::this_thread::sleep_for(kDrainPollInterval);
    }
    // The main queue is stopped last, after the two other executors.
    _cmdLauncher.stop();
    _checkQueue.stop();
    _mainQueue.stop();
    TESSAL_LOGD(kBridgeServerTag, "stopped");
}

void BridgeServer::doCleanup() {
    // The records belong to "bridgeSrvMainQ", which may still be running a
    // housekeeping task posted before the timer stopped: the clean-up runs
    // there too when it can, so the two never overlap.
    auto cleanup = [this] {
        for (auto& [id, record] : _bridges) {
            TESSAL_LOGD(kBridgeServerTag, "doCleanup deleting bridge %s", id.c_str());
            // Each record is reset before the maps are cleared.
            record.reset();
        }
        _bridges.clear();
        for (auto& [id, record] : _groups) {
            TESSAL_LOGD(kBridgeServerTag, "doCleanup deleting group %s", id.c_str());
            record.reset();
        }
        _groups.clear();
    };
    // When the main queue is not running, or the submit fails, the clean-up runs inline on the
    // calling thread.
    if (!_mainQueue.isRunning() || !_mainQueue.submitAndWait("doCleanup", cleanup)) {
        cleanup();
    }
}

// ---------------------------------------------------------------------------
// Election
// ---------------------------------------------------------------------------

bool BridgeServer::startNsmElection() {
    // Any running machines are stopped first, so calling this again restarts the election from a
    // clean state.
    stopNsmElection();
    const auto& nodes = _configuration.nsm.nodes;
    if (nodes.empty()) {
        TESSAL_LOGW(kBridgeServerTag, "NSM election disabled because nsm.nodes is empty");
        return false;
    }

    // Only nodes with an id count. With one named node a missing domainId is allowed; with two or
    // more it is an error.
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
            // Example: nodes A with domain d1 and B with no domain give named = 2, so B fails the
            // check and no machine is started at all.
            if (named >= 2) {
                TESSAL_LOGE(kBridgeServerTag,
                            "NSM node '%s' is missing required domainId (multi-node NSM configs must set a unique "
                            "domain on every node)",
                            node.id.c_str());
                return false;
            }
            continue;
        }
        // A domainId that repeats rejects the whole set before any machine is created.
        if (!domains.insert(node.domainId).second) {
            TESSAL_LOGE(kBridgeServerTag, "duplicate NSM domainId '%s' (node '%s') \xE2\x80\x94 domains must be unique",
                        node.domainId.c_str(), node.id.c_str());
            return false;
        }
    }

    // The lock is held across the whole loop, including each machine's start.
    std::lock_guard<std::mutex> guard(_nsmLock);
    for (const auto& node : nodes) {
        if (node.id.empty()) {
            TESSAL_LOGE(kBridgeServerTag, "skipping NSM node with empty id");
            continue;
        }
        const auto& networking = node.stateMachine.networking;
        if (networking.address.empty() || networking.port < 1) {
            TESSAL_LOGW(kBridgeServerTag, "skipping NSM node '%s' because networking settings are incomplete",
                        node.id.c_str());
            continue;
        }
        // With duplicate ids the first node to start successfully keeps its place, and later ones
        // are skipped.
        if (_nsmMachines.count(node.id) != 0) {
            TESSAL_LOGE(kBridgeServerTag, "duplicate NSM node id '%s' \xE2\x80\x94 skipping", node.id.c_str());
            continue;
        }

        std::unique_ptr<INsmStateMachine> machine;
        // An empty factory yields no machine, so every node is skipped and the function returns
        // false.
        if (nsmMachineFactory()) {
            machine = nsmMachineFactory()();
        }
        if (!machine) {
            // No election machine is part of this build.
            TESSAL_LOGE(kBridgeServerTag, "failed to start NSM election state machine for node '%s'", node.id.c_str());
            continue;
        }
        machine->initFromNodeConfig(node, Logging::getLogger(), _configuration.enginePolicy.networking.defaultNic,
                                    _configuration.id, nullptr);
        // The id is copied into the callback so it does not refer to the loop variable.
        const std::string nodeId = node.id;
        machine->setStateChangeCallback(
            [this, nodeId](const std::string& resourceId, int32_t oldState, int32_t newState) {
                TESSAL_LOGD(kBridgeServerTag, "NSM resource '%s' on node '%s' local state changed from %d to %d",
                            resourceId.c_str(), nodeId.c_str(), oldState, newState);
                requestImmediateConfigurationCheck("nsm-state-change");
            });

        // Working on a copy leaves the stored configuration's resources in place. The id comes
        // from the server id, else the machine's own id, else the node id. For example, with
        // server and machine ids empty and node id n1, the id is n1.
        ConfigurationObjects::NsmConfiguration copy = node.stateMachine;
        if (!_configuration.id.empty()) {
            copy.id = _configuration.id;
        } else if (copy.id.empty()) {
            copy.id = node.id;
        }
        if (!copy.resources.empty()) {
            TESSAL_LOGI(kBridgeServerTag, "ignoring %zu static NSM resource definitions for embedded node '%s'",
                        copy.resources.size(), node.id.c_str());
            copy.resources.clear();
        }
        // Each failure below skips the node, and the machine is destroyed when the iteration ends.
        if (!machine->configure(copy)) {
            TESSAL_LOGE(kBridgeServerTag, "failed to configure NSM election state machine for node '%s'",
                        node.id.c_str());
            continue;
        }
        if (!machine->validateStatePacketMtu()) {
            TESSAL_LOGE(kBridgeServerTag, "NSM election payload exceeds configured MTU for node '%s'", node.id.c_str());
            continue;
        }
        if (!machine->start()) {
            TESSAL_LOGE(kBridgeServerTag, "failed to start NSM election state machine for node '%s'", node.id.c_str());
            continue;
        }
        TESSAL_LOGI(kBridgeServerTag,
                    "NSM election started for node '%s' domain='%s' (resources are dynamically registered)",
                    node.id.c_str(), node.domainId.c_str());
        NsmMachineEntry entry;
        entry.nodeId = node.id;
        entry.domainId = node.domainId;
        entry.machine = std::move(machine);
        entry.priority = node.defaultPriority;
        _nsmMachines.emplace(node.id, std::move(entry));
    }
    // Validation can pass while every node is skipped; in that case the election reports false.
    if (_nsmMachines.empty()) {
        TESSAL_LOGW(kBridgeServerTag, "NSM election disabled because no nsm.nodes could be started");
        return false;
    }
    return true;
}

void BridgeServer::stopNsmElection() {
    // The machines leave the map under the lock and stop outside it: a stop
    // joins the node's command threads (a gate or health command may take
    // 5 s), and a housekeeping task of "bridgeSrvMainQ" waiting for the lock
    // that long would trip that executor's watchdog.
    std::map<std::string, NsmMachineEntry> machines;
    {
        std::lock_guard<std::mutex> guard(_nsmLock);
        machines.swap(_nsmMachines);
        // Desired resources and cooldowns are dropped together with the machines.
        _desiredResources.clear();
        _cooldowns.clear();
    }
    for (auto& [nodeId, entry] : machines) {
        if (entry.machine) {
            entry.machine->stop();
            entry.machine.reset();
        }
    }
}

bool BridgeServer::runOnMainQueue(const std::function<void()>& task) {
    // Blocks the caller until the task has run on the main queue, and returns whether it could be
    // submitted.
    return _mainQueue.submitAndWait("runOnMainQueue", task);
}
