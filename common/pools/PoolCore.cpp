#include "common/pools/PoolCore.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <unordered_map>

namespace {

// Single precision on purpose: the report has always printed it that way.
float percentOf(uint64_t count, uint64_t total) {
    if (total == 0) {
        return 0.0f;
    }
    return static_cast<float>(count) / static_cast<float>(total) * 100.0f;
}

std::atomic<uint64_t> gNextPoolId{1};

// The pools alive, by id. A thread that ends hands its caches back only to
// pools still in here; a pool leaves it before it frees the caches.
struct PoolRegistry {
    std::mutex lock;
    std::unordered_map<uint64_t, PoolCore*> live;  // guarded by lock
};

PoolRegistry& registry() {
    // Never destroyed: threads may end after static destructors have run.
    static PoolRegistry* instance = new PoolRegistry();
    return *instance;
}

}  // namespace

// A thread's caches, one per pool it used, found by pool id (ids are never
// reused, so a cache of a pool gone can never be taken for a new pool's).
struct PoolThreadCaches {
    struct Entry {
        uint64_t id;
        PoolCore* pool;
        PoolCore::Cache* cache;
    };
    std::vector<Entry> entries;

    ~PoolThreadCaches();

    // Forgets the entries of pools that are gone.
    void prune();
};

namespace {

thread_local PoolThreadCaches tlsCaches;
// Set once the thread's caches are gone (a pool used by a later thread_local
// destructor of the same thread): the pool's shared cache serves instead.
thread_local bool tlsCachesGone = false;

constexpr size_t kPruneAt = 16;

}  // namespace

PoolThreadCaches::~PoolThreadCaches() {
    tlsCachesGone = true;
    for (PoolCore::ThreadSlot& slot : PoolCore::tlsSlots) {
        slot = {0, nullptr};
    }
    {
        PoolRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (const Entry& e : entries) {
            if (r.live.count(e.id) != 0) {
                e.pool->retireCache(e.cache);
            }
        }
    }
}

void PoolThreadCaches::prune() {
    PoolRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [&r](const Entry& e) { return r.live.count(e.id) == 0; }),
        entries.end());
}

void PoolCore::Counters::add(const Counters& other) {
    allocations += other.allocations;
    releases += other.releases;
    hits += other.hits;
    misses += other.misses;
    denials += other.denials;
}

PoolCore::PoolCore(const ObjectHooks& hooks) : _hooks(hooks), _id(gNextPoolId.fetch_add(1)) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _shared = newCacheLocked();
    }
    PoolRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.live[_id] = this;
}

PoolCore::~PoolCore() {
    {
        PoolRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.live.erase(_id);
    }
    clear();
    std::lock_guard<std::mutex> guard(_lock);
    for (Cache* c : _caches) {
        delete c;
    }
    _caches.clear();
}

// ---------------------------------------------------------------------------
// Caches
// ---------------------------------------------------------------------------

PoolCore::Cache* PoolCore::findCacheOfThisThread() {
    if (tlsCachesGone) {
        return _shared;
    }
    PoolThreadCaches& t = tlsCaches;
    Cache* c = nullptr;
    for (const PoolThreadCaches::Entry& e : t.entries) {
        if (e.id == _id) {
            c = e.cache;
            break;
        }
    }
    if (c == nullptr) {
        if (t.entries.size() >= kPruneAt) {
            t.prune();
        }
        {
            std::lock_guard<std::mutex> guard(_lock);
            c = newCacheLocked();
        }
        t.entries.push_back({_id, this, c});
    }
    tlsSlots[_id % kThreadSlots] = {_id, c};
    return c;
}

PoolCore::Cache* PoolCore::newCacheLocked() {
    auto* c = new Cache();
    c->held.reserve(kCacheObjects + 1);
    c->holdMode = _holdMode;
    c->activeLimited = _maxActiveObjects != 0;
    c->creditBatch = _creditBatch;
    c->roomBatch = _roomBatch;
    _caches.push_back(c);
    return c;
}

