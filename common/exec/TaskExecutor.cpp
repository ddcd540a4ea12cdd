#include "common/exec/TaskExecutor.h"

#include <chrono>
#include <thread>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"
#include "common/exec/TimerQueue.h"

namespace {

const char* const kTag = "TE";
const char* const kSeparator = "---------------------------------------------------------------";

// Platform hook for thread class 3; Linux has nothing to do there.
void platformThreadClassHook() {}

}  // namespace

thread_local TaskExecutor* TaskExecutor::_tlsCurrent = nullptr;
std::atomic<bool> TaskExecutor::_trackOperations{false};

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor() {
    stop();
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void TaskExecutor::setName(const std::string& name) {
    _name = name;
}

void TaskExecutor::setMaxQueueDepth(uint64_t depth) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxQueueDepth = depth;
}

void TaskExecutor::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(_lock);
    _enabled = enabled;
}

bool TaskExecutor::isEnabled() {
    std::lock_guard<std::mutex> guard(_lock);
    return _enabled;
}

void TaskExecutor::setSlowExecutionThresholdMs(uint64_t ms) {
    std::lock_guard<std::mutex> guard(_lock);
    _slowThresholdMs = ms;
}

void TaskExecutor::setStatisticsSlotCount(size_t count) {
    std::lock_guard<std::mutex> guard(_lock);
    _slots.assign(count, 0);
}

void TaskExecutor::setFunctionCounting(bool enabled) {
    std::lock_guard<std::mutex> guard(_lock);
    _functionCounting = enabled;
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

void TaskExecutor::start(int threadClass) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_running.load(std::memory_order_relaxed)) {
            return;
        }
        _threadClass = threadClass;
        _busy = false;
        _stats = Statistics();
        _current = nullptr;
        _functionCounts.clear();
        _workerWaiting = true;
        _running.store(true, std::memory_order_release);
    }
    _wake.reset();
    _started.reset();
    _worker = std::thread([this] { workerBody(); });
    _started.wait();
}

void TaskExecutor::stop() {
    stopWatchdog();

    if (_worker.joinable()) {
        {
            // Under the lock, so that a post either lands before the queues
            // are emptied below or sees the executor stopped.
            std::lock_guard<std::mutex> guard(_lock);
            _running.store(false, std::memory_order_release);
        }
        _wake.notify();
        _worker.join();
    }

    std::vector<Record*> records;
    std::unique_ptr<TimerQueue> timerQueue;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _running.store(false, std::memory_order_release);
        drainQueuesLocked(records);
        records.insert(records.end(), _free.begin(), _free.end());
        _free.clear();
        timerQueue = std::move(_timerQueue);
    }
    for (Record* r : records) {
        delete r;
    }
    // Its thread calls back into submit(), so it goes without the lock held;
    // entries still pending are called as cancelled and post nothing.
    timerQueue.reset();
}

void TaskExecutor::restart() {
    stop();
    start(_threadClass);
}

// ---------------------------------------------------------------------------
// Posting
// ---------------------------------------------------------------------------

TaskExecutor::Record* TaskExecutor::takeRecordLocked() {
    if (_free.empty()) {
        return new Record();
    }
    Record* r = _free.back();
    _free.pop_back();
    return r;
}

void TaskExecutor::recycleLocked(Record* record) {
    if (_free.size() < kMaxFreeRecords) {
        record->owner = nullptr;
        record->waiter = nullptr;
        _free.push_back(record);
    } else {
        delete record;
    }
}

void TaskExecutor::countNameLocked(const char* name) {
    if (_functionCounting) {
        _functionCounts[name]++;
    }
}

void TaskExecutor::countFailureLocked(unsigned flags) {
    if ((flags & LowPriority) != 0) {
        _stats.lowPriorityQueueFailures++;
    } else {
        _stats.normalPriorityQueueFailures++;
    }
}

