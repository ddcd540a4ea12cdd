#pragma once

#include <cstdint>
#include <string>

// A snapshot of a pool's limits and counters. Percentages are of all
// allocations (0 when there were none).
struct PoolStats {
    uint64_t maxPooledBytes = 0;
    uint64_t maxPooledObjects = 0;
    uint64_t maxActiveObjects = 0;
    uint64_t allocations = 0;
    uint64_t releases = 0;
    uint64_t cacheHits = 0;
    uint64_t cacheMisses = 0;
    uint64_t allocationDenials = 0;
    uint64_t pooledObjects = 0;
    uint64_t pooledBytes = 0;
    uint64_t activeObjects = 0;
    float hitPercentage = 0.0f;
    float missPercentage = 0.0f;
    float denialPercentage = 0.0f;
};

// Limits and counters shared by every pool (the buffer pool and the packet
// pools). A limit of 0 means none. Active objects are always allocations minus
// releases.
//
// The base versions of the setters and of getStats are plain stores and reads;
// pools that are used from several threads override them to take their lock.
// A lower limit takes effect at the next release; the pool is never trimmed.
class IPoolBase {
public:
    IPoolBase() = default;
    IPoolBase(const IPoolBase&) = delete;
    IPoolBase& operator=(const IPoolBase&) = delete;
    virtual ~IPoolBase() = default;

    // One line: "ALC:.., RLS:.., DEN:.. (..%), MPL:.., PLD:.., ACT:.., MAC:..,
    // HIT:.. (..%), MIS:.. (..%), PB:..".
    virtual std::string getStatsText() = 0;

    virtual void setMaxPooledBytes(uint64_t value) { _maxPooledBytes = value; }
    virtual void setMaxPooledObjects(uint64_t value) { _maxPooledObjects = value; }
    virtual void setMaxActiveObjects(uint64_t value) { _maxActiveObjects = value; }

    virtual void getStats(PoolStats& stats) { fillStats(stats); }

    virtual void performHousekeeping() = 0;

protected:
    // Callers hold whatever lock guards the counters.
    void fillStats(PoolStats& stats) const;
    std::string formatStatsText() const;

    uint64_t activeObjects() const { return _allocations - _releases; }
    bool activeLimitReached() const { return _maxActiveObjects != 0 && activeObjects() >= _maxActiveObjects; }
    // Whether an object of this footprint, given back now, is to be freed
    // rather than kept. A byte limit, when set, is the only one consulted.
    bool mustFreeOnRelease(uint64_t footprint) const {
        if (_maxPooledBytes != 0) {
            return _maxPooledBytes < _pooledBytes + footprint;
        }
        return _maxPooledObjects != 0 && _pooledObjects >= _maxPooledObjects;
    }

    uint64_t _maxPooledObjects = 0;
    uint64_t _maxPooledBytes = 0;
    uint64_t _maxActiveObjects = 0;
    uint64_t _allocations = 0;    // reuses plus fresh objects
    uint64_t _releases = 0;       // kept or freed
    uint64_t _hits = 0;           // allocations served from the pool
    uint64_t _misses = 0;         // allocations that created an object
    uint64_t _denials = 0;        // allocations refused by the active limit
    uint64_t _pooledBytes = 0;    // footprints of the objects held
    uint64_t _pooledObjects = 0;  // objects held
};
