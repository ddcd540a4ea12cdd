#include "common/exec/TaskExecutor.h"

#include <utility>

#include "common/exec/TimerQueue.h"

// What posters call: admission, the queues and the inbox, waiting for a task,
// delayed posts, and cancelling what is queued.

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
                                              Waiter* waiter, int statisticsSlot) const {
    std::unique_ptr<std::string> owned;
    if (ownedName != nullptr) {
        owned = std::make_unique<std::string>(std::move(*ownedName));
        name = owned->c_str();
    } else if (name == nullptr) {
        name = "?";
    }
    // A task that a poster's thread runs here may have that thread run what
    // it posts as well.
    return Record{std::move(task), owner, waiter, name, statisticsSlot, std::move(owned), _tlsHere == this};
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
