// The flat API unit: the library's process-wide state, its load-time
// initialisation and exit teardown, the lifecycle calls, the group and bridge
// calls, logging, and the small queries the daemon needs.
//
// Every engine operation requested here runs as a task on "apiCallQ"; events
// come back through the adapters to "apiNotificationQ". Waits point one way:
// callers wait on "apiCallQ", "apiCallQ" waits on "engineMainQ", nothing here
// waits on "apiNotificationQ".

#include "tessal/api/TessalApi.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/SslContext.h"
#include "common/exec/TaskExecutor.h"
#include "common/net/UtilsSockets.h"
#include "common/sys/ConsoleLogger.h"
#include "common/sys/LogArgs.h"
#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "tessal/api/ApiCallPacer.h"
#include "tessal/api/NotificationAdapters.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"
#include "tessal/media/codecs/G711.h"

#ifndef TESSAL_BUILD_HOST
#define TESSAL_BUILD_HOST "unknown"
#endif

namespace {

constexpr const char* kTessalApiTag = "====TessalInterface====";
constexpr const char* kLoggerName = "com.keltosys.tessal";

struct PendingLine {
    int32_t level;
    std::string tag;
    std::string line;
};

// Everything the library keeps for the process. Built on first use and never
// destroyed: the teardown at process exit runs after static destructors and
// must still find it.
struct LibraryState {
    std::atomic<bool> initialized{false};
    std::atomic<bool> tornDown{false};
    std::atomic<GlobalVars*> globals{nullptr};
    std::atomic<TaskExecutor*> apiCallQ{nullptr};
    // Written under hookLock, so that the logging hook never posts to an
    // executor that shutdown is about to delete.
    std::atomic<TaskExecutor*> apiNotificationQ{nullptr};
    std::atomic<Engine*> engine{nullptr};  // written by tasks on "apiCallQ"
    // Held shared by the calls that use the engine on the caller's thread
    // (the audio-device list), exclusively by the shutdown task while it
    // takes the engine away: no caller can still be inside an engine that is
    // being cleaned up and deleted.
    std::shared_mutex engineUseLock;
    ConsoleLogger* logger = nullptr;       // the logger the library made; owned
    std::atomic<bool> trafficLogging{false};

    // tessalInitialize and tessalShutdown run one at a time.
    std::mutex lifecycleLock;

    // The logging hook: the lines waiting for "apiNotificationQ" and the
    // application's hook (remembered for good once given).
    std::mutex hookLock;
    std::vector<PendingLine> pendingLines;  // guarded by hookLock
    std::atomic<TessalLoggingHook> applicationHook{nullptr};
};

LibraryState& lib() {
    static LibraryState* state = new LibraryState();
    return *state;
}

// The result text of the text calls, one per thread.
std::string& threadResultText() {
    thread_local std::string text;
    return text;
}

bool isTornDown() {
    return lib().tornDown.load(std::memory_order_acquire);
}

bool isApiReady() {
    LibraryState& s = lib();
    return s.initialized.load(std::memory_order_acquire) && s.apiCallQ.load(std::memory_order_acquire) != nullptr &&
           s.apiNotificationQ.load(std::memory_order_acquire) != nullptr;
}

int refuseNotInitialized(const char* function) {
    if (!isTornDown()) {
        TESSAL_LOGW(kTessalApiTag, "not initialized in %s", function);
    }
    return TESSAL_RESULT_NOT_INITIALIZED;
}

// The two checks of every group and bridge call: initialised, then started.
int checkReadyAndStarted(const char* function) {
    if (!isApiReady()) {
        return refuseNotInitialized(function);
    }
    if (internal_getRunState() != rsStarted) {
        if (!isTornDown()) {
            TESSAL_LOGW(kTessalApiTag, "not started in %s", function);
        }
        return TESSAL_RESULT_NOT_STARTED;
    }
    return TESSAL_RESULT_OK;
}

std::string copyApiText(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// A task for "apiCallQ" that calls the engine as it is when the task runs; a
// task that finds no engine (shut down meanwhile) does nothing.
std::function<void()> engineTask(std::function<void(Engine&)> operation) {
    return [operation = std::move(operation)] {
        if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
            operation(*engine);
        }
    };
}

// Direct route: 0 whether or not "apiCallQ" took the task.
int postDirect(const char* name, std::function<void(Engine&)> operation) {
    if (TaskExecutor* queue = lib().apiCallQ.load(std::memory_order_acquire)) {
        queue->submit(name, engineTask(std::move(operation)));
    }
    return TESSAL_RESULT_OK;
}

// Paced route: the topology lane; -4 when the pacer refuses.
int postPaced(const char* name, std::function<void(Engine&)> operation) {
    return submitPacedApiCall(name, engineTask(std::move(operation))) ? TESSAL_RESULT_OK
                                                                      : TESSAL_RESULT_GENERAL_FAILURE;
}

// A copy of exactly size bytes for an engine operation, which takes it over
// (allocated with new[], as the engine expects). A task that never runs frees
// it with its closure.
struct ByteCopy {
    std::unique_ptr<uint8_t[]> bytes;

