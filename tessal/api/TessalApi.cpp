// The flat API's library state: the process-wide state, its one-time
// initialisation and teardown, the run state, and the checks and routes every
// call takes. The calls themselves live in the units TessalApiInternal.h
// lists.
//
// Every engine operation requested by the flat API runs as a task on
// "apiCallQ"; events come back through the adapters to "apiNotificationQ".
// Waits point one way: callers wait on "apiCallQ", "apiCallQ" waits on
// "engineMainQ", nothing here waits on "apiNotificationQ".

#include <cctype>
#include <utility>

#include "common/base/LimitedLog.h"
#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/crypto/CertStore.h"
#include "common/crypto/CryptoInit.h"
#include "common/crypto/SslContext.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/ConsoleLogger.h"
#include "tessal/api/ApiCallPacer.h"
#include "tessal/api/NotificationAdapters.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/transport/core/NetworkAvailability.h"

using namespace ApiInternal;

namespace {

// The log tag for this unit's warnings and state messages, including the not-initialized and
// not-started refusals.
constexpr const char* kTessalApiTag = "====TessalInterface====";
constexpr const char* kLoggerName = "com.keltosys.tessal";

}  // namespace

// ---------------------------------------------------------------------------
// Shared by the call units
// ---------------------------------------------------------------------------

