/*
 * Keeps the process-wide logger in an atomic; the release store and acquire load publish it
 * between threads.
 */
#include "common/base/Logging.h"

#include <atomic>

namespace {

std::atomic<ILogger*> g_processLogger{nullptr};

}  // namespace

namespace Logging {

ILogger* getLogger() {
    return g_processLogger.load(std::memory_order_acquire);
}

void setLogger(ILogger* logger) {
    g_processLogger.store(logger, std::memory_order_release);
}

}  // namespace Logging
