#pragma once

// What the flat API's own units share and tests may inspect: the library's
// process-wide state and the internal operations behind the C calls of
// TessalApi.h. Applications include TessalApi.h only.
//
// The units: TessalApi.cpp (library state, its initialisation and teardown,
// the checks and routes every call takes),
// TessalApiLifecycle.cpp (load-time
// initialisation, tessalInitialize to tessalShutdown), TessalApiGroups.cpp
// (group and bridge calls), TessalApiLogging.cpp (logging calls, version),
// TessalApiDevices.cpp (audio and network devices, file recordings),
// TessalApiTimers.cpp (the native timer and PCM power tracking),
// TessalApiRecordings.cpp (signed recordings), TessalApiPlatform.cpp
// (platform notices and services, the platform service browser),
// TessalApiCertStore.cpp (the certificate store, encryption, certificates and
// signatures), TessalApiMissions.cpp (missions, the mission id, the FIPS
// switch, the hardware report).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessal/api/TessalApi.h"
#include "tessal/discovery/DiscoveryShared.h"

class ApplicationHighResTimerNotification;
class CertStore;
class ConsoleLogger;
class Engine;
class ILogger;
class TaskExecutor;

// The engine's run state as the flat API sees it.
enum RunState_t : int32_t { rsStopped = 0, rsStarting = 1, rsStarted = 2, rsStopping = 3 };

// "rsStopped" ... "rsStopping", or "***UNKNOWN***".
const char* runStateName(int32_t state);

// The library's process-wide state, created by the one-time initialisation
// and deleted by the teardown.
struct GlobalVars {
    // The lock of the discovery managers, which lives with them
    // (tessal/discovery/DiscoveryShared.h).
    std::recursive_mutex& discoveryLock = Discovery::sharedState().lock;
    // TESSAL_LOG_ARGS_CLASSES upper-cased; also handed to the argument logging.
    std::string logArgClasses;
    // The process's certificate store (processCertStore(): never destroyed;
    // the teardown closes it). "@certstore://" references resolve against it.
    CertStore* certStore = nullptr;
    // Written by callers' threads, "apiCallQ" and the engine's stop task.
    std::atomic<int32_t> runState{rsStopped};
    // The application's native timer, with the library's reference; null when
    // none. Swapped and read atomically: registrations on several threads
    // settle on one, and a tick reads it on "engineMainQ". The teardown's
    // deletion of this state lets a registration still recorded go.
    std::atomic<ApplicationHighResTimerNotification*> nativeTimerRegistration{nullptr};
    ~GlobalVars();
    // The network-available flag lives with the router links, which may not
    // see this layer: tessal/transport/core/NetworkAvailability.h.
};

// Null before the one-time initialisation and after the teardown.
GlobalVars* internal_getGlobalVars();

// The requests discovery makes of the platform's service browser: on this
// platform each only logs, at the fatal level, that it is not served.
void PlatformRequestBeginServiceDiscovery(const char* serviceType, uint64_t context);
void PlatformRequestEndServiceDiscovery(const char* serviceType, uint64_t context);
// Hands the two requests to discovery; part of the one-time initialisation.
void internal_installPlatformServiceBrowser();

// The one-time initialisation (load time; tessalInitialize calls it again and
// it then does nothing) and the teardown at process exit.
bool internal_initializeLibrary();
void internal_deinitializeLibrary();

// Changes the run state, logging the change unless the library is being torn
// down.
void internal_setRunState(int32_t state);
int32_t internal_getRunState();

// The common stop of tessalStop, tessalShutdown and the teardown; with wait
// set it returns once the run state is rsStopped.
int _internal_tessalStop(bool wait);

// Installed in the engine as its stopped callback; runs on "engineMainQ" at
// the end of the engine's stop: delivers onEngineStopped, then rsStopped.
void internal_notifyEngineStopped();

// The process-wide logger, or null.
ILogger* internal_getLogger();

// The hook the library installs in the logger: runs under the logger's mutex,
// so it never logs; posts the line to "apiNotificationQ", or holds it while
// that executor does not exist.
void internalLoggingHook(int32_t level, const char* tag, const char* line);

// True once the library-initialised flag is set and both API executors exist.
bool internal_isApiReady();
// True while the teardown at process exit runs (refusals are then silent).
bool internal_isTornDown();

// The API executors and the engine; null when absent.
TaskExecutor* internal_getApiCallQ();
TaskExecutor* internal_getApiNotificationQ();
Engine* internal_getEngine();

// The TESSAL_LOG_ALL_TRAFFIC switch as read by the one-time initialisation.
bool internal_isTrafficLoggingOn();

// How many log lines wait for "apiNotificationQ" to exist.
size_t internal_getPendingLogLineCount();