void PoolCore::retireCache(Cache* cache) {
    std::lock_guard<std::mutex> guard(_lock);
    cache->lock();
    // The objects keep their room: it moves with them to the shared stack.
    for (const Held& h : cache->held) {
        _held.push_back(h);
        _heldBytes += h.footprint;
    }
    _holdFree += cache->spare();
    _activeFree += cache->credits;
    _retired.add(cache->counters);
    cache->unlock();
    _caches.erase(std::remove(_caches.begin(), _caches.end(), cache), _caches.end());
    delete cache;
}

template <class Fn>
void PoolCore::forEachCacheLocked(Fn fn) {
    for (Cache* c : _caches) {
        c->lock();
        fn(*c);
        c->unlock();
    }
}

int64_t PoolCore::unitsOf(uint64_t footprint) const {
    return _holdMode == hmBytes ? static_cast<int64_t>(footprint) : 1;
}

int64_t PoolCore::sharedUnitsLocked() const {
    return unitsHeld(_holdMode, _held.size(), _heldBytes);
}

// ---------------------------------------------------------------------------
// Allocation and release
// ---------------------------------------------------------------------------

// With the cache unlocked.
void PoolCore::trimRoom(Cache& c) {
    std::lock_guard<std::mutex> guard(_lock);
    c.lock();
    returnSurplusLocked(c);
    restoreBatchesLocked(c);
    c.unlock();
}

// With the cache locked; returns with it unlocked.
void* PoolCore::takeSlow(Cache& c, Outcome_t& outcome) {
    c.unlock();
    std::lock_guard<std::mutex> guard(_lock);
    c.lock();
    returnSurplusLocked(c);
    if (c.activeLimited && c.credits == 0 && !takeCreditLocked(c)) {
        c.counters.denials++;
        c.unlock();
        outcome = ocDenied;
        return nullptr;
    }
    if (c.activeLimited) {
        c.credits--;
    }
    c.counters.allocations++;
    if (c.held.empty()) {
        refillLocked(c);
    }
    if (c.held.empty()) {
        c.counters.misses++;
        c.unlock();
        outcome = ocMiss;
        return nullptr;
    }
    const Held top = c.held.back();
    c.held.pop_back();
    c.heldBytes -= top.footprint;
    c.counters.hits++;
    returnSurplusLocked(c);
    restoreBatchesLocked(c);
    c.unlock();
    outcome = ocHit;
    return top.object;
}

// With the cache locked; returns with it unlocked, the object kept or freed.
void PoolCore::giveBackSlow(Cache& c, void* object) {
    c.unlock();
    bool keep = true;
    {
        std::lock_guard<std::mutex> guard(_lock);
        c.lock();
        returnSurplusLocked(c);
        if (c.held.size() >= kCacheObjects) {
            overflowLocked(c);
        }
        if (_holdMode != hmNone) {
            // A byte limit, when set, is the only one consulted.
            keep = reserveRoomLocked(c, unitsOf(_hooks.footprint(object)));
        }
        if (keep) {
            keepLocked(c, object);
        }
        returnSurplusLocked(c);
        restoreBatchesLocked(c);
        c.unlock();
    }
    if (!keep) {
        _hooks.destroy(object);
    }
}

void PoolCore::keepLocked(Cache& c, void* object) {
    if (_hooks.prepareToKeep != nullptr) {
        _hooks.prepareToKeep(object);
    }
    // Measured after preparing: preparing may change what the object holds.
    const uint64_t footprint = _hooks.footprint(object);
    c.held.push_back({object, footprint});
    c.heldBytes += footprint;
}

bool PoolCore::takeCreditLocked(Cache& c) {
    if (_activeFree <= 0) {
        collectUnusedLocked(c);
    }
    if (_activeFree <= 0) {
        return false;
    }
    const int64_t n = std::max<int64_t>(1, std::min(_creditBatch, _activeFree));
    c.credits += n;
    _activeFree -= n;
    return true;
}

