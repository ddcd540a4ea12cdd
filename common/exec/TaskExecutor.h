#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/TessalSemaphore.h"
#include "common/exec/AdaptiveMutex.h"
#include "common/exec/RingQueue.h"
#include "config/WatchdogSettings.h"

class TimerQueue;

// A named serial work queue with exactly one worker thread. Any thread may
// post named tasks; the worker runs them one at a time, so state owned by an
// executor is touched only by its tasks and needs no lock of its own.
//
// Two queues: normal and low priority. While both hold tasks, one low-priority
// task runs after every 50 normal ones (kStarvationLimit), so neither starves.
//
// Rules for callers:
//  - task names are kept by pointer until the task has run: pass literals;
//  - a callable must not be empty and must not let an exception escape;
//  - never submitAndWait() on, nor stop(), the executor the caller runs on;
//  - the executor must outlive every thread that posts to it.
//
// A disabled executor (setEnabled(false)) keeps running what is queued but
// drops every new post and still reports success, so an owner that is shutting
// down can make late posts vanish silently.
//
// An optional watchdog thread ("<name>-WD") proves at each interval that the
// worker still takes on work, and reports (and by default aborts on) a hang.
//
// Posting is on the packet path. A plain post (no flags) takes only
// _inboxLock, a mutex that spins briefly before sleeping, held for one
// insertion into the inbox (a ring queue that allocates nothing once it has
// grown to the usual depth), and signals the worker only when it sleeps. The
// worker holds _lock, which guards the two queues and everything else, while
// it takes work; it takes _inboxLock too only to swap the inbox with an empty
// one, so a poster never waits while the worker sorts tasks into the queues.
// Every reader of the queues (the worker, sizes, dumps, cancels, stop and
// posts with flags, which go through _lock) folds the inbox into the normal
// queue first, so the inbox is invisible from outside: a plain post is where
// it would have been had it gone into the normal queue at once. The inbox is
// open (accepting plain posts) only while the executor runs and is enabled,
// changed under both locks; a closed inbox sends the post through _lock,
// which refuses or drops it as before. Lock order: _lock, then _inboxLock.
//
// A worker that runs out of work first watches a post counter without any
// lock for kIdleWatchNanos (a few microseconds of spinning after each burst),
// then looks at the inbox and the queues again and only then sleeps, so a
// steady poster rarely pays for a wake-up. The watch is kept only where it
// pays: each watch that sees no post doubles the number of idle spells that
// skip it (up to kMaxIdleWatchSkips), and one that sees a post ends the
// skipping, so posts far apart (a few thousand a second) cost no spinning. The worker takes up to kBatchLimit
// ready tasks in one hold of _lock, in the order it would have run them one
// by one, and runs them outside the lock. Taken tasks still count as queued
// until they start (queue sizes, the depth limit, isIdle, dumps): a post at the
// head, stop() and the watchdog's probe cut the batch short after the running
// task and put the rest back at the front of their queues; cancelTasksForOwner
// and clearQueues remove them where they lie (each taken task has a state that
// the worker and a canceller change with one compare-and-swap, so exactly one
// of them wins). Run-time statistics are atomics only the thread running
// tasks writes.
//
// A poster may run a task on its own thread instead (submitOrRunHere) when
// the executor has nothing else to do: it claims the executor under _lock
// (no task running or queued, no other claim), and while the claim lasts the
// worker takes nothing and the tasks posted from that thread meanwhile run
// after the first, in their order, until one posted by another thread stands
// first or a low-priority one waits (the worker's countdown decides when
// that runs); the worker gets the rest once the claim ends. Tasks stay strictly one at a time and in posting order, on whichever
// thread; TaskExecutor::current() names this executor while they run. This
// saves the wake-up of a sleeping worker, which at moderate rates is paid for
// every datagram a transport hands over.
class TaskExecutor {
public:
    // Submission flags; may be combined.
    static constexpr unsigned LowPriority = 1;     // use the low-priority queue
    static constexpr unsigned RefuseWhenFull = 2;  // refuse when the queue holds maxQueueDepth
    static constexpr unsigned AtHead = 4;          // put at the front (submit only)

    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr int kStarvationLimit = 50;
    // Most tasks the worker takes in one lock hold.
    static constexpr size_t kBatchLimit = 64;
    // How long a worker that ran out of work watches for a post before it
    // sleeps.
    static constexpr int64_t kIdleWatchNanos = 5000;
    // Most idle spells in a row that skip the watch after watches that saw
    // nothing (2^n - 1 after n such watches).
    static constexpr int kMaxIdleWatchSkips = 63;

    using Task = std::function<void()>;

