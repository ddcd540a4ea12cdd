#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Ticks any number of intervals, in nanoseconds, from one thread named "HRT".
// Each interval keeps an absolute schedule of its own, as HighResolutionTimer
// does: its tick n is due at its start + n x interval, so ticks do not drift,
// and ticks that fell behind are caught up back to back without skipping, on
// the steady clock. The thread sleeps until the earliest tick due and hands
// every tick due by then to the callback in one call (in order of due time, at
// most kMaxTicksPerCall in a call), so intervals whose ticks fall together
// cost one wake-up between them.
//
// A new interval's first tick comes at once. Its schedule starts on the grid
// of the first interval already ticking when one of the points of their
// common period (the greatest common divisor of the two intervals) lies at
// most a quarter of that period back (alignedStartNs): the first tick still
// comes at once, and from then on its ticks fall together with the other's
// wherever the two schedules meet (every 100 ms tick with a 20 ms one). A
// timer started from within another's tick, as the engine's usually are,
// lands there. Otherwise its schedule starts now.
//
// The thread runs while at least one interval ticks. add, remove and stop may
// be called from any thread but the timer's own (the callback only hands the
// ticks on and returns); they are serialised among themselves. remove returns
// once no call is in progress, so no tick of a removed interval comes after
// it, and joins the thread when it removed the last interval.
class SharedHighResolutionTimer {
public:
    static constexpr size_t kMaxTicksPerCall = 16;

    // intervalsNs: one entry per tick due, in order of due time.
    using Callback = void (*)(void* context, const uint64_t* intervalsNs, size_t count);

    SharedHighResolutionTimer(Callback callback, void* context);
    SharedHighResolutionTimer(const SharedHighResolutionTimer&) = delete;
    SharedHighResolutionTimer& operator=(const SharedHighResolutionTimer&) = delete;
    // Stops every interval and joins the thread.
    ~SharedHighResolutionTimer();

    // Starts ticking the interval (and the thread, for the first); an interval
    // already ticking, or 0, changes nothing. Does not wait for the thread.
    void add(uint64_t intervalNs);
    // Stops ticking the interval; an unknown one changes nothing.
    void remove(uint64_t intervalNs);
    // Stops every interval and joins the thread.
    void stop();

    bool isTicking(uint64_t intervalNs);
    size_t getIntervalCount();
    // When the interval's tick 0 was due on the steady clock (0: not ticking).
    int64_t getStartNs(uint64_t intervalNs);

    // The start of a schedule of intervalNs added at nowNs beside one of
    // otherIntervalNs that started at otherStartNs (see above).
    static int64_t alignedStartNs(int64_t nowNs, uint64_t intervalNs, int64_t otherStartNs, uint64_t otherIntervalNs);

private:
    struct Schedule {
        uint64_t intervalNs;
        int64_t startNs;
        uint64_t count;  // ticks handed over
        int64_t dueNs() const { return startNs + static_cast<int64_t>(intervalNs * count); }
    };

    void run();
    // Under _lock: the schedule of the interval, or null.
    Schedule* findLocked(uint64_t intervalNs);
    // Under _control: ends and joins the thread.
    void joinThread();

    const Callback _callback;
    void* const _context;
    std::mutex _control;  // serialises add, remove and stop (held while joining)
    std::mutex _lock;
    std::condition_variable _changed;   // the thread: a schedule added, or stop
    std::condition_variable _callDone;  // remove: the call in progress returned
    std::vector<Schedule> _schedules;   // guarded by _lock; in the order added
    bool _calling = false;              // guarded by _lock
    bool _stopping = false;             // guarded by _lock
    std::thread _thread;                // started and joined under _control
};
