#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pools/IPoolBase.h"

struct PoolThreadCaches;  // a thread's pool caches (PoolCore.cpp)

// The state every pool shares, and the rules over it: the three limits, the
// counters, and the LIFO stacks of the objects the pool holds (the most
// recently returned, cache-warm one is handed out first). An allocation is
// served from a stack (a hit), by a new object (a miss) or refused once
// allocations minus releases reach the active limit (a denial). An object
// given back is kept unless the byte limit, or without one the count limit,
// says to free it.
//
// BufferPool and ThreadsafeObjectPool differ only in their objects, which the
// core sees as opaque pointers handled through ObjectHooks. Objects are made
// by the caller and freed by the core, outside every lock.
//
// Allocation and release are on the packet path, and take no lock shared by
// the threads in the common case: each thread has a cache in front of the
// shared stack, holding up to kCacheObjects objects, its counters and its
// share of the limits:
//  - active limit: allocation credits. Active objects plus the credits of the
//    shared account and of every cache always make the limit, so no
//    allocation without a credit can put limit + 1 objects out. A cache takes
//    credits from the shared account a few at a time and a release gives the
//    credit to the releasing thread's cache;
//  - byte or count limit: room to keep objects, reserved from the shared
//    account the same way; the objects a cache holds use up part of its room.
// A cache whose own credits or room do not cover an operation goes to the
// shared account under _lock; when that is short too, the room and credits
// other caches hold unused are collected first, so a denial or a freed
// object happens exactly where one shared count would have caused it.
// With small limits (under kSmallLimit) the caches take no credits or room in
// advance and every such decision is made under _lock.
//
// The common path (take/giveBack, inline below) finds the thread's cache
// through a thread_local slot and takes that cache's lock: a spin lock that
// its own thread takes on every operation and finds free, the path's only
// atomic read-modify-write. Other threads take it only to read statistics,
// clear the pool, change a limit or collect unused credits, all with _lock
// held first, so they never see a cache in the middle of an operation.
// (Dropping that lock from the owner's path would need the owner and a
// collecting thread to order a store before a load, which costs the same
// fence on this processor, or a process-wide barrier on every collection,
// that is on every denial of a pool at its limit.)
// A thread's cache goes back to the shared account when the thread ends
// (a release later in that thread's end goes through a cache the pool
// shares between such threads).
class PoolCore {
public:
    struct ObjectHooks {
        void (*destroy)(void* object);
        uint64_t (*footprint)(void* object);  // bytes the object holds
        // Runs on an object about to be kept, before its footprint is
        // counted; may be null.
        void (*prepareToKeep)(void* object);
    };

    enum Outcome_t { ocHit, ocMiss, ocDenied };

    static constexpr size_t kCacheObjects = 64;
    // Objects, credits or room units a cache moves to or from the shared
    // account at a time.
    static constexpr size_t kTransferBatch = 32;
    // Limits below this many objects (or this many objects' bytes) are
    // decided under _lock, one operation at a time.
    static constexpr uint64_t kSmallLimit = 256;

    // hooks must outlive the pool: a constant of the pool's class, which the
    // pool passes again to giveBack().
    explicit PoolCore(const ObjectHooks& hooks);
    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;
    // Frees every object held. The pool must outlive every object it handed
    // out, and no thread may use it while it goes.
    ~PoolCore();

    // Counts one allocation and returns a held object (ocHit), or null with
    // ocMiss (the allocation is counted and the caller makes the object) or
    // ocDenied (nothing was handed out).
    // (Both are always inlined: they are the packet path, and in one piece
    // with the caller the pool's hooks are direct calls.)
    [[gnu::always_inline]] inline void* take(Outcome_t& outcome);

    // Counts one release, and keeps the object or frees it. hooks are the
    // ones the pool was made with: as a constant of the pool's class they are
    // called directly (and inlined) on this path instead of through pointers.
    [[gnu::always_inline]] inline void giveBack(void* object, const ObjectHooks& hooks);

    // Frees every object held, in every thread's cache too; pooled objects
    // and bytes become 0, the other counters stay.
    void clear();

    std::string statsText();
    void stats(PoolStats& out);
    void setMaxPooledBytes(uint64_t value);
    void setMaxPooledObjects(uint64_t value);
    void setMaxActiveObjects(uint64_t value);