// The queue the flags pick when `entries` more may go into it. Otherwise null,
// with `result` set to what the post reports: false when stopped or refused
// for depth (counted as a failure), true when disabled (dropped silently).
std::deque<TaskExecutor::Record*>* TaskExecutor::admitLocked(unsigned flags, size_t entries, bool& result) {
    if (!_running.load(std::memory_order_relaxed)) {
        countFailureLocked(flags);
        result = false;
        return nullptr;
    }
    if (!_enabled) {
        result = true;
        return nullptr;
    }
    std::deque<Record*>& queue = ((flags & LowPriority) != 0) ? _low : _normal;
    if ((flags & RefuseWhenFull) != 0 && _maxQueueDepth != 0 && queue.size() + entries > _maxQueueDepth) {
        countFailureLocked(flags);
        result = false;
        return nullptr;
    }
    return &queue;
}

// Takes a record, fills it and puts it into the queue. The name is the
// caller's literal, or ownedName (moved into the record) when given.
void TaskExecutor::enqueueLocked(std::deque<Record*>& queue, const char* name, std::string* ownedName, Task&& task,
                                 void* owner, TessalSemaphore* waiter, int statisticsSlot, bool atHead) {
    Record* r = takeRecordLocked();
    r->task = std::move(task);
    r->owner = owner;
    r->waiter = waiter;
    if (ownedName != nullptr) {
        r->ownedName = std::move(*ownedName);
        r->name = r->ownedName.c_str();
    } else {
        r->name = (name != nullptr) ? name : "?";
    }
    r->slot = statisticsSlot;
    if (atHead) {
        queue.push_front(r);
    } else {
        queue.push_back(r);
    }
    countNameLocked(r->name);
}

// Whether the worker waits for work and must be woken once the lock is let go.
bool TaskExecutor::takeWakeLocked() {
    const bool wake = _workerWaiting;
    _workerWaiting = false;
    return wake;
}

bool TaskExecutor::submit(const char* name, Task task, unsigned flags, void* owner, int statisticsSlot) {
    return submitInternal(name, nullptr, std::move(task), flags, owner, statisticsSlot);
}

bool TaskExecutor::submitInternal(const char* name, std::string* ownedName, Task&& task, unsigned flags, void* owner,
                                  int statisticsSlot) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(_lock);
        bool result = false;
        std::deque<Record*>* admitted = admitLocked(flags, 1, result);
        if (admitted == nullptr) {
            return result;
        }
        enqueueLocked(*admitted, name, ownedName, std::move(task), owner, nullptr, statisticsSlot,
                      (flags & AtHead) != 0);
        wake = takeWakeLocked();
    }
    if (wake) {
        _wake.notify();
    }
    return true;
}

bool TaskExecutor::submitAndWait(const char* name, Task task, unsigned flags, void* owner, int statisticsSlot) {
    // The marker's callable keeps the semaphore alive until it has been
    // notified and destroyed, whichever of waiter and worker lets go last.
    auto done = std::make_shared<TessalSemaphore>();
    std::string markerName = std::string((name != nullptr) ? name : "unknown") + ".submitAndWait";
    bool wake;
    {
        std::lock_guard<std::mutex> guard(_lock);
        bool result = false;
        std::deque<Record*>* admitted = admitLocked(flags, 2, result);  // the task and its marker
        if (admitted == nullptr) {
            return result;
        }
        enqueueLocked(*admitted, name, nullptr, std::move(task), owner, nullptr, statisticsSlot, false);
        enqueueLocked(
            *admitted, nullptr, &markerName, [done] { done->notify(); }, owner, done.get(), statisticsSlot, false);
        wake = takeWakeLocked();
    }
    if (wake) {
        _wake.notify();
    }
    done->wait();
    return true;
}

bool TaskExecutor::submitDelayed(const char* name, uint64_t delayMs, Task task, unsigned flags, void* owner,
                                 int statisticsSlot) {
    std::lock_guard<std::mutex> guard(_lock);
    if (!_running.load(std::memory_order_relaxed)) {
        return false;
    }
    if (!_enabled) {
        return true;
    }
    if (!_timerQueue) {
        _timerQueue = std::make_unique<TimerQueue>(_name);
    }
    std::string nameCopy = (name != nullptr) ? name : "";
    // The queue is torn down by stop() before this executor can go away, so
    // the entry may hold the executor itself.
    _timerQueue->schedule(delayMs, [this, nameCopy = std::move(nameCopy), task = std::move(task), flags, owner,
                                    statisticsSlot](bool cancelled) mutable {
        if (!cancelled) {
            submitInternal(nullptr, &nameCopy, std::move(task), flags, owner, statisticsSlot);
        }
    });
    return true;
}