bool PoolCore::reserveRoomLocked(Cache& c, int64_t units) {
    if (c.spare() >= units) {
        return true;
    }
    if (_holdFree < units - c.spare()) {
        // Takes this cache's unused room back too: what is missing is
        // measured again afterwards.
        collectUnusedLocked(c);
    }
    const int64_t missing = units - c.spare();
    if (_holdFree < missing) {
        return false;
    }
    const int64_t n = std::max(missing, std::min(_roomBatch, _holdFree));
    c.reserved += n;
    _holdFree -= n;
    return true;
}

// Takes back the credits and the unused room of every cache. The caller's
// cache is locked already and is visited without locking it again.
void PoolCore::collectUnusedLocked(Cache& own) {
    for (Cache* c : _caches) {
        if (c != &own) {
            c->lock();
        }
        _activeFree += c->credits;
        c->credits = 0;
        const int64_t spare = c->spare();
        if (spare > 0) {
            _holdFree += spare;
            c->reserved -= spare;
        }
        if (c != &own) {
            c->unlock();
        }
    }
}

// Gives what a cache holds beyond twice its batch back, down to one batch.
void PoolCore::returnSurplusLocked(Cache& c) {
    if (c.activeLimited && c.credits > 2 * c.creditBatch) {
        const int64_t surplus = c.credits - c.creditBatch;
        c.credits -= surplus;
        _activeFree += surplus;
    }
    if (c.holdMode != hmNone && c.spare() > 2 * c.roomBatch) {
        const int64_t surplus = c.spare() - c.roomBatch;
        c.reserved -= surplus;
        _holdFree += surplus;
    }
}

// After a limit was lowered below what is out or held, the caches keep no
// credits or room of their own (batches of 0) until the shared account is
// out of debt; then they go back to their batches.
void PoolCore::restoreBatchesLocked(Cache& own) {
    const int64_t creditBatch = _activeFree >= 0 ? _creditBatchWanted : 0;
    const int64_t roomBatch = _holdFree >= 0 ? _roomBatchWanted : 0;
    if (creditBatch == _creditBatch && roomBatch == _roomBatch) {
        return;
    }
    _creditBatch = creditBatch;
    _roomBatch = roomBatch;
    for (Cache* c : _caches) {
        if (c != &own) {
            c->lock();
        }
        c->creditBatch = creditBatch;
        c->roomBatch = roomBatch;
        if (c != &own) {
            c->unlock();
        }
    }
}

// Moves the coldest objects of a full cache, with their room, to the shared
// stack.
void PoolCore::overflowLocked(Cache& c) {
    const size_t n = std::min(kTransferBatch, c.held.size());
    for (size_t i = 0; i < n; ++i) {
        const Held& h = c.held[i];
        _held.push_back(h);
        _heldBytes += h.footprint;
        c.heldBytes -= h.footprint;
        if (c.holdMode != hmNone) {
            c.reserved -= unitsOf(h.footprint);
        }
    }
    c.held.erase(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(n));
}

// Moves the warmest objects of the shared stack, with their room, into an
// empty cache, keeping their order.
void PoolCore::refillLocked(Cache& c) {
    const size_t n = std::min(kTransferBatch, _held.size());
    const size_t from = _held.size() - n;
    for (size_t i = from; i < _held.size(); ++i) {
        const Held& h = _held[i];
        c.held.push_back(h);
        c.heldBytes += h.footprint;
        _heldBytes -= h.footprint;
        if (c.holdMode != hmNone) {
            c.reserved += unitsOf(h.footprint);
        }
    }
    _held.resize(from);
}

