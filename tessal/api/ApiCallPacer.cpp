/*
 * Runs API calls through per-lane queues so that each paced lane posts at most one call per
 * interval to the executor. submit either posts a call straight away or queues it. When a lane has
 * no drain outstanding, submit also posts a drain task. Each drain run posts the front call, posts
 * its own next run one interval later, and clears the lane's draining flag once it finds the queue
 * empty. configure, shutdown, submit and the drains share one mutex over settings, queues and
 * flags, and no executor call is made while it is held.
 */
#include "tessal/api/ApiCallPacer.h"

#include "common/base/Logging.h"
#include "common/exec/TaskExecutor.h"

namespace {
constexpr const char* kApiCallPacerTag = "ApiCallPacer";

// Maps a lane to its slot; any value past the last lane falls back to slot 0, the unpaced none
// lane. For example, 17 gives 0.
uint32_t laneIndex(ApiCallLane lane) {
    const auto index = static_cast<uint32_t>(lane);
    return index < static_cast<uint32_t>(ApiCallPacer::kLaneCount) ? index : 0;
}
}  // namespace

ApiCallPacer::ApiCallPacer() = default;

void ApiCallPacer::setExecutor(TaskExecutor* executor) {
    std::lock_guard<std::mutex> guard(_lock);
    _executor = executor;
}

void ApiCallPacer::configure(const ConfigurationObjects::ApiCallPacingSettings& settings) {
    std::lock_guard<std::mutex> guard(_lock);
    _shutDown = false;
    // Slot 0 is always unpaced, whatever the settings hold.
    _lanes[0].intervalMs = 0;
    _lanes[0].maxQueueDepth = kDefaultMaxQueueDepth;

    // Slots 1 to 3 take topology, transmission and configuration in that order, which matches the
    // enum values.
    const ConfigurationObjects::ApiCallPacingLaneSettings* configured[] = {&settings.topology, &settings.transmission,
                                                                           &settings.configuration};
    for (int i = 0; i < 3; i++) {
        Lane& lane = _lanes[i + 1];
        // A negative interval becomes 0 (unpaced), and a depth of 0 becomes 512. For example, -5
        // ms with depth 0 gives interval 0 and depth 512.
        lane.intervalMs = configured[i]->intervalMs < 0 ? 0 : static_cast<uint64_t>(configured[i]->intervalMs);
        lane.maxQueueDepth = configured[i]->maxQueueDepth == 0 ? kDefaultMaxQueueDepth : configured[i]->maxQueueDepth;
    }

    // Only lanes left paced log a line, so a configure with pacing off logs nothing. The format is
    // picked from this table at run time, which is why the non-literal format warning is turned
    // off around the call.
    static const char* const kFormats[] = {
        "topology lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
        "transmission lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
        "configuration lane pacing enabled: intervalMs=%llu maxQueueDepth=%zu",
    };
    for (int i = 0; i < 3; i++) {
        const Lane& lane = _lanes[i + 1];
        if (lane.intervalMs != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            TESSAL_LOGI(kApiCallPacerTag, kFormats[i], static_cast<unsigned long long>(lane.intervalMs),
                        static_cast<size_t>(lane.maxQueueDepth));
#pragma GCC diagnostic pop
        }
    }
}

bool ApiCallPacer::submit(const char* name, ApiCallLane laneId, std::function<void()> call, uint32_t flags) {
    if (name == nullptr) {
        name = "";
    }
    // The executor pointer is read under the lock but used after it is released.
    const uint32_t index = laneIndex(laneId);
    TaskExecutor* executor;
    bool paced = false;
    bool startDrain = false;
    {
        std::unique_lock<std::mutex> guard(_lock);
        executor = _executor;
        if (executor == nullptr) {
            return false;
        }
        Lane& lane = _lanes[index];
        if (index != 0 && lane.intervalMs != 0) {
            paced = true;
            // For example, with depth 2 the first two calls find 0 and 1 waiting and are kept, and
            // the third finds 2 and is refused.
            if (_shutDown || lane.queue.size() >= lane.maxQueueDepth) {
                return false;
            }
            lane.queue.push_back(PendingCall{name, std::move(call), flags});
            // Only the call that finds the lane idle starts a drain, so one drain is outstanding
            // per lane and calls leave in the order they came.
            if (!lane.draining) {
                lane.draining = true;
                startDrain = true;
            }
        }
    }
    if (!paced) {
        // Not paced: straight to the executor, its answer is ours.
        return executor->submit(name, std::move(call), flags);
    }
    // The drain is posted after the lock is released, because the mutex is never held while
    // posting.
    if (startDrain) {
        scheduleDrain(index);
    }
    return true;
}

