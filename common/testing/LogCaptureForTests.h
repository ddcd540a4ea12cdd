#pragma once

// Test helper: while alive, stands in as the process-wide logger and keeps
// every line (level, tag and formatted message, without the prefix), from any
// thread.

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/Logging.h"
#include "common/testing/RecordingLoggerForTests.h"

namespace TestSupport {

class LogCapture : public RecordingLoggerBase {
public:
    struct Line {
        int level;
        std::string tag;
        std::string text;
    };

    LogCapture() {
        setMaxLevel(Debug);
        _previous = Logging::getLogger();
        Logging::setLogger(this);
    }
    ~LogCapture() override { Logging::setLogger(_previous); }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }
    // How many lines have exactly this level, tag and text.
    size_t count(int level, const std::string& tag, const std::string& text) {
        size_t n = 0;
        for (const auto& l : lines()) {
            n += (l.level == level && l.tag == tag && l.text == text) ? 1 : 0;
        }
        return n;
    }

protected:
    void record(int32_t level, const char* tag, const char* text) override {
        if (!isLevelEnabled(level)) {
            return;
        }
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back({level, tag, text});
    }

private:
    ILogger* _previous = nullptr;
    std::mutex _lock;
    std::vector<Line> _lines;  // guarded by _lock
};

}  // namespace TestSupport
