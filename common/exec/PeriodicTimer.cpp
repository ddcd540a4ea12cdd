#include "common/exec/PeriodicTimer.h"

#include <cerrno>

#include "common/base/Platform.h"

PeriodicTimer::~PeriodicTimer() {
    stop();
}

struct timespec PeriodicTimer::splitInterval(uint64_t intervalMs) {
    struct timespec interval {};
    interval.tv_sec = static_cast<time_t>(intervalMs / 1000);
    interval.tv_nsec = static_cast<long>((intervalMs % 1000) * 1000000);
    return interval;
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
    _name = (name != nullptr) ? name : "periodicTimer";
    _started.reset();
    _thread = std::thread(&PeriodicTimer::run, this);
    _started.wait();
}

void PeriodicTimer::stop() {
    _running.store(false);
    if (_thread.joinable()) {
        _thread.join();
    }
}

void PeriodicTimer::run() {
    PlatformSetThreadName(_name.c_str());
    const struct timespec interval = splitInterval(_intervalMs);
    _started.notify();
    while (_running.load()) {
        if (nanosleep(&interval, nullptr) != 0 && errno == EINTR) {
            break;
        }
        if (_running.load() && !_callback(_userData)) {
            break;
        }
    }
    _running.store(false);
}