    // Counters published by status reports under these names. All restart at
    // 0 with start().
    struct Statistics {
        uint64_t lowPriorityQueueDepth = 0;  // sampled at each dispatch
        uint64_t lowPriorityQueueMaxDepth = 0;
        uint64_t normalPriorityQueueDepth = 0;  // sampled at each dispatch
        uint64_t normalPriorityQueueMaxDepth = 0;
        uint64_t wakeUps = 0;
        uint64_t spuriousWakeups = 0;  // wake-ups that found both queues empty
        uint64_t lowPriorityQueueFailures = 0;
        uint64_t normalPriorityQueueFailures = 0;  // also watchdog probes refused when not running
        uint64_t ops = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
    };

    TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;
    // Stops the executor (and its watchdog) first.
    ~TaskExecutor();

    // Settings, made by the owner before start() unless noted.
    void setName(const std::string& name);
    const std::string& getName() const { return _name; }
    void setMaxQueueDepth(uint64_t depth);  // 0: no limit
    void setEnabled(bool enabled);          // any time
    bool isEnabled();
    void setSlowExecutionThresholdMs(uint64_t ms);  // any time; 0 turns the warning off
    void setStatisticsSlotCount(size_t count);
    void setFunctionCounting(bool enabled);

    // Starts the worker and returns once it runs; nothing when already running.
    // Thread class 3 also calls the platform's thread hook (nothing on Linux).
    void start(int threadClass = 0);
    // Stops the watchdog, lets the running task finish, joins the worker and
    // discards every queued and delayed task (waking submitAndWait callers).
    // The executor may be started again.
    void stop();
    void restart();
    bool isRunning() const { return _running.load(std::memory_order_acquire); }

    // True when queued, or dropped by a disabled executor; false when refused
    // (not running, or RefuseWhenFull on a full queue; counted as a failure).
    bool submit(const char* name, Task task, unsigned flags = 0, void* owner = nullptr, int statisticsSlot = -1);

    // Runs the task on the calling thread, as the worker would have, when the
    // executor is running and enabled and has no task running or queued and
    // the caller is no executor's worker nor running another task here; else
    // the same as submit(name, task). The tasks it posts to this executor run
    // after it on this thread while they come first and no low-priority task
    // waits (kBatchLimit tasks in all at most), the rest on the worker. The caller must be a thread the task may run
    // on: the task must not wait for it. True when it ran or was queued.
    bool submitOrRunHere(const char* name, Task task);

    // Runs the task on the worker and blocks until it has run (or was dropped
    // by a disabled executor, or cancelled). AtHead is ignored.
    bool submitAndWait(const char* name, Task task, unsigned flags = 0, void* owner = nullptr, int statisticsSlot = -1);

    // Posts the task after delayMs on this executor; false only when not
    // running. A post refused when the delay ends is only counted. Pending
    // delayed tasks are discarded by stop().
    bool submitDelayed(const char* name, uint64_t delayMs, Task task, unsigned flags = 0, void* owner = nullptr,
                       int statisticsSlot = -1);

    // Removes every queued task of the owner, waking a submitAndWait caller
    // among them. The task being run is not affected.
    void cancelTasksForOwner(void* owner);
    void clearQueues();

    Statistics getStatistics();
    std::vector<uint64_t> getStatisticsSlots();
    bool isIdle();
    bool isBusy();
    size_t getNormalQueueSize();
    size_t getLowPriorityQueueSize();
    // The running task's name, or "" when idle.
    std::string getActiveTaskName();

    // Operation stack for hang reports: source-location texts, newest first.
    void pushOperation(const char* text);
    void popOperation();
    void clearOperations();
    std::deque<const char*> getOperations();

    // The process-wide operation-tracking switch, and the push and pop that
    // act on the calling thread's executor only while it is on.
    static void setOperationTracking(bool on);
    static bool isOperationTrackingOn();
    static void trackOperation(const char* text);
    static void untrackOperation();

    // The executor whose worker runs on the calling thread, or null.
    static TaskExecutor* current();

    void dumpFunctionCounts();
    void dumpQueue();

    // Watchdog. startWatchdog copies the given settings (null keeps the
    // current ones), corrects poor ones and starts the "<name>-WD" thread.
    void startWatchdog(const ConfigurationObjects::WatchdogSettings* settings);
    void stopWatchdog();
    void setWatchdogEnabled(bool enabled);
    const ConfigurationObjects::WatchdogSettings& getWatchdogSettings() const { return _watchdogSettings; }

private:
    // A queued task. Kept by value in the queues: a post allocates nothing
    // beyond the queue's own blocks and what copying the callable takes.
    // What a submitAndWait caller waits on. Shared by the caller and the
    // marker's callable, so that it outlives a notify made after its lock is
    // let go (the woken caller does not then wait for the notifier's lock).
    struct Waiter {
        std::mutex lock;
        std::condition_variable cond;
        bool done = false;  // guarded by lock
        void notify();
        void wait();
    };

