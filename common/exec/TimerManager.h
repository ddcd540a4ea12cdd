#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/TessalSemaphore.h"

// Serves any number of millisecond timers from one thread, "timerManager".
// A timer is a function with a user-data pointer, an interval and a repeat
// flag; when due, the thread calls it. Callbacks are expected to post a task
// and return: they run one after another on the timer thread, without the lock.
//
// There is no priority queue: each pass scans every timer, which suits the
// handful an engine keeps. The thread sleeps until the nearest due time (at
// least 1 ms) on the steady clock, so it wakes once for each call (timers due
// together share the pass) and fires within about a millisecond of the due
// time; only a change of the timers (set, cancel, reset) wakes it earlier.
// Stepping the wall clock neither bursts nor stalls timers.
//
// setTimer, cancelTimer and resetTimer may be called from any thread, callbacks
// included. A timer cancelled after the thread collected it for the current
// pass is still called once in that pass.
class TimerManager {
public:
    // The result is ignored.
    using Callback = bool (*)(uint64_t handle, void* userData);

    // How long the thread sleeps when there is no timer.
    static constexpr uint64_t kIdleWakeIntervalMs = 600000;

    TimerManager() = default;
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    ~TimerManager();

    // Discards every timer set before it and starts the thread (without waiting
    // for it to run). Nothing when already running.
    void start();

    // Joins the thread and frees every timer.
    void stop();

    // The first call comes interval ms from now; a repeating timer is re-armed
    // from the end of each call (it drifts rather than bursts). Handles start
    // at 1 and are never reused, across stop and start too.
    uint64_t setTimer(Callback callback, void* userData, uint64_t intervalMs, bool repeating);

    // An unknown handle changes nothing.
    void cancelTimer(uint64_t handle);

    // The timer's next call comes interval ms from now.
    void resetTimer(uint64_t handle);

    // How long the thread sleeps next (0: not at all).
    uint64_t getWakeIntervalMs();

private:
    struct Timer {
        uint64_t handle;
        Callback callback;
        void* userData;
        uint64_t intervalMs;
        int64_t dueMs;  // Utils::steadyNowMs of the next call
        bool repeating;
    };

    void run();
    // Callers hold _lock.
    void recomputeWakeInterval(int64_t nowMs);
    void freeAllLocked();

    std::atomic<bool> _running{false};
    std::thread _thread;
    std::mutex _lock;
    std::map<uint64_t, std::unique_ptr<Timer>> _timers;  // guarded by _lock; handle order
    uint64_t _handleCounter = 0;                         // guarded by _lock
    TessalSemaphore _wake;
    uint64_t _wakeIntervalMs = 0;  // guarded by _lock
    // Removed timers the thread may still be calling; freed at its next pass.
    std::vector<std::unique_ptr<Timer>> _retired;  // guarded by _lock
};
