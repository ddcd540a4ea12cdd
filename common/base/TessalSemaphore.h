#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// An auto-reset event, not a counting semaphore: notify() sets one flag and
// wakes one waiter; a wait consumes the flag. Notifying twice before a wait
// leaves a single pending wake-up. Safe from any thread.
class TessalSemaphore {
public:
    TessalSemaphore() = default;
    TessalSemaphore(const TessalSemaphore&) = delete;
    TessalSemaphore& operator=(const TessalSemaphore&) = delete;
    ~TessalSemaphore() = default;

    void notify();

    // Blocks until the flag is set, then clears it.
    void wait();

    // Blocks until the flag is set or ms milliseconds have passed on the
    // steady clock (a step of the wall clock neither shortens nor lengthens
    // the wait), then clears the flag either way.
    void waitFor(uint64_t ms);

    // Clears a pending wake-up, so that the next wait blocks until a notify
    // that comes after this call.
    void reset();

private:
    std::mutex _lock;
    std::condition_variable _cond;
    bool _flag = false;  // guarded by _lock
};
