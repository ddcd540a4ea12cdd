#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#if defined(__GNUC__)
#define TESSAL_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#else
#define TESSAL_PRINTF_FORMAT(fmtIndex, argIndex)
#endif

// The logger interface every component writes through. A line is written when
// its level is at most the maximum level and output is enabled; the level test
// comes first, so a disabled level costs one call and no formatting.
//
// The switches (maximum level, syslog, output, descriptor) are plain atomic
// stores: any thread may flip them and the next line sees the new value.
class ILogger {
public:
    enum Level : int32_t { Fatal = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

    ILogger() = default;
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;
    virtual ~ILogger() = default;

    virtual bool isLevelEnabled(int32_t level) {
        return _outputEnabled.load(std::memory_order_relaxed) && _maxLevel.load(std::memory_order_relaxed) >= level;
    }

    // Stored unchanged; callers check the range.
    virtual void setMaxLevel(int32_t level) { _maxLevel.store(level, std::memory_order_relaxed); }
    virtual int32_t getMaxLevel() { return _maxLevel.load(std::memory_order_relaxed); }

    virtual void enableSyslog(bool enable) { _syslogEnabled.store(enable, std::memory_order_relaxed); }
    virtual bool isSyslogEnabled() { return _syslogEnabled.load(std::memory_order_relaxed); }

    virtual void enableOutput() { _outputEnabled.store(true, std::memory_order_relaxed); }
    virtual void disableOutput() { _outputEnabled.store(false, std::memory_order_relaxed); }
    virtual bool isOutputEnabled() { return _outputEnabled.load(std::memory_order_relaxed); }

    // -1 returns to standard output.
    virtual void setOutputFd(int32_t fd) { _outputFd.store(fd, std::memory_order_relaxed); }
    virtual int32_t getOutputFd() { return _outputFd.load(std::memory_order_relaxed); }

    // One line at debug, info, warning, error and fatal level. The tag names
    // the component ("main", "Engine", "TE" ...); format is printf's. Each
    // hands its arguments on to writeLine().
    void d(const char* tag, const char* format, ...) TESSAL_PRINTF_FORMAT(3, 4);
    void i(const char* tag, const char* format, ...) TESSAL_PRINTF_FORMAT(3, 4);
    void w(const char* tag, const char* format, ...) TESSAL_PRINTF_FORMAT(3, 4);
    void e(const char* tag, const char* format, ...) TESSAL_PRINTF_FORMAT(3, 4);
    void f(const char* tag, const char* format, ...) TESSAL_PRINTF_FORMAT(3, 4);

    // Writes one line at the level (a Level value). The one place a logger
    // decides whether and how a line is written; the level test is its own.
    virtual void writeLine(int32_t level, const char* tag, const char* format, va_list args) = 0;

    // Returns once no line is being formatted; does not wait for queued lines.
    virtual void flush() {}

    // Marks an event of an object without writing a line.
    virtual void traceEvent(const void* object, const char* tag, const char* eventName) {
        (void)object;
        (void)tag;
        (void)eventName;
    }

    // Printed right after the tag in every line; null or empty removes it.
    virtual void setTagExtension(const char* text) {
        std::lock_guard<std::mutex> guard(_tagExtensionLock);
        _tagExtension = (text != nullptr) ? text : "";
    }

protected:
    std::atomic<int32_t> _maxLevel{4};
    std::atomic<bool> _syslogEnabled{false};
    std::mutex _tagExtensionLock;
    std::string _tagExtension;  // guarded by _tagExtensionLock
    std::atomic<bool> _outputEnabled{true};
    std::atomic<int32_t> _outputFd{-1};
};

// The five level functions differ only in their level.
#define TESSAL_ILOGGER_LEVEL_FUNCTION(name, level)                        \
    inline void ILogger::name(const char* tag, const char* format, ...) { \
        va_list args;                                                     \
        va_start(args, format);                                           \
        writeLine(level, tag, format, args);                              \
        va_end(args);                                                     \
    }
TESSAL_ILOGGER_LEVEL_FUNCTION(d, Debug)
TESSAL_ILOGGER_LEVEL_FUNCTION(i, Info)
TESSAL_ILOGGER_LEVEL_FUNCTION(w, Warning)
TESSAL_ILOGGER_LEVEL_FUNCTION(e, Error)
TESSAL_ILOGGER_LEVEL_FUNCTION(f, Fatal)
#undef TESSAL_ILOGGER_LEVEL_FUNCTION
