#include "common/exec/HighResolutionTimer.h"

#include <time.h>

#include "common/base/Logging.h"
#include "common/base/Platform.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t monotonicNowNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

// Sleeps until the monotonic clock reaches target; a signal only shortens the
// sleep, and the caller's next pass picks up the schedule again.
void sleepUntil(int64_t targetNs) {
    struct timespec target {};
    target.tv_sec = static_cast<time_t>(targetNs / kNsPerSecond);
    target.tv_nsec = static_cast<long>(targetNs % kNsPerSecond);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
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
    _running.store(false);
    _keepGoing.store(false);
    if (_thread.joinable()) {
        _thread.join();
    }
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
            sleepUntil(targetNs);
            if (monotonicNowNs() < targetNs) {
                continue;  // woken early by a signal: sleep the rest
            }
        }
        if (_running.load() && _keepGoing.load()) {
            _keepGoing.store(_callback(_context, _intervalNs));
        }
        count++;
    }
}
