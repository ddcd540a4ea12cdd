#pragma once

#include <pthread.h>

#include <mutex>

// A mutex that spins for a short while before it sleeps when another thread
// holds it (glibc's adaptive kind), and the condition variable that goes with
// it. For locks held for a handful of instructions by threads on different
// cores, such as a work queue's, where sleeping at once would cost two system
// calls per meeting. Usable with std::lock_guard and std::unique_lock.
class AdaptiveMutex {
public:
    AdaptiveMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
        pthread_mutex_init(&_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&_mutex); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    void unlock() { pthread_mutex_unlock(&_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&_mutex) == 0; }
    pthread_mutex_t* native_handle() { return &_mutex; }

private:
    pthread_mutex_t _mutex;
};

class AdaptiveCondition {
public:
    AdaptiveCondition() { pthread_cond_init(&_cond, nullptr); }
    ~AdaptiveCondition() { pthread_cond_destroy(&_cond); }
    AdaptiveCondition(const AdaptiveCondition&) = delete;
    AdaptiveCondition& operator=(const AdaptiveCondition&) = delete;

    // The lock must be held; it is let go while waiting and held again on
    // return.
    template <typename Predicate>
    void wait(std::unique_lock<AdaptiveMutex>& lock, Predicate ready) {
        while (!ready()) {
            pthread_cond_wait(&_cond, lock.mutex()->native_handle());
        }
    }
    void notify_one() { pthread_cond_signal(&_cond); }
    void notify_all() { pthread_cond_broadcast(&_cond); }

private:
    pthread_cond_t _cond;
};
