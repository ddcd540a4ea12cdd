// The flat API's logging calls: level, hook, tag extension, syslog and the
// application's own lines; and the version.

#include <mutex>

#include "common/base/ILogger.h"
#include "common/sys/ConsoleLogger.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"

using namespace ApiInternal;

// ---------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------

void internalLoggingHook(int32_t level, const char* tag, const char* line) {
    // Runs under the logger's mutex: copy and post, never log.
    LibraryState& s = lib();
    // The hook lock orders this against tessalInitialize, which flushes pendingLines and stores
    // the queue under the same lock, and against tessalShutdown, which swaps the queue to null
    // under it. So a line is never posted ahead of older pending lines, and never posted to a
    // deleted executor.
    std::lock_guard<std::mutex> guard(s.hookLock);
    TaskExecutor* queue = s.apiNotificationQ.load(std::memory_order_acquire);
    if (queue != nullptr) {
        postLogLineLocked(queue, level, copyApiText(tag), copyApiText(line));
    } else {
        // With no queue yet (before tessalInitialize) or any more (after tessalShutdown), the line
        // waits here. The next tessalInitialize posts it in arrival order.
        s.pendingLines.push_back(PendingLine{level, copyApiText(tag), copyApiText(line)});
    }
}

int tessalSetLogLevel(int level) {
    // Only levels from Fatal through Debug are accepted. Anything outside that range changes
    // nothing.
    if (level < ILogger::Fatal || level > ILogger::Debug) {
        return TESSAL_RESULT_INVALID_PARAMETERS;
    }
    if (ILogger* logger = internal_getLogger()) {
        logger->setMaxLevel(level);
    }
    return TESSAL_RESULT_OK;
}

// A non-null hook is stored and the logger is pointed at internalLoggingHook. If the logger is not
// a ConsoleLogger, the hook is stored but never fed. Null detaches the logger's hook but leaves
// the stored hook as it was.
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
        // Null and an empty string both clear the extension.
        logger->setTagExtension((tagExtension != nullptr && tagExtension[0] != '\0') ? tagExtension : nullptr);
    }
    return TESSAL_RESULT_OK;
}

int tessalEnableSyslog(int enable) {
    if (ILogger* logger = internal_getLogger()) {
        // Only exactly 1 enables syslog. Any other value, 2 included, disables it.
        logger->enableSyslog(enable == 1);
    }
    return TESSAL_RESULT_OK;
}

int tessalLogMsg(int level, const char* tag, const char* msg) {
    // Unlike the other logging calls, this one needs an initialised library.
    if (!isApiReady()) {
        return refuseNotInitialized("tessalLogMsg");
    }
    ILogger* logger = internal_getLogger();
    if (logger == nullptr) {
        return TESSAL_RESULT_OK;
    }
    const char* t = tag != nullptr ? tag : "";
    const char* m = msg != nullptr ? msg : "";
    // The message always goes through "%s", so a '%' in it is never read as a format. An unknown
    // level, for example 7, is logged as Fatal and names the level.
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

const char* tessalGetVersion(void) {
    return Engine::kVersion;
}
