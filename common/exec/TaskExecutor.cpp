#include "common/exec/TaskExecutor.h"

#include <algorithm>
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
        _worker.join();
    }

    std::vector<Task> removed;
    std::unique_ptr<TimerQueue> timerQueue;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        _running.store(false, std::memory_order_release);
        updateInboxLocked();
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
// Posting
// ---------------------------------------------------------------------------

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

// Tasks of one queue not yet started: those in it and those the worker took
// from it into its batch.
size_t TaskExecutor::queuedLocked(bool low) const {
    const int q = low ? 1 : 0;
    return (low ? _low.size() : _normal.size()) + _batchTaken[q] - _batchCancelled[q] -
           _batchStarted[q].load(std::memory_order_relaxed);
}

// The queue the flags pick when `entries` more may go into it. Otherwise null,
// with `result` set to what the post reports: false when stopped or refused
// for depth (counted as a failure), true when disabled (dropped silently).
TaskExecutor::RecordQueue* TaskExecutor::admitLocked(unsigned flags, size_t entries, bool& result) {
    if (!_running.load(std::memory_order_relaxed)) {
        countFailureLocked(flags);
        result = false;
        return nullptr;
    }
    if (!_enabled) {
        result = true;
        return nullptr;
    }
    const bool low = (flags & LowPriority) != 0;
    if ((flags & RefuseWhenFull) != 0 && _maxQueueDepth != 0 && queuedLocked(low) + entries > _maxQueueDepth) {
        countFailureLocked(flags);
        result = false;
        return nullptr;
    }
    return low ? &_low : &_normal;
}

// A record ready to be queued, made before the lock is taken. The name is
// the caller's literal, or ownedName (moved into the record) when given.
TaskExecutor::Record TaskExecutor::makeRecord(const char* name, std::string* ownedName, Task&& task, void* owner,
                                              Waiter* waiter, int statisticsSlot) {
    std::unique_ptr<std::string> owned;
    if (ownedName != nullptr) {
        owned = std::make_unique<std::string>(std::move(*ownedName));
        name = owned->c_str();
    } else if (name == nullptr) {
        name = "?";
    }
    return Record{std::move(task), owner, waiter, name, statisticsSlot, std::move(owned)};
}

void TaskExecutor::enqueueLocked(RecordQueue& queue, Record&& record, bool atHead) {
    const char* name = record.name;
    const bool low = &queue == &_low;
    if (atHead) {
        queue.push_front(std::move(record));
    } else {
        queue.push_back(std::move(record));
    }
    if ((atHead || low) && _batchSize != 0) {
        // The worker has taken tasks it has not all started. A head post must
        // run before them (they go back behind it); a low-priority post may be
        // due before some of them by the countdown. Either way the worker
        // stops after the running task and takes again.
        if (atHead) {
            _headPosts[low ? 1 : 0]++;
        }
        _batchCut.store(true, std::memory_order_relaxed);
    }
    countNameLocked(name);
}

bool TaskExecutor::notePostsLocked(uint64_t count) {
    std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
    return notePostsInboxLocked(count);
}

