#include "common/base/Logging.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>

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

int formatLinePrefix(char* buffer, size_t size, const struct timeval& now, int pid, unsigned long threadId,
                     const char* threadName, const char* letter, const char* tag, const char* tagExtension) {
    time_t seconds = now.tv_sec;
    long millis = lrint(static_cast<double>(now.tv_usec) / 1000.0);
    if (millis >= 1000) {
        seconds += 1;
        millis -= 1000;
    }
    struct tm parts {};
    localtime_r(&seconds, &parts);
    return snprintf(buffer, size, "%4d-%02d-%02d %02d:%02d:%02d.%03d [%d/0x%08lx-%16s] %s/%s%s: ", parts.tm_year + 1900,
                    parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                    static_cast<int>(millis), pid, threadId, threadName, letter, tag, tagExtension);
}

}  // namespace Logging
