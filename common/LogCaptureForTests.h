/*
 * Installs itself as the process-wide logger for its lifetime and records each line it is given,
 * at any level up to Debug, as level, tag and formatted text. The constructor saves the logger it
 * replaces and the destructor puts that logger back, so captures nested in one scope must end in
 * reverse order. Callers read a copy of the lines through lines() or count(), so the mutex is
 * never held while a test inspects them.
 */
#pragma once

// Test helper: while alive, stands in as the process-wide logger and keeps
// every line (level, tag and formatted message, without the prefix), from any
// thread.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/ConsoleLogger.h"
#include "common/ILogger.h"

namespace TestSupport {

class LogCapture : public ILogger {
public:
    struct Line {
        int level;
        std::string tag;
        std::string text;
    };

    LogCapture() {
        // Raised before the capture installs itself, so debug lines are kept from the first one
        // on.
        setMaxLevel(Debug);
        _previous = Logging::getLogger();
        Logging::setLogger(this);
    }
    ~LogCapture() override { Logging::setLogger(_previous); }

    void d(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(Debug, tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(Info, tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(Warning, tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(Error, tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(Fatal, tag, format, args);
        va_end(args);
    }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }
    // How many lines have exactly this level, tag and text.
    size_t count(int level, const std::string& tag, const std::string& text) {
        size_t n = 0;
        // Works on the copy returned by lines(), so the lock is already released while lines are
        // compared.
        for (const auto& l : lines()) {
            n += (l.level == level && l.tag == tag && l.text == text) ? 1 : 0;
        }
        return n;
    }

private:
    void keep(int level, const char* tag, const char* format, va_list args) {
        if (!isLevelEnabled(level)) {
            return;
        }
        char text[4096];
        // Formats before the lock is taken; text longer than 4095 bytes is cut.
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(_lock);
        // A null tag is stored as the empty text.
        _lines.push_back({level, tag != nullptr ? tag : "", text});
    }

    ILogger* _previous = nullptr;
    std::mutex _lock;
    std::vector<Line> _lines;  // guarded by _lock
};

}  // namespace TestSupport
