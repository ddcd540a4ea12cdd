#include "common/exec/HighResolutionTimer.h"

#include <time.h>

#include <chrono>

#include "common/base/Logging.h"
#include "common/base/Platform.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t monotonicNowNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

}  // namespace

HighResolutionTimer::~HighResolutionTimer() {
    stop();
}

void HighResolutionTimer::start(Callback callback, uint64_t intervalNs, void* context) {
    if (_running.load()) {
        stop();
    }
    _callback = callback;
    _intervalNs = intervalNs;
    _context = context;
    _running.store(true);
    _keepGoing.store(true);
    _thread = std::thread(&HighResolutionTimer::run, this);
}

void HighResolutionTimer::stop() {
    if (!_running.load()) {
        return;
    }
    {
        // Under the sleep lock, so the thread either sees the flags before it
        // sleeps or is woken from its sleep.
        std::lock_guard<std::mutex> guard(_sleepLock);
        _running.store(false);
        _keepGoing.store(false);
    }
    _sleepCond.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

// The steady clock is the monotonic clock the schedule runs on, and a timed
// wait on it sleeps to the same precision as clock_nanosleep.
bool HighResolutionTimer::sleepUntil(int64_t targetNs) {
    const std::chrono::steady_clock::time_point target{std::chrono::nanoseconds(targetNs)};
    std::unique_lock<std::mutex> guard(_sleepLock);
    _sleepCond.wait_until(guard, target, [this] { return !_running.load(); });
    return _running.load();
}

void HighResolutionTimer::run() {
    PlatformSetThreadName("HRT");
    TESSAL_LOGD("HRT", "using unoptimized sleep loop");

    const int64_t startNs = monotonicNowNs();
    uint64_t count = 0;
    while (_running.load() && _keepGoing.load()) {
        // Multiplying rather than adding keeps rounding from accumulating.
        const int64_t targetNs = startNs + static_cast<int64_t>(_intervalNs * count);
        if (targetNs > monotonicNowNs()) {
            if (!sleepUntil(targetNs)) {
                break;  // stopped
            }
            if (monotonicNowNs() < targetNs) {
                continue;  // woken early: sleep the rest
            }
        }
        if (_running.load() && _keepGoing.load()) {
            _keepGoing.store(_callback(_context, _intervalNs));
        }
        count++;
    }
}