bool TaskExecutor::notePostsInboxLocked(uint64_t count) {
    // Only written under _inboxLock: a load and a store, no locked
    // instruction.
    _postCount.store(_postCount.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    const bool wake = _workerWaiting;
    _workerWaiting = false;
    return wake;
}

void TaskExecutor::foldInboxLocked() {
    {
        std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
        if (_inbox.empty()) {
            return;
        }
        // _folding is empty: the inbox's storage is taken whole and the
        // posters get an empty queue with room.
        _inbox.swap(_folding);
    }
    if (_normal.empty() && !_functionCounting) {
        _normal.swap(_folding);
        return;
    }
    while (!_folding.empty()) {
        countNameLocked(_folding.front().name);
        _normal.push_back(std::move(_folding.front()));
        _folding.pop_front();
    }
}

bool TaskExecutor::submit(const char* name, Task task, unsigned flags, void* owner, int statisticsSlot) {
    return submitInternal(name, nullptr, std::move(task), flags, owner, statisticsSlot);
}

bool TaskExecutor::submitInternal(const char* name, std::string* ownedName, Task&& task, unsigned flags, void* owner,
                                  int statisticsSlot) {
    // Made outside the locks; a refused record is destroyed outside them too.
    Record record = makeRecord(name, ownedName, std::move(task), owner, nullptr, statisticsSlot);
    if (flags == 0) {
        // A plain post: into the inbox, unless it is closed.
        bool posted = false;
        bool wake = false;
        {
            std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
            if (_inboxOpen) {
                _inbox.push_back(std::move(record));
                wake = notePostsInboxLocked(1);
                posted = true;
            }
        }
        if (posted) {
            if (wake) {
                // The worker checks _workerWaiting and starts waiting under
                // _lock: once the lock has been free, it waits or will see
                // the flag cleared, so the signal cannot be lost.
                { std::lock_guard<AdaptiveMutex> guard(_lock); }
                _wakeCond.notify_one();
            }
            return true;
        }
    }
    bool wake;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        foldInboxLocked();
        bool result = false;
        RecordQueue* admitted = admitLocked(flags, 1, result);
        if (admitted == nullptr) {
            return result;
        }
        enqueueLocked(*admitted, std::move(record), (flags & AtHead) != 0);
        wake = notePostsLocked(1);
    }
    if (wake) {
        _wakeCond.notify_one();
    }
    return true;
}

void TaskExecutor::Waiter::notify() {
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    cond.notify_one();
}

void TaskExecutor::Waiter::wait() {
    std::unique_lock<std::mutex> guard(lock);
    cond.wait(guard, [this] { return done; });
}

bool TaskExecutor::submitAndWait(const char* name, Task task, unsigned flags, void* owner, int statisticsSlot) {
    // The marker's callable keeps the semaphore alive until it has been
    // notified and destroyed, whichever of waiter and worker lets go last.
    auto done = std::make_shared<Waiter>();
    std::string markerName = std::string((name != nullptr) ? name : "unknown") + ".submitAndWait";
    Record taskRecord = makeRecord(name, nullptr, std::move(task), owner, nullptr, statisticsSlot);
    Record marker = makeRecord(
        nullptr, &markerName, [done] { done->notify(); }, owner, done.get(), statisticsSlot);
    bool wake;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        foldInboxLocked();
        bool result = false;
        RecordQueue* admitted = admitLocked(flags, 2, result);  // the task and its marker
        if (admitted == nullptr) {
            return result;
        }
        enqueueLocked(*admitted, std::move(taskRecord), false);
        enqueueLocked(*admitted, std::move(marker), false);
        wake = notePostsLocked(2);
    }
    if (wake) {
        _wakeCond.notify_one();
    }
    done->wait();
    return true;
}

bool TaskExecutor::submitDelayed(const char* name, uint64_t delayMs, Task task, unsigned flags, void* owner,
                                 int statisticsSlot) {
    std::lock_guard<AdaptiveMutex> guard(_lock);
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

void TaskExecutor::removeLocked(bool allOwners, void* owner, std::vector<Task>& out) {
    foldInboxLocked();
    // Batch entries first: they stand before everything still in the queues.
    for (size_t i = 0; i < _batchSize; ++i) {
        BatchEntry& e = _batch[i];
        if (!allOwners && e.record.owner != owner) {
            continue;
        }
        uint8_t expected = bsPending;
        if (!e.state.compare_exchange_strong(expected, bsCancelled, std::memory_order_acq_rel)) {
            continue;  // started (or already cancelled): not affected
        }
        if (e.record.waiter != nullptr) {
            e.record.waiter->notify();
        }
        if (e.record.slot >= 0 && static_cast<size_t>(e.record.slot) < _slots.size()) {
            _slots[e.record.slot]--;
        }
        _batchCancelled[e.low ? 1 : 0]++;
        out.push_back(std::move(e.record.task));
        e.record.task = nullptr;
    }
    for (RecordQueue* queue : {&_normal, &_low}) {
        size_t& headPosts = _headPosts[(queue == &_low) ? 1 : 0];
        size_t removedHeads = 0;
        size_t keep = 0;
        for (size_t index = 0; index < queue->size(); ++index) {
            Record& r = (*queue)[index];
            if (allOwners || r.owner == owner) {
                if (r.waiter != nullptr) {
                    r.waiter->notify();
                }
                out.push_back(std::move(r.task));
                removedHeads += (index < headPosts) ? 1 : 0;
            } else {
                if (keep != index) {
                    (*queue)[keep] = std::move(r);
                }
                ++keep;
            }
        }
        queue->truncate(keep);
        headPosts -= removedHeads;
    }
}

void TaskExecutor::cancelTasksForOwner(void* owner) {
    std::vector<Task> removed;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        removeLocked(false, owner, removed);
    }
}