void PoolCore::clear() {
    std::vector<Held> freed;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _holdFree += sharedUnitsLocked();
        freed.swap(_held);
        _heldBytes = 0;
        forEachCacheLocked([&](Cache& c) {
            _holdFree += std::max<int64_t>(c.reserved, 0);
            c.reserved = 0;
            freed.insert(freed.end(), c.held.begin(), c.held.end());
            c.held.clear();
            c.heldBytes = 0;
        });
    }
    for (const Held& h : freed) {
        _hooks.destroy(h.object);
    }
}

// ---------------------------------------------------------------------------
// Limits and statistics
// ---------------------------------------------------------------------------

void PoolCore::rebalanceLocked() {
    for (Cache* c : _caches) {
        c->lock();
    }
    Counters total = _retired;
    for (Cache* c : _caches) {
        total.add(c->counters);
    }
    const int64_t active = static_cast<int64_t>(total.allocations - total.releases);

    _holdMode = _maxPooledBytes != 0 ? hmBytes : (_maxPooledObjects != 0 ? hmCount : hmNone);
    const uint64_t holdLimit = _holdMode == hmBytes ? _maxPooledBytes : _maxPooledObjects;
    _creditBatchWanted = _maxActiveObjects >= kSmallLimit ? static_cast<int64_t>(kTransferBatch) : 0;
    if (_holdMode == hmCount) {
        _roomBatchWanted = holdLimit >= kSmallLimit ? static_cast<int64_t>(kTransferBatch) : 0;
    } else if (_holdMode == hmBytes) {
        // A thirty-second of the limit, when that leaves room for a few
        // batches in every cache of a busy pool.
        _roomBatchWanted = holdLimit >= 64 * 1024 ? static_cast<int64_t>(holdLimit / 32) : 0;
    } else {
        _roomBatchWanted = 0;
    }

    _activeFree = static_cast<int64_t>(_maxActiveObjects) - active;
    // A lowered limit trims nothing: _holdFree may go below 0 until enough
    // objects have left.
    int64_t reserved = 0;
    for (Cache* c : _caches) {
        c->holdMode = _holdMode;
        c->activeLimited = _maxActiveObjects != 0;
        c->credits = 0;
        c->reserved = c->used();
        reserved += c->reserved;
    }
    _holdFree = static_cast<int64_t>(holdLimit) - sharedUnitsLocked() - reserved;
    _creditBatch = _activeFree >= 0 ? _creditBatchWanted : 0;
    _roomBatch = _holdFree >= 0 ? _roomBatchWanted : 0;
    for (Cache* c : _caches) {
        c->creditBatch = _creditBatch;
        c->roomBatch = _roomBatch;
        c->unlock();
    }
}

void PoolCore::fillStatsLocked(PoolStats& out) {
    Counters total = _retired;
    uint64_t pooled = _held.size();
    uint64_t bytes = _heldBytes;
    forEachCacheLocked([&](Cache& c) {
        total.add(c.counters);
        pooled += c.held.size();
        bytes += c.heldBytes;
    });
    out.maxPooledBytes = _maxPooledBytes;
    out.maxPooledObjects = _maxPooledObjects;
    out.maxActiveObjects = _maxActiveObjects;
    out.allocations = total.allocations;
    out.releases = total.releases;
    out.cacheHits = total.hits;
    out.cacheMisses = total.misses;
    out.allocationDenials = total.denials;
    out.pooledObjects = pooled;
    out.pooledBytes = bytes;
    out.activeObjects = total.allocations - total.releases;
    out.hitPercentage = percentOf(total.hits, total.allocations);
    out.missPercentage = percentOf(total.misses, total.allocations);
    out.denialPercentage = percentOf(total.denials, total.allocations);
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
    rebalanceLocked();
}

void PoolCore::setMaxPooledObjects(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxPooledObjects = value;
    rebalanceLocked();
}

void PoolCore::setMaxActiveObjects(uint64_t value) {
    std::lock_guard<std::mutex> guard(_lock);
    _maxActiveObjects = value;
    rebalanceLocked();
}
