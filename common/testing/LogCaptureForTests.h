#pragma once

// Test aid: the one logger tests install to see what was logged. While alive
// it is the process-wide logger; it keeps every line its level lets through
// (level, tag, formatted message and the name of the thread that wrote it,
// without the console prefix), from any thread, and gives the previous logger
// back when it goes. It can also be handed to a function that takes a logger.
// With EchoToStderr each line is printed as well, as "<letter>/<tag>: <text>"
// on standard error, where death tests and stderr captures look for it.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/Logging.h"
#include "common/base/Platform.h"

namespace TestSupport {

class LogCapture : public ILogger {
public:
    enum Echo_t { Quiet, EchoToStderr };

    struct Line {
        int32_t level;
        std::string tag;
        std::string text;
        std::string thread;  // the name of the thread that logged the line

        // "<letter>/<tag>: <text>", the letter one of "FEWID".
        std::string joined() const { return std::string(1, levelLetter(level)) + "/" + tag + ": " + text; }
    };

    explicit LogCapture(Echo_t echo = Quiet) : _echo(echo) {
        setMaxLevel(Debug);
        _previous = Logging::getLogger();
        Logging::setLogger(this);
    }
    ~LogCapture() override { Logging::setLogger(_previous); }

    static char levelLetter(int32_t level) { return (level >= Fatal && level <= Debug) ? "FEWID"[level] : '?'; }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

    // How many lines have exactly this level, tag and text.
    size_t count(int32_t level, const std::string& tag, const std::string& text) {
        size_t n = 0;
        for (const auto& l : lines()) {
            n += (l.level == level && l.tag == tag && l.text == text) ? 1 : 0;
        }
        return n;
    }

    // How many lines of the level hold the text, whatever their tag.
    size_t countContaining(int32_t level, const std::string& text) {
        size_t n = 0;
        for (const auto& l : lines()) {
            n += (l.level == level && l.text.find(text) != std::string::npos) ? 1 : 0;
        }
        return n;
    }

    // The joined lines that hold the text (which may span the letter and tag).
    std::vector<std::string> matching(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            std::string joined = l.joined();
            if (joined.find(text) != std::string::npos) {
                out.push_back(std::move(joined));
            }
        }
        return out;
    }

    // Forgets every line kept so far.
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _lines.clear();
    }

    // Whether some line reads exactly "<letter>/<tag>: <text>".
    bool contains(const std::string& joined) {
        for (const auto& l : lines()) {
            if (l.joined() == joined) {
                return true;
            }
        }
        return false;
    }

    void writeLine(int32_t level, const char* tag, const char* format, va_list args) override {
        if (!isLevelEnabled(level)) {
            return;
        }
        char text[8192];
        std::vsnprintf(text, sizeof(text), format, args);
        char thread[16] = {0};
        PlatformGetThreadName(thread, sizeof(thread));
        Line line{level, tag != nullptr ? tag : "", text, thread};
        if (_echo == EchoToStderr) {
            fprintf(stderr, "%s\n", line.joined().c_str());
        }
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back(std::move(line));
    }

private:
    const Echo_t _echo;
    ILogger* _previous = nullptr;
    std::mutex _lock;
    std::vector<Line> _lines;  // guarded by _lock
};

}  // namespace TestSupport