// ---------------------------------------------------------------------------
// Cancelling
// ---------------------------------------------------------------------------

void TaskExecutor::drainQueuesLocked(std::vector<Record*>& out) {
    for (std::deque<Record*>* queue : {&_low, &_normal}) {
        for (Record* r : *queue) {
            if (r->waiter != nullptr) {
                r->waiter->notify();
            }
            out.push_back(r);
        }
        queue->clear();
    }
}

void TaskExecutor::recycleRecords(std::vector<Record*>& records) {
    for (Record* r : records) {
        r->task = nullptr;
    }
    std::lock_guard<std::mutex> guard(_lock);
    for (Record* r : records) {
        recycleLocked(r);
    }
}

void TaskExecutor::cancelTasksForOwner(void* owner) {
    std::vector<Record*> removed;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (std::deque<Record*>* queue : {&_normal, &_low}) {
            auto keep = queue->begin();
            for (auto it = queue->begin(); it != queue->end(); ++it) {
                Record* r = *it;
                if (r->owner == owner) {
                    if (r->waiter != nullptr) {
                        r->waiter->notify();
                    }
                    removed.push_back(r);
                } else {
                    *keep++ = r;
                }
            }
            queue->erase(keep, queue->end());
        }
    }
    recycleRecords(removed);
}

