#pragma once

// The process-wide logger and the shorthands every component logs through.
// This header is all a file that writes a line needs: it pulls in the logger
// interface and nothing else. Start-up code creates the logger (a
// ConsoleLogger, from common/sys) and sets it here.

#include <sys/time.h>

#include <cstddef>

#include "common/base/ILogger.h"

namespace Logging {

// The process-wide logger, or null before it is set and after it is cleared.
// Setting does not transfer ownership; the owner clears it before deleting.
ILogger* getLogger();
void setLogger(ILogger* logger);

// Writes the line prefix for a given time into buffer (at most size bytes,
// NUL included) and returns the length snprintf reports. Milliseconds are the
// microseconds rounded to the nearest; 1000 moves on to the next second.
int formatLinePrefix(char* buffer, size_t size, const struct timeval& now, int pid, unsigned long threadId,
                     const char* threadName, const char* letter, const char* tag, const char* tagExtension);

}  // namespace Logging

// Shorthands that skip the line when no process-wide logger exists.
#define TESSAL_LOGD(tag, ...)                             \
    do {                                                  \
        if (ILogger* tessalLog_ = Logging::getLogger()) { \
            tessalLog_->d(tag, __VA_ARGS__);              \
        }                                                 \
    } while (0)
#define TESSAL_LOGI(tag, ...)                             \
    do {                                                  \
        if (ILogger* tessalLog_ = Logging::getLogger()) { \
            tessalLog_->i(tag, __VA_ARGS__);              \
        }                                                 \
    } while (0)
#define TESSAL_LOGW(tag, ...)                             \
    do {                                                  \
        if (ILogger* tessalLog_ = Logging::getLogger()) { \
            tessalLog_->w(tag, __VA_ARGS__);              \
        }                                                 \
    } while (0)
#define TESSAL_LOGE(tag, ...)                             \
    do {                                                  \
        if (ILogger* tessalLog_ = Logging::getLogger()) { \
            tessalLog_->e(tag, __VA_ARGS__);              \
        }                                                 \
    } while (0)
#define TESSAL_LOGF(tag, ...)                             \
    do {                                                  \
        if (ILogger* tessalLog_ = Logging::getLogger()) { \
            tessalLog_->f(tag, __VA_ARGS__);              \
        }                                                 \
    } while (0)
