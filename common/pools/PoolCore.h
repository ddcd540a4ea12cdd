#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/pools/IPoolBase.h"

// The state every pool shares, and the rules over it: the three limits, the
// counters, and the LIFO stack of the objects the pool holds (the most
// recently returned, cache-warm one is handed out first). An allocation is
// served from the stack (a hit), by a new object (a miss) or refused once
// allocations minus releases reach the active limit (a denial). An object
// given back is kept unless the byte limit, or without one the count limit,
// says to free it.
//
// BufferPool and ThreadsafeObjectPool differ only in their objects, which the
// core sees as opaque pointers handled through ObjectHooks. One mutex guards
// the limits, counters and stack; objects are made by the caller and freed by
// the core, both outside it.
class PoolCore {
public:
    struct ObjectHooks {
        void (*destroy)(void* object);
        uint64_t (*footprint)(void* object);  // bytes the object holds
        // Runs under the lock on an object about to be kept, before its
        // footprint is counted; may be null.
        void (*prepareToKeep)(void* object);
    };

    enum Outcome_t { ocHit, ocMiss, ocDenied };

    explicit PoolCore(const ObjectHooks& hooks) : _hooks(hooks) {}
    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;
    // Frees every object held. The pool must outlive every object it handed
    // out.
    ~PoolCore();

    // Counts one allocation and returns a held object (ocHit), or null with
    // ocMiss (the allocation is counted and the caller makes the object) or
    // ocDenied (nothing was handed out).
    void* take(Outcome_t& outcome);

    // Counts one release, and keeps the object or frees it.
    void giveBack(void* object);

    // Frees every object held; pooled objects and bytes become 0, the other
    // counters stay.
    void clear();

    std::string statsText();
    void stats(PoolStats& out);
    void setMaxPooledBytes(uint64_t value);
    void setMaxPooledObjects(uint64_t value);
    void setMaxActiveObjects(uint64_t value);

private:
    struct Held {
        void* object;
        uint64_t footprint;  // as counted into _pooledBytes
    };

    void fillStatsLocked(PoolStats& out) const;

    const ObjectHooks _hooks;
    std::mutex _lock;
    std::vector<Held> _held;      // guarded by _lock; the back is the top
    uint64_t _maxPooledObjects = 0;  // guarded by _lock
    uint64_t _maxPooledBytes = 0;    // guarded by _lock
    uint64_t _maxActiveObjects = 0;  // guarded by _lock
    uint64_t _allocations = 0;       // guarded by _lock: reuses plus fresh objects
    uint64_t _releases = 0;          // guarded by _lock: kept or freed
    uint64_t _hits = 0;              // guarded by _lock: allocations served from the stack
    uint64_t _misses = 0;            // guarded by _lock: allocations that made an object
    uint64_t _denials = 0;           // guarded by _lock: allocations refused by the active limit
    uint64_t _pooledBytes = 0;       // guarded by _lock: footprints of the objects held
};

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
