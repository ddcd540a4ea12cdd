#include "common/exec/TaskExecutor.h"

#include <algorithm>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"

// The worker thread: taking tasks in batches, running them, timing them, and
// watching for posts before it sleeps.

namespace {

// Platform hook for thread class 3; Linux has nothing to do there.
void platformThreadClassHook() {}

}  // namespace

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