    ByteCopy(const uint8_t* source, size_t size) {
        if (source != nullptr && size != 0) {
            bytes.reset(new uint8_t[size]);
            std::memcpy(bytes.get(), source, size);
        }
    }
    // Hands the block to the engine; null when nothing was copied.
    const uint8_t* release() { return bytes.release(); }
};

// Why a JSON text did not read, without any of the text itself (a policy may
// hold a private key): the parser's own reason up to where it would quote the
// input, and the byte position.
std::string describeJsonFailure(const char* text) {
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text != nullptr ? text : "");
        (void)parsed;
    } catch (const nlohmann::json::parse_error& e) {
        std::string reason = e.what();
        const size_t quoted = reason.find("; last read:");
        if (quoted != std::string::npos) {
            reason.erase(quoted);
        }
        return reason + " (byte " + std::to_string(e.byte) + ")";
    } catch (...) {
        return "unreadable text";
    }
    return "nested too deeply or not a readable document";
}

std::string joinAddresses(const Utils::NicInfo& nic) {
    std::string out;
    for (const auto& address : nic.addresses) {
        if (!out.empty()) {
            out += ", ";
        }
        out += address;
    }
    return out;
}

// The strict reading of the advanced transmit parameters: every key optional,
// but a present key must have its member's type; an empty text, a text that
// is not JSON and one that is not an object are refused.
bool readAdvancedTxParams(const std::string& text, bool& reBegin) {
    reBegin = false;
    if (text.empty()) {
        return false;
    }
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object()) {
            return false;
        }
        auto number = [&](const char* key) {
            if (j.contains(key)) {
                (void)j.at(key).get<int64_t>();
            }
        };
        auto boolean = [&](const char* key) {
            if (j.contains(key)) {
                (void)j.at(key).get<bool>();
            }
        };
        auto string = [&](const char* key) {
            if (j.contains(key)) {
                (void)j.at(key).get<std::string>();
            }
        };
        number("flags");
        number("priority");
        number("subchannelTag");
        boolean("includeNodeId");
        string("alias");
        boolean("muted");
        number("txId");
        if (j.contains("audioUri")) {
            const auto& uri = j.at("audioUri");
            if (!uri.is_object()) {
                return false;
            }
            if (uri.contains("uri")) {
                (void)uri.at("uri").get<std::string>();
            }
            if (uri.contains("repeatCount")) {
                (void)uri.at("repeatCount").get<int64_t>();
            }
        }
        number("aliasSpecializer");
        boolean("receiverRxMuteForAliasSpecializer");
        boolean("reBegin");
        if (j.contains("reBegin")) {
            reBegin = j.at("reBegin").get<bool>();
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Posts one line to the hook executor; hookLock held.
void postLogLineLocked(TaskExecutor* queue, int32_t level, std::string tag, std::string line) {
    queue->submit("internalLoggingHook", [level, tag = std::move(tag), line = std::move(line)] {
        if (TessalLoggingHook hook = lib().applicationHook.load(std::memory_order_acquire)) {
            hook(level, tag.c_str(), line.c_str());
        }
    });
}

// The library's load-time initialisation and exit teardown. They sit in the
// unit of tessalInitialize, which every client links, so a static link runs
// them too.
//
// The teardown stops a running engine and joins every thread the library
// started, so it must run while what those threads use still exists. A
// destructor function alone runs too late: static destructors and the crypto
// library's own exit clean-up come before it. So the teardown is armed three
// times and runs once, at the first of:
//  1. the exiting main thread's thread-local destructors, which exit() runs
//     before any exit handler or static destructor;
//  2. an exit handler registered after the crypto library's, so it runs
//     before that one (for an exit() called on another thread);
//  3. the destructor function.
void teardownAtExit() {
    internal_deinitializeLibrary();
}

struct MainThreadExitTeardown {
    ~MainThreadExitTeardown() { teardownAtExit(); }
};

__attribute__((constructor)) void tessalLibraryLoad() {
    if (!internal_initializeLibrary()) {
        PlatformAbort();
    }
    if (gettid() == getpid()) {
        static thread_local MainThreadExitTeardown armed;
        (void)armed;
    }
    std::atexit(&teardownAtExit);
}

__attribute__((destructor)) void tessalLibraryUnload() {
    teardownAtExit();
}

}  // namespace

// ---------------------------------------------------------------------------
// Library state
// ---------------------------------------------------------------------------

const char* runStateName(int32_t state) {
    switch (state) {
        case rsStopped:
            return "rsStopped";
        case rsStarting:
            return "rsStarting";
        case rsStarted:
            return "rsStarted";
        case rsStopping:
            return "rsStopping";
        default:
            return "***UNKNOWN***";
    }
}

GlobalVars* internal_getGlobalVars() {
    return lib().globals.load(std::memory_order_acquire);
}

bool internal_isApiReady() {
    return isApiReady();
}
bool internal_isTornDown() {
    return isTornDown();
}
TaskExecutor* internal_getApiCallQ() {
    return lib().apiCallQ.load(std::memory_order_acquire);
}
TaskExecutor* internal_getApiNotificationQ() {
    return lib().apiNotificationQ.load(std::memory_order_acquire);
}
Engine* internal_getEngine() {
    return lib().engine.load(std::memory_order_acquire);
}
bool internal_isTrafficLoggingOn() {
    return lib().trafficLogging.load(std::memory_order_relaxed);
}
ILogger* internal_getLogger() {
    return Logging::getLogger();
}