    struct Cache;  // one thread's cache

private:
    struct Held {
        void* object;
        uint64_t footprint;  // as counted into the pooled bytes
    };

    struct Counters {
        uint64_t allocations = 0;  // reuses plus fresh objects
        uint64_t releases = 0;     // kept or freed
        uint64_t hits = 0;         // allocations served from a stack
        uint64_t misses = 0;       // allocations that made an object
        uint64_t denials = 0;      // allocations refused by the active limit
        void add(const Counters& other);
    };

    enum HoldMode_t { hmNone, hmCount, hmBytes };
    // Room units that `count` objects of `bytes` in all use up.
    static int64_t unitsHeld(HoldMode_t mode, size_t count, uint64_t bytes) {
        switch (mode) {
            case hmCount:
                return static_cast<int64_t>(count);
            case hmBytes:
                return static_cast<int64_t>(bytes);
            case hmNone:
                break;
        }
        return 0;
    }

    // The thread's caches of the last pools it used, by pool id modulo
    // kThreadSlots: a constant-initialised thread_local, read without any
    // guard or lookup. Pool ids are never reused, so a slot left by a pool
    // that is gone never matches another pool. Cleared when the thread's
    // caches go at thread end.
    struct ThreadSlot {
        uint64_t poolId;
        Cache* cache;
    };
    static constexpr size_t kThreadSlots = 8;
    static inline thread_local ThreadSlot tlsSlots[kThreadSlots] = {};

    Cache* cacheOfThisThread() {
        const ThreadSlot& slot = tlsSlots[_id % kThreadSlots];
        if (slot.poolId == _id) {
            return slot.cache;
        }
        return findCacheOfThisThread();
    }
    Cache* findCacheOfThisThread();
    Cache* newCacheLocked();
    // The thread's cache at thread end: its objects, room and credits go to
    // the shared account, its counters to the retired ones.
    void retireCache(Cache* cache);
    friend struct ::PoolThreadCaches;

    void* takeSlow(Cache& cache, Outcome_t& outcome);
    // After a hit left this cache more unused room than it may keep. With the
    // cache unlocked.
    void trimRoom(Cache& cache);
    void giveBackSlow(Cache& cache, void* object);
    bool takeCreditLocked(Cache& cache);
    // Makes the cache's unused room cover `units` more, from the shared
    // account (collecting every cache's unused room when that is short);
    // false, nothing reserved, when the limit leaves too little.
    bool reserveRoomLocked(Cache& cache, int64_t units);
    void collectUnusedLocked(Cache& own);
    void returnSurplusLocked(Cache& cache);
    void restoreBatchesLocked(Cache& own);
    void overflowLocked(Cache& cache);
    void refillLocked(Cache& cache);
    void keepLocked(Cache& cache, void* object);
    int64_t unitsOf(uint64_t footprint) const;
    int64_t sharedUnitsLocked() const;
    // Recomputes the shared account and every cache's share from the counts,
    // after a limit changed. All cache locks are held.
    void rebalanceLocked();
    template <class Fn>
    void forEachCacheLocked(Fn fn);
    void fillStatsLocked(PoolStats& out);

    const ObjectHooks& _hooks;
    const uint64_t _id;  // never reused: threads find their cache by it

    std::mutex _lock;
    std::vector<Cache*> _caches;     // guarded by _lock; the threads' caches and _shared
    Cache* _shared = nullptr;        // serves threads whose own caches have gone at thread end
    std::vector<Held> _held;         // guarded by _lock; the shared stack, the back is the top
    uint64_t _heldBytes = 0;         // guarded by _lock: footprints of _held
    Counters _retired;               // guarded by _lock: of ended threads' caches
    uint64_t _maxPooledObjects = 0;  // guarded by _lock
    uint64_t _maxPooledBytes = 0;    // guarded by _lock
    uint64_t _maxActiveObjects = 0;  // guarded by _lock
    HoldMode_t _holdMode = hmNone;   // guarded by _lock; each cache has a copy
    int64_t _holdFree = 0;           // guarded by _lock: room not kept in _held nor reserved by a cache
    int64_t _activeFree = 0;         // guarded by _lock: credits not with a cache (below 0 after a lowered limit)
    // Credits and room units a cache takes at a time, as the limits call for
    // (Wanted) and as in force: 0, one at a time under _lock, while the
    // shared account is in debt.
    int64_t _creditBatchWanted = 0;  // guarded by _lock
    int64_t _roomBatchWanted = 0;    // guarded by _lock
    int64_t _creditBatch = 0;        // guarded by _lock
    int64_t _roomBatch = 0;          // guarded by _lock
};