void TaskExecutor::clearQueues() {
    std::vector<Task> removed;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        removeLocked(true, nullptr, removed);
    }
}

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

size_t TaskExecutor::takeBatchLocked(int& countdown) {
    foldInboxLocked();
    size_t n = 0;
    while (n < kBatchLimit) {
        const bool haveNormal = !_normal.empty();
        const bool haveLow = !_low.empty();
        if (!haveNormal && !haveLow) {
            break;
        }
        // The depths each dispatch would have sampled, before its task is
        // taken.
        _stats.lowPriorityQueueDepth = _low.size();
        _stats.normalPriorityQueueDepth = _normal.size();
        if (_stats.lowPriorityQueueDepth > _stats.lowPriorityQueueMaxDepth) {
            _stats.lowPriorityQueueMaxDepth = _stats.lowPriorityQueueDepth;
        }
        if (_stats.normalPriorityQueueDepth > _stats.normalPriorityQueueMaxDepth) {
            _stats.normalPriorityQueueMaxDepth = _stats.normalPriorityQueueDepth;
        }
        BatchEntry& e = _batch[n];
        e.countdownBefore = countdown;
        if (haveNormal && (!haveLow || countdown > 0)) {
            e.record = std::move(_normal.front());
            _normal.pop_front();
            e.low = false;
            if (countdown > 0) {
                countdown--;
            }
        } else {
            e.record = std::move(_low.front());
            _low.pop_front();
            e.low = true;
            countdown = kStarvationLimit;
        }
        e.state.store(bsPending, std::memory_order_relaxed);
        _batchTaken[e.low ? 1 : 0]++;
        if (e.record.slot >= 0 && static_cast<size_t>(e.record.slot) < _slots.size()) {
            _slots[e.record.slot]++;
        }
        ++n;
    }
    _batchSize = n;
    return n;
}