void TaskExecutor::clearQueues() {
    std::vector<Record*> removed;
    {
        std::lock_guard<std::mutex> guard(_lock);
        drainQueuesLocked(removed);
    }
    recycleRecords(removed);
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void TaskExecutor::workerBody() {
    PlatformSetThreadName(_name.c_str());
    if (_threadClass == 3) {
        platformThreadClassHook();
    }
    _tlsCurrent = this;
    _started.notify();

    int countdown = kStarvationLimit;
    uint64_t totalNanos = 0;
    bool haveMin = false;

    // The bookkeeping of a finished task is done in the same lock hold that
    // takes the next one: one lock round per task on the worker's side.
    Record* finished = nullptr;
    uint64_t finishedNanos = 0;

    while (_running.load(std::memory_order_acquire)) {
        _wake.wait();
        bool firstCheck = true;
        for (;;) {
            Record* r = nullptr;
            uint64_t slowThreshold = 0;
            uint64_t slowMs = 0;
            std::string slowName;
            bool leave = false;
            {
                std::lock_guard<std::mutex> guard(_lock);
                if (finished != nullptr) {
                    _busy = false;
                    _current = nullptr;
                    if (!haveMin || finishedNanos < _stats.minExecNanos) {
                        _stats.minExecNanos = finishedNanos;
                        haveMin = true;
                    }
                    if (finishedNanos > _stats.maxExecNanos) {
                        _stats.maxExecNanos = finishedNanos;
                    }
                    totalNanos += finishedNanos;
                    _stats.avgExecNanos = totalNanos / _stats.ops;
                    if (_slowThresholdMs != 0 && finishedNanos / 1000000 >= _slowThresholdMs) {
                        slowThreshold = _slowThresholdMs;
                        slowMs = finishedNanos / 1000000;
                        slowName = finished->name;
                    }
                    recycleLocked(finished);
                    finished = nullptr;
                }
                if (firstCheck) {
                    _stats.wakeUps++;
                }

                const bool haveNormal = !_normal.empty();
                const bool haveLow = !_low.empty();
                if (!_running.load(std::memory_order_relaxed)) {
                    leave = true;
                } else {
                    _stats.lowPriorityQueueDepth = _low.size();
                    _stats.normalPriorityQueueDepth = _normal.size();
                    if (_stats.lowPriorityQueueDepth > _stats.lowPriorityQueueMaxDepth) {
                        _stats.lowPriorityQueueMaxDepth = _stats.lowPriorityQueueDepth;
                    }
                    if (_stats.normalPriorityQueueDepth > _stats.normalPriorityQueueMaxDepth) {
                        _stats.normalPriorityQueueMaxDepth = _stats.normalPriorityQueueDepth;
                    }
                    if (haveNormal && (!haveLow || countdown > 0)) {
                        r = _normal.front();
                        _normal.pop_front();
                        if (countdown > 0) {
                            countdown--;
                        }
                    } else if (haveLow) {
                        r = _low.front();
                        _low.pop_front();
                        countdown = kStarvationLimit;
                    } else {
                        if (firstCheck) {
                            _stats.spuriousWakeups++;
                        }
                        // Posters wake the worker only while this is set.
                        _workerWaiting = true;
                        leave = true;
                    }
                }
                firstCheck = false;

                if (r != nullptr) {
                    _stats.ops++;
                    if (r->slot >= 0 && static_cast<size_t>(r->slot) < _slots.size()) {
                        _slots[r->slot]++;
                    }
                    _current = r;
                    _busy = true;
                }
            }

            if (slowThreshold != 0) {
                if (ILogger* log = Logging::getLogger()) {
                    log->w(kTag, "execution of '%s' for %lums exceeded slow execution threshold of %lums by %lums",
                           slowName.c_str(), static_cast<unsigned long>(slowMs),
                           static_cast<unsigned long>(slowThreshold),
                           static_cast<unsigned long>(slowMs - slowThreshold));
                }
            }
            if (leave) {
                break;
            }

            const int64_t t0 = Utils::steadyNowNs();
            r->task();
            const int64_t t1 = Utils::steadyNowNs();
            // Whatever the task captured goes now, outside the lock, rather
            // than when the record is next reused.
            r->task = nullptr;
            finished = r;
            finishedNanos = (t1 > t0) ? static_cast<uint64_t>(t1 - t0) : 0;
        }
    }

    _tlsCurrent = nullptr;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

TaskExecutor::Statistics TaskExecutor::getStatistics() {
    std::lock_guard<std::mutex> guard(_lock);
    return _stats;
}

std::vector<uint64_t> TaskExecutor::getStatisticsSlots() {
    std::lock_guard<std::mutex> guard(_lock);
    return _slots;
}

bool TaskExecutor::isIdle() {
    std::lock_guard<std::mutex> guard(_lock);
    return !_busy && _normal.empty() && _low.empty();
}

bool TaskExecutor::isBusy() {
    std::lock_guard<std::mutex> guard(_lock);
    return _busy;
}

size_t TaskExecutor::getNormalQueueSize() {
    std::lock_guard<std::mutex> guard(_lock);
    return _normal.size();
}

size_t TaskExecutor::getLowPriorityQueueSize() {
    std::lock_guard<std::mutex> guard(_lock);
    return _low.size();
}

std::string TaskExecutor::getActiveTaskName() {
    std::lock_guard<std::mutex> guard(_lock);
    return (_current != nullptr) ? std::string(_current->name) : std::string();
}

TaskExecutor* TaskExecutor::current() {
    return _tlsCurrent;
}

// ---------------------------------------------------------------------------
// Operation stack
// ---------------------------------------------------------------------------

void TaskExecutor::pushOperation(const char* text) {
    std::lock_guard<std::mutex> guard(_operationsLock);
    _operations.push_front(text);
}

void TaskExecutor::popOperation() {
    std::lock_guard<std::mutex> guard(_operationsLock);
    if (!_operations.empty()) {
        _operations.pop_front();
    }
}

void TaskExecutor::clearOperations() {
    std::lock_guard<std::mutex> guard(_operationsLock);
    _operations.clear();
}

std::deque<const char*> TaskExecutor::getOperations() {
    std::lock_guard<std::mutex> guard(_operationsLock);
    return _operations;
}

void TaskExecutor::setOperationTracking(bool on) {
    _trackOperations.store(on, std::memory_order_relaxed);
}

bool TaskExecutor::isOperationTrackingOn() {
    return _trackOperations.load(std::memory_order_relaxed);
}

void TaskExecutor::trackOperation(const char* text) {
    if (_trackOperations.load(std::memory_order_relaxed) && _tlsCurrent != nullptr) {
        _tlsCurrent->pushOperation(text);
    }
}

void TaskExecutor::untrackOperation() {
    if (_trackOperations.load(std::memory_order_relaxed) && _tlsCurrent != nullptr) {
        _tlsCurrent->popOperation();
    }
}

// ---------------------------------------------------------------------------
// Dumps
// ---------------------------------------------------------------------------

void TaskExecutor::dumpFunctionCounts() {
    ILogger* log = Logging::getLogger();
    if (log == nullptr || !log->isLevelEnabled(ILogger::Info)) {
        return;
    }
    // Copied under the lock and logged after it, so that logging (which posts
    // to the logger's executor) never runs under this executor's lock.
    std::map<std::string, uint64_t> counts;
    {
        std::lock_guard<std::mutex> guard(_lock);
        counts = _functionCounts;
    }
    log->i(kTag, "%s", kSeparator);
    log->i(kTag, "Dumping Function Counts: %s", _name.c_str());
    log->i(kTag, "%s", kSeparator);
    for (const auto& [name, count] : counts) {
        log->i(kTag, "    %32s: %lu", name.c_str(), static_cast<unsigned long>(count));
    }
    log->i(kTag, "%s", kSeparator);
}

void TaskExecutor::dumpQueue() {
    ILogger* log = Logging::getLogger();
    if (log == nullptr || !log->isLevelEnabled(ILogger::Info)) {
        return;
    }
    std::string active;
    std::vector<std::string> normal;
    std::vector<std::string> low;
    {
        std::lock_guard<std::mutex> guard(_lock);
        active = (_current != nullptr) ? _current->name : "(none)";
        for (Record* r : _normal) {
            normal.emplace_back(r->name);
        }
        for (Record* r : _low) {
            low.emplace_back(r->name);
        }
    }
    log->i(kTag, "%s", kSeparator);
    log->i(kTag, "Dumping Queue: %s", _name.c_str());
    log->i(kTag, "%s", kSeparator);
    log->i(kTag, "Active Lambda: %s", active.c_str());
    log->i(kTag, "Normal Priority Queue");
    for (const auto& n : normal) {
        log->i(kTag, "    %s", n.c_str());
    }
    log->i(kTag, "Low Priority Queue");
    for (const auto& n : low) {
        log->i(kTag, "    %s", n.c_str());
    }
    log->i(kTag, "%s", kSeparator);
}

// ---------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------

void TaskExecutor::startWatchdog(const ConfigurationObjects::WatchdogSettings* settings) {
    if (_watchdogRunning.load(std::memory_order_acquire)) {
        return;
    }
    if (settings != nullptr) {
        _watchdogSettings = *settings;
    }

    // A probe is polled every 100 ms and a hang needs two seconds of silence
    // to be told from a busy worker; the interval must leave room for both.
    int32_t requiredInterval;
    if (_watchdogSettings.hangDetectionMs < 2000) {
        _watchdogSettings.hangDetectionMs = 2000;
        requiredInterval = 4000;
    } else {
        requiredInterval = 2 * _watchdogSettings.hangDetectionMs;
    }
    if (_watchdogSettings.intervalMs <= requiredInterval) {
        _watchdogSettings.intervalMs = requiredInterval;
        if (ILogger* log = Logging::getLogger()) {
            log->w(kTag, "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
                   _name.c_str(), _watchdogSettings.intervalMs, _watchdogSettings.hangDetectionMs);
        }
    }

    _watchdogSemaphore.reset();
    _watchdogEnabled.store(true, std::memory_order_release);
    _watchdogRunning.store(true, std::memory_order_release);
    TaskExecutor* stackOwner = _tlsCurrent;
    _watchdogThread = std::thread([this, stackOwner] { watchdogBody(stackOwner); });
}

void TaskExecutor::stopWatchdog() {
    _watchdogEnabled.store(false, std::memory_order_release);
    if (_watchdogRunning.exchange(false, std::memory_order_acq_rel)) {
        _watchdogSemaphore.notify();
    }
    if (_watchdogThread.joinable()) {
        _watchdogThread.join();
    }
}

void TaskExecutor::setWatchdogEnabled(bool enabled) {
    _watchdogEnabled.store(enabled, std::memory_order_release);
}

bool TaskExecutor::postProbe() {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            _stats.normalPriorityQueueFailures++;
            return false;
        }
        if (!_enabled) {
            return false;
        }
        // At the head: it runs as soon as the task in progress ends.
        enqueueLocked(
            _normal, "watchdogThread", nullptr, [this] { _probeDone.store(true, std::memory_order_release); }, nullptr,
            nullptr, -1, true);
        wake = takeWakeLocked();
    }
    if (wake) {
        _wake.notify();
    }
    return true;
}

