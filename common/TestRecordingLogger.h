/*
 * Provides a logger that records every line it receives, with its level as a letter, and a
 * temporary directory tied to the lifetime of its owning object. add() keeps lines of any level
 * and never consults the maximum level. TestScratchDirectory creates a unique directory at
 * construction and deletes the whole tree in its destructor.
 */
#pragma once

// Test aids: a logger that keeps its lines, and a scratch directory removed at
// the end of the test.

#include "common/ILogger.h"
#include "common/UtilsFiles.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

class TestRecordingLogger : public ILogger {
public:
    struct Line {
        char level;
        std::string tag;
        std::string text;
    };

    void d(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('D', tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('I', tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('W', tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('E', tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        add('F', tag, format, args);
        va_end(args);
    }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

    // How many lines of the level hold the text.
    int count(char level, const std::string& text) {
        std::lock_guard<std::mutex> guard(_lock);
        int n = 0;
        for (const auto& line : _lines) {
            // Matches a substring of the text, not the whole text, and ignores the tag; the lock
            // is held for the whole scan.
            if (line.level == level && line.text.find(text) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

private:
    void add(char level, const char* tag, const char* format, va_list args) {
        char buffer[4096];
        // Output longer than 4095 bytes is cut; formatting happens before the lock is taken.
        vsnprintf(buffer, sizeof(buffer), format, args);
        std::lock_guard<std::mutex> guard(_lock);
        _lines.push_back({level, tag != nullptr ? tag : "", buffer});
    }

    std::mutex _lock;
    std::vector<Line> _lines;  // guarded by _lock
};

// A fresh directory under /tmp, deleted with everything in it at the end.
class TestScratchDirectory {
public:
    TestScratchDirectory() {
        char pattern[] = "/tmp/tessal-test-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory; on failure the
        // path stays empty and the destructor deletes nothing.
        const char* made = mkdtemp(pattern);
        _path = made != nullptr ? made : "";
    }
    ~TestScratchDirectory() {
        if (!_path.empty()) {
            Utils::deleteDirectoryTree(_path.c_str());
        }
    }
    const std::string& path() const { return _path; }
    // Plain concatenation: with an empty path this yields a name directly under the root.
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};
