#pragma once

#include <atomic>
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
class TaskExecutor {
public:
    // Submission flags; may be combined.
    static constexpr unsigned LowPriority = 1;     // use the low-priority queue
    static constexpr unsigned RefuseWhenFull = 2;  // refuse when the queue holds maxQueueDepth
    static constexpr unsigned AtHead = 4;          // put at the front (submit only)

    static constexpr uint64_t kDefaultMaxQueueDepth = 512;
    static constexpr int kStarvationLimit = 50;
    static constexpr size_t kMaxFreeRecords = 100;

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
    virtual ~TaskExecutor();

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
    struct Record {
        Task task;
        void* owner = nullptr;
        TessalSemaphore* waiter = nullptr;  // only on a submitAndWait marker
        const char* name = "?";             // the caller's literal, or ownedName
        int slot = -1;
        // Names the executor makes itself (a delayed post's copy, a
        // submitAndWait marker's) live here, so they stay valid however long
        // the record is queued.
        std::string ownedName;
    };

    bool submitInternal(const char* name, std::string* ownedName, Task&& task, unsigned flags, void* owner,
                        int statisticsSlot);
    void workerBody();
    void watchdogBody(TaskExecutor* stackOwner);
    bool postProbe();
    void reportHang(TaskExecutor* stackOwner);
    Record* takeRecordLocked();
    std::deque<Record*>* admitLocked(unsigned flags, size_t entries, bool& result);
    void enqueueLocked(std::deque<Record*>& queue, const char* name, std::string* ownedName, Task&& task, void* owner,
                       TessalSemaphore* waiter, int statisticsSlot, bool atHead);
    bool takeWakeLocked();
    void recycleLocked(Record* record);
    void countNameLocked(const char* name);
    void countFailureLocked(unsigned flags);
    // Moves every record of both queues (low first) into out, waking the
    // caller of any submitAndWait marker among them.
    void drainQueuesLocked(std::vector<Record*>& out);
    // Destroys the callables (outside the lock: what they captured may post
    // to this executor as it goes), then recycles the records.
    void recycleRecords(std::vector<Record*>& records);

    int _threadClass = 0;

    ConfigurationObjects::WatchdogSettings _watchdogSettings;
    std::atomic<bool> _watchdogRunning{false};
    std::atomic<bool> _watchdogEnabled{false};
    std::atomic<bool> _probeDone{false};
    std::thread _watchdogThread;
    TessalSemaphore _watchdogSemaphore;

    std::atomic<bool> _running{false};

    std::mutex _lock;
    Statistics _stats;             // guarded by _lock
    std::vector<uint64_t> _slots;  // guarded by _lock
    std::deque<Record*> _normal;   // guarded by _lock
    std::deque<Record*> _low;      // guarded by _lock
    std::vector<Record*> _free;    // guarded by _lock; at most kMaxFreeRecords
    std::thread _worker;
    TessalSemaphore _wake;
    TessalSemaphore _started;
    uint64_t _maxQueueDepth = kDefaultMaxQueueDepth;  // guarded by _lock
    std::string _name;
    bool _enabled = true;                             // guarded by _lock
    bool _busy = false;                               // guarded by _lock
    bool _workerWaiting = false;                      // guarded by _lock: the worker is about to wait on _wake
    Record* _current = nullptr;                       // guarded by _lock
    bool _functionCounting = false;                   // guarded by _lock
    std::map<std::string, uint64_t> _functionCounts;  // guarded by _lock
    uint64_t _slowThresholdMs = 0;                    // guarded by _lock
    std::unique_ptr<TimerQueue> _timerQueue;          // created under _lock

    std::mutex _operationsLock;
    std::deque<const char*> _operations;  // guarded by _operationsLock

    static thread_local TaskExecutor* _tlsCurrent;
    static std::atomic<bool> _trackOperations;
};