// Owned by the pool, used by one thread. Everything in it is guarded by
// its spin lock: its thread takes it on every operation and finds it free;
// other threads take it only with the pool's _lock held first.
struct alignas(64) PoolCore::Cache {
    std::atomic<bool> locked{false};
    std::vector<Held> held;  // the back is the top
    uint64_t heldBytes = 0;
    int64_t reserved = 0;  // room units reserved from the shared account, the held objects' included
    int64_t credits = 0;   // allocations it may make under the active limit
    Counters counters;
    // Copies of the pool's settings, so that the common path reads
    // nothing shared.
    HoldMode_t holdMode = hmNone;
    bool activeLimited = false;
    int64_t creditBatch = 0;
    int64_t roomBatch = 0;

    void lock() {
        while (locked.exchange(true, std::memory_order_acquire)) {
            while (locked.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        }
    }
    void unlock() { locked.store(false, std::memory_order_release); }

    int64_t used() const { return PoolCore::unitsHeld(holdMode, held.size(), heldBytes); }
    int64_t spare() const { return reserved - used(); }
};

inline void* PoolCore::take(Outcome_t& outcome) {
    Cache& c = *cacheOfThisThread();
    c.lock();
    if ((c.activeLimited && c.credits == 0) || c.held.empty()) {
        return takeSlow(c, outcome);
    }
    if (c.activeLimited) {
        c.credits--;
    }
    const Held top = c.held.back();
    c.held.pop_back();
    c.heldBytes -= top.footprint;
    c.counters.allocations++;
    c.counters.hits++;
    // The room the object leaves behind may be more than this cache may keep
    // unused.
    const bool trim = c.holdMode != hmNone && c.spare() > 2 * c.roomBatch;
    c.unlock();
    if (trim) {
        trimRoom(c);
    }
    outcome = ocHit;
    return top.object;
}

inline void PoolCore::giveBack(void* object, const ObjectHooks& hooks) {
    assert(&hooks == &_hooks);
    Cache& c = *cacheOfThisThread();
    c.lock();
    c.counters.releases++;
    bool slow = c.held.size() >= kCacheObjects;
    if (c.activeLimited) {
        c.credits++;
        slow = slow || c.credits > 2 * c.creditBatch;
    }
    if (!slow && c.holdMode != hmNone) {
        const int64_t units = c.holdMode == hmBytes ? static_cast<int64_t>(hooks.footprint(object)) : 1;
        slow = c.spare() < units;
    }
    if (slow) {
        giveBackSlow(c, object);
        return;
    }
    // Room (if limited) was checked above: keep it here.
    if (hooks.prepareToKeep != nullptr) {
        hooks.prepareToKeep(object);
    }
    const uint64_t footprint = hooks.footprint(object);
    c.held.push_back({object, footprint});
    c.heldBytes += footprint;
    c.unlock();
}

// Implements the IPoolBase operations of a concrete pool over its PoolCore.
// Interface is IPoolBase or an interface built on it (IObjectPool).
template <class Interface>
class PoolImpl : public Interface {
public:
    std::string getStatsText() override { return _core.statsText(); }
    void setMaxPooledBytes(uint64_t value) override { _core.setMaxPooledBytes(value); }
    void setMaxPooledObjects(uint64_t value) override { _core.setMaxPooledObjects(value); }
    void setMaxActiveObjects(uint64_t value) override { _core.setMaxActiveObjects(value); }
    void getStats(PoolStats& stats) override { _core.stats(stats); }
    // Nothing to do: limits apply as objects come back.
    void performHousekeeping() override {}

protected:
    explicit PoolImpl(const PoolCore::ObjectHooks& hooks) : _core(hooks) {}

    PoolCore _core;
};
