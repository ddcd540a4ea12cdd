/*
 * Runs one background thread that hands the due ticks of several intervals to a single callback.
 * add creates a Schedule per interval, aligns its start with the first-added schedule through
 * alignedStartNs, and starts the thread for the first interval. run finds each tick's due time as
 * start plus interval times count, sleeps under _lock until the earliest one, then gathers the due
 * ticks in due-time order. add, remove and stop are serialised by _control. remove waits out a
 * call in progress through _calling and _callDone, and removing the last interval or calling stop
 * ends and joins the thread through _stopping.
 */
#include "common/exec/SharedHighResolutionTimer.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include "common/base/Logging.h"
#include "common/base/Platform.h"

namespace {

// Uses the steady clock's epoch in nanoseconds, the same base run rebuilds a time_point from, so
// due times and wait deadlines compare directly.
int64_t sharedTimerNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SharedHighResolutionTimer::SharedHighResolutionTimer(Callback callback, void* context)
    : _callback(callback), _context(context) {}

SharedHighResolutionTimer::~SharedHighResolutionTimer() {
    stop();
}

int64_t SharedHighResolutionTimer::alignedStartNs(int64_t nowNs, uint64_t intervalNs, int64_t otherStartNs,
                                                  uint64_t otherIntervalNs) {
    const uint64_t common = std::gcd(intervalNs, otherIntervalNs);
    // The gcd is 0 only when both intervals are 0. The start check keeps the subtraction below
    // from going negative before its unsigned cast.
    if (common == 0 || nowNs < otherStartNs) {
        return nowNs;
    }
    const uint64_t back = static_cast<uint64_t>(nowNs - otherStartNs) % common;
    // Example: now 1102 ms, interval 20, other start 1000, other interval 100. The gcd is 20 and
    // back is 102 % 20 = 2, which is at most 20 / 4 = 5, so the start is 1100. At 1112 ms back
    // would be 12, so the start stays at now.
    return back <= common / 4 ? nowNs - static_cast<int64_t>(back) : nowNs;
}

SharedHighResolutionTimer::Schedule* SharedHighResolutionTimer::findLocked(uint64_t intervalNs) {
    for (Schedule& schedule : _schedules) {
        if (schedule.intervalNs == intervalNs) {
            return &schedule;
        }
    }
    return nullptr;
}

void SharedHighResolutionTimer::add(uint64_t intervalNs) {
    if (intervalNs == 0) {
        return;
    }
    // _control stays held across starting the thread, so a concurrent remove or stop cannot join
    // _thread while it is being assigned.
    std::lock_guard<std::mutex> control(_control);
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (findLocked(intervalNs) != nullptr) {
            return;
        }
        const int64_t now = sharedTimerNowNs();
        const int64_t start = _schedules.empty()
                                  ? now
                                  : alignedStartNs(now, intervalNs, _schedules.front().startNs,
                                                   _schedules.front().intervalNs);
        // A count of 0 makes tick 0 due at start, which is at or before now, so the first tick is
        // already due.
        _schedules.push_back(Schedule{intervalNs, start, 0});
    }
    // A running thread may be asleep toward a later deadline, so it is woken to recompute the
    // earliest tick.
    if (_thread.joinable()) {
        _changed.notify_one();
        return;
    }
    _thread = std::thread(&SharedHighResolutionTimer::run, this);
}

void SharedHighResolutionTimer::remove(uint64_t intervalNs) {
    std::lock_guard<std::mutex> control(_control);
    {
        std::unique_lock<std::mutex> guard(_lock);
        auto it = std::find_if(_schedules.begin(), _schedules.end(),
                               [intervalNs](const Schedule& s) { return s.intervalNs == intervalNs; });
        if (it == _schedules.end()) {
            return;
        }
        _schedules.erase(it);
        if (!_schedules.empty()) {
            // The thread may be sleeping toward the removed tick: it wakes
            // then, finds nothing due and sleeps on. A call in progress may
            // still hold one of its ticks.
            _callDone.wait(guard, [this] { return !_calling; });
            return;
        }
    }
    // _lock is released here because joinThread takes it itself.
    joinThread();
}

void SharedHighResolutionTimer::stop() {
    std::lock_guard<std::mutex> control(_control);
    {
        std::lock_guard<std::mutex> guard(_lock);
        _schedules.clear();
    }
    joinThread();
}

void SharedHighResolutionTimer::joinThread() {
    if (!_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        // _stopping is set under _lock so the run loop sees it when it wakes. It is cleared after
        // the join so a later add can start a fresh thread.
        _stopping = true;
    }
    _changed.notify_one();
    _thread.join();
    std::lock_guard<std::mutex> guard(_lock);
    _stopping = false;
}

bool SharedHighResolutionTimer::isTicking(uint64_t intervalNs) {
    std::lock_guard<std::mutex> guard(_lock);
    return findLocked(intervalNs) != nullptr;
}

size_t SharedHighResolutionTimer::getIntervalCount() {
    std::lock_guard<std::mutex> guard(_lock);
    return _schedules.size();
}

int64_t SharedHighResolutionTimer::getStartNs(uint64_t intervalNs) {
    std::lock_guard<std::mutex> guard(_lock);
    const Schedule* schedule = findLocked(intervalNs);
    return schedule != nullptr ? schedule->startNs : 0;
}

void SharedHighResolutionTimer::run() {
    PlatformSetThreadName("HRT");
    TESSAL_LOGD("HRT", "using unoptimized sleep loop");

    uint64_t due[kMaxTicksPerCall];
    std::unique_lock<std::mutex> guard(_lock);
    while (!_stopping) {
        if (_schedules.empty()) {
            _changed.wait(guard);
            continue;
        }
        int64_t earliest = _schedules.front().dueNs();
        for (const Schedule& schedule : _schedules) {
            earliest = std::min(earliest, schedule.dueNs());
        }
        const int64_t now = sharedTimerNowNs();
        if (earliest > now) {
            // Woken early (a change, or spuriously): look again.
            _changed.wait_until(guard, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(earliest)));
            continue;
        }
        // Every tick due by now, earliest first, up to a call's worth.
        size_t count = 0;
        // Each pass picks the earliest due schedule and advances its count, so a schedule several
        // ticks behind gives them one at a time, interleaved with the others by due time. Ties go
        // to the schedule earlier in _schedules.
        while (count < kMaxTicksPerCall) {
            Schedule* next = nullptr;
            for (Schedule& schedule : _schedules) {
                if (schedule.dueNs() <= now && (next == nullptr || schedule.dueNs() < next->dueNs())) {
                    next = &schedule;
                }
            }
            if (next == nullptr) {
                break;
            }
            due[count++] = next->intervalNs;
            next->count++;
        }
        // _calling is set before unlocking so remove can wait for this call. The callback runs
        // without _lock, so queries from other threads do not block on it.
        _calling = true;
        guard.unlock();
        _callback(_context, due, count);
        guard.lock();
        _calling = false;
        _callDone.notify_all();
    }
}
