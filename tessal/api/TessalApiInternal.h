#pragma once

// What the flat API's own units share and tests may inspect: the library's
// process-wide state and the internal operations behind the C calls of
// TessalApi.h. Applications include TessalApi.h only.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CertStore;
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
    // The lock of the discovery manager.
    std::recursive_mutex discoveryLock;
    // TESSAL_LOG_ARGS_CLASSES upper-cased; also handed to the argument logging.
    std::string logArgClasses;
    // The process's certificate store (processCertStore(): never destroyed;
    // the teardown closes it). "@certstore://" references resolve against it.
    CertStore* certStore = nullptr;
    // Written by callers' threads, "apiCallQ" and the engine's stop task.
    std::atomic<int32_t> runState{rsStopped};
    // The application's native timer; comes with the native timer calls.
    void* nativeTimerRegistration = nullptr;
    // Cleared and set by platform change notifications; read by router links.
    std::atomic<bool> networkOnline{true};
};

// Null before the one-time initialisation and after the teardown.
GlobalVars* internal_getGlobalVars();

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
