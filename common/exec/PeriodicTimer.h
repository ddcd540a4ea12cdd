#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/base/TessalSemaphore.h"

// Calls one callback at a fixed interval on a thread of its own until the
// callback returns false or the owner stops it. Each sleep starts when the
// previous call has returned, so the period is the interval plus the call's
// run time. A signal that interrupts the sleep ends the timer quietly.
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

    // Returns when the thread has finished its current sleep (up to one
    // interval) or its current call; joins a thread that ended on its own too.
    void stop();

    bool isRunning() const { return _running.load(); }

    // The sleep of one period: whole seconds and the remaining nanoseconds.
    static struct timespec splitInterval(uint64_t intervalMs);

private:
    void run();

    Callback _callback = nullptr;
    void* _userData = nullptr;
    uint64_t _intervalMs = 0;
    std::atomic<bool> _running{false};
    std::thread _thread;
    TessalSemaphore _started;
    std::string _name;
};