    struct Record {
        Task task;
        void* owner = nullptr;
        Waiter* waiter = nullptr;  // only on a submitAndWait marker
        const char* name = "?";    // the caller's literal, or *ownedName
        int slot = -1;
        // Names the executor makes itself (a delayed post's copy, a
        // submitAndWait marker's) live here, so they stay valid however long
        // the record is queued.
        std::unique_ptr<std::string> ownedName;
        // Posted by a task that a poster's thread runs here (submitOrRunHere):
        // that thread may run it too.
        bool postedHere = false;
    };

    using RecordQueue = RingQueue<Record>;

    // States of a task the worker has taken into its batch.
    enum BatchState_t : uint8_t { bsPending = 0, bsStarted = 1, bsCancelled = 2 };

    struct BatchEntry {
        Record record;                     // filled and emptied under _lock; only the worker runs it
        std::atomic<uint8_t> state{bsPending};
        bool low = false;                  // taken from the low-priority queue
        int countdownBefore = 0;           // the worker's countdown before this entry was taken
    };

    // The class's units follow its concerns: TaskExecutor.cpp (construction,
    // settings, start and stop, state queries, the operation stack),
    // TaskExecutorPosting.cpp (posting and cancelling), TaskExecutorWorker.cpp
    // (the worker thread) and TaskExecutorDiagnostics.cpp (dumps, watchdog).

    // The log tag of every unit.
    static constexpr const char* kTag = "TE";

    // Opens or closes the inbox to plain posts after a change of _running or
    // _enabled.
    void updateInboxLocked();

    // Posting and cancelling, with the queue helpers the worker and the
    // queries share.
    bool submitInternal(const char* name, std::string* ownedName, Task&& task, unsigned flags, void* owner,
                        int statisticsSlot);
    RecordQueue* admitLocked(unsigned flags, size_t entries, bool& result);
    Record makeRecord(const char* name, std::string* ownedName, Task&& task, void* owner, Waiter* waiter,
                      int statisticsSlot) const;
    void enqueueLocked(RecordQueue& queue, Record&& record, bool atHead);
    // Moves what plain posts put in the inbox to the end of the normal queue.
    void foldInboxLocked();
    // Counts posts made under _lock and says whether the worker sleeps and
    // must be woken once _lock is let go.
    bool notePostsLocked(uint64_t count);
    // The same with _inboxLock held.
    bool notePostsInboxLocked(uint64_t count);
    void countNameLocked(const char* name);
    void countFailureLocked(unsigned flags);
    size_t queuedLocked(bool low) const;
    // Removes the queued tasks of the owner (all with allOwners), batch
    // entries not yet started included, waking the caller of any
    // submitAndWait marker among them; their callables go to out, to be
    // destroyed outside the lock (what they captured may post to this
    // executor as it goes).
    void removeLocked(bool allOwners, void* owner, std::vector<Task>& out);

    // The worker thread.
    void workerBody();
    // Spins, without the lock, until a post comes after `seen`, the executor
    // stops or kIdleWatchNanos pass; false when the time ran out.
    bool watchForPost(uint64_t seen) const;
    // Takes up to kBatchLimit tasks in dispatch order into the batch; the
    // number taken.
    size_t takeBatchLocked();
    // Ends the worker's batch: entries not yet started go back to the front of
    // their queues in their order, and the countdown returns to what it was
    // before the first of them was taken.
    void endBatchLocked();
    // Samples the queue depths as a dispatch does, before its task is taken.
    void sampleDepthsLocked();
    // Folds one task's run time into the statistics and warns about a slow
    // task; true when it logged.
    bool publishRunTime(uint64_t nanos);

    // Tasks run on a poster's thread. claimLocked takes the executor for the
    // calling thread when it has nothing else to do; runHere runs the claimed
    // task and the ones it posted (called and returning with the lock held,
    // let go while a task runs) and ends the claim.
    bool claimLocked();
    void runHere(std::unique_lock<AdaptiveMutex>& lock);

    // The watchdog thread.
    void watchdogBody(TaskExecutor* stackOwner);
    bool postProbe();
    void reportHang(TaskExecutor* stackOwner);

    // Set by start() under _lock; read by the worker and restart().
    int _threadClass = 0;

    // Watchdog: set up by startWatchdog() and stopWatchdog() on the owner's
    // thread; the flags and the semaphore are shared with the "<name>-WD"
    // thread, _probeDone also with the worker that runs the probe.
    ConfigurationObjects::WatchdogSettings _watchdogSettings;
    std::atomic<bool> _watchdogRunning{false};
    std::atomic<bool> _watchdogEnabled{false};
    std::atomic<bool> _probeDone{false};
    std::thread _watchdogThread;
    TessalSemaphore _watchdogSemaphore;

