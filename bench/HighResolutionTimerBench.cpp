// Tick lateness of the high-resolution timer: how long after its scheduled
// time (start + n x interval) each tick is called, at 100 ms and 10 ms over
// ten seconds each. Baseline: the overshoot of a bare relative sleep of the
// same interval, the loop a naive timer would run.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/exec/HighResolutionTimer.h"

namespace {

int64_t nowNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void reportPercentiles(benchmark::State& state, std::vector<int64_t>& latenessNs) {
    if (latenessNs.empty()) {
        return;
    }
    std::sort(latenessNs.begin(), latenessNs.end());
    auto at = [&latenessNs](double fraction) {
        const size_t index = std::min(latenessNs.size() - 1, static_cast<size_t>(fraction * latenessNs.size()));
        return static_cast<double>(latenessNs[index]) / 1000.0;
    };
    state.counters["ticks"] = static_cast<double>(latenessNs.size());
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = static_cast<double>(latenessNs.back()) / 1000.0;
}

struct Recording {
    std::vector<int64_t> callNs;
};

bool onTick(void* context, uint64_t) {
    static_cast<Recording*>(context)->callNs.push_back(nowNs());
    return true;
}

void BM_HighResolutionTimerLateness(benchmark::State& state) {
    const int64_t intervalNs = state.range(0) * 1000000;
    const int64_t runNs = 10LL * 1000000000;
    std::vector<int64_t> latenessNs;
    for (auto _ : state) {
        Recording recording;
        recording.callNs.reserve(static_cast<size_t>(runNs / intervalNs) + 16);
        HighResolutionTimer timer;
        timer.start(&onTick, static_cast<uint64_t>(intervalNs), &recording);
        std::this_thread::sleep_for(std::chrono::nanoseconds(runNs));
        timer.stop();
        // The first tick is the schedule's origin.
        for (size_t n = 1; n < recording.callNs.size(); n++) {
            latenessNs.push_back(recording.callNs[n] - (recording.callNs[0] + static_cast<int64_t>(n) * intervalNs));
        }
    }
    reportPercentiles(state, latenessNs);
}
BENCHMARK(BM_HighResolutionTimerLateness)->Arg(100)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BareSleepOvershoot(benchmark::State& state) {
    const int64_t intervalNs = state.range(0) * 1000000;
    const int count = static_cast<int>(2LL * 1000000000 / intervalNs);
    std::vector<int64_t> latenessNs;
    for (auto _ : state) {
        for (int i = 0; i < count; i++) {
            const int64_t before = nowNs();
            std::this_thread::sleep_for(std::chrono::nanoseconds(intervalNs));
            latenessNs.push_back(nowNs() - before - intervalNs);
        }
    }
    reportPercentiles(state, latenessNs);
}
BENCHMARK(BM_BareSleepOvershoot)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
