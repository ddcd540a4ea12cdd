#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "config/EnginePolicyInternals.h"

class TaskExecutor;

// The lanes of the call pacer. Any other value is treated like none.
enum class ApiCallLane : uint32_t { none = 0, topology = 1, transmission = 2, configuration = 3 };

// Spaces out flat API calls of one kind so that they reach the call executor
// ("apiCallQ") no faster than one per lane interval, holding the rest in a
// bounded first-in first-out queue per lane. A lane with interval 0 is not
// paced: its calls are posted straight to the executor.
//
// The first call of a burst on an idle paced lane is posted by the first drain
// as soon as the executor runs it; each later one an interval after the one
// before was posted. One drain per lane is outstanding at a time (the draining
// flag), which keeps a lane's calls in submission order.
//
// Threads: submit on any caller's thread; drains run on the executor;
// setExecutor, configure and shutdown on the threads that initialise and shut
// the library down. One mutex guards settings, queues, flags and the shut-down
// flag; it is never held while posting to the executor.
class ApiCallPacer {
public:
    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr int kLaneCount = 4;

    struct PendingCall {
        const char* name = "";  // a literal: the executor keeps it by pointer
        std::function<void()> call;
        uint32_t flags = 0;
    };

    ApiCallPacer();
    ApiCallPacer(const ApiCallPacer&) = delete;
    ApiCallPacer& operator=(const ApiCallPacer&) = delete;
    // Queued calls are dropped without running.
    ~ApiCallPacer() = default;

    void setExecutor(TaskExecutor* executor);
    // Applies the policy's lanes and clears the shut-down flag; queued calls
    // and draining flags stay as they are.
    void configure(const ConfigurationObjects::ApiCallPacingSettings& settings);
    // True when the call was queued or posted; false when refused (no
    // executor, paced lane full or shut down, or the executor refused it). A
    // refused call is dropped without running. The name must be a literal.
    bool submit(const char* name, ApiCallLane lane, std::function<void()> call, uint32_t flags);
    // Stops pacing: paced submissions are refused and every queued call is
    // dropped unrun until the next configure.
    void shutdown();

    // For tests and reports.
    uint64_t getIntervalMs(ApiCallLane lane);
    uint64_t getMaxQueueDepth(ApiCallLane lane);
    size_t getQueuedCount(ApiCallLane lane);

private:
    struct Lane {
        uint64_t intervalMs = 0;
        uint64_t maxQueueDepth = kDefaultMaxQueueDepth;
        std::deque<PendingCall> queue;
        bool draining = false;
    };

    void scheduleDrain(uint32_t lane);
    void drainLane(uint32_t lane);

    std::mutex _lock;
    TaskExecutor* _executor = nullptr;  // guarded by _lock
    Lane _lanes[kLaneCount];            // guarded by _lock
    bool _shutDown = false;             // guarded by _lock
};

// The process's pacer. Built on first use (the library's load-time
// initialisation) and never destroyed, so the teardown at process exit, which
// runs after static destructors, still finds it; the teardown's shutdown drops
// what is queued.
ApiCallPacer& processApiCallPacer();

// The flat API's entry to the pacer: the topology lane with flags 0.
bool submitPacedApiCall(const char* name, std::function<void()> call);
