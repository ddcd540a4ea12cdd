#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/TessalSemaphore.h"

// Calls one callback at a fixed interval on a thread of its own until the
// callback returns false or the owner stops it. Each sleep starts when the
// previous call has returned, so the period is the interval plus the call's
// run time. The sleep is measured on the steady clock and stop() cuts it
// short, so stopping a timer of a long period (a minute's status report)
// does not wait that period out.
//
// The callback runs on the timer thread and must not stop its own timer.
class PeriodicTimer {
public:
    using Callback = bool (*)(void* userData);

    PeriodicTimer() = default;
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    ~PeriodicTimer();

    // Names the thread (null: "periodicTimer"), starts it and returns once it
    // runs; the first call comes one interval later. Nothing when running. A
    // thread that ended on its own is joined first.
    void start(const char* name, Callback callback, void* userData, uint64_t intervalMs);

    // Wakes the thread from its sleep and returns once it has ended; a call
    // in progress is let finish first. Joins a thread that ended on its own
    // too.
    void stop();

    bool isRunning() const { return _running.load(); }

private:
    void run();

    Callback _callback = nullptr;
    void* _userData = nullptr;
    uint64_t _intervalMs = 0;
    std::atomic<bool> _running{false};
    std::mutex _sleepLock;  // with _wake: the thread's sleep, cut short by stop()
    std::condition_variable _wake;
    bool _stopRequested = false;  // guarded by _sleepLock
    std::thread _thread;
    TessalSemaphore _started;
    std::string _name;
};