size_t internal_getPendingLogLineCount() {
    std::lock_guard<std::mutex> guard(lib().hookLock);
    return lib().pendingLines.size();
}

int32_t internal_getRunState() {
    GlobalVars* globals = internal_getGlobalVars();
    return globals != nullptr ? globals->runState.load(std::memory_order_acquire) : static_cast<int32_t>(rsStopped);
}

void internal_setRunState(int32_t state) {
    GlobalVars* globals = internal_getGlobalVars();
    if (globals == nullptr) {
        return;
    }
    const int32_t previous = globals->runState.exchange(state, std::memory_order_acq_rel);
    if (previous != state && !isTornDown()) {
        TESSAL_LOGI(kTessalApiTag, "run state transitioning from %s to %s", runStateName(previous),
                    runStateName(state));
    }
}

bool internal_initializeLibrary() {
    LibraryState& s = lib();
    if (s.initialized.load(std::memory_order_acquire)) {
        return true;
    }
    s.initialized.store(true, std::memory_order_release);
    s.tornDown.store(false, std::memory_order_release);

    // Touch the never-destroyed objects now, before anything can be torn down.
    (void)processApiCallPacer();
    (void)processEngineNotifications();
    (void)processGroupNotifications();
    (void)processBridgeNotifications();
    (void)processKeltohubNotifications();

    auto* globals = new GlobalVars();
    globals->certStore = &processCertStore();
    s.globals.store(globals, std::memory_order_release);
    s.trafficLogging.store(false);

    if (!PlatformInitialize()) {
        s.globals.store(nullptr, std::memory_order_release);
        delete globals;
        return false;
    }

    // The logger reads TESSAL_LOG_LEVEL itself: 0 to 4 becomes its maximum
    // level, any other value leaves the level as it is.
    s.logger = new ConsoleLogger(kLoggerName);
    s.logger->enableOutput();
    s.logger->enableSyslog(true);
    Logging::setLogger(s.logger);

    char value[4096] = {0};
    if (Utils::getEnv("TESSAL_LOG_SYSLOG", value, sizeof(value))) {
        s.logger->enableSyslog(value[0] == 'Y' || value[0] == 'y');
    }

    // Kept here and handed to the argument logging by tessalInitialize, before
    // any engine exists: at load time the logging unit's own state may not be
    // constructed yet.
    value[0] = '\0';
    if (Utils::getEnv("TESSAL_LOG_ARGS_CLASSES", value, sizeof(value)) && value[0] != '\0') {
        for (char* c = value; *c != '\0'; c++) {
            *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
        globals->logArgClasses = value;
    }

    const bool tracking = Utils::getEnvBool("TESSAL_TRACK_TE_OPERATIONS", false);
    TaskExecutor::setOperationTracking(tracking);
    if (tracking) {
        TESSAL_LOGW(kTessalApiTag, "TaskExecutor tracking operations is enabled - performance may be degraded");
    }

    s.trafficLogging.store(Utils::getEnvBool("TESSAL_LOG_ALL_TRAFFIC", false));

    Crypto::initialize(&processCertStoreCertificateLookup, &processCertStorePrivateKeyLookup);

    Crypto::setTrustedRootCertificateLocations(nullptr);
    value[0] = '\0';
    if (Utils::getEnv("TESSAL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", value, sizeof(value)) && value[0] != '\0') {
        std::vector<std::string> locations;
        std::string location;
        for (const char* p = value;; p++) {
            if (*p == ';' || *p == '\0') {
                if (!location.empty()) {
                    locations.push_back(location);
                }
                location.clear();
                if (*p == '\0') {
                    break;
                }
            } else {
                location += *p;
            }
        }
        Crypto::setTrustedRootCertificateLocations(&locations);
    }

    EventCallbacks::setLibraryReady();

    G711::buildLinearToAlawTable();
    G711::buildLinearToUlawTable();
    G711::buildAlawToLinearTable();
    G711::buildUlawToLinearTable();
    return true;
}

void internal_deinitializeLibrary() {
    LibraryState& s = lib();
    if (!s.initialized.load(std::memory_order_acquire)) {
        return;
    }
    s.tornDown.store(true, std::memory_order_release);

    _internal_tessalStop(true);
    tessalShutdown();
    // What the pacer still holds is dropped unrun.
    processApiCallPacer().shutdown();

    s.initialized.store(false, std::memory_order_release);

    processCertStore().close();
    Crypto::deinitialize();

    if (s.logger != nullptr) {
        if (Logging::getLogger() == s.logger) {
            Logging::setLogger(nullptr);
        }
        delete s.logger;
        s.logger = nullptr;
    }
    PlatformDeinitialize();

    {
        std::lock_guard<std::mutex> guard(s.hookLock);
        s.pendingLines.clear();
    }

    GlobalVars* globals = s.globals.exchange(nullptr, std::memory_order_acq_rel);
    delete globals;
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

int tessalInitialize(const char* enginePolicyJson, const char* userIdentityJson, const char* reserved) {
    LibraryState& s = lib();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleLock);

    internal_initializeLibrary();
    if (ILogger* logger = internal_getLogger()) {
        logger->enableOutput();
    }
    if (GlobalVars* globals = internal_getGlobalVars(); globals != nullptr && !globals->logArgClasses.empty()) {
        Logging::setLogArgClasses(globals->logArgClasses.c_str());
    }
    TESSAL_LOGD(kTessalApiTag, "tessalInitialize");

    int osMajor = 0;
    int osMinor = 0;
    int osPatch = 0;
    Utils::getOsVersion(osMajor, osMinor, osPatch);

    if (!Crypto::isInitialized()) {
        TESSAL_LOGE(kTessalApiTag, "crypto module initialization failed");
        return TESSAL_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
    }

    char cwd[4096] = {0};
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        std::strcpy(cwd, "./");
    }

    if (s.apiCallQ.load() != nullptr || s.apiNotificationQ.load() != nullptr) {
        TESSAL_LOGE(kTessalApiTag, "already initialized");
        return TESSAL_RESULT_ALREADY_INITIALIZED;
    }

    TESSAL_LOGI(kTessalApiTag,
                "Tessal Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, pid=%d, "
                "cwd='%s', crypto='%s'",
                Engine::kVersion, "[RELEASE]", "linux_x64", osMajor, osMinor, osPatch, __DATE__, __TIME__,
                TESSAL_BUILD_HOST, Utils::getCpuCount(), Utils::getMaxOpenFiles(), static_cast<int>(getpid()), cwd,
                Crypto::getOpenSslVersion().c_str());

    ConfigurationObjects::EnginePolicy policy;
    if (!policy.deserialize(enginePolicyJson != nullptr ? enginePolicyJson : "")) {
        TESSAL_LOGE(kTessalApiTag, "cannot deserialize engine policy '%s'",
                    describeJsonFailure(enginePolicyJson).c_str());
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }

    ConfigurationObjects::Identity identity;
    if (!identity.deserialize(userIdentityJson != nullptr ? userIdentityJson : "")) {
        // The identity holds no secret: the text itself, as given.
        TESSAL_LOGE(kTessalApiTag, "cannot deserialize user identity '%s'",
                    userIdentityJson != nullptr ? userIdentityJson : "");
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }

    if (policy.networking.defaultNic.empty()) {
        Utils::NicInfo nic;
        if (!Utils::getFirstViableNic(nic, AF_INET, policy.networking.requireMulticast)) {
            TESSAL_LOGF(kTessalApiTag, "no viable nics found - following nics are present:");
            for (const auto& present : Utils::getNics()) {
                TESSAL_LOGF(kTessalApiTag,
                            "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                            "supportsMulticast=%d",
                            present.name.c_str(), present.friendlyName.c_str(), present.description.c_str(),
                            present.family, joinAddresses(present).c_str(), present.available ? 1 : 0,
                            present.isLoopback ? 1 : 0, present.supportsMulticast ? 1 : 0);
            }
            return TESSAL_RESULT_GENERAL_FAILURE;
        }
        TESSAL_LOGI(kTessalApiTag,
                    "nic: name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                    "supportsMulticast=%d",
                    nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
                    joinAddresses(nic).c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
                    nic.supportsMulticast ? 1 : 0);
        policy.networking.defaultNic = nic.name;
    }

    auto* callQ = new TaskExecutor();
    callQ->setName("apiCallQ");
    callQ->start(0);
    s.apiCallQ.store(callQ, std::memory_order_release);
    processApiCallPacer().setExecutor(callQ);
    processApiCallPacer().configure(policy.internals.apiCallPacing);

    auto* notificationQ = new TaskExecutor();
    notificationQ->setName("apiNotificationQ");
    notificationQ->start(0);
    {
        // The lines logged while no "apiNotificationQ" existed go to the hook
        // now, in their order, ahead of any line logged from here on.
        std::lock_guard<std::mutex> guard(s.hookLock);
        s.apiNotificationQ.store(notificationQ, std::memory_order_release);
        for (auto& pending : s.pendingLines) {
            postLogLineLocked(notificationQ, pending.level, std::move(pending.tag), std::move(pending.line));
        }
        s.pendingLines.clear();
    }

    const std::string policyText = policy.serialize();
    const std::string identityText = identity.serialize();
    const std::string initParameter = copyApiText(reserved);

    int result = TESSAL_RESULT_GENERAL_FAILURE;
    callQ->submitAndWait("tessalInitialize", [&] {
        try {
            auto* engine = new Engine();
            s.engine.store(engine, std::memory_order_release);
            engine->performInitialization();
            engine->setCertStore(&processCertStore());
            engine->setEngineStoppedCallback(&internal_notifyEngineStopped);
            engine->setEngineNotificationSubscriber(&processEngineNotifications());
            engine->setGroupNotificationSubscriber(&processGroupNotifications());
            engine->setBridgeNotificationSubscriber(&processBridgeNotifications());
            engine->setKeltohubNotificationSubscriber(&processKeltohubNotifications());
            engine->setInitParameter(initParameter.c_str());
            engine->setUserIdentity(identityText.c_str());
            result = engine->setPolicy(policyText.c_str()) ? TESSAL_RESULT_OK : TESSAL_RESULT_GENERAL_FAILURE;
        } catch (...) {
            result = TESSAL_RESULT_GENERAL_FAILURE;
        }
    });
    return result;
}

