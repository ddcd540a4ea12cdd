// The caller's cost of a flat API call that posts an engine operation, from
// one and four application threads, against a plain post of the same kind of
// task (a copied id) to a bare executor measured in the same run. The direct
// call is tessalDeleteGroup, the paced one tessalLeaveGroup (its lane is not
// paced by default, so it goes through the pacer straight to "apiCallQ"); both
// name a group that does not exist, which the engine drops without an event.
// Every 256 calls the queues are drained outside the timing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/engine/Engine.h"

namespace {

constexpr int kDrainEvery = 256;

// The library, initialised and started once for the program.
bool startLibrary() {
    static const bool started = [] {
        (void)tessalSetLogLevel(1);
        nlohmann::json p;
        p["dataDirectory"] = "/tmp";
        p["security"]["certificate"]["certificate"] = "bench";
        p["security"]["certificate"]["key"] = "bench";
        p["internals"]["watchdog"]["enabled"] = false;
        p["timelines"]["enabled"] = false;
        p["networking"]["defaultNic"] = "lo";
        if (tessalInitialize(p.dump().c_str(), "{}", nullptr) != 0 || tessalStart() != 0) {
            std::fprintf(stderr, "the flat API did not start\n");
            return false;
        }
        return true;
    }();
    return started;
}

void drainLibrary() {
    if (TaskExecutor* callQ = internal_getApiCallQ()) {
        callQ->submitAndWait("benchDrain", [] {});
    }
    if (Engine* engine = internal_getEngine()) {
        engine->getMainExecutor()->submitAndWait("benchDrain", [] {});
    }
}

TaskExecutor& bareExecutor() {
    static TaskExecutor* executor = [] {
        auto* e = new TaskExecutor();
        e->setName("benchBare");
        e->start();
        return e;
    }();
    return *executor;
}

// Baseline: a copied id posted to an executor of its own.
void BM_BareExecutorPost(benchmark::State& state) {
    TaskExecutor& executor = bareExecutor();
    int n = 0;
    for (auto _ : state) {
        executor.submit("benchPost", [id = std::string("no-such-group")] { benchmark::DoNotOptimize(id.data()); });
        if (++n % kDrainEvery == 0) {
            state.PauseTiming();
            executor.submitAndWait("benchDrain", [] {});
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareExecutorPost)->Threads(1)->Threads(4)->UseRealTime();

template <int (*Call)(const char*)>
void flatApiCall(benchmark::State& state) {
    if (!startLibrary()) {
        state.SkipWithError("the flat API did not start");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Call("no-such-group"));
        if (++n % kDrainEvery == 0) {
            state.PauseTiming();
            drainLibrary();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FlatApiDirectCall(benchmark::State& state) {
    flatApiCall<&tessalDeleteGroup>(state);
}
BENCHMARK(BM_FlatApiDirectCall)->Threads(1)->Threads(4)->UseRealTime();

void BM_FlatApiPacedCall(benchmark::State& state) {
    flatApiCall<&tessalLeaveGroup>(state);
}
BENCHMARK(BM_FlatApiPacedCall)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
