#include "common/pools/PoolCore.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Single precision on purpose: the report has always printed it that way.
float percentOf(uint64_t count, uint64_t total) {
    if (total == 0) {
        return 0.0f;
    }
    return static_cast<float>(count) / static_cast<float>(total) * 100.0f;
}

}  // namespace

PoolCore::~PoolCore() {
    clear();
}

void* PoolCore::take(Outcome_t& outcome) {
    std::lock_guard<std::mutex> guard(_lock);
    if (_maxActiveObjects != 0 && _allocations - _releases >= _maxActiveObjects) {
        _denials++;
        outcome = ocDenied;
        return nullptr;
    }
    _allocations++;
    if (_held.empty()) {
        _misses++;
        outcome = ocMiss;
        return nullptr;
    }
    const Held top = _held.back();
    _held.pop_back();
    _pooledBytes -= top.footprint;
    _hits++;
    outcome = ocHit;
    return top.object;
}

void PoolCore::giveBack(void* object) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _releases++;
        uint64_t footprint = _hooks.footprint(object);
        // A byte limit, when set, is the only one consulted.
        const bool free = (_maxPooledBytes != 0) ? _maxPooledBytes < _pooledBytes + footprint
                                                 : _maxPooledObjects != 0 && _held.size() >= _maxPooledObjects;
        if (!free) {
            if (_hooks.prepareToKeep != nullptr) {
                _hooks.prepareToKeep(object);
                // Measured again: preparing may change what the object holds.
                footprint = _hooks.footprint(object);
            }
            _held.push_back({object, footprint});
            _pooledBytes += footprint;
            return;
        }
    }
    _hooks.destroy(object);
}

void PoolCore::clear() {
    std::vector<Held> held;
    {
        std::lock_guard<std::mutex> guard(_lock);
        held.swap(_held);
        _pooledBytes = 0;
    }
    for (const Held& h : held) {
        _hooks.destroy(h.object);
    }
}

void PoolCore::fillStatsLocked(PoolStats& out) const {
    out.maxPooledBytes = _maxPooledBytes;
    out.maxPooledObjects = _maxPooledObjects;
    out.maxActiveObjects = _maxActiveObjects;
    out.allocations = _allocations;
    out.releases = _releases;
    out.cacheHits = _hits;
    out.cacheMisses = _misses;
    out.allocationDenials = _denials;
    out.pooledObjects = _held.size();
    out.pooledBytes = _pooledBytes;
    out.activeObjects = _allocations - _releases;
    out.hitPercentage = percentOf(_hits, _allocations);
    out.missPercentage = percentOf(_misses, _allocations);
    out.denialPercentage = percentOf(_denials, _allocations);
}

void PoolCore::stats(PoolStats& out) {
    std::lock_guard<std::mutex> guard(_lock);
    fillStatsLocked(out);
}

std::string PoolCore::statsText() {
    PoolStats s;
    stats(s);
    char line[256];
    std::snprintf(line, sizeof(line),
                  "ALC:%" PRIu64 ", RLS:%" PRIu64 ", DEN:%" PRIu64 " (%.2f%%), MPL:%" PRIu64 ", PLD:%" PRIu64
                  ", ACT:%" PRIu64 ", MAC:%" PRIu64 ", HIT:%" PRIu64 " (%.2f%%), MIS:%" PRIu64 " (%.2f%%), PB:%" PRIu64,
                  s.allocations, s.releases, s.allocationDenials, static_cast<double>(s.denialPercentage),
                  s.maxPooledObjects, s.pooledObjects, s.activeObjects, s.maxActiveObjects, s.cacheHits,
                  static_cast<double>(s.hitPercentage), s.cacheMisses, static_cast<double>(s.missPercentage),
                  s.pooledBytes);
    return line;
}

void PoolCore::setMaxPooledBytes(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxPooledBytes = value;
}

void PoolCore::setMaxPooledObjects(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxPooledObjects = value;
}

void PoolCore::setMaxActiveObjects(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxActiveObjects = value;
}