void TaskExecutor::endBatchLocked(int& countdown) {
    _current.store(nullptr, std::memory_order_relaxed);
    _batchCut.store(false, std::memory_order_relaxed);
    size_t firstUnstarted = _batchSize;
    for (size_t i = 0; i < _batchSize; ++i) {
        if (_batch[i].state.load(std::memory_order_relaxed) != bsStarted) {
            firstUnstarted = i;
            break;
        }
    }
    if (firstUnstarted < _batchSize) {
        countdown = _batch[firstUnstarted].countdownBefore;
    }
    for (size_t i = _batchSize; i-- > firstUnstarted;) {
        BatchEntry& e = _batch[i];
        if (e.state.load(std::memory_order_relaxed) != bsPending) {
            continue;
        }
        if (e.record.slot >= 0 && static_cast<size_t>(e.record.slot) < _slots.size()) {
            _slots[e.record.slot]--;
        }
        // In front of what was queued, behind what was posted at the head
        // since the batch was taken.
        RecordQueue& queue = e.low ? _low : _normal;
        const size_t position = std::min(_headPosts[e.low ? 1 : 0], queue.size());
        queue.insert(position, std::move(e.record));
    }
    _headPosts[0] = 0;
    _headPosts[1] = 0;
    for (int q = 0; q < 2; ++q) {
        _batchTaken[q] = 0;
        _batchCancelled[q] = 0;
        _batchStarted[q].store(0, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < _batchSize; ++i) {
        BatchEntry& e = _batch[i];
        e.record.task = nullptr;
        e.record.owner = nullptr;
        e.record.waiter = nullptr;
    }
    _batchSize = 0;
}

bool TaskExecutor::publishRunTime(uint64_t nanos, uint64_t& totalNanos, bool& haveMin) {
    if (!haveMin || nanos < _minExecNanos.load(std::memory_order_relaxed)) {
        _minExecNanos.store(nanos, std::memory_order_relaxed);
        haveMin = true;
    }
    if (nanos > _maxExecNanos.load(std::memory_order_relaxed)) {
        _maxExecNanos.store(nanos, std::memory_order_relaxed);
    }
    totalNanos += nanos;
    // The average is divided out by readers: a division per task costs the
    // worker more than everything else here.
    _totalExecNanos.store(totalNanos, std::memory_order_relaxed);
    _finishedOps.store(_finishedOps.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    const uint64_t threshold = _slowThresholdMs.load(std::memory_order_relaxed);
    const uint64_t ms = nanos / 1000000;
    if (threshold != 0 && ms >= threshold) {
        if (ILogger* log = Logging::getLogger()) {
            const Record* r = _current.load(std::memory_order_relaxed);
            log->w(kTag, "execution of '%s' for %lums exceeded slow execution threshold of %lums by %lums",
                   (r != nullptr) ? r->name : "?", static_cast<unsigned long>(ms),
                   static_cast<unsigned long>(threshold), static_cast<unsigned long>(ms - threshold));
        }
        return true;
    }
    return false;
}

bool TaskExecutor::watchForPost(uint64_t seen) const {
    const int64_t deadline = Utils::steadyNowNs() + kIdleWatchNanos;
    for (;;) {
        for (int k = 0; k < 32; ++k) {
            if (_postCount.load(std::memory_order_relaxed) != seen || !_running.load(std::memory_order_relaxed)) {
                return true;
            }
            PlatformCpuRelax();
        }
        if (Utils::steadyNowNs() >= deadline) {
            return false;
        }
    }
}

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

    std::unique_lock<AdaptiveMutex> lock(_lock);
    bool firstCheck = false;  // the first check after a wake-up
    bool idleSpun = false;    // watched for posts (or skipped it) since the last task ran
    int fruitlessWatches = 0;  // watches in a row that saw no post
    int watchesToSkip = 0;     // idle spells left that go to sleep at once
    for (;;) {
        endBatchLocked(countdown);
        if (!_running.load(std::memory_order_relaxed)) {
            break;
        }
        const size_t taken = takeBatchLocked(countdown);
        if (taken == 0) {
            // What a dispatch that finds both queues empty samples.
            _stats.lowPriorityQueueDepth = 0;
            _stats.normalPriorityQueueDepth = 0;
            if (firstCheck) {
                _stats.spuriousWakeups++;
            }
            if (!idleSpun && watchesToSkip > 0) {
                idleSpun = true;
                watchesToSkip--;
            }
            if (!idleSpun) {
                // Posts come in bursts: watch for the next one a little while
                // before sleeping, so a busy poster does not pay a wake-up
                // system call for each task. Watches that see nothing mean
                // the posts come further apart than the watch lasts: skip
                // it for longer and longer, until one pays again.
                idleSpun = true;
                const uint64_t seen = _postCount.load(std::memory_order_relaxed);
                lock.unlock();
                const bool posted = watchForPost(seen);
                lock.lock();
                if (posted) {
                    fruitlessWatches = 0;
                } else {
                    fruitlessWatches = std::min(fruitlessWatches + 1, 6);
                    watchesToSkip = std::min((1 << fruitlessWatches) - 1, kMaxIdleWatchSkips);
                }
                // Look at the queues again under the lock: a post that came
                // just after the watch ended found no waiting worker to wake.
                firstCheck = false;
                continue;
            }
            // Posters wake the worker only while this is set; they clear it.
            {
                std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
                if (!_inbox.empty()) {
                    continue;  // a plain post came after the last fold
                }
                _workerWaiting = true;
            }
            _wakeCond.wait(lock, [this] {
                std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
                return !_workerWaiting || !_running.load(std::memory_order_relaxed);
            });
            {
                std::lock_guard<AdaptiveMutex> inbox(_inboxLock);
                _workerWaiting = false;
            }
            _stats.wakeUps++;
            firstCheck = true;
            continue;
        }
        firstCheck = false;
        idleSpun = false;
        lock.unlock();

        int64_t t0 = Utils::steadyNowNs();
        for (size_t i = 0; i < taken; ++i) {
            // A head or low-priority post, or stop(), ends the batch after the
            // running task; the rest goes back to the queues at the next lock
            // hold.
            if (_batchCut.load(std::memory_order_relaxed) || !_running.load(std::memory_order_relaxed)) {
                break;
            }
            BatchEntry& e = _batch[i];
            uint8_t expected = bsPending;
            if (!e.state.compare_exchange_strong(expected, bsStarted, std::memory_order_acq_rel)) {
                continue;  // cancelled
            }
            // Only this thread writes it: a load and a store, no locked
            // instruction.
            std::atomic<size_t>& started = _batchStarted[e.low ? 1 : 0];
            started.store(started.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            _ops.store(_ops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            _current.store(&e.record, std::memory_order_release);
            e.record.task();
            // Whatever the task captured goes now, outside the lock.
            e.record.task = nullptr;
            // One clock read per task: the end of one is the start of the
            // next.
            const int64_t t1 = Utils::steadyNowNs();
            const bool logged = publishRunTime((t1 > t0) ? static_cast<uint64_t>(t1 - t0) : 0, totalNanos, haveMin);
            t0 = logged ? Utils::steadyNowNs() : t1;
        }
        lock.lock();
    }
    // Tasks taken but not started went back above, so that stop() finds them
    // (and wakes their waiters) with the rest.
    lock.unlock();
    _tlsCurrent = nullptr;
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
        std::lock_guard<AdaptiveMutex> guard(_lock);
        foldInboxLocked();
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
        std::lock_guard<AdaptiveMutex> guard(_lock);
        foldInboxLocked();
        const Record* r = _current.load(std::memory_order_acquire);
        active = (r != nullptr) ? r->name : "(none)";
        // Tasks the worker took but has not started stand at the front.
        for (size_t i = 0; i < _batchSize; ++i) {
            if (_batch[i].state.load(std::memory_order_acquire) == bsPending) {
                (_batch[i].low ? low : normal).emplace_back(_batch[i].record.name);
            }
        }
        for (size_t i = 0; i < _normal.size(); ++i) {
            normal.emplace_back(_normal[i].name);
        }
        for (size_t i = 0; i < _low.size(); ++i) {
            low.emplace_back(_low[i].name);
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
    Record probe = makeRecord(
        "watchdogThread", nullptr, [this] { _probeDone.store(true, std::memory_order_release); }, nullptr, nullptr,
        -1);
    bool wake;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        if (!_running.load(std::memory_order_relaxed)) {
            _stats.normalPriorityQueueFailures++;
            return false;
        }
        if (!_enabled) {
            return false;
        }
        // At the head: it runs as soon as the task in progress ends.
        enqueueLocked(_normal, std::move(probe), true);
        wake = notePostsLocked(1);
    }
    if (wake) {
        _wakeCond.notify_one();
    }
    return true;
}

void TaskExecutor::reportHang(TaskExecutor* stackOwner) {
    uint64_t depth;
    uint64_t ops;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        depth = _stats.lowPriorityQueueDepth + _stats.normalPriorityQueueDepth;
        ops = _ops.load(std::memory_order_relaxed);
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