namespace ApiInternal {

// Allocated on first use and never deleted, so it outlives static destruction at process exit;
// initialising a function-local static is thread-safe.
LibraryState& lib() {
    static LibraryState* state = new LibraryState();
    return *state;
}

// One buffer per thread, so result text built on one thread never overwrites another thread's.
std::string& threadResultText() {
    thread_local std::string text;
    return text;
}

bool isTornDown() {
    return lib().tornDown.load(std::memory_order_acquire);
}

// Ready only when the initialized flag is set and both queues exist.
bool isApiReady() {
    LibraryState& s = lib();
    return s.initialized.load(std::memory_order_acquire) && s.apiCallQ.load(std::memory_order_acquire) != nullptr &&
           s.apiNotificationQ.load(std::memory_order_acquire) != nullptr;
}

// Returns the error in every case, but stays silent once teardown has begun.
int refuseNotInitialized(const char* function) {
    if (!isTornDown()) {
        TESSAL_LOGW(kTessalApiTag, "not initialized in %s", function);
    }
    return TESSAL_RESULT_NOT_INITIALIZED;
}

// Readiness is checked first, so a library that is not initialised reports NOT_INITIALIZED rather
// than NOT_STARTED.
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

// Null becomes the empty string, so a task never holds a null text.
std::string copyApiText(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The engine is looked up when the task runs, not when it is posted; if there is no engine by
// then, the operation is skipped without error.
std::function<void()> engineTask(std::function<void(Engine&)> operation) {
    return [operation = std::move(operation)] {
        if (Engine* engine = lib().engine.load(std::memory_order_acquire)) {
            operation(*engine);
        }
    };
}

// Posts under the API hold to the call queue that the hold provides, and returns whatever
// withApiHold returns.
int postDirect(const char* name, std::function<void(Engine&)> operation) {
    return withApiHold(name, [&](const ApiHold& hold) {
        hold.callQueue()->submit(name, engineTask(std::move(operation)));
        return TESSAL_RESULT_OK;
    });
}

// Refuses before copying if the library is not ready and started; otherwise the text is copied at
// once, because the caller's buffer may be gone before the task runs.
int postTextCall(const char* call, const char* text, void (Engine::*operation)(const char*)) {
    const int checked = checkReadyAndStarted(call);
    if (checked != TESSAL_RESULT_OK) {
        return checked;
    }
    std::string copy = copyApiText(text);
    // Among the texts: group ids and service keys, which may come from outside.
    TESSAL_LOGD(kTessalApiTag, "%s(%s)", call, LimitedLog::Quoted(copy).c_str());
    // The copy moves into the task, which owns it until the engine call returns.
    return postDirect(call, [copy = std::move(copy), operation](Engine& engine) { (engine.*operation)(copy.c_str()); });
}

int postPaced(const char* name, std::function<void(Engine&)> operation) {
    // The pacer posts to "apiCallQ" on this thread: under the hold too.
    return withApiHold(name, [&](const ApiHold&) {
        // If the pacer refuses the call, nothing is posted and the result is GENERAL_FAILURE.
        return submitPacedApiCall(name, engineTask(std::move(operation))) ? TESSAL_RESULT_OK
                                                                          : TESSAL_RESULT_GENERAL_FAILURE;
    });
}

// Tag and line are moved into the task, and the hook is read only when the task runs, so a hook
// cleared in the meantime receives nothing.
void postLogLineLocked(TaskExecutor* queue, int32_t level, std::string tag, std::string line) {
    queue->submit("internalLoggingHook", [level, tag = std::move(tag), line = std::move(line)] {
        if (TessalLoggingHook hook = lib().applicationHook.load(std::memory_order_acquire)) {
            hook(level, tag.c_str(), line.c_str());
        }
    });
}

}  // namespace ApiInternal

// ---------------------------------------------------------------------------
// Library state
// ---------------------------------------------------------------------------

const char* runStateName(int32_t state) {
    // Names the run states for the transition log; any other value is shown as "***UNKNOWN***".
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

// Without globals (before initialisation or after teardown), the run state reads as rsStopped.
int32_t internal_getRunState() {
    GlobalVars* globals = internal_getGlobalVars();
    return globals != nullptr ? globals->runState.load(std::memory_order_acquire) : static_cast<int32_t>(rsStopped);
}

void internal_setRunState(int32_t state) {
    GlobalVars* globals = internal_getGlobalVars();
    if (globals == nullptr) {
        return;
    }
    // exchange returns the previous state, so only real changes are logged, and never during
    // teardown.
    const int32_t previous = globals->runState.exchange(state, std::memory_order_acq_rel);
    if (previous != state && !isTornDown()) {
        TESSAL_LOGI(kTessalApiTag, "run state transitioning from %s to %s", runStateName(previous),
                    runStateName(state));
    }
}

// Returns true at once if already initialised, so only the first call sets anything up.
bool internal_initializeLibrary() {
    LibraryState& s = lib();
    if (s.initialized.load(std::memory_order_acquire)) {
        return true;
    }
    // The flag is set before setup finishes, so a concurrent second call returns true at once.
    s.initialized.store(true, std::memory_order_release);
    s.tornDown.store(false, std::memory_order_release);

    // Touch the never-destroyed objects now, before anything can be torn down.
    (void)processApiCallPacer();
    (void)processEngineNotifications();
    (void)processGroupNotifications();
    (void)processBridgeNotifications();
    (void)processKeltohubNotifications();

    internal_installPlatformServiceBrowser();
    auto* globals = new GlobalVars();
    globals->certStore = &processCertStore();
    // Globals are filled before being published with a release store, so readers that acquire them
    // see the cert store.
    NetworkAvailability::set(true);
    s.globals.store(globals, std::memory_order_release);
    s.trafficLogging.store(false);

    // If platform setup fails, the globals are withdrawn and freed, and the call reports failure.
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

    // One zero-filled buffer serves every variable below; it is reset before each later read.
    char value[4096] = {0};
    if (Utils::getEnv("TESSAL_LOG_SYSLOG", value, sizeof(value))) {
        // Only a value starting with Y or y keeps syslog on; any other value turns it off.
        s.logger->enableSyslog(value[0] == 'Y' || value[0] == 'y');
    }

    // Kept here and handed to the argument logging by tessalInitialize, before
    // any engine exists: at load time the logging unit's own state may not be
    // constructed yet.
    value[0] = '\0';
    if (Utils::getEnv("TESSAL_LOG_ARGS_CLASSES", value, sizeof(value)) && value[0] != '\0') {
        // Upper-cases the class list, so "engine" is stored as "ENGINE".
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

    // Cleared first, so without the variable the trusted root locations are set to none (nullptr).
    Crypto::setTrustedRootCertificateLocations(nullptr);
    value[0] = '\0';
    if (Utils::getEnv("TESSAL_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", value, sizeof(value)) && value[0] != '\0') {
        std::vector<std::string> locations;
        std::string location;
        // Splits on ';' and skips empty pieces; "a;;b;" gives {"a", "b"}.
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

    // Called only once setup has got this far; it is never called when platform setup fails.
    EventCallbacks::setLibraryReady();

    G711::buildLinearToAlawTable();
    G711::buildLinearToUlawTable();
    G711::buildAlawToLinearTable();
    G711::buildUlawToLinearTable();
    return true;
}

// Does nothing unless initialised; tornDown is set first, so the stop and shutdown below log no
// refusals or state changes.
void internal_deinitializeLibrary() {
    LibraryState& s = lib();
    if (!s.initialized.load(std::memory_order_acquire)) {
        return;
    }
    s.tornDown.store(true, std::memory_order_release);

    // Stops the engine before shutting down.
    _internal_tessalStop(true);
    tessalShutdown();
    // What the pacer still holds is dropped unrun.
    processApiCallPacer().shutdown();

    s.initialized.store(false, std::memory_order_release);

    processCertStore().close();
    Crypto::deinitialize();

    // The global logger is cleared only while it is still this one, then this one is deleted.
    if (s.logger != nullptr) {
        if (Logging::getLogger() == s.logger) {
            Logging::setLogger(nullptr);
        }
        delete s.logger;
        s.logger = nullptr;
    }
    PlatformDeinitialize();

    {
        // Queued log lines are discarded under the same lock that internal_getPendingLogLineCount
        // takes.
        std::lock_guard<std::mutex> guard(s.hookLock);
        s.pendingLines.clear();
    }

    // exchange detaches the globals before deleting them, so later getters see null and the run
    // state reads as rsStopped.
    GlobalVars* globals = s.globals.exchange(nullptr, std::memory_order_acq_rel);
    delete globals;
}
