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

// Shorthands that skip the line when no process-wide logger exists or its
// level is off. The level is tested before the arguments are evaluated, so an
// argument made only for the line (an escaped id, a serialised document)
// costs nothing while its level is off.
#define TESSAL_LOG_AT(level, method, tag, ...)                                     \
    do {                                                                           \
        ILogger* tessalLog_ = Logging::getLogger();                                \
        if (tessalLog_ != nullptr && tessalLog_->isLevelEnabled(ILogger::level)) { \
            tessalLog_->method(tag, __VA_ARGS__);                                  \
        }                                                                          \
    } while (0)
#define TESSAL_LOGD(tag, ...) TESSAL_LOG_AT(Debug, d, tag, __VA_ARGS__)
#define TESSAL_LOGI(tag, ...) TESSAL_LOG_AT(Info, i, tag, __VA_ARGS__)
#define TESSAL_LOGW(tag, ...) TESSAL_LOG_AT(Warning, w, tag, __VA_ARGS__)
#define TESSAL_LOGE(tag, ...) TESSAL_LOG_AT(Error, e, tag, __VA_ARGS__)
#define TESSAL_LOGF(tag, ...) TESSAL_LOG_AT(Fatal, f, tag, __VA_ARGS__)
