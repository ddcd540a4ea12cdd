/*
 * Keeps, per LimitedLog and per source pointer, an entry holding a count object and the time the
 * source was last seen. note, hold and take each look the source up under the line's lock and
 * forward to that count. Every live LimitedLog is listed in a process-wide registry so
 * forgetSource and forgetAll can reach all of them. Lookups also sweep the map at most once a
 * minute, dropping entries that are idle or unseen for kForgetAfterMs. Quoted renders bytes as
 * printable text with hex escapes.
 */
#include "common/base/LimitedLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Every LimitedLog alive, for forgetAll. Never destroyed: a call site's line
// lives as long as the process and may be used by threads that outlive the
// statics.
struct LimitedLogRegistry {
    std::mutex lock;
    std::vector<LimitedLog*> lines;  // guarded by lock
};

LimitedLogRegistry& limitedLogRegistry() {
    // A function-local static is initialised only once, even under concurrent first calls.
    static LimitedLogRegistry* const registry = new LimitedLogRegistry();
    return *registry;
}

// How often a line looks for sources it can forget.
constexpr int64_t kSweepEveryMs = 60000;

}  // namespace

// A negative interval is clamped to 0.
LimitedLog::LimitedLog(int64_t intervalMs) : _intervalMs(std::max<int64_t>(0, intervalMs)) {
    LimitedLogRegistry& registry = limitedLogRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.lines.push_back(this);
}

LimitedLog::~LimitedLog() {
    LimitedLogRegistry& registry = limitedLogRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.lines.erase(std::remove(registry.lines.begin(), registry.lines.end(), this), registry.lines.end());
}

LimitedLog::Entry& LimitedLog::entryLocked(const void* source, int64_t nowMs) {
    // The first lookup always sweeps, since no sweep time is recorded yet; later lookups sweep
    // only once a minute has passed.
    if (!_lastSweepMs || nowMs - *_lastSweepMs >= kSweepEveryMs) {
        _lastSweepMs = nowMs;
        forgetLocked(nowMs);
    }
    // try_emplace builds an entry from the interval only for a new source and keeps an existing
    // one as it is; the sweep runs first, so a just-forgotten source comes back fresh.
    Entry& entry = _entries.try_emplace(source, _intervalMs).first->second;
    entry.lastSeenMs = nowMs;
    return entry;
}

void LimitedLog::forgetLocked(int64_t nowMs) {
    for (auto it = _entries.begin(); it != _entries.end();) {
        const Entry& e = it->second;
        // A source as good as new: forgetting it changes nothing. One long
        // silent is most likely gone.
        if (e.count.isIdle(nowMs) || nowMs - e.lastSeenMs >= kForgetAfterMs) {
            it = _entries.erase(it);
        } else {
            ++it;
        }
    }
}

uint64_t LimitedLog::note(const void* source, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(_lock);
    return entryLocked(source, nowMs).count.note(1, nowMs);
}

void LimitedLog::hold(const void* source, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(_lock);
    entryLocked(source, nowMs).count.hold();
}

uint64_t LimitedLog::take(const void* source, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(_lock);
    return entryLocked(source, nowMs).count.take(nowMs);
}

size_t LimitedLog::sourceCount() {
    std::lock_guard<std::mutex> guard(_lock);
    return _entries.size();
}

void LimitedLog::clear() {
    std::lock_guard<std::mutex> guard(_lock);
    _entries.clear();
}

void LimitedLog::erase(const void* source) {
    std::lock_guard<std::mutex> guard(_lock);
    _entries.erase(source);
}

void LimitedLog::forgetSource(const void* source) {
    LimitedLogRegistry& registry = limitedLogRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Takes each line's lock inside the registry's, the same order as forgetAll.
    for (LimitedLog* line : registry.lines) {
        line->erase(source);
    }
}

void LimitedLog::forgetAll() {
    LimitedLogRegistry& registry = limitedLogRegistry();
    // A line's lock is taken under the registry's, never the other way.
    std::lock_guard<std::mutex> guard(registry.lock);
    for (LimitedLog* line : registry.lines) {
        line->clear();
    }
}

// ---- Quoted ---------------------------------------------------------------

LimitedLog::Quoted::Quoted(const void* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    const auto* in = static_cast<const unsigned char*>(bytes);
    if (in == nullptr) {
        length = 0;
    }
    const size_t shown = std::min(length, kQuotedBytes);
    char* out = _text;
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = in[i];
        // Backslash is escaped too, so a backslash in the output always begins an escape.
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0x0f];
        }
    }
    *out = '\0';
    if (shown < length) {
        const size_t room = sizeof(_text) - static_cast<size_t>(out - _text);
        // snprintf is bounded by the room left after the escaped text, so the suffix may itself be
        // cut.
        std::snprintf(out, room, "...(cut from %zu bytes)", length);
    }
}

LimitedLog::Quoted::Quoted(const char* text) : Quoted(text, text != nullptr ? std::strlen(text) : 0) {}
