/*
 * Runs timers from one thread, "timerManager", which sleeps on the _wake semaphore for
 * _wakeIntervalMs. On each pass it collects due timers under _lock and calls them after releasing
 * it. setTimer, cancelTimer and resetTimer change the _timers map under the same lock, recompute
 * the interval and post _wake so a sleeping thread rescans. Removed timers move to _retired rather
 * than being freed, because the thread may still hold raw pointers to them from the pass in
 * progress; the next pass frees them.
 */
#include "common/exec/TimerManager.h"

#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"

TimerManager::~TimerManager() {
    stop();
}

void TimerManager::start() {
    // exchange makes a second start a no-op; freeAllLocked then drops timers set while stopped.
    if (_running.exchange(true)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        freeAllLocked();
        _wakeIntervalMs = kIdleWakeIntervalMs;
    }
    _thread = std::thread(&TimerManager::run, this);
}

void TimerManager::stop() {
    // Only the call that flips _running posts _wake, ending a long idle wait early so the join
    // returns promptly.
    if (_running.exchange(false)) {
        _wake.notify();
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    std::lock_guard<std::mutex> guard(_lock);
    freeAllLocked();
}

uint64_t TimerManager::setTimer(Callback callback, void* userData, uint64_t intervalMs, bool repeating) {
    uint64_t handle;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // freeAllLocked never resets the counter, so handles keep rising across stop and start.
        handle = ++_handleCounter;
        const int64_t now = Utils::steadyNowMs();
        _timers[handle] = std::make_unique<Timer>(
            Timer{handle, callback, userData, intervalMs, now + static_cast<int64_t>(intervalMs), repeating});
        recomputeWakeInterval(now);
    }
    _wake.notify();
    return handle;
}

void TimerManager::cancelTimer(uint64_t handle) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _timers.find(handle);
        if (it != _timers.end()) {
            // Retired, not freed: the thread's due list may point at this record during a
            // callback.
            _retired.push_back(std::move(it->second));
            _timers.erase(it);
        }
        recomputeWakeInterval(Utils::steadyNowMs());
    }
    _wake.notify();
}

void TimerManager::resetTimer(uint64_t handle) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        const int64_t now = Utils::steadyNowMs();
        auto it = _timers.find(handle);
        if (it != _timers.end()) {
            it->second->dueMs = now + static_cast<int64_t>(it->second->intervalMs);
        }
        recomputeWakeInterval(now);
    }
    _wake.notify();
}

uint64_t TimerManager::getWakeIntervalMs() {
    std::lock_guard<std::mutex> guard(_lock);
    return _wakeIntervalMs;
}

void TimerManager::recomputeWakeInterval(int64_t nowMs) {
    if (_timers.empty()) {
        _wakeIntervalMs = kIdleWakeIntervalMs;
        return;
    }
    bool anyPending = false;
    int64_t nearest = 0;
    for (const auto& entry : _timers) {
        const int64_t untilDue = entry.second->dueMs - nowMs;
        // A negative untilDue (overdue) is skipped. Example: now 1000, due times 900 and 1050 give
        // nearest 50; due at exactly 1000 gives 0, which becomes 1 below.
        if (untilDue >= 0 && (!anyPending || untilDue < nearest)) {
            nearest = untilDue;
            anyPending = true;
        }
    }
    if (!anyPending) {
        // Every timer is overdue: the next pass comes at once.
        _wakeIntervalMs = 0;
        return;
    }
    // The wait ends on the steady clock no earlier than the due time (now
    // is read truncated to the millisecond), so the pass it ends has work.
    _wakeIntervalMs = nearest > 0 ? static_cast<uint64_t>(nearest) : 1;
}

void TimerManager::freeAllLocked() {
    _timers.clear();
    _retired.clear();
}

void TimerManager::run() {
    PlatformSetThreadName("timerManager");
    std::vector<Timer*> due;
    while (_running.load()) {
        uint64_t sleepMs;
        {
            std::lock_guard<std::mutex> guard(_lock);
            sleepMs = _wakeIntervalMs;
        }
        if (sleepMs > 0) {
            // A zero interval means overdue timers remain, so the pass starts without waiting.
            _wake.waitFor(sleepMs);
        }
        if (!_running.load()) {
            break;
        }

        due.clear();
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Callbacks of the previous pass have returned: its retired
            // records are no longer in use.
            _retired.clear();
            const int64_t now = Utils::steadyNowMs();
            for (auto it = _timers.begin(); it != _timers.end();) {
                Timer* timer = it->second.get();
                // A timer is due once dueMs is at or before now.
                if (timer->dueMs > now) {
                    ++it;
                    continue;
                }
                due.push_back(timer);
                if (!timer->repeating) {
                    _retired.push_back(std::move(it->second));
                    it = _timers.erase(it);
                } else {
                    ++it;
                }
            }
            recomputeWakeInterval(now);
        }

        for (Timer* timer : due) {
            // Called without _lock, so a callback may set, cancel or reset timers without
            // deadlocking.
            timer->callback(timer->handle, timer->userData);
            if (timer->repeating) {
                std::lock_guard<std::mutex> guard(_lock);
                // Re-armed from the end of the call, under the lock, because resetTimer writes
                // dueMs from other threads.
                timer->dueMs = Utils::steadyNowMs() + static_cast<int64_t>(timer->intervalMs);
            }
        }
        if (!due.empty()) {
            // Re-armed timers are due again: sleep toward them rather than
            // taking an empty pass first.
            std::lock_guard<std::mutex> guard(_lock);
            recomputeWakeInterval(Utils::steadyNowMs());
        }
    }
}
