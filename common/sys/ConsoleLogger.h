#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/ILogger.h"
#include "common/exec/TaskExecutor.h"
#include "common/sys/SyslogWriter.h"

// The process's logger. A line is formatted on the caller's thread into a
// fixed prefix (local time with milliseconds, process id, thread id and name,
// level letter, tag) and the message, then either handed at once to the
// application's hook or queued to the writer executor "logger", whose one
// thread prints it (coloured, behind an emoji, or plain) on standard output or
// as a 0x02 ... 0x03 record on the output descriptor, and copies it to syslog
// (through a SyslogWriter that keeps its socket, and backs off while there is
// no log daemon).
// Callers never wait for the terminal, and lines of different threads never
// interleave. The writer queue is bounded (kMaxQueuedLines): a flood of lines
// loses lines rather than memory or the callers' time.
class ConsoleLogger : public ILogger {
public:
    // Receives every line (prefix included) instead of the normal output; it
    // runs on the logging thread with the formatting mutex held, so it must not
    // log through this logger.
    using LoggingHook = std::function<void(int32_t level, const char* tag, const char* line)>;

    static constexpr size_t kLineBufferSize = 32769;
    static constexpr size_t kMaxLineBytes = 32768;  // including the terminating NUL
    static constexpr uint64_t kMaxQueuedLines = 8192;

    // Reads TESSAL_LOG_USE_COLORS, TESSAL_LOG_USE_EMOJI and TESSAL_LOG_LEVEL;
    // syslog lines go out under the name once the syslog switch is on.
    explicit ConsoleLogger(const char* name);
    // Writes out the lines still queued, then stops the writer.
    ~ConsoleLogger() override;

    // Also stops the writer; lines still queued are discarded.
    void disableOutput() override;

    // Skips a line whose level is not enabled before formatting anything.
    void writeLine(int32_t level, const char* tag, const char* format, va_list args) override;

    void flush() override;
    void traceEvent(const void* object, const char* tag, const char* eventName) override;
    void setTagExtension(const char* text) override;

    // An empty hook removes it.
    void setLoggingHook(LoggingHook hook);

    bool isColorEnabled() const { return _useColors; }
    bool isEmojiEnabled() const { return _useEmoji; }

private:
    // Writes one line to the descriptor, or standard output, in the level's
    // style. Runs on the writer thread, or on the caller's for the failure text.
    void output(const char* line, size_t length, int32_t level);

    LoggingHook _hook;  // guarded by _formatLock
    std::string _name;
    bool _useColors = true;
    bool _useEmoji = false;
    std::mutex _formatLock;
    std::unique_ptr<char[]> _line;  // guarded by _formatLock
    SyslogWriter _syslog;  // the writer thread's
    TaskExecutor _writer;  // started under _formatLock
};

namespace Logging {

// Writes the line prefix for a given time into buffer (at most size bytes,
// NUL included) and returns the length snprintf reports. Milliseconds are the
// microseconds rounded to the nearest; 1000 moves on to the next second.
int formatLinePrefix(char* buffer, size_t size, const struct timeval& now, int pid, unsigned long threadId,
                     const char* threadName, const char* letter, const char* tag, const char* tagExtension);

}  // namespace Logging
