#pragma once

// Test aid: the base of the loggers tests install to see what was logged. It
// formats every line and hands it to record(); each subclass keeps the lines
// in the form its tests compare.

#include "common/base/ILogger.h"

#include <cstdarg>
#include <cstdio>

namespace TestSupport {

class RecordingLoggerBase : public ILogger {
public:
    void d(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        formatLine(Debug, tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        formatLine(Info, tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        formatLine(Warning, tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        formatLine(Error, tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        formatLine(Fatal, tag, format, args);
        va_end(args);
    }

    // "F", "E", "W", "I" or "D".
    static char levelLetter(int32_t level) { return (level >= Fatal && level <= Debug) ? "FEWID"[level] : '?'; }

protected:
    virtual void record(int32_t level, const char* tag, const char* text) = 0;

private:
    void formatLine(int32_t level, const char* tag, const char* format, va_list args) {
        char text[8192];
        std::vsnprintf(text, sizeof(text), format, args);
        record(level, tag != nullptr ? tag : "", text);
    }
};

}  // namespace TestSupport
