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

// What every pool (the buffer pool and the packet pools) offers its owner:
// limits, statistics and housekeeping. A limit of 0 means none; a lower limit
// takes effect at the next release, the pool is never trimmed. Active objects
// are always allocations minus releases. Any thread may call these.
class IPoolBase {
public:
    virtual ~IPoolBase() = default;

    // One line: "ALC:.., RLS:.., DEN:.. (..%), MPL:.., PLD:.., ACT:.., MAC:..,
    // HIT:.. (..%), MIS:.. (..%), PB:..".
    virtual std::string getStatsText() = 0;

    virtual void setMaxPooledBytes(uint64_t value) = 0;
    virtual void setMaxPooledObjects(uint64_t value) = 0;
    virtual void setMaxActiveObjects(uint64_t value) = 0;

    virtual void getStats(PoolStats& stats) = 0;

    virtual void performHousekeeping() = 0;
};
