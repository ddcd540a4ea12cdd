#pragma once

// Test aids: a logger that keeps its lines, and a scratch directory removed at
// the end of the test.

#include "common/sys/UtilsFiles.h"
#include "common/testing/RecordingLoggerForTests.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

class TestRecordingLogger : public TestSupport::RecordingLoggerBase {
public:
    struct Line {
        char level;
        std::string tag;
        std::string text;
    };

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

    // How many lines of the level hold the text.
    int count(char level, const std::string& text) {
        std::lock_guard<std::mutex> guard(_lock);
        int n = 0;
        for (const auto& line : _lines) {
            if (line.level == level && line.text.find(text) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

protected:
    void record(int32_t level, const char* tag, const char* text) override {
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back({levelLetter(level), tag, text});
    }

private:
    std::mutex _lock;
    std::vector<Line> _lines;  // guarded by _lock
};

// A fresh directory under /tmp, deleted with everything in it at the end.
class TestScratchDirectory {
public:
    TestScratchDirectory() {
        char pattern[] = "/tmp/tessal-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        _path = made != nullptr ? made : "";
    }
    ~TestScratchDirectory() {
        if (!_path.empty()) {
            Utils::deleteDirectoryTree(_path.c_str());
        }
    }
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};
