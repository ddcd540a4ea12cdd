#pragma once

// The process-wide logger and the shorthands every component logs through.
// This header is all a file that writes a line needs: it pulls in the logger
// interface and nothing else. Start-up code creates the logger (a
// ConsoleLogger, from common/sys) and sets it here.

#include "common/base/ILogger.h"

namespace Logging {

// The process-wide logger, or null before it is set and after it is cleared.
// Setting does not transfer ownership; the owner clears it before deleting.
ILogger* getLogger();
void setLogger(ILogger* logger);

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
