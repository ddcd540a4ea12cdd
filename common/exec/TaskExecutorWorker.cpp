#include "common/exec/TaskExecutor.h"

#include <algorithm>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"

// The worker thread: taking tasks in batches, running them, timing them, and
// watching for posts before it sleeps; and tasks a poster runs on its own
// thread while the worker would have nothing else to do.

namespace {

// Platform hook for thread class 3; Linux has nothing to do there.
void platformThreadClassHook() {}

}  // namespace

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------

void TaskExecutor::sampleDepthsLocked() {
    _stats.lowPriorityQueueDepth = _low.size();
    _stats.normalPriorityQueueDepth = _normal.size();
    if (_stats.lowPriorityQueueDepth > _stats.lowPriorityQueueMaxDepth) {
        _stats.lowPriorityQueueMaxDepth = _stats.lowPriorityQueueDepth;
    }
    if (_stats.normalPriorityQueueDepth > _stats.normalPriorityQueueMaxDepth) {
        _stats.normalPriorityQueueMaxDepth = _stats.normalPriorityQueueDepth;
    }
}

size_t TaskExecutor::takeBatchLocked() {
    foldInboxLocked();
    int& countdown = _countdown;
    size_t n = 0;
    while (n < kBatchLimit) {
        const bool haveNormal = !_normal.empty();
        const bool haveLow = !_low.empty();
        if (!haveNormal && !haveLow) {
            break;
        }
        // The depths each dispatch would have sampled, before its task is
        // taken.
        sampleDepthsLocked();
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

void TaskExecutor::endBatchLocked() {
    if (_batchSize == 0) {
        // Nothing taken: _current may be a poster's task, running here.
        return;
    }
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
        _countdown = _batch[firstUnstarted].countdownBefore;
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

bool TaskExecutor::publishRunTime(uint64_t nanos) {
    if (!_haveMinRunTime || nanos < _minExecNanos.load(std::memory_order_relaxed)) {
        _minExecNanos.store(nanos, std::memory_order_relaxed);
        _haveMinRunTime = true;
    }
    if (nanos > _maxExecNanos.load(std::memory_order_relaxed)) {
        _maxExecNanos.store(nanos, std::memory_order_relaxed);
    }
    _runTotalNanos += nanos;
    // The average is divided out by readers: a division per task costs the
    // worker more than everything else here.
    _totalExecNanos.store(_runTotalNanos, std::memory_order_relaxed);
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

    std::unique_lock<AdaptiveMutex> lock(_lock);
    bool firstCheck = false;  // the first check after a wake-up
    bool idleSpun = false;    // watched for posts (or skipped it) since the last task ran
    int fruitlessWatches = 0;  // watches in a row that saw no post
    int watchesToSkip = 0;     // idle spells left that go to sleep at once
    for (;;) {
        endBatchLocked();
        if (!_running.load(std::memory_order_relaxed)) {
            break;
        }
        if (_claimed) {
            // A poster runs tasks on its own thread; what is queued meanwhile
            // waits for the claim to end.
            _claimWaiters++;
            _claimCond.wait(lock, [this] { return !_claimed || !_running.load(std::memory_order_relaxed); });
            _claimWaiters--;
            firstCheck = false;
            continue;
        }
        const size_t taken = takeBatchLocked();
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
            const bool logged = publishRunTime((t1 > t0) ? static_cast<uint64_t>(t1 - t0) : 0);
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
// Tasks run on a poster's thread
// ---------------------------------------------------------------------------

bool TaskExecutor::claimLocked() {
    // A batch taken (running or about to) or anything queued comes first;
    // the inbox counts as queued.
    if (!_running.load(std::memory_order_relaxed) || !_enabled || _claimed || _batchSize != 0) {
        return false;
    }
    foldInboxLocked();
    if (!_normal.empty() || !_low.empty()) {
        return false;
    }
    _claimed = true;
    return true;
}

bool TaskExecutor::submitOrRunHere(const char* name, Task task) {
    // A worker (or a thread already running tasks here) waiting for this
    // executor's tasks could deadlock on a task that waits for it.
    if (_tlsCurrent != nullptr || _tlsHere != nullptr || !_running.load(std::memory_order_relaxed)) {
        return submit(name, std::move(task));
    }
    std::unique_lock<AdaptiveMutex> lock(_lock);
    if (!claimLocked()) {
        lock.unlock();
        return submit(name, std::move(task));
    }
    const char* recordName = (name != nullptr) ? name : "?";
    countNameLocked(recordName);
    // What the worker's dispatch of a lone normal task would record.
    sampleDepthsLocked();
    if (_countdown > 0) {
        _countdown--;
    }
    _hereRecord.task = std::move(task);
    _hereRecord.name = recordName;
    runHere(lock);
    return true;
}

void TaskExecutor::runHere(std::unique_lock<AdaptiveMutex>& lock) {
    TaskExecutor* const outer = _tlsCurrent;
    _tlsCurrent = this;
    _tlsHere = this;
    size_t ran = 0;
    for (;;) {
        // The record's fields change only under the lock, as a batch
        // entry's do.
        _ops.store(_ops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        _current.store(&_hereRecord, std::memory_order_release);
        lock.unlock();
        const int64_t t0 = Utils::steadyNowNs();
        _hereRecord.task();
        // Whatever the task captured goes now, outside the lock.
        _hereRecord.task = nullptr;
        const int64_t t1 = Utils::steadyNowNs();
        publishRunTime((t1 > t0) ? static_cast<uint64_t>(t1 - t0) : 0);
        ++ran;
        lock.lock();
        _current.store(nullptr, std::memory_order_relaxed);
        _hereRecord = Record{};
        // Next, what this thread posted, while it comes first and nothing
        // of low priority waits (the worker's countdown decides those).
        foldInboxLocked();
        if (ran >= kBatchLimit || !_running.load(std::memory_order_relaxed) || !_low.empty() || _normal.empty() ||
            !_normal.front().postedHere) {
            break;
        }
        sampleDepthsLocked();
        if (_countdown > 0) {
            _countdown--;
        }
        _hereRecord = std::move(_normal.front());
        _normal.pop_front();
        if (_hereRecord.slot >= 0 && static_cast<size_t>(_hereRecord.slot) < _slots.size()) {
            _slots[_hereRecord.slot]++;
        }
    }
    _tlsHere = nullptr;
    _tlsCurrent = outer;
    _claimed = false;
    if (_claimWaiters > 0) {
        _claimCond.notify_all();
    }
    // What others posted meanwhile is the worker's; if it sleeps, nobody
    // woke it for that.
    const bool wake = (!_normal.empty() || !_low.empty()) && notePostsLocked(0);
    lock.unlock();
    if (wake) {
        _wakeCond.notify_one();
    }
}