int tessalStart(void) {
    if (!isApiReady()) {
        return refuseNotInitialized("tessalStart");
    }
    GlobalVars* globals = internal_getGlobalVars();
    int32_t current = globals->runState.load(std::memory_order_acquire);
    do {
        if (current == rsStarting || current == rsStarted) {
            TESSAL_LOGW(kTessalApiTag, "already started or starting in %s", "tessalStart");
            return TESSAL_RESULT_ALREADY_STARTED;
        }
    } while (!globals->runState.compare_exchange_weak(current, rsStarting, std::memory_order_acq_rel));
    if (!isTornDown()) {
        TESSAL_LOGI(kTessalApiTag, "run state transitioning from %s to %s", runStateName(current),
                    runStateName(rsStarting));
    }
    TESSAL_LOGD(kTessalApiTag, "tessalStart");

    if (TaskExecutor* queue = lib().apiCallQ.load(std::memory_order_acquire)) {
        queue->submitAndWait("tessalStart", engineTask([](Engine& engine) { (void)engine.start(); }));
    }

    internal_setRunState(rsStarted);
    processEngineNotifications().onEngineStarted("");
    return TESSAL_RESULT_OK;
}

int tessalStop(void) {
    if (!isApiReady()) {
        return refuseNotInitialized("tessalStop");
    }
    TESSAL_LOGD(kTessalApiTag, "tessalStop");
    const int32_t state = internal_getRunState();
    if (state == rsStopped || state == rsStopping) {
        TESSAL_LOGW(kTessalApiTag, "already stopped or stopping in %s", "tessalStop");
        return TESSAL_RESULT_NOT_STARTED;
    }
    return _internal_tessalStop(false);
}

