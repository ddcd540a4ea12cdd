/*
 * Builds a pool's statistics snapshot and its one-line text report from the counters and limits,
 * with hit, miss and denial shares taken as percentages of granted allocations.
 */
#include "common/pools/IPoolBase.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Single precision on purpose: the report has always printed it that way.
float percentOf(uint64_t count, uint64_t total) {
    // No allocations yet gives 0 instead of a division by zero.
    if (total == 0) {
        return 0.0f;
    }
    // E.g. 1 denial of 3 allocations gives 33.333..., printed as 33.33.
    return static_cast<float>(count) / static_cast<float>(total) * 100.0f;
}

}  // namespace

void IPoolBase::fillStats(PoolStats& stats) const {
    stats.maxPooledBytes = _maxPooledBytes;
    stats.maxPooledObjects = _maxPooledObjects;
    stats.maxActiveObjects = _maxActiveObjects;
    stats.allocations = _allocations;
    stats.releases = _releases;
    stats.cacheHits = _hits;
    stats.cacheMisses = _misses;
    stats.allocationDenials = _denials;
    stats.pooledObjects = _pooledObjects;
    stats.pooledBytes = _pooledBytes;
    // Computed by activeObjects() rather than copied from a field.
    stats.activeObjects = activeObjects();
    stats.hitPercentage = percentOf(_hits, _allocations);
    stats.missPercentage = percentOf(_misses, _allocations);
    stats.denialPercentage = percentOf(_denials, _allocations);
}

std::string IPoolBase::formatStatsText() const {
    char line[256];
    // The float percentages are passed as double, the type %f reads; MPL is the pooled-object
    // limit and PLD the pooled count, in this order.
    std::snprintf(line, sizeof(line),
                  "ALC:%" PRIu64 ", RLS:%" PRIu64 ", DEN:%" PRIu64 " (%.2f%%), MPL:%" PRIu64 ", PLD:%" PRIu64
                  ", ACT:%" PRIu64 ", MAC:%" PRIu64 ", HIT:%" PRIu64 " (%.2f%%), MIS:%" PRIu64 " (%.2f%%), PB:%" PRIu64,
                  _allocations, _releases, _denials, static_cast<double>(percentOf(_denials, _allocations)),
                  _maxPooledObjects, _pooledObjects, activeObjects(), _maxActiveObjects, _hits,
                  static_cast<double>(percentOf(_hits, _allocations)), _misses,
                  static_cast<double>(percentOf(_misses, _allocations)), _pooledBytes);
    return line;
}