// ---- Shared by the units of the flat API, nothing else; each unit takes the
// namespace in whole (using namespace ApiInternal) ----
namespace ApiInternal {

// A log line that waits for "apiNotificationQ" to exist.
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

    // The two API executors and the engine. A call on an application's
    // thread reads them only under an ApiHold (useLock shared, taken through
    // withApiHold) and uses what it read only while it holds it.
    // tessalInitialize holds useLock exclusively until the engine is built,
    // so no call finds the library ready before then; tessalShutdown clears
    // the executors' pointers under it before it stops and deletes anything,
    // so a call either is done with them before they go or finds the library
    // not initialised. Tasks on "apiCallQ" read the engine without a hold: it
    // is deleted by a task on that queue. The engine's own threads post to
    // "apiNotificationQ" without one: the engine is gone before that executor
    // is.
    std::atomic<TaskExecutor*> apiCallQ{nullptr};
    // Also written under hookLock, so that the logging hook never posts to an
    // executor that shutdown is about to delete.
    std::atomic<TaskExecutor*> apiNotificationQ{nullptr};
    std::atomic<Engine*> engine{nullptr};  // written by tasks on "apiCallQ"
    std::shared_mutex useLock;
    // Set while tessalInitialize or tessalShutdown waits for or holds useLock
    // exclusively: a new ApiHold then refuses at once instead of queueing for
    // the lock, which lets readers in ahead of a waiting writer; a steady
    // stream of calls cannot keep the change waiting.
    std::atomic<bool> changing{false};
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

// The library's state (built on first use, never destroyed).
LibraryState& lib();

bool isApiReady();

// A call's hold on the API executors and the engine (see LibraryState): taken
// before the ready check and kept for as long as the call uses what it found.
// Calls take it through withApiHold; one hold per call, never a second one
// inside it (a shared_mutex is not recursive).
class ApiHold {
public:
    ApiHold() {
        if (!lib().changing.load(std::memory_order_acquire)) {
            _shared = std::shared_lock<std::shared_mutex>(lib().useLock);
        }
    }
    // Initialised, and no initialisation or shutdown under way when the hold
    // was taken (one that began since waits for the hold to end).
    bool ready() const { return _shared.owns_lock() && isApiReady(); }
    // Meaningful only while ready().
    TaskExecutor* callQueue() const { return lib().apiCallQ.load(std::memory_order_acquire); }
    Engine* engine() const { return lib().engine.load(std::memory_order_acquire); }

private:
    std::shared_lock<std::shared_mutex> _shared;
};

// Logs "not initialized in <function>" (unless torn down); the result code.
int refuseNotInitialized(const char* function);

// Every call that reaches "apiCallQ", "apiNotificationQ" or the engine from
// an application's thread goes through here: operation(hold) runs under a
// hold of a ready library and gives the call's result; otherwise refused()
// gives it.
template <typename Refusal, typename Operation>
auto withApiHoldOr(Refusal&& refused, Operation&& operation) {
    ApiHold hold;
    if (!hold.ready()) {
        return refused();
    }
    return operation(static_cast<const ApiHold&>(hold));
}

// The usual form: the refusal of an uninitialised library under the call's
// name.
template <typename Operation>
int withApiHold(const char* call, Operation&& operation) {
    return withApiHoldOr([call] { return refuseNotInitialized(call); }, std::forward<Operation>(operation));
}

// The result text of the text calls, one per thread.
std::string& threadResultText();

bool isTornDown();

// The two checks of every group and bridge call: initialised, then started.
int checkReadyAndStarted(const char* function);

std::string copyApiText(const char* text);

// A task for "apiCallQ" that calls the engine as it is when the task runs; a
// task that finds no engine (shut down meanwhile) does nothing.
std::function<void()> engineTask(std::function<void(Engine&)> operation);
// The two routes take the call's hold (withApiHold): a shutdown that overtook
// the call's own checks gives the refusal of an uninitialised library (-2,
// the name is the call's).
// Direct route: otherwise 0, whether or not "apiCallQ" took the task.
int postDirect(const char* name, std::function<void(Engine&)> operation);
// A direct call with one text argument: both checks, the copy (null as
// empty), the debug line "<call>(<text>)" and the task named after the call,
// which hands the copy to the engine's operation.
int postTextCall(const char* call, const char* text, void (Engine::*operation)(const char*));
// Paced route: the topology lane; -4 when the pacer refuses.
int postPaced(const char* name, std::function<void(Engine&)> operation);

// Posts one line to the hook executor; hookLock held.
void postLogLineLocked(TaskExecutor* queue, int32_t level, std::string tag, std::string line);

}  // namespace ApiInternal