int _internal_tessalStop(bool wait) {
    TESSAL_LOGD(kTessalApiTag, "_internal_tessalStop");
    if (!isApiReady()) {
        return TESSAL_RESULT_NOT_INITIALIZED;
    }
    GlobalVars* globals = internal_getGlobalVars();
    int32_t current = globals->runState.load(std::memory_order_acquire);
    do {
        if (current == rsStopped || current == rsStopping) {
            return TESSAL_RESULT_NOT_STARTED;
        }
    } while (!globals->runState.compare_exchange_weak(current, rsStopping, std::memory_order_acq_rel));
    if (!isTornDown()) {
        TESSAL_LOGI(kTessalApiTag, "run state transitioning from %s to %s", runStateName(current),
                    runStateName(rsStopping));
    }

    TaskExecutor* queue = lib().apiCallQ.load(std::memory_order_acquire);
    const bool posted = queue != nullptr && queue->submit("_internal_tessalStop", [] {
        if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
            engine->deleteAllGroups();
            engine->stop();
        }
        internal_setRunState(rsStopped);
    });
    if (!posted) {
        internal_setRunState(rsStopped);
    }

    if (wait) {
        while (internal_getRunState() != rsStopped) {
            TESSAL_LOGD(kTessalApiTag, "_internal_tessalStop waiting for stopped state");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return TESSAL_RESULT_OK;
}

void internal_notifyEngineStopped() {
    processEngineNotifications().onEngineStopped("");
    internal_setRunState(rsStopped);
}

int tessalShutdown(void) {
    LibraryState& s = lib();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleLock);
    if (!isApiReady()) {
        return TESSAL_RESULT_NOT_INITIALIZED;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalShutdown");

    (void)_internal_tessalStop(true);
    processApiCallPacer().shutdown();

    TaskExecutor* callQ = s.apiCallQ.load(std::memory_order_acquire);
    callQ->submitAndWait("tessalShutdown", [] {
        Engine* engine;
        {
            std::unique_lock<std::shared_mutex> exclusive(lib().engineUseLock);
            engine = lib().engine.exchange(nullptr, std::memory_order_acq_rel);
        }
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
        }
    });

    // Forget each executor before deleting it; the pacer lets go of "apiCallQ"
    // first so that nothing can reach it through a late submission.
    processApiCallPacer().setExecutor(nullptr);
    s.apiCallQ.store(nullptr, std::memory_order_release);
    callQ->stop();
    delete callQ;

    TaskExecutor* notificationQ;
    {
        std::lock_guard<std::mutex> guard(s.hookLock);
        notificationQ = s.apiNotificationQ.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (notificationQ != nullptr) {
        notificationQ->stop();
        delete notificationQ;
    }

    if (ILogger* logger = internal_getLogger()) {
        logger->disableOutput();
    }
    return TESSAL_RESULT_OK;
}

int tessalEnableWatchdog(int enable) {
    if (!isApiReady()) {
        return refuseNotInitialized("tessalEnableWatchdog");
    }
    TESSAL_LOGD(kTessalApiTag, "tessalEnableWatchdog(%d)", enable);
    if (TaskExecutor* queue = lib().apiCallQ.load(std::memory_order_acquire)) {
        queue->submit("tessalEnableWatchdog",
                      engineTask([on = enable != 0](Engine& engine) { engine.enableWatchdog(on); }),
                      TaskExecutor::AtHead);
    }
    return TESSAL_RESULT_OK;
}

// ---------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------

void internalLoggingHook(int32_t level, const char* tag, const char* line) {
    // Runs under the logger's mutex: copy and post, never log.
    LibraryState& s = lib();
    std::lock_guard<std::mutex> guard(s.hookLock);
    TaskExecutor* queue = s.apiNotificationQ.load(std::memory_order_acquire);
    if (queue != nullptr) {
        postLogLineLocked(queue, level, copyApiText(tag), copyApiText(line));
    } else {
        s.pendingLines.push_back(PendingLine{level, copyApiText(tag), copyApiText(line)});
    }
}

int tessalSetLogLevel(int level) {
    if (level < ILogger::Fatal || level > ILogger::Debug) {
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }
    if (ILogger* logger = internal_getLogger()) {
        logger->setMaxLevel(level);
    }
    return TESSAL_RESULT_OK;
}

int tessalSetLoggingHook(TessalLoggingHook hook) {
    auto* logger = dynamic_cast<ConsoleLogger*>(internal_getLogger());
    if (hook != nullptr) {
        lib().applicationHook.store(hook, std::memory_order_release);
        if (logger != nullptr) {
            logger->setLoggingHook(&internalLoggingHook);
        }
    } else if (logger != nullptr) {
        logger->setLoggingHook(ConsoleLogger::LoggingHook());
    }
    return TESSAL_RESULT_OK;
}

int tessalSetLogTagExtension(const char* tagExtension) {
    if (ILogger* logger = internal_getLogger()) {
        logger->setTagExtension((tagExtension != nullptr && tagExtension[0] != '\0') ? tagExtension : nullptr);
    }
    return TESSAL_RESULT_OK;
}

int tessalEnableSyslog(int enable) {
    if (ILogger* logger = internal_getLogger()) {
        logger->enableSyslog(enable == 1);
    }
    return TESSAL_RESULT_OK;
}

int tessalLogMsg(int level, const char* tag, const char* msg) {
    if (!isApiReady()) {
        return refuseNotInitialized("tessalLogMsg");
    }
    ILogger* logger = internal_getLogger();
    if (logger == nullptr) {
        return TESSAL_RESULT_OK;
    }
    const char* t = tag != nullptr ? tag : "";
    const char* m = msg != nullptr ? msg : "";
    switch (level) {
        case ILogger::Fatal:
            logger->f(t, "%s", m);
            break;
        case ILogger::Error:
            logger->e(t, "%s", m);
            break;
        case ILogger::Warning:
            logger->w(t, "%s", m);
            break;
        case ILogger::Info:
            logger->i(t, "%s", m);
            break;
        case ILogger::Debug:
            logger->d(t, "%s", m);
            break;
        default:
            logger->f(t, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, m);
            break;
    }
    return TESSAL_RESULT_OK;
}

// ---------------------------------------------------------------------------
// Groups and bridges
// ---------------------------------------------------------------------------

int tessalCreateGroup(const char* jsonConfiguration) {
    if (int rc = checkReadyAndStarted("tessalCreateGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalCreateGroup(%s)", "-cfg-");
    return postPaced("tessalCreateGroup",
                     [json = copyApiText(jsonConfiguration)](Engine& engine) { engine.createGroup(json.c_str()); });
}

int tessalDeleteGroup(const char* id) {
    if (int rc = checkReadyAndStarted("tessalDeleteGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalDeleteGroup(%s)", groupId.c_str());
    return postDirect("tessalDeleteGroup", [groupId](Engine& engine) { engine.deleteGroup(groupId.c_str()); });
}

int tessalJoinGroup(const char* id) {
    if (int rc = checkReadyAndStarted("tessalJoinGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalJoinGroup(%s)", groupId.c_str());
    return postPaced("tessalJoinGroup", [groupId](Engine& engine) { engine.joinGroup(groupId.c_str()); });
}

int tessalLeaveGroup(const char* id) {
    if (int rc = checkReadyAndStarted("tessalLeaveGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalLeaveGroup(%s)", groupId.c_str());
    return postPaced("tessalLeaveGroup", [groupId](Engine& engine) { engine.leaveGroup(groupId.c_str()); });
}

int tessalReconfigureGroup(const char* id, const char* jsonConfiguration) {
    if (int rc = checkReadyAndStarted("tessalReconfigureGroup"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalReconfigureGroup()");
    return postDirect("tessalReconfigureGroup",
                      [groupId = copyApiText(id), json = copyApiText(jsonConfiguration)](Engine& engine) {
                          engine.reconfigureGroup(groupId.c_str(), json.c_str());
                      });
}

int tessalBeginGroupTx(const char* id, int txPriority, uint32_t txFlags) {
    if (int rc = checkReadyAndStarted("tessalBeginGroupTx"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalBeginGroupTx(%s, %d, %u)", groupId.c_str(), txPriority, txFlags);
    return postDirect("tessalBeginGroupTx", [groupId, txPriority, txFlags](Engine& engine) {
        engine.beginGroupTx(groupId.c_str(), txPriority, txFlags);
    });
}

int tessalBeginGroupTxAdvanced(const char* id, const char* jsonParams) {
    if (int rc = checkReadyAndStarted("tessalBeginGroupTxAdvanced"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    const std::string params = copyApiText(jsonParams);
    TESSAL_LOGD(kTessalApiTag, "tessalBeginGroupTxAdvanced(%s, %s)", groupId.c_str(), params.c_str());
    bool reBegin = false;
    if (!readAdvancedTxParams(params, reBegin)) {
        TESSAL_LOGE(kTessalApiTag, "failed to deserialize group tx advanced params");
        return TESSAL_RESULT_GENERAL_FAILURE;
    }
    return postDirect("tessalBeginGroupTxAdvanced", [groupId, params, reBegin](Engine& engine) {
        engine.beginGroupTxAdvanced(groupId.c_str(), params.c_str(), reBegin);
    });
}

int tessalEndGroupTx(const char* id) {
    if (int rc = checkReadyAndStarted("tessalEndGroupTx"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalEndGroupTx(%s)", groupId.c_str());
    return postDirect("tessalEndGroupTx", [groupId](Engine& engine) { engine.endGroupTx(groupId.c_str()); });
}

int tessalSetGroupRxTag(const char* id, uint16_t tag) {
    if (int rc = checkReadyAndStarted("tessalSetGroupRxTag"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalSetGroupRxTag(%s, %u)", groupId.c_str(), static_cast<unsigned>(tag));
    return postDirect("tessalSetGroupRxTag",
                      [groupId, tag](Engine& engine) { engine.setGroupRxTag(groupId.c_str(), tag); });
}

#define TESSAL_ID_ONLY_CALL(function, method)                                                        \
    int function(const char* id) {                                                                   \
        if (int rc = checkReadyAndStarted(#function); rc != TESSAL_RESULT_OK) {                      \
            return rc;                                                                               \
        }                                                                                            \
        const std::string groupId = copyApiText(id);                                                 \
        TESSAL_LOGD(kTessalApiTag, #function "(%s)", groupId.c_str());                               \
        return postDirect(#function, [groupId](Engine& engine) { engine.method(groupId.c_str()); }); \
    }

TESSAL_ID_ONLY_CALL(tessalMuteGroupRx, muteGroupRx)
TESSAL_ID_ONLY_CALL(tessalUnmuteGroupRx, unmuteGroupRx)
TESSAL_ID_ONLY_CALL(tessalMuteGroupTx, muteGroupTx)
TESSAL_ID_ONLY_CALL(tessalUnmuteGroupTx, unmuteGroupTx)

int tessalSetGroupRxVolume(const char* id, int32_t left, int32_t right) {
    if (int rc = checkReadyAndStarted("tessalSetGroupRxVolume"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalSetGroupRxVolume(%s, %d, %d)", groupId.c_str(), left, right);
    return postDirect("tessalSetGroupRxVolume", [groupId, left, right](Engine& engine) {
        engine.setGroupRxVolume(groupId.c_str(), left, right);
    });
}

int tessalSetGroupRules(const char* id, const char* jsonRules) {
    if (int rc = checkReadyAndStarted("tessalSetGroupRules"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    const std::string rules = copyApiText(jsonRules);
    TESSAL_LOGD(kTessalApiTag, "tessalSetGroupRules(%s, %s)", groupId.c_str(), rules.c_str());
    return postDirect("tessalSetGroupRules",
                      [groupId, rules](Engine& engine) { engine.setGroupRules(groupId.c_str(), rules.c_str()); });
}

int tessalUpdatePresenceDescriptor(const char* id, const char* jsonDescriptor, int forceBeacon) {
    if (int rc = checkReadyAndStarted("tessalUpdatePresenceDescriptor"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalUpdatePresenceDescriptor()");
    return postDirect(
        "tessalUpdatePresenceDescriptor",
        [groupId = copyApiText(id), descriptor = copyApiText(jsonDescriptor), force = forceBeacon == 1](
            Engine& engine) { engine.updatePresenceDescriptor(groupId.c_str(), descriptor.c_str(), force); });
}

// The three sends: a count of 0, or a null buffer with bytes to copy, is a bad
// argument, refused before anything is copied or logged.
#define TESSAL_SEND_CALL(function, method)                                                               \
    int function(const char* id, const uint8_t* bytes, size_t size, const char* json) {                  \
        if (int rc = checkReadyAndStarted(#function); rc != TESSAL_RESULT_OK) {                          \
            return rc;                                                                                   \
        }                                                                                                \
        if (size == 0 || bytes == nullptr) {                                                             \
            return TESSAL_RESULT_INVALID_PARAMETERS;                                                     \
        }                                                                                                \
        const std::string groupId = copyApiText(id);                                                     \
        auto copy = std::make_shared<ByteCopy>(bytes, size);                                             \
        TESSAL_LOGD(kTessalApiTag, #function "(%s, %zu bytes)", groupId.c_str(), size);                  \
        return postDirect(#function, [groupId, copy, size, params = copyApiText(json)](Engine& engine) { \
            engine.method(groupId.c_str(), copy->release(), size, params.c_str());                       \
        });                                                                                              \
    }

TESSAL_SEND_CALL(tessalSendGroupBlob, sendGroupBlob)
TESSAL_SEND_CALL(tessalSendGroupRtp, sendGroupRtp)
TESSAL_SEND_CALL(tessalSendGroupRaw, sendGroupRaw)

int tessalRegisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    if (int rc = checkReadyAndStarted("tessalRegisterGroupRtpHandler"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalRegisterGroupRtpHandler(%s, %u)", groupId.c_str(),
                static_cast<unsigned>(payloadId));
    return postDirect("tessalRegisterGroupRtpHandler", [groupId, payloadId](Engine& engine) {
        engine.registerGroupRtpHandler(groupId.c_str(), payloadId);
    });
}

int tessalUnregisterGroupRtpHandler(const char* id, uint16_t payloadId) {
    if (int rc = checkReadyAndStarted("tessalUnregisterGroupRtpHandler"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalUnregisterGroupRtpHandler(%s, %u)", groupId.c_str(),
                static_cast<unsigned>(payloadId));
    return postDirect("tessalUnregisterGroupRtpHandler", [groupId, payloadId](Engine& engine) {
        engine.unregisterGroupRtpHandler(groupId.c_str(), payloadId);
    });
}

int tessalQueryGroupTimeline(const char* id, const char* jsonParams) {
    if (int rc = checkReadyAndStarted("tessalQueryGroupTimeline"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string groupId = copyApiText(id);
    const std::string query = copyApiText(jsonParams);
    TESSAL_LOGD(kTessalApiTag, "tessalQueryGroupTimeline(%s, %s)", groupId.c_str(), query.c_str());
    return postDirect("tessalQueryGroupTimeline", [groupId, query](Engine& engine) {
        engine.requestGroupTimelineReport(groupId.c_str(), query.c_str());
    });
}

TESSAL_ID_ONLY_CALL(tessalQueryGroupHealth, requestGroupHealthReport)
TESSAL_ID_ONLY_CALL(tessalQueryGroupStats, requestGroupStatsReport)

int tessalAddGroupTimelineEvent(const char* id, const char* jsonEvent, const uint8_t* audio, size_t size) {
    if (int rc = checkReadyAndStarted("tessalAddGroupTimelineEvent"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalAddGroupTimelineEvent()");
    // Bytes are copied only when there are some; otherwise the engine gets a
    // null block with the caller's count.
    auto copy = std::make_shared<ByteCopy>(audio, size);
    return postDirect("tessalAddGroupTimelineEvent",
                      [groupId = copyApiText(id), event = copyApiText(jsonEvent), copy, size](Engine& engine) {
                          engine.addGroupTimelineEvent(groupId.c_str(), event.c_str(), copy->release(), size);
                      });
}

int tessalUpdateGroupTimelineEvent(const char* id, const char* jsonEvent, const uint8_t* audio, size_t size) {
    if (int rc = checkReadyAndStarted("tessalUpdateGroupTimelineEvent"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalUpdateGroupTimelineEvent()");
    // Bytes are copied only when there are some; otherwise the engine gets a
    // null block with the caller's count.
    auto copy = std::make_shared<ByteCopy>(audio, size);
    return postDirect("tessalUpdateGroupTimelineEvent",
                      [groupId = copyApiText(id), event = copyApiText(jsonEvent), copy, size](Engine& engine) {
                          engine.updateGroupTimelineEvent(groupId.c_str(), event.c_str(), copy->release(), size);
                      });
}

int tessalDeleteGroupTimelineEvent(const char* id, const char* jsonEvent) {
    if (int rc = checkReadyAndStarted("tessalDeleteGroupTimelineEvent"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalDeleteGroupTimelineEvent()");
    return postDirect("tessalDeleteGroupTimelineEvent",
                      [groupId = copyApiText(id), event = copyApiText(jsonEvent)](Engine& engine) {
                          engine.deleteGroupTimelineEvent(groupId.c_str(), event.c_str());
                      });
}

int tessalCreateBridge(const char* jsonConfiguration) {
    if (int rc = checkReadyAndStarted("tessalCreateBridge"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    TESSAL_LOGD(kTessalApiTag, "tessalCreateBridge(%s)", "-cfg-");
    return postPaced("tessalCreateBridge",
                     [json = copyApiText(jsonConfiguration)](Engine& engine) { engine.createBridge(json.c_str()); });
}

int tessalDeleteBridge(const char* id) {
    if (int rc = checkReadyAndStarted("tessalDeleteBridge"); rc != TESSAL_RESULT_OK) {
        return rc;
    }
    const std::string bridgeId = copyApiText(id);
    TESSAL_LOGD(kTessalApiTag, "tessalDeleteBridge(%s)", bridgeId.c_str());
    return postDirect("tessalDeleteBridge", [bridgeId](Engine& engine) { engine.deleteBridge(bridgeId.c_str()); });
}

// ---------------------------------------------------------------------------
// Devices, certificate store, version
// ---------------------------------------------------------------------------

const char* tessalGetAudioDevices(void) {
    std::string& text = threadResultText();
    text.clear();
    if (!isApiReady()) {
        if (!isTornDown()) {
            TESSAL_LOGW(kTessalApiTag, "not initialized");
        }
        return text.c_str();
    }
    std::shared_lock<std::shared_mutex> shared(lib().engineUseLock);
    if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
        engine->getAudioDevicesJson(text);
    }
    return text.c_str();
}

int tessalOpenCertStore(const char* fileName, const char* passwordHexByteString) {
    return processCertStore().load(fileName != nullptr ? fileName : "",
                                   passwordHexByteString != nullptr ? passwordHexByteString : "")
               ? TESSAL_RESULT_OK
               : TESSAL_RESULT_GENERAL_FAILURE;
}

const char* tessalGetVersion(void) {
    return Engine::kVersion;
}
