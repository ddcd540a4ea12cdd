#pragma once

// Test aid: the one logger tests install to see what was logged. While alive
// it is the process-wide logger; it keeps every line its level lets through
// (level, tag, formatted message and the name of the thread that wrote it,
// without the console prefix), from any thread, and gives the previous logger
// back when it goes. It can also be handed to a function that takes a logger.
// With EchoToStderr each line is printed as well, as "<letter>/<tag>: <text>"
// on standard error, where death tests and stderr captures look for it.
//
// The process-wide logger is not the capture itself but one hub that lives
// as long as the process and hands each line to the newest capture alive,
// under its lock. A thread of a component still running when its test's
// capture goes (an engine stopped by the fixture's TearDown, after the test
// body's capture) thus never writes into a destroyed capture: the capture
// leaves the hub under the same lock before it is destroyed.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <algorithm>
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
        hub().add(this);
    }
    ~LogCapture() override { hub().remove(this); }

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
    // The process-wide logger while some capture is alive. Every call is
    // handed on, under _lock, to the newest capture (or, to a thread that
    // read the hub just before the last capture went, the logger that was
    // there before the first).
    class Hub : public ILogger {
    public:
        void add(LogCapture* capture) {
            std::lock_guard<std::mutex> guard(_lock);
            if (_captures.empty() && Logging::getLogger() != this) {
                _previous = Logging::getLogger();
            }
            _captures.push_back(capture);
            Logging::setLogger(this);
        }
        void remove(LogCapture* capture) {
            std::lock_guard<std::mutex> guard(_lock);
            _captures.erase(std::remove(_captures.begin(), _captures.end(), capture), _captures.end());
            if (_captures.empty() && Logging::getLogger() == this) {
                Logging::setLogger(_previous);
            }
        }

        void writeLine(int32_t level, const char* tag, const char* format, va_list args) override {
            std::lock_guard<std::mutex> guard(_lock);
            if (ILogger* target = targetLocked(); target != nullptr && target->isLevelEnabled(level)) {
                target->writeLine(level, tag, format, args);
            }
        }
        bool isLevelEnabled(int32_t level) override {
            std::lock_guard<std::mutex> guard(_lock);
            ILogger* target = targetLocked();
            return target != nullptr && target->isLevelEnabled(level);
        }
        void setMaxLevel(int32_t level) override {
            forward([&](ILogger* t) { t->setMaxLevel(level); });
        }
        int32_t getMaxLevel() override {
            int32_t level = Debug;
            forward([&](ILogger* t) { level = t->getMaxLevel(); });
            return level;
        }
        void enableOutput() override {
            forward([](ILogger* t) { t->enableOutput(); });
        }
        void disableOutput() override {
            forward([](ILogger* t) { t->disableOutput(); });
        }
        bool isOutputEnabled() override {
            bool enabled = false;
            forward([&](ILogger* t) { enabled = t->isOutputEnabled(); });
            return enabled;
        }
        void enableSyslog(bool enable) override {
            forward([&](ILogger* t) { t->enableSyslog(enable); });
        }
        bool isSyslogEnabled() override {
            bool enabled = false;
            forward([&](ILogger* t) { enabled = t->isSyslogEnabled(); });
            return enabled;
        }
        void setOutputFd(int32_t fd) override {
            forward([&](ILogger* t) { t->setOutputFd(fd); });
        }
        int32_t getOutputFd() override {
            int32_t fd = -1;
            forward([&](ILogger* t) { fd = t->getOutputFd(); });
            return fd;
        }
        void flush() override {
            forward([](ILogger* t) { t->flush(); });
        }
        void traceEvent(const void* object, const char* tag, const char* eventName) override {
            forward([&](ILogger* t) { t->traceEvent(object, tag, eventName); });
        }
        void setTagExtension(const char* text) override {
            forward([&](ILogger* t) { t->setTagExtension(text); });
        }

    private:
        ILogger* targetLocked() { return _captures.empty() ? _previous : _captures.back(); }
        template <typename F>
        void forward(F&& f) {
            std::lock_guard<std::mutex> guard(_lock);
            if (ILogger* target = targetLocked()) {
                f(target);
            }
        }

        std::mutex _lock;
        std::vector<LogCapture*> _captures;  // oldest first; guarded by _lock
        ILogger* _previous = nullptr;        // guarded by _lock
    };

    static Hub& hub() {
        // Never destroyed: threads may log through it until the process ends.
        static Hub* const instance = new Hub();
        return *instance;
    }

    const Echo_t _echo;
    std::mutex _lock;
    std::vector<Line> _lines;  // guarded by _lock
};

}  // namespace TestSupport