void ApiCallPacer::scheduleDrain(uint32_t lane) {
    TaskExecutor* executor;
    {
        std::lock_guard<std::mutex> guard(_lock);
        executor = _executor;
    }
    if (executor != nullptr) {
        executor->submit("ApiCallPacer::drainLane", [this, lane] { drainLane(lane); });
    }
}

// One step of a lane's drain. Under the lock it takes the front call and the interval as it stands
// now, so a configure made between steps applies from the next step. Outside the lock it posts the
// call and then the next step.
void ApiCallPacer::drainLane(uint32_t index) {
    TaskExecutor* executor;
    PendingCall next;
    uint64_t intervalMs;
    {
        std::lock_guard<std::mutex> guard(_lock);
        executor = _executor;
        if (executor == nullptr) {
            return;
        }
        Lane& lane = _lanes[index];
        // After shutdown, a drain already posted empties its lane and stops without posting
        // anything.
        if (_shutDown) {
            lane.draining = false;
            lane.queue.clear();
            return;
        }
        // An empty queue ends the burst; the next submit that finds the lane idle starts a new
        // drain.
        if (lane.queue.empty()) {
            lane.draining = false;
            return;
        }
        next = std::move(lane.queue.front());
        lane.queue.pop_front();
        intervalMs = lane.intervalMs;
    }

    executor->submit(next.name, std::move(next.call), next.flags);

    if (intervalMs != 0) {
        // The next step waits one interval after this post. For example, with interval 1000 a
        // burst of three calls is posted at about 0, 1000 and 2000 ms.
        if (!executor->submitDelayed("ApiCallPacer::drainLane", intervalMs, [this, index] { drainLane(index); })) {
            TESSAL_LOGW(kApiCallPacerTag, "submitDelayed failed for lane %u; draining immediately", index);
            scheduleDrain(index);
        }
    } else {
        // The lane was reconfigured to unpaced while calls waited.
        scheduleDrain(index);
    }
}

void ApiCallPacer::shutdown() {
    std::deque<PendingCall> dropped[kLaneCount];
    {
        std::lock_guard<std::mutex> guard(_lock);
        // While the flag is set, submit refuses paced calls and any drain still pending returns
        // without posting.
        _shutDown = true;
        for (int i = 0; i < kLaneCount; i++) {
            dropped[i].swap(_lanes[i].queue);
            // Clearing the draining flags lets the first submit after the next configure start a
            // fresh drain.
            _lanes[i].draining = false;
        }
    }
    // The dropped calls' closures are destroyed here, outside the lock.
}

uint64_t ApiCallPacer::getIntervalMs(ApiCallLane lane) {
    std::lock_guard<std::mutex> guard(_lock);
    return _lanes[laneIndex(lane)].intervalMs;
}

uint64_t ApiCallPacer::getMaxQueueDepth(ApiCallLane lane) {
    std::lock_guard<std::mutex> guard(_lock);
    return _lanes[laneIndex(lane)].maxQueueDepth;
}

size_t ApiCallPacer::getQueuedCount(ApiCallLane lane) {
    std::lock_guard<std::mutex> guard(_lock);
    return _lanes[laneIndex(lane)].queue.size();
}

ApiCallPacer& processApiCallPacer() {
    static ApiCallPacer* pacer = new ApiCallPacer();
    return *pacer;
}

bool submitPacedApiCall(const char* name, std::function<void()> call) {
    return processApiCallPacer().submit(name, ApiCallLane::topology, std::move(call), 0);
}