void TaskExecutor::reportHang(TaskExecutor* stackOwner) {
    uint64_t depth;
    uint64_t ops;
    {
        std::lock_guard<std::mutex> guard(_lock);
        depth = _stats.lowPriorityQueueDepth + _stats.normalPriorityQueueDepth;
        ops = _stats.ops;
    }
    const std::string active = getActiveTaskName();
    std::deque<const char*> stack;
    if (stackOwner != nullptr) {
        stack = stackOwner->getOperations();
    }
    ILogger* log = Logging::getLogger();
    if (log == nullptr) {
        return;
    }
    log->f(kTag, "watchdog('%s') detected hang - depth=%lu, ops=%lu, activeOpName='%s'!", _name.c_str(),
           static_cast<unsigned long>(depth), static_cast<unsigned long>(ops), active.c_str());
    if (stack.empty()) {
        log->f(kTag, "    No operations on the stack");
    } else {
        for (const char* op : stack) {
            log->f(kTag, " --->:%s", (op != nullptr && *op != '\0') ? op : "?");
        }
    }
    log->f(kTag, "%s", kSeparator);
}

void TaskExecutor::watchdogBody(TaskExecutor* stackOwner) {
    const std::string threadName = _name + "-WD";
    PlatformSetThreadName(threadName.c_str());
    if (ILogger* log = Logging::getLogger()) {
        log->d(kTag, "starting watchdog('%s')", _name.c_str());
    }

    const int64_t intervalMs = _watchdogSettings.intervalMs;
    const int64_t hangDetectionMs = _watchdogSettings.hangDetectionMs;
    const bool abortOnHang = _watchdogSettings.abortOnHang;

    while (_watchdogRunning.load(std::memory_order_acquire)) {
        _watchdogSemaphore.waitFor(static_cast<uint64_t>(intervalMs));
        if (!_watchdogRunning.load(std::memory_order_acquire)) {
            break;
        }
        if (!_watchdogEnabled.load(std::memory_order_acquire)) {
            if (ILogger* log = Logging::getLogger()) {
                log->w(kTag, "watchdog('%s') is currently disabled", _name.c_str());
            }
            continue;
        }

        _probeDone.store(false, std::memory_order_release);
        // A probe that could not be posted (executor stopped or dropping
        // posts, as during an owner's orderly stop) proves nothing either
        // way: skip the cycle rather than report a hang.
        if (!postProbe()) {
            continue;
        }

        const int64_t postedAt = Utils::steadyNowMs();
        bool leave = false;
        while (!_probeDone.load(std::memory_order_acquire)) {
            if (!_watchdogRunning.load(std::memory_order_acquire)) {
                leave = true;
                break;
            }
            if (Utils::steadyNowMs() - postedAt >= hangDetectionMs) {
                reportHang(stackOwner);
                if (abortOnHang) {
                    // Give the logger time to write the report out.
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    PlatformAbort();
                }
                _watchdogSemaphore.waitFor(2000);
                break;
            }
            _watchdogSemaphore.waitFor(100);
        }
        if (leave) {
            break;
        }
    }

    if (ILogger* log = Logging::getLogger()) {
        log->d(kTag, "watchdog('%s') stopped", _name.c_str());
    }
}
