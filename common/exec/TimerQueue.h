#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs callables after a delay, earliest due first, on a thread of its own
// (named after the queue). Its user is TaskExecutor::submitDelayed: the
// callables it schedules only post the real task to the executor, so this
// thread only keeps time.
//
// Any thread may schedule. Callables run one at a time on the queue's thread
// with no lock held; a callable may schedule further entries. Each callable is
// called exactly once: with false when it falls due, or with true when the
// queue is destroyed first. Entries with equal due times run in no defined
// order. Due times are on the steady clock.
class TimerQueue {
public:
    using Callable = std::function<void(bool cancelled)>;

    // Starts the thread; does not wait for it to run.
    explicit TimerQueue(const std::string& name);
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Calls every pending callable with true on the queue's thread, then joins
    // it. Must not be called from a callable of this queue.
    ~TimerQueue();

    // Returns the entry's id: 1, 2, 3 ... in the order of scheduling.
    uint64_t schedule(uint64_t delayMs, Callable callable);

private:
    struct Entry {
        int64_t due;  // steady clock, nanoseconds
        uint64_t id;  // 0 once cancelled by the teardown
        Callable callable;
    };
    // Orders the heap so that the earliest due time is at the front.
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
    };

    void threadBody();

    std::mutex _lock;
    std::condition_variable _wake;
    int _wakeCount = 0;        // guarded by _lock: schedules not yet seen by the thread
    bool _finished = false;    // guarded by _lock: set by the teardown's final entry
    uint64_t _lastId = 0;      // guarded by _lock
    std::vector<Entry> _heap;  // guarded by _lock
    std::string _name;
    std::thread _thread;  // last: starts once everything above exists
};
