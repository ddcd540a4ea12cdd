#pragma once

#include <atomic>
#include <cstdint>

#include "common/base/UtilsTime.h"

// Counts a repeating event (a discarded datagram, a failed send) and says when
// a line about it is due: the first occurrence at once, then at most one line
// per interval, each carrying the number of occurrences since the line
// before. A flood thus costs a counter increment and a clock read per
// occurrence, and the log a line per interval.
//
// Any thread may count; each occurrence is reported by exactly one line (or
// stays pending until the next one is due, or until takePending).
class RateLimitedCount {
public:
    explicit RateLimitedCount(int64_t intervalMs = 1000) : _intervalMs(intervalMs) {}

    // Counts n occurrences. When a line is due, returns the occurrences it
    // must report (these included) and starts a new interval; otherwise 0.
    uint64_t note(uint64_t n = 1, int64_t nowMs = Utils::steadyNowMs()) {
        _pending.fetch_add(n, std::memory_order_relaxed);
        int64_t last = _lastLineMs.load(std::memory_order_relaxed);
        if (last != kNever && nowMs - last < _intervalMs) {
            return 0;
        }
        // One of the threads racing here writes the line.
        if (!_lastLineMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed)) {
            return 0;
        }
        return _pending.exchange(0, std::memory_order_relaxed);
    }

    // The occurrences no line has reported yet, which this call takes over
    // (for a last line when the event's source goes away).
    uint64_t takePending() { return _pending.exchange(0, std::memory_order_relaxed); }

    // For a line its owner paces: hold counts n occurrences without deciding
    // anything; take starts a new interval at nowMs and returns what was
    // counted since the last line (0: nothing).
    void hold(uint64_t n = 1) { _pending.fetch_add(n, std::memory_order_relaxed); }
    uint64_t take(int64_t nowMs) {
        _lastLineMs.store(nowMs, std::memory_order_relaxed);
        return takePending();
    }

    // Nothing held back and no line within the interval before nowMs: as
    // good as new.
    bool isIdle(int64_t nowMs) const {
        const int64_t last = _lastLineMs.load(std::memory_order_relaxed);
        return _pending.load(std::memory_order_relaxed) == 0 && (last == kNever || nowMs - last >= _intervalMs);
    }

private:
    static constexpr int64_t kNever = INT64_MIN;

    const int64_t _intervalMs;
    std::atomic<uint64_t> _pending{0};
    std::atomic<int64_t> _lastLineMs{kNever};
};
