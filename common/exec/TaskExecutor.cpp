#include "common/exec/TaskExecutor.h"

#include <utility>

#include "common/exec/TimerQueue.h"

// Construction, settings, start and stop, the queries of its state and the
// operation stack. Posting and cancelling, the worker, and the dumps with the
// watchdog have units of their own.

thread_local TaskExecutor* TaskExecutor::_tlsCurrent = nullptr;
thread_local TaskExecutor* TaskExecutor::_tlsHere = nullptr;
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
    std::lock_guard<AdaptiveMutex> guard(_lock);
    _maxQueueDepth = depth;
}

void TaskExecutor::setEnabled(bool enabled) {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    _enabled = enabled;
    updateInboxLocked();
}

void TaskExecutor::updateInboxLocked() {
    std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
    _inboxOpen = _enabled && _running.load(std::memory_order_relaxed);
}

bool TaskExecutor::isEnabled() {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    return _enabled;
}

void TaskExecutor::setSlowExecutionThresholdMs(uint64_t ms) {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    _slowThresholdMs.store(ms, std::memory_order_relaxed);
}

void TaskExecutor::setStatisticsSlotCount(size_t count) {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    _slots.assign(count, 0);
}

void TaskExecutor::setFunctionCounting(bool enabled) {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    _functionCounting = enabled;
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

void TaskExecutor::start(int threadClass) {
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        if (_running.load(std::memory_order_relaxed)) {
            return;
        }
        _threadClass = threadClass;
        _stats = Statistics();
        _ops.store(0, std::memory_order_relaxed);
        _minExecNanos.store(0, std::memory_order_relaxed);
        _maxExecNanos.store(0, std::memory_order_relaxed);
        _totalExecNanos.store(0, std::memory_order_relaxed);
        _finishedOps.store(0, std::memory_order_relaxed);
        // Here, before anyone can run a task: a claim may come before the
        // worker has started.
        _countdown = kStarvationLimit;
        _runTotalNanos = 0;
        _haveMinRunTime = false;
        _current.store(nullptr, std::memory_order_relaxed);
        _functionCounts.clear();
        // No wake signal to clear: the worker looks at the queues under the
        // lock before it waits, so a post that races this start is found
        // either way (a signal cleared after a racing post had set it used to
        // leave the new worker asleep for good).
        {
            std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
            _workerWaiting = false;
        }
        _running.store(true, std::memory_order_release);
        updateInboxLocked();
    }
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
            std::lock_guard<AdaptiveMutex> guard(_lock);
            _running.store(false, std::memory_order_release);
            updateInboxLocked();
        }
        _wakeCond.notify_all();
        _claimCond.notify_all();
        _worker.join();
    }

    std::vector<Task> removed;
    std::unique_ptr<TimerQueue> timerQueue;
    {
        std::unique_lock<AdaptiveMutex> lock(_lock);
        _running.store(false, std::memory_order_release);
        updateInboxLocked();
        // A poster running a task here finishes it, as the worker would, and
        // takes no further one.
        _claimWaiters++;
        _claimCond.wait(lock, [this] { return !_claimed; });
        _claimWaiters--;
        removeLocked(true, nullptr, removed);
        timerQueue = std::move(_timerQueue);
    }
    removed.clear();
    // Its thread calls back into submit(), so it goes without the lock held;
    // entries still pending are called as cancelled and post nothing.
    timerQueue.reset();
}

void TaskExecutor::restart() {
    stop();
    start(_threadClass);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

TaskExecutor::Statistics TaskExecutor::getStatistics() {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    Statistics s = _stats;
    s.ops = _ops.load(std::memory_order_relaxed);
    s.minExecNanos = _minExecNanos.load(std::memory_order_relaxed);
    s.maxExecNanos = _maxExecNanos.load(std::memory_order_relaxed);
    const uint64_t finished = _finishedOps.load(std::memory_order_acquire);
    s.avgExecNanos = finished != 0 ? _totalExecNanos.load(std::memory_order_relaxed) / finished : 0;
    return s;
}

std::vector<uint64_t> TaskExecutor::getStatisticsSlots() {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    return _slots;
}

bool TaskExecutor::isIdle() {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    foldInboxLocked();
    return _current.load(std::memory_order_acquire) == nullptr && queuedLocked(false) == 0 && queuedLocked(true) == 0;
}

bool TaskExecutor::isBusy() {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    return _current.load(std::memory_order_acquire) != nullptr;
}

size_t TaskExecutor::getNormalQueueSize() {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    foldInboxLocked();
    return queuedLocked(false);
}

size_t TaskExecutor::getLowPriorityQueueSize() {
    std::lock_guard<AdaptiveMutex> guard(_lock);
    return queuedLocked(true);
}

std::string TaskExecutor::getActiveTaskName() {
    // The record's name changes only under the lock, and the worker lets go
    // of the record (clearing _current) under it too.
    std::lock_guard<AdaptiveMutex> guard(_lock);
    const Record* r = _current.load(std::memory_order_acquire);
    return (r != nullptr) ? std::string(r->name) : std::string();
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
