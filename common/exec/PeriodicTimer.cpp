/*
 * Runs a thread that sleeps one interval on the steady clock and then calls the callback, looping
 * until stop() or a false return. _running drives the loop and isRunning, while _stopRequested
 * under _sleepLock is what ends a sleep early. The _started semaphore keeps start from returning
 * before the thread runs.
 */
#include "common/exec/PeriodicTimer.h"

#include <chrono>

#include "common/base/Platform.h"

PeriodicTimer::~PeriodicTimer() {
    stop();
}

void PeriodicTimer::start(const char* name, Callback callback, void* userData, uint64_t intervalMs) {
    if (_running.load()) {
        return;
    }
    if (_thread.joinable()) {
        // The callback ended the previous run; its thread is done or nearly so.
        _thread.join();
    }
    _callback = callback;
    _userData = userData;
    _intervalMs = intervalMs;
    _running.store(true);
    {
        std::lock_guard<std::mutex> guard(_sleepLock);
        // Cleared under the lock the sleep's predicate reads, so a stop from the previous run
        // cannot end the new thread's first sleep at once.
        _stopRequested = false;
    }
    _name = (name != nullptr) ? name : "periodicTimer";
    _started.reset();
    _thread = std::thread(&PeriodicTimer::run, this);
    // Returns only after run has named its thread and notified _started.
    _started.wait();
}

void PeriodicTimer::stop() {
    // Cleared first, so a thread between its sleep and its call skips the call; on a timer never
    // started nothing is joinable.
    _running.store(false);
    {
        std::lock_guard<std::mutex> guard(_sleepLock);
        _stopRequested = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void PeriodicTimer::run() {
    PlatformSetThreadName(_name.c_str());
    const auto interval = std::chrono::milliseconds(_intervalMs);
    _started.notify();
    while (_running.load()) {
        {
            std::unique_lock<std::mutex> lock(_sleepLock);
            // The deadline is taken anew after each call returns: a 200 ms interval with a 50 ms
            // call gives calls about 250 ms apart.
            const auto due = std::chrono::steady_clock::now() + interval;
            // True only when stop() asked; a timeout returns false and falls through to the call.
            if (_wake.wait_until(lock, due, [this] { return _stopRequested; })) {
                break;
            }
        }
        if (_running.load() && !_callback(_userData)) {
            break;
        }
    }
    // Set here too, so a callback's false shows in isRunning and the next start joins this thread.
    _running.store(false);
}
