#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/base/Logging.h"
#include "common/base/RateLimitedCount.h"
#include "common/base/UtilsTime.h"

// The lines that anybody on the network can cause: a datagram, a router
// message or a connection from outside must not be able to flood the log, nor
// write bytes of its choosing into it (terminal escapes, broken UTF-8, text
// that reads like a line of its own).
//
// A LimitedLog is the budget of one line (one call site): it lets the line
// through at most once per interval (a second unless the site says
// otherwise) for each source, the object the line is about (a group, a
// socket, a router link, a manager), and counts what it held back. The line
// that goes next says how many occurrences it stands for, itself included:
// "... (N since the last report)". The first occurrence of a source goes at
// once. A flood thus costs a lock, a lookup and a count per occurrence, and
// the log one line per interval and source.
//
// Sources are told apart by address alone: an object that can be a source
// calls forgetSource as it goes, so that one made later at the same address
// starts afresh (one that does not leaves at worst its first line held back
// for the rest of the interval, and its held-back count to the newcomer). A
// source silent for kForgetAfterMs is forgotten with whatever it held back.
//
// LimitedLog::Quoted makes outside bytes fit for a line: printable ASCII as
// it is; a backslash and every other byte as \xNN; at most kQuotedBytes bytes,
// a longer text cut there and marked "...(cut from N bytes)".
//
// Any thread may use a LimitedLog; each occurrence is reported by exactly one
// line, or stays held back until the next line of its source.
class LimitedLog {
public:
    static constexpr int64_t kDefaultIntervalMs = 1000;
    static constexpr int64_t kForgetAfterMs = 600000;
    static constexpr size_t kQuotedBytes = 200;

    explicit LimitedLog(int64_t intervalMs = kDefaultIntervalMs);
    ~LimitedLog();
    LimitedLog(const LimitedLog&) = delete;
    LimitedLog& operator=(const LimitedLog&) = delete;

    // Counts one occurrence of the line for source. When the line is due,
    // returns the occurrences it must report (this one and those held back)
    // and starts a new interval; otherwise 0.
    uint64_t note(const void* source, int64_t nowMs = Utils::steadyNowMs());

    // For a line whose owner paces it itself: hold counts an occurrence
    // without deciding anything, take returns what was counted since the
    // last take (0 when nothing) and starts counting anew.
    void hold(const void* source, int64_t nowMs = Utils::steadyNowMs());
    uint64_t take(const void* source, int64_t nowMs = Utils::steadyNowMs());

    // The sources this line keeps a budget for (the forgotten ones gone).
    size_t sourceCount();

    // Every line forgets the source, with what it held back: called by an
    // object that can be a source as it goes.
    static void forgetSource(const void* source);

    // Every line forgets every source: what tests do before they count lines,
    // so that a test does not inherit the budget an earlier one spent.
    static void forgetAll();

    class Quoted {
    public:
        Quoted(const void* bytes, size_t length);
        explicit Quoted(std::string_view text) : Quoted(text.data(), text.size()) {}
        explicit Quoted(const std::string& text) : Quoted(text.data(), text.size()) {}
        // A zero-terminated text; null quotes as empty.
        explicit Quoted(const char* text);

        const char* c_str() const { return _text; }

    private:
        // Four characters per byte at most, then the cut marker.
        char _text[kQuotedBytes * 4 + 48];
    };

private:
    struct Entry {
        explicit Entry(int64_t intervalMs) : count(intervalMs) {}
        RateLimitedCount count;
        int64_t lastSeenMs = 0;  // set when the entry is made
    };

    Entry& entryLocked(const void* source, int64_t nowMs);
    void forgetLocked(int64_t nowMs);
    void clear();
    void erase(const void* source);

    const int64_t _intervalMs;
    std::mutex _lock;
    std::unordered_map<const void*, Entry> _entries;  // guarded by _lock
    std::optional<int64_t> _lastSweepMs;              // guarded by _lock; none before the first
};

// One line that outside input can cause, written at most once per interval
// for each source with the number of occurrences it stands for appended.
// log is one of the TESSAL_LOG* shorthands; format must be a literal. The
// arguments (and so any LimitedLog::Quoted among them) are evaluated only
// for a line that goes. The budget is the call site's own and lives as long
// as the process.
#define TESSAL_LOG_LIMITED_EVERY(intervalMs, log, tag, source, format, ...)            \
    do {                                                                               \
        static LimitedLog& tessalLimit_ = *new LimitedLog(intervalMs);                 \
        if (const uint64_t tessalHeld_ = tessalLimit_.note(source)) {                  \
            log(tag, format " (%lu since the last report)" __VA_OPT__(, ) __VA_ARGS__, \
                static_cast<unsigned long>(tessalHeld_));                              \
        }                                                                              \
    } while (0)

#define TESSAL_LOG_LIMITED(log, tag, source, format, ...) \
    TESSAL_LOG_LIMITED_EVERY(LimitedLog::kDefaultIntervalMs, log, tag, source, format __VA_OPT__(, ) __VA_ARGS__)
