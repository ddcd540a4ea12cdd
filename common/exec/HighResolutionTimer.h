#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Ticks a callback at a fixed interval in nanoseconds on a thread named "HRT".
// The schedule is absolute: tick n is due at start + n x interval, so ticks do
// not drift, and ticks that fell behind (a slow callback, a busy machine) are
// caught up back to back without skipping. The first tick comes at once. The
// schedule runs on the steady clock, so a step of the wall clock neither
// bursts nor pauses it.
//
// The callback runs on the timer thread; returning false ends the ticking, but
// the timer counts as running until stop() joins the thread.
class HighResolutionTimer {
public:
    using Callback = bool (*)(void* context, uint64_t intervalNs);

    HighResolutionTimer() = default;
    HighResolutionTimer(const HighResolutionTimer&) = delete;
    HighResolutionTimer& operator=(const HighResolutionTimer&) = delete;
    ~HighResolutionTimer();

    // Restarts a running timer (stop first). Does not wait for the thread to run.
    void start(Callback callback, uint64_t intervalNs, void* context);

    // Returns once the thread has ended: at once when it sleeps, after its
    // current callback otherwise.
    void stop();

    bool isRunning() const { return _running.load(); }

private:
    void run();
    // Sleeps until the monotonic clock reaches targetNs or stop() wakes it;
    // false when stopped.
    bool sleepUntil(int64_t targetNs);

    Callback _callback = nullptr;
    void* _context = nullptr;
    uint64_t _intervalNs = 0;
    std::atomic<bool> _running{false};    // set by start, cleared only by stop
    std::atomic<bool> _keepGoing{false};  // also cleared by the callback's false
    std::thread _thread;
    std::mutex _sleepLock;
    std::condition_variable _sleepCond;  // stop() wakes the sleeping thread
};
