/*
 * Reads the steady, CLOCK_MONOTONIC and system clocks as integer counts; the microsecond and
 * millisecond steady readings divide one nanosecond reading, truncating toward zero.
 */
#include "common/UtilsTime.h"

#include <time.h>

#include <chrono>

namespace Utils {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t steadyNowUs() {
    return steadyNowNs() / 1000;
}

int64_t steadyNowMs() {
    return steadyNowNs() / 1000000;
}

int64_t monotonicNowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled and nanoseconds divided separately, so sub-millisecond parts are dropped.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace Utils
