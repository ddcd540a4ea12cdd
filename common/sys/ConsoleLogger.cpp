#include "common/sys/ConsoleLogger.h"

#include <pthread.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/base/Platform.h"
#include "common/base/UtilsText.h"
#include "common/base/UtilsTime.h"

namespace {

struct LevelStyle {
    const char* letter;
    const char* taskName;
    const char* colour;
    const char* emoji;
    int syslogPriority;
};

// Indexed by level: fatal, error, warning, info, debug.
const LevelStyle kStyles[] = {
    {"F", "f", "\x1b[37;1;41m", " \xF0\x9F\x92\x94 ", LOG_EMERG},     // broken heart
    {"E", "e", "\x1b[31;1m", " \xE2\x9D\xA4\xEF\xB8\x8F ", LOG_ERR},  // red heart
    {"W", "w", "\x1b[33;1m", " \xF0\x9F\x92\x9B ", LOG_WARNING},      // yellow heart
    {"I", "i", "\x1b[32;1m", " \xF0\x9F\x92\x9A ", LOG_INFO},         // green heart
    {"D", "d", "\x1b[37m", " \xF0\x9F\x92\x99 ", LOG_DEBUG},          // blue heart
};
const char* const kColourReset = "\x1b[0m";
const char* const kSubmitFailure = "Logger failed to submit the i/o task";

const LevelStyle& styleOf(int32_t level) {
    return kStyles[std::clamp<int32_t>(level, 0, 4)];
}

// The logging switches are on when their value begins with 'Y' or 'y'.
bool envSwitch(const char* name, bool fallback) {
    char value[1024] = {0};
    if (!Utils::getEnv(name, value, sizeof(value)) || value[0] == '\0') {
        return fallback;
    }
    return value[0] == 'Y' || value[0] == 'y';
}

}  // namespace

namespace Logging {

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

ConsoleLogger::ConsoleLogger(const char* name)
    : _name((name != nullptr) ? name : ""), _line(new char[kLineBufferSize]), _syslog(_name) {
    _line[0] = '\0';
    _maxLevel.store(3, std::memory_order_relaxed);
    _syslogEnabled.store(false, std::memory_order_relaxed);

    _useColors = envSwitch("TESSAL_LOG_USE_COLORS", true);
    _useEmoji = envSwitch("TESSAL_LOG_USE_EMOJI", false);

    char value[1024] = {0};
    if (Utils::getEnv("TESSAL_LOG_LEVEL", value, sizeof(value)) && value[0] != '\0') {
        const int32_t level = Utils::toInt32(value, 0);
        if (level >= 0 && level <= 4) {
            _maxLevel.store(level, std::memory_order_relaxed);
        }
    }

}

ConsoleLogger::~ConsoleLogger() {
    // From now on a late line vanishes quietly instead of being reported as a
    // refused post; what is already queued is written out first.
    _writer.setEnabled(false);
    while (_writer.isRunning()) {
        if (_writer.getNormalQueueSize() + _writer.getLowPriorityQueueSize() == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    _writer.stop();
}

void ConsoleLogger::disableOutput() {
    ILogger::disableOutput();
    // Under the formatting lock: a line being formatted right now either
    // finishes its post before the writer stops, or sees output disabled and
    // does not start the writer again.
    std::lock_guard<std::mutex> guard(_formatLock);
    _writer.stop();
}

void ConsoleLogger::flush() {
    std::lock_guard<std::mutex> guard(_formatLock);
}

void ConsoleLogger::traceEvent(const void* object, const char* tag, const char* eventName) {
    (void)object;
    (void)tag;
    (void)eventName;
    std::lock_guard<std::mutex> guard(_formatLock);
}

void ConsoleLogger::setTagExtension(const char* text) {
    std::lock_guard<std::mutex> guard(_formatLock);
    ILogger::setTagExtension(text);
}

void ConsoleLogger::setLoggingHook(LoggingHook hook) {
    std::lock_guard<std::mutex> guard(_formatLock);
    _hook = std::move(hook);
}

void ConsoleLogger::writeLine(int32_t level, const char* tag, const char* format, va_list args) {
    if (!isLevelEnabled(level)) {
        return;
    }
    const LevelStyle& style = styleOf(level);
    std::lock_guard<std::mutex> guard(_formatLock);
    // Output may have been switched off while this caller waited for the
    // lock; the line must then neither be written nor restart the writer.
    if (!_outputEnabled.load(std::memory_order_relaxed)) {
        return;
    }

    struct timeval now {};
    gettimeofday(&now, nullptr);
    char threadName[1024];
    PlatformGetThreadName(threadName, sizeof(threadName));

    char* line = _line.get();
    int prefix;
    {
        std::lock_guard<std::mutex> tagGuard(_tagExtensionLock);
        prefix = Logging::formatLinePrefix(line, kMaxLineBytes, now, Utils::getPid(),
                                           static_cast<unsigned long>(pthread_self()), threadName, style.letter,
                                           (tag != nullptr) ? tag : "", _tagExtension.c_str());
    }
    size_t length;
    if (prefix < 0) {
        line[0] = '\0';
        length = 0;
    } else if (static_cast<size_t>(prefix) >= kMaxLineBytes - 1) {
        // The prefix alone fills the buffer: the message is left out.
        length = kMaxLineBytes - 1;
    } else {
        const size_t room = kMaxLineBytes - static_cast<size_t>(prefix);
        const int written = vsnprintf(line + prefix, room, (format != nullptr) ? format : "", args);
        if (written < 0) {
            line[prefix] = '\0';
            length = static_cast<size_t>(prefix);
        } else {
            length = static_cast<size_t>(prefix) + std::min(static_cast<size_t>(written), room - 1);
        }
    }

    if (_hook) {
        _hook(level, tag, line);
        return;
    }

    if (!_writer.isRunning()) {
        _writer.setName("logger");
        _writer.setMaxQueueDepth(kMaxQueuedLines);
        _writer.start();
    }
    std::string copy(line, length);
    const bool queued = _writer.submit(
        style.taskName,
        [this, copy = std::move(copy), level] {
            output(copy.data(), copy.size(), level);
            if (isSyslogEnabled()) {
                _syslog.write(styleOf(level).syslogPriority, copy.data(), copy.size());
            }
        },
        TaskExecutor::RefuseWhenFull);
    if (!queued) {
        output(kSubmitFailure, strlen(kSubmitFailure), Error);
    }
}

void ConsoleLogger::output(const char* line, size_t length, int32_t level) {
    const int fd = _outputFd.load(std::memory_order_relaxed);
    if (fd != -1) {
        // One record per line: 0x02, the line, 0x03. A failed or short write
        // abandons the record; the next line starts a new one.
        static const char kStart = 0x02;
        static const char kEnd = 0x03;
        if (write(fd, &kStart, 1) != 1) {
            return;
        }
        if (write(fd, line, length) != static_cast<ssize_t>(length)) {
            return;
        }
        if (write(fd, &kEnd, 1) != 1) {
            return;
        }
        fsync(fd);
        return;
    }

    const LevelStyle& style = styleOf(level);
    flockfile(stdout);
    if (_useColors) {
        fputs(style.colour, stdout);
        fwrite(line, 1, length, stdout);
        fputs(kColourReset, stdout);
    } else if (_useEmoji) {
        fputs(style.emoji, stdout);
        fwrite(line, 1, length, stdout);
    } else {
        fwrite(line, 1, length, stdout);
    }
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}
