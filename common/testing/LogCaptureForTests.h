#pragma once

// Test aid: the one logger tests install to see what was logged. While alive
// its lines reach it through the process-wide logger (a hub that never goes,
// so a component thread that outlives the capture never writes into freed
// memory); it keeps every line its level lets through
// (level, tag, formatted message and the name of the thread that wrote it,
// without the console prefix), from any thread, and gives the previous logger
// back when it goes. It can also be handed to a function that takes a logger.
// With EchoToStderr each line is printed as well, as "<letter>/<tag>: <text>"
// on standard error, where death tests and stderr captures look for it.
// A capture starts every limited line (LimitedLog) afresh, so that a test
// counts its own lines whatever an earlier test of the process logged.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/LimitedLog.h"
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

    explicit LogCapture(Echo_t echo = Quiet) : _sink(std::make_shared<Sink>(echo)) {
        _sink->setMaxLevel(Debug);
        LimitedLog::forgetAll();
        _previous = Logging::getLogger();
        hub().push(_sink);
        Logging::setLogger(&hub());
    }
    ~LogCapture() override {
        hub().remove(_sink.get());
        Logging::setLogger(_previous);
    }

    static char levelLetter(int32_t level) { return (level >= Fatal && level <= Debug) ? "FEWID"[level] : '?'; }

    std::vector<Line> lines() { return _sink->lines(); }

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

    // The lines whose tag or text holds a byte outside printable ASCII, joined
    // and shown quoted (LimitedLog::Quoted) so that a failure reads plainly.
    std::vector<std::string> unprintable() {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const std::string joined = l.joined();
            for (const char c : joined) {
                if (c < 0x20 || c > 0x7e) {
                    out.emplace_back(LimitedLog::Quoted(joined).c_str());
                    break;
                }
            }
        }
        return out;
    }

    // Forgets every line kept so far.
    void clear() { _sink->clear(); }

    // Whether some line reads exactly "<letter>/<tag>: <text>".
    bool contains(const std::string& joined) {
        for (const auto& l : lines()) {
            if (l.joined() == joined) {
                return true;
            }
        }
        return false;
    }

    // Used directly, the capture is its sink.
    void writeLine(int32_t level, const char* tag, const char* format, va_list args) override {
        _sink->writeLine(level, tag, format, args);
    }
    bool isLevelEnabled(int32_t level) override { return _sink->isLevelEnabled(level); }
    void setMaxLevel(int32_t level) override { _sink->setMaxLevel(level); }
    int32_t getMaxLevel() override { return _sink->getMaxLevel(); }
    void enableOutput() override { _sink->enableOutput(); }
    void disableOutput() override { _sink->disableOutput(); }
    bool isOutputEnabled() override { return _sink->isOutputEnabled(); }
    void enableSyslog(bool enable) override { _sink->enableSyslog(enable); }
    bool isSyslogEnabled() override { return _sink->isSyslogEnabled(); }
    void setOutputFd(int32_t fd) override { _sink->setOutputFd(fd); }
    int32_t getOutputFd() override { return _sink->getOutputFd(); }
    void setTagExtension(const char* text) override { _sink->setTagExtension(text); }

private:
    // Where the lines go. Shared, so that a component thread that picked it
    // up just before its capture went (an engine stopped by a fixture's
    // TearDown after the test body's capture) still writes into live memory.
    class Sink : public ILogger {
    public:
        explicit Sink(Echo_t echo) : _echo(echo) {}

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
        std::vector<Line> lines() {
            std::lock_guard<std::mutex> guard(_lock);
            return _lines;
        }
        void clear() {
            std::lock_guard<std::mutex> guard(_lock);
            _lines.clear();
        }

    private:
        const Echo_t _echo;
        std::mutex _lock;
        std::vector<Line> _lines;  // guarded by _lock
    };

    // The process-wide logger while captures live; it never goes, so a
    // thread may hold it as long as it likes. Each call goes to the newest
    // capture's sink, taken under the hub's lock and used after it is let
    // go (a sink's lock is never taken under the hub's).
    class Hub : public ILogger {
    public:
        void push(std::shared_ptr<Sink> sink) {
            std::lock_guard<std::mutex> guard(_lock);
            _sinks.push_back(std::move(sink));
        }
        void remove(const Sink* sink) {
            std::shared_ptr<Sink> gone;  // released after the lock
            std::lock_guard<std::mutex> guard(_lock);
            for (auto it = _sinks.begin(); it != _sinks.end(); ++it) {
                if (it->get() == sink) {
                    gone = std::move(*it);
                    _sinks.erase(it);
                    break;
                }
            }
        }

        void writeLine(int32_t level, const char* tag, const char* format, va_list args) override {
            if (auto sink = current()) {
                sink->writeLine(level, tag, format, args);
            }
        }
        bool isLevelEnabled(int32_t level) override {
            auto sink = current();
            return sink != nullptr && sink->isLevelEnabled(level);
        }
        void setMaxLevel(int32_t level) override {
            if (auto sink = current()) {
                sink->setMaxLevel(level);
            }
        }
        int32_t getMaxLevel() override {
            auto sink = current();
            return sink != nullptr ? sink->getMaxLevel() : Debug;
        }
        void enableOutput() override {
            if (auto sink = current()) {
                sink->enableOutput();
            }
        }
        void disableOutput() override {
            if (auto sink = current()) {
                sink->disableOutput();
            }
        }
        bool isOutputEnabled() override {
            auto sink = current();
            return sink != nullptr && sink->isOutputEnabled();
        }
        void enableSyslog(bool enable) override {
            if (auto sink = current()) {
                sink->enableSyslog(enable);
            }
        }
        bool isSyslogEnabled() override {
            auto sink = current();
            return sink != nullptr && sink->isSyslogEnabled();
        }
        void setOutputFd(int32_t fd) override {
            if (auto sink = current()) {
                sink->setOutputFd(fd);
            }
        }
        int32_t getOutputFd() override {
            auto sink = current();
            return sink != nullptr ? sink->getOutputFd() : -1;
        }
        void setTagExtension(const char* text) override {
            if (auto sink = current()) {
                sink->setTagExtension(text);
            }
        }

    private:
        std::shared_ptr<Sink> current() {
            std::lock_guard<std::mutex> guard(_lock);
            return _sinks.empty() ? nullptr : _sinks.back();
        }

        std::mutex _lock;
        std::vector<std::shared_ptr<Sink>> _sinks;  // oldest first; guarded by _lock
    };

    static Hub& hub() {
        static Hub* const instance = new Hub();  // never destroyed
        return *instance;
    }

    std::shared_ptr<Sink> _sink;
    ILogger* _previous = nullptr;
};

}  // namespace TestSupport
