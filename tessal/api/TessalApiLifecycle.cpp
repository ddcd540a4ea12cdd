// The flat API's lifecycle: the library's load-time initialisation and exit
// teardown, and tessalInitialize, tessalStart, tessalStop, tessalShutdown and
// the watchdog switch.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoInit.h"
#include "common/exec/TaskExecutor.h"
#include "common/net/UtilsSockets.h"
#include "common/sys/LogArgs.h"
#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "tessal/api/ApiCallPacer.h"
#include "tessal/api/NotificationAdapters.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"

#ifndef TESSAL_BUILD_HOST
#define TESSAL_BUILD_HOST "unknown"
#endif

using namespace ApiInternal;

namespace {

constexpr const char* kTessalApiLifecycleTag = "====TessalInterface====";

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

// The library's load-time initialisation and exit teardown. They sit in the
// unit of tessalInitialize, which every client links, so a static link runs
// them too: keep them here.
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

// tessalInitialize's or tessalShutdown's claim on useLock: from its making to
// its end every new hold refuses (LibraryState::changing), and exclusiveUse
// waits for the holds already taken.
class LifecycleChange {
public:
    LifecycleChange() { lib().changing.store(true, std::memory_order_release); }
    ~LifecycleChange() { lib().changing.store(false, std::memory_order_release); }
    LifecycleChange(const LifecycleChange&) = delete;
    LifecycleChange& operator=(const LifecycleChange&) = delete;

    std::unique_lock<std::shared_mutex> exclusiveUse() { return std::unique_lock<std::shared_mutex>(lib().useLock); }
};

}  // namespace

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
    TESSAL_LOGD(kTessalApiLifecycleTag, "tessalInitialize");

    int osMajor = 0;
    int osMinor = 0;
    int osPatch = 0;
    Utils::getOsVersion(osMajor, osMinor, osPatch);

    if (!Crypto::isInitialized()) {
        TESSAL_LOGE(kTessalApiLifecycleTag, "crypto module initialization failed");
        return TESSAL_RESULT_CRYPTO_MODULE_INITIALIZATION_FAILED;
    }

    char cwd[4096] = {0};
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        std::strcpy(cwd, "./");
    }

    if (s.apiCallQ.load() != nullptr || s.apiNotificationQ.load() != nullptr) {
        TESSAL_LOGE(kTessalApiLifecycleTag, "already initialized");
        return TESSAL_RESULT_ALREADY_INITIALIZED;
    }

    TESSAL_LOGI(kTessalApiLifecycleTag,
                "Tessal Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, pid=%d, "
                "cwd='%s', crypto='%s'",
                Engine::kVersion, "[RELEASE]", "linux_x64", osMajor, osMinor, osPatch, __DATE__, __TIME__,
                TESSAL_BUILD_HOST, Utils::getCpuCount(), Utils::getMaxOpenFiles(), static_cast<int>(getpid()), cwd,
                Crypto::getOpenSslVersion().c_str());

    ConfigurationObjects::EnginePolicy policy;
    if (!policy.deserialize(enginePolicyJson != nullptr ? enginePolicyJson : "")) {
        TESSAL_LOGE(kTessalApiLifecycleTag, "cannot deserialize engine policy '%s'",
                    describeJsonFailure(enginePolicyJson).c_str());
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }

    ConfigurationObjects::Identity identity;
    if (!identity.deserialize(userIdentityJson != nullptr ? userIdentityJson : "")) {
        // The identity holds no secret: the text itself, as given.
        TESSAL_LOGE(kTessalApiLifecycleTag, "cannot deserialize user identity '%s'",
                    userIdentityJson != nullptr ? userIdentityJson : "");
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }

    if (policy.networking.defaultNic.empty()) {
        Utils::NicInfo nic;
        if (!Utils::getFirstViableNic(nic, AF_INET, policy.networking.requireMulticast)) {
            TESSAL_LOGF(kTessalApiLifecycleTag, "no viable nics found - following nics are present:");
            for (const auto& present : Utils::getNics()) {
                TESSAL_LOGF(kTessalApiLifecycleTag,
                            "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                            "supportsMulticast=%d",
                            present.name.c_str(), present.friendlyName.c_str(), present.description.c_str(),
                            present.family, joinAddresses(present).c_str(), present.available ? 1 : 0,
                            present.isLoopback ? 1 : 0, present.supportsMulticast ? 1 : 0);
            }
            return TESSAL_RESULT_GENERAL_FAILURE;
        }
        TESSAL_LOGI(kTessalApiLifecycleTag,
                    "nic: name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
                    "supportsMulticast=%d",
                    nic.name.c_str(), nic.friendlyName.c_str(), nic.description.c_str(), nic.family,
                    joinAddresses(nic).c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
                    nic.supportsMulticast ? 1 : 0);
        policy.networking.defaultNic = nic.name;
    }

    // Calls refuse until the executors and the engine are all in place: none
    // may find the library ready while the engine is still being built.
    LifecycleChange change;
    std::unique_lock<std::shared_mutex> exclusive = change.exclusiveUse();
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
    // Held to the end: the start waits on "apiCallQ" and then posts the
    // started event to "apiNotificationQ".
    return withApiHold("tessalStart", [](const ApiHold& hold) {
        GlobalVars* globals = internal_getGlobalVars();
        int32_t current = globals->runState.load(std::memory_order_acquire);
        do {
            if (current == rsStarting || current == rsStarted) {
                TESSAL_LOGW(kTessalApiLifecycleTag, "already started or starting in %s", "tessalStart");
                return TESSAL_RESULT_ALREADY_STARTED;
            }
        } while (!globals->runState.compare_exchange_weak(current, rsStarting, std::memory_order_acq_rel));
        if (!isTornDown()) {
            TESSAL_LOGI(kTessalApiLifecycleTag, "run state transitioning from %s to %s", runStateName(current),
                        runStateName(rsStarting));
        }
        TESSAL_LOGD(kTessalApiLifecycleTag, "tessalStart");

        hold.callQueue()->submitAndWait("tessalStart", engineTask([](Engine& engine) { (void)engine.start(); }));

        internal_setRunState(rsStarted);
        processEngineNotifications().onEngineStarted("");
        return TESSAL_RESULT_OK;
    });
}

