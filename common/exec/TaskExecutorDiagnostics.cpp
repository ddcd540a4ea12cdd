/*
 * Writes the executor's own state to the log and runs a watchdog that checks the worker still
 * takes on work. The dumps copy counts and queue names under _lock, then log them after the lock
 * is released. startWatchdog settles the settings and starts a thread running watchdogBody, and
 * stopWatchdog wakes that thread and joins it. Each cycle the thread posts a probe at the head of
 * the normal queue. If the probe does not run within hangDetectionMs, reportHang logs the queue
 * depth, the op count, the active task and an operation stack, and the executor may abort.
 */
#include "common/exec/TaskExecutor.h"

#include <chrono>
#include <thread>

#include "common/base/Logging.h"
#include "common/base/Platform.h"
#include "common/base/UtilsTime.h"

// What the executor tells the log about itself: the dumps, asked for, and the
// watchdog's hang report, with the watchdog thread that proves the worker
// still takes on work.

namespace {

// Frames each dump and each hang report in the log.
const char* const kSeparator = "---------------------------------------------------------------";

}  // namespace

// ---------------------------------------------------------------------------
// Dumps
// ---------------------------------------------------------------------------

void TaskExecutor::dumpFunctionCounts() {
    ILogger* log = Logging::getLogger();
    // Returns before taking the lock, so a disabled Info level costs no copy.
    if (log == nullptr || !log->isLevelEnabled(ILogger::Info)) {
        return;
    }
    // Copied under the lock and logged after it, so that logging (which posts
    // to the logger's executor) never runs under this executor's lock.
    std::map<std::string, uint64_t> counts;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        // Moves plain posts from the inbox into _normal, counting their names, so the dumps
        // include them.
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
        // Shows "(none)" while no task is running.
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
    // A second start while running is ignored, new settings included. A null settings pointer
    // keeps the previous ones.
    if (_watchdogRunning.load(std::memory_order_acquire)) {
        return;
    }
    if (settings != nullptr) {
        _watchdogSettings = *settings;
    }

    // A probe is polled every 100 ms and a hang needs two seconds of silence
    // to be told from a busy worker; the interval must leave room for both.
    int32_t requiredInterval;
    // Example: hangDetectionMs 1500 is raised to 2000 with a required interval of 4000. With
    // hangDetectionMs 3000 and intervalMs 5000, the interval is raised to 6000 and a warning is
    // logged. An interval equal to the requirement is also rewritten and warned about.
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

    // Cleared before the thread starts, so a notify left by an earlier stop cannot end the first
    // wait early.
    _watchdogSemaphore.reset();
    _watchdogEnabled.store(true, std::memory_order_release);
    _watchdogRunning.store(true, std::memory_order_release);
    // _tlsCurrent is thread-local, so it must be read here on the caller's thread before the
    // watchdog thread exists.
    TaskExecutor* stackOwner = _tlsCurrent;
    _watchdogThread = std::thread([this, stackOwner] { watchdogBody(stackOwner); });
}

void TaskExecutor::stopWatchdog() {
    _watchdogEnabled.store(false, std::memory_order_release);
    // Only the caller that flips the flag notifies. The notify ends the watchdog's current wait,
    // so the join need not last a whole interval.
    if (_watchdogRunning.exchange(false, std::memory_order_acq_rel)) {
        _watchdogSemaphore.notify();
    }
    if (_watchdogThread.joinable()) {
        _watchdogThread.join();
    }
}

// Pausing keeps the thread alive. While paused, each interval logs a warning and posts no probe.
void TaskExecutor::setWatchdogEnabled(bool enabled) {
    _watchdogEnabled.store(enabled, std::memory_order_release);
}

bool TaskExecutor::postProbe() {
    // The probe only sets _probeDone. Its slot of -1 gives it no statistics slot.
    Record probe = makeRecord(
        "watchdogThread", nullptr, [this] { _probeDone.store(true, std::memory_order_release); }, nullptr, nullptr,
        -1);
    bool wake;
    {
        std::lock_guard<AdaptiveMutex> guard(_lock);
        // A stopped executor counts a normal-priority failure. A disabled one returns false
        // without counting, which makes the watchdog skip the cycle.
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
    // The worker is signalled only if it was marked waiting, and the signal is sent outside the
    // lock.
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
    // Read outside _lock, and before the logger check.
    const std::string active = getActiveTaskName();
    std::deque<const char*> stack;
    if (stackOwner != nullptr) {
        // This may be another executor's stack: the one current on the thread that started the
        // watchdog. It is null when there was none.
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
            // A null or empty operation name prints as "?".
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

    // Read once when the thread starts. Later changes take effect only after a restart.
    const int64_t intervalMs = _watchdogSettings.intervalMs;
    const int64_t hangDetectionMs = _watchdogSettings.hangDetectionMs;
    const bool abortOnHang = _watchdogSettings.abortOnHang;

    while (_watchdogRunning.load(std::memory_order_acquire)) {
        // This wait is both the pause between probes and the stop signal, so running is checked
        // again right after it.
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

        // Cleared before each post. Only this cycle's probe run sets it again.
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
            // With hangDetectionMs 2000 and 100 ms polls, the report comes after about 20
            // unanswered polls.
            if (Utils::steadyNowMs() - postedAt >= hangDetectionMs) {
                reportHang(stackOwner);
                if (abortOnHang) {
                    // Give the logger time to write the report out.
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    PlatformAbort();
                }
                // After a report, waits 2 s, then the outer loop waits a full interval before the
                // next probe. A late-running probe sets the flag, which the next cycle clears.
                _watchdogSemaphore.waitFor(2000);
                break;
            }
            _watchdogSemaphore.waitFor(100);
        }
        // A stop seen while polling leaves at once, with no interval wait.
        if (leave) {
            break;
        }
    }

    if (ILogger* log = Logging::getLogger()) {
        log->d(kTag, "watchdog('%s') stopped", _name.c_str());
    }
}