    // Written under _lock by start() and stop(); read without it anywhere.
    std::atomic<bool> _running{false};

    // Queues, counters and settings: shared by posters, queries and the
    // worker, guarded as each says.
    AdaptiveMutex _lock;
    Statistics _stats;             // guarded by _lock, except the run-time fields below
    std::vector<uint64_t> _slots;  // guarded by _lock
    RecordQueue _normal;    // guarded by _lock
    RecordQueue _low;       // guarded by _lock
    std::thread _worker;
    // The worker waits on it, with _lock, for work or a stop. The condition is
    // checked under _lock; a poster that clears _workerWaiting without _lock
    // takes _lock once before notifying, so the worker is either inside the
    // wait or has yet to check.
    AdaptiveCondition _wakeCond;
    TessalSemaphore _started;
    uint64_t _maxQueueDepth = kDefaultMaxQueueDepth;  // guarded by _lock
    std::string _name;
    bool _enabled = true;                             // guarded by _lock
    bool _functionCounting = false;                   // guarded by _lock
    std::map<std::string, uint64_t> _functionCounts;  // guarded by _lock
    std::atomic<uint64_t> _slowThresholdMs{0};        // written under _lock, read by the worker without it
    std::unique_ptr<TimerQueue> _timerQueue;          // created under _lock
    RecordQueue _folding;                             // guarded by _lock: empty between folds

    // What plain posts touch, on cache lines of its own.
    alignas(64) AdaptiveMutex _inboxLock;
    RecordQueue _inbox;                  // guarded by _inboxLock
    bool _inboxOpen = false;             // guarded by _inboxLock, written with _lock held too
    bool _workerWaiting = false;         // guarded by _inboxLock: the worker sleeps on _wakeCond
    std::atomic<uint64_t> _postCount{0};  // posts made; written under _inboxLock, watched without it

    // The worker's batch. Entries [0, _batchSize) are filled and emptied by
    // the worker under _lock; between those lock holds the worker starts them
    // in order, and a canceller holding _lock may cancel one not yet started.
    alignas(64) BatchEntry _batch[kBatchLimit];
    size_t _batchSize = 0;                          // guarded by _lock
    // Batch entries per queue (normal, low): taken and cancelled are counted
    // under _lock, started by the worker alone; the rest are still queued.
    size_t _batchTaken[2] = {0, 0};
    size_t _batchCancelled[2] = {0, 0};
    std::atomic<bool> _batchCut{false};             // set under _lock: a head post wants the batch cut short
    size_t _headPosts[2] = {0, 0};                  // guarded by _lock: head posts since the batch was taken

    // A poster's claim (submitOrRunHere): set and cleared under _lock. While
    // it is set the worker waits on _claimCond (stop() too, for the claim to
    // end), and the claimer runs its tasks from _hereRecord.
    bool _claimed = false;       // guarded by _lock
    int _claimWaiters = 0;       // guarded by _lock: threads waiting on _claimCond
    AdaptiveCondition _claimCond;
    Record _hereRecord;          // filled and emptied under _lock; only the claimer runs it

    // Written by the worker for every task it runs, so kept on cache lines of
    // their own, away from what posters touch.
    alignas(64) std::atomic<size_t> _batchStarted[2] = {0, 0};
    std::atomic<Record*> _current{nullptr};         // the task being run; its record changes only under _lock

    // Dispatch state of whichever thread runs tasks (the worker, or a poster
    // holding the claim; one at a time, handed over under _lock); reset by
    // start().
    int _countdown = kStarvationLimit;
    uint64_t _runTotalNanos = 0;  // behind avgExecNanos
    bool _haveMinRunTime = false;

    // Run-time statistics: written by the thread running tasks only, read by
    // anyone.
    std::atomic<uint64_t> _ops{0};
    std::atomic<uint64_t> _minExecNanos{0};
    std::atomic<uint64_t> _maxExecNanos{0};
    std::atomic<uint64_t> _totalExecNanos{0};  // avgExecNanos is this over _finishedOps
    std::atomic<uint64_t> _finishedOps{0};

    // Operation stack: pushed and popped by the tasks on the worker, read by
    // a watchdog's hang report.
    alignas(64) std::mutex _operationsLock;
    std::deque<const char*> _operations;  // guarded by _operationsLock

    static thread_local TaskExecutor* _tlsCurrent;
    // The executor whose tasks this thread runs for a claim, or null.
    static thread_local TaskExecutor* _tlsHere;
    static std::atomic<bool> _trackOperations;
};