int tessalStop(void) {
    if (!isApiReady()) {
        return refuseNotInitialized("tessalStop");
    }
    TESSAL_LOGD(kTessalApiLifecycleTag, "tessalStop");
    const int32_t state = internal_getRunState();
    if (state == rsStopped || state == rsStopping) {
        TESSAL_LOGW(kTessalApiLifecycleTag, "already stopped or stopping in %s", "tessalStop");
        return TESSAL_RESULT_NOT_STARTED;
    }
    return _internal_tessalStop(false);
}

namespace {

// The stop's own steps on the given "apiCallQ": rsStopping, then the task
// that deletes the groups, stops the engine and sets rsStopped. -5 when
// already stopped or stopping.
int postStop(TaskExecutor& callQ) {
    GlobalVars* globals = internal_getGlobalVars();
    int32_t current = globals->runState.load(std::memory_order_acquire);
    do {
        if (current == rsStopped || current == rsStopping) {
            return TESSAL_RESULT_NOT_STARTED;
        }
    } while (!globals->runState.compare_exchange_weak(current, rsStopping, std::memory_order_acq_rel));
    if (!isTornDown()) {
        TESSAL_LOGI(kTessalApiLifecycleTag, "run state transitioning from %s to %s", runStateName(current),
                    runStateName(rsStopping));
    }

    const bool posted = callQ.submit("_internal_tessalStop", [] {
        if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
            engine->deleteAllGroups();
            engine->stop();
        }
        internal_setRunState(rsStopped);
    });
    if (!posted) {
        internal_setRunState(rsStopped);
    }
    return TESSAL_RESULT_OK;
}

// Until the stop has run. A start may follow a stop that has not finished
// (from rsStopping); when one overtakes it the wait ends too, rather than
// never: that start wins.
void waitForStopped() {
    for (;;) {
        const int32_t state = internal_getRunState();
        if (state == rsStopped || state == rsStarting || state == rsStarted) {
            return;
        }
        TESSAL_LOGD(kTessalApiLifecycleTag, "_internal_tessalStop waiting for stopped state");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int _internal_tessalStop(bool wait) {
    TESSAL_LOGD(kTessalApiLifecycleTag, "_internal_tessalStop");
    // Refused silently: tessalStop has checked and logged for itself, the
    // teardown needs no line.
    const int result = withApiHoldOr([] { return TESSAL_RESULT_NOT_INITIALIZED; },
                                     [](const ApiHold& hold) { return postStop(*hold.callQueue()); });
    if (result == TESSAL_RESULT_OK && wait) {
        waitForStopped();
    }
    return result;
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
    TESSAL_LOGD(kTessalApiLifecycleTag, "tessalShutdown");

    // First the callers lose "apiCallQ": the exclusive hold waits for every
    // call still using it, and from then on every call refuses as not
    // initialised, so nothing can start the engine again or post behind the
    // shutdown task. The pacer lets go of the executor too.
    LifecycleChange change;
    TaskExecutor* callQ;
    {
        std::unique_lock<std::shared_mutex> exclusive = change.exclusiveUse();
        callQ = s.apiCallQ.exchange(nullptr, std::memory_order_acq_rel);
        processApiCallPacer().setExecutor(nullptr);
    }

    TESSAL_LOGD(kTessalApiLifecycleTag, "_internal_tessalStop");
    if (postStop(*callQ) == TESSAL_RESULT_OK) {
        waitForStopped();
    }
    processApiCallPacer().shutdown();

    callQ->submitAndWait("tessalShutdown", [] {
        Engine* engine = lib().engine.exchange(nullptr, std::memory_order_acq_rel);
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
        }
    });
    callQ->stop();
    delete callQ;

    // "apiNotificationQ" carried the engine's last events; with the engine
    // gone only the logging hook and late calls can reach it.
    TaskExecutor* notificationQ;
    {
        std::unique_lock<std::shared_mutex> exclusive = change.exclusiveUse();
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
    return withApiHold("tessalEnableWatchdog", [enable](const ApiHold& hold) {
        TESSAL_LOGD(kTessalApiLifecycleTag, "tessalEnableWatchdog(%d)", enable);
        hold.callQueue()->submit("tessalEnableWatchdog",
                                 engineTask([on = enable != 0](Engine& engine) { engine.enableWatchdog(on); }),
                                 TaskExecutor::AtHead);
        return TESSAL_RESULT_OK;
    });
}
