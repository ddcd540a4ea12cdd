#include "common/pools/PoolCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pools/BufferPool.h"
#include "common/pools/PoolMember.h"
#include "common/pools/ThreadsafeObjectPool.h"

namespace {

// Lets a thread stop at a point until the test lets it go on.
class TessalSemaphoreLike {
public:
    void signalAndWait() {
        std::unique_lock<std::mutex> guard(_lock);
        _signalled = true;
        _cond.notify_all();
        _cond.wait(guard, [this] { return _released; });
    }
    void waitSignalled() {
        std::unique_lock<std::mutex> guard(_lock);
        _cond.wait(guard, [this] { return _signalled; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(_lock);
        _released = true;
        _cond.notify_all();
    }

private:
    std::mutex _lock;
    std::condition_variable _cond;
    bool _signalled = false;
    bool _released = false;
};

// 64 bytes unless its user sized it.
class Item : public PoolMember<IPooledObject> {
public:
    void resetForReuse() override {}
    uint64_t getFootprintBytes() override { return footprint; }
    uint64_t footprint = 64;
};

// One pool behind the operations the test needs, whatever its kind.
struct PoolUnderTest {
    const char* name;
    // Asks for an object of about `bytes` (a buffer holding that many, an
    // item of that footprint); null when denied.
    std::function<void*(size_t bytes)> allocateSized;
    std::function<void(void*)> release;
    IPoolBase* pool;
    std::function<void()> clear;  // null: the pool has no clear()

    void* allocate() const { return allocateSized(1); }
};

std::vector<PoolUnderTest> poolsUnderTest(BufferPool& buffers, ThreadsafeObjectPool<Item>& items) {
    static const std::vector<uint8_t> kBytes(4096, 1);
    return {
        {"BufferPool",
         [&buffers](size_t bytes) {
             return static_cast<void*>(buffers.allocate(kBytes.data(), std::min(bytes, kBytes.size())));
         },
         [](void* object) { static_cast<ReferencedBuffer*>(object)->release(); }, &buffers, nullptr},
        {"ThreadsafeObjectPool",
         [&items](size_t bytes) {
             auto* item = static_cast<Item*>(items.allocate());
             if (item != nullptr) {
                 item->footprint = bytes;
             }
             return static_cast<void*>(item);
         },
         [](void* object) { static_cast<IPooledObject*>(object)->release(); }, &items, [&items] { items.clear(); }},
    };
}

// Four threads allocate and release up to a million objects per case, each
// holding a varying number at a time, so that together they race for the
// last allocations the active limit allows. The number the threads hold at
// once (a lower bound of what the pool has out) never passes the limit; after
// every burst of releases the pool is seen to keep no more than its count or
// byte limit (with objects of varied sizes a cache often has some room left
// but not enough for the object coming back); the counters add up.
TEST(PoolCoreTest, LimitsHoldAgainstFourThreads) {
    struct Case {
        const char* name;
        uint64_t maxActive;
        uint64_t maxPooledObjects;
        uint64_t maxPooledBytes;
        int window;                // most objects one thread holds at a time
        bool variedSizes;          // objects of 1 to 1500 bytes, else of one size
        int allocationsPerThread;  // fewer for objects that are costly to make
    };
    constexpr int kThreads = 4;
    for (const Case& c : std::vector<Case>{
             {"small active limit", 6, 0, 0, 2, false, 250000},
             {"active and count limits", 300, 260, 0, 100, false, 250000},
             {"active and byte limits", 300, 0, 128 * 1024, 100, false, 250000},
             {"active and byte limits, varied sizes", 300, 0, 256 * 1024, 100, true, 100000},
         }) {
        BufferPool buffers;
        ThreadsafeObjectPool<Item> items;
        for (const PoolUnderTest& p : poolsUnderTest(buffers, items)) {
            SCOPED_TRACE(std::string(c.name) + " " + p.name);
            p.pool->setMaxActiveObjects(c.maxActive);
            p.pool->setMaxPooledObjects(c.maxPooledObjects);
            p.pool->setMaxPooledBytes(c.maxPooledBytes);
            const bool holdLimited = c.maxPooledObjects != 0 || c.maxPooledBytes != 0;
            std::atomic<uint64_t> held{0};
            std::atomic<uint64_t> mostHeld{0};
            std::atomic<uint64_t> granted{0};
            std::atomic<uint64_t> refused{0};
            // The most the pool was seen to keep, checked after every release.
            std::atomic<uint64_t> mostPooledObjects{0};
            std::atomic<uint64_t> mostPooledBytes{0};
            auto raise = [](std::atomic<uint64_t>& most, uint64_t now) {
                uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++) {
                threads.emplace_back([&, t] {
                    std::vector<void*> mine;
                    int allocations = 0;
                    for (int round = 0; allocations < c.allocationsPerThread; round++) {
                        const int burst =
                            std::min(1 + (round * 7 + t * 13) % c.window, c.allocationsPerThread - allocations);
                        for (int i = 0; i < burst; i++, allocations++) {
                            const size_t bytes =
                                c.variedSizes ? 1 + static_cast<size_t>(allocations * 37 + t * 101 + round * 13) % 1500
                                              : 1;
                            void* object = p.allocateSized(bytes);
                            if (object == nullptr) {
                                refused++;
                                continue;
                            }
                            granted++;
                            mine.push_back(object);
                            raise(mostHeld, ++held);
                        }
                        for (void* object : mine) {
                            held--;
                            p.release(object);
                        }
                        mine.clear();
                        if (holdLimited) {
                            PoolStats now;
                            p.pool->getStats(now);
                            raise(mostPooledObjects, now.pooledObjects);
                            raise(mostPooledBytes, now.pooledBytes);
                        }
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            EXPECT_LE(mostHeld.load(), c.maxActive);
            if (c.maxPooledObjects != 0) {
                EXPECT_LE(mostPooledObjects.load(), c.maxPooledObjects);
            }
            if (c.maxPooledBytes != 0) {
                EXPECT_LE(mostPooledBytes.load(), c.maxPooledBytes);
            }

            PoolStats stats;
            p.pool->getStats(stats);
            EXPECT_EQ(stats.allocations, granted.load());
            EXPECT_EQ(stats.allocationDenials, refused.load());
            EXPECT_EQ(stats.allocations + stats.allocationDenials,
                      static_cast<uint64_t>(kThreads) * c.allocationsPerThread);
            EXPECT_EQ(stats.releases, stats.allocations);
            EXPECT_EQ(stats.activeObjects, 0u);
            EXPECT_EQ(stats.cacheHits + stats.cacheMisses, stats.allocations);
            if (!holdLimited) {
                // Nothing limits what is kept: every object ever made is held again.
                EXPECT_EQ(stats.pooledObjects, stats.cacheMisses);
            }
            if (c.maxPooledObjects != 0) {
                EXPECT_LE(stats.pooledObjects, c.maxPooledObjects);
            }
            if (c.maxPooledBytes != 0) {
                EXPECT_LE(stats.pooledBytes, c.maxPooledBytes);
            }
            // With nothing out, the pool can hand out the whole limit again.
            std::vector<void*> all;
            for (uint64_t i = 0; i < c.maxActive; i++) {
                void* object = p.allocate();
                ASSERT_NE(object, nullptr) << i;
                all.push_back(object);
            }
            EXPECT_EQ(p.allocate(), nullptr);
            for (void* object : all) {
                p.release(object);
            }
        }
    }
}

// A pool's objects held in the caches of threads that have ended come back
// to it; statistics, clear() and a limit see every thread's cache.
TEST(PoolCoreTest, CachesOfOtherThreadsAreCountedClearedAndReturned) {
    BufferPool buffers;
    ThreadsafeObjectPool<Item> items;
    for (const PoolUnderTest& p : poolsUnderTest(buffers, items)) {
        SCOPED_TRACE(p.name);
        // Objects made here and released on another (ended) thread.
        std::vector<void*> first;
        for (int i = 0; i < 40; i++) {
            first.push_back(p.allocate());
        }
        std::thread([&] {
            for (void* object : first) {
                p.release(object);
            }
        }).join();
        PoolStats stats;
        p.pool->getStats(stats);
        EXPECT_EQ(stats.pooledObjects, 40u);
        EXPECT_EQ(stats.releases, 40u);
        EXPECT_EQ(stats.cacheMisses, 40u);
        // Served again from what the ended thread gave back.
        void* again = p.allocate();
        p.pool->getStats(stats);
        EXPECT_EQ(stats.cacheHits, 1u);
        p.release(again);

        // A thread keeps its released objects in its cache while it runs.
        TessalSemaphoreLike hold;
        std::thread keeper([&] {
            std::vector<void*> mine;
            for (int i = 0; i < 10; i++) {
                mine.push_back(p.allocate());
            }
            for (void* object : mine) {
                p.release(object);
            }
            hold.signalAndWait();
        });
        hold.waitSignalled();
        p.pool->getStats(stats);
        // No limit: every object made is held again, in whichever cache.
        const uint64_t made = stats.cacheMisses;
        EXPECT_GE(made, 40u);
        EXPECT_EQ(stats.pooledObjects, made);
        EXPECT_EQ(stats.activeObjects, 0u);
        // A count limit below what is held trims nothing; later releases obey it.
        p.pool->setMaxPooledObjects(5);
        p.pool->getStats(stats);
        EXPECT_EQ(stats.pooledObjects, made);
        void* one = p.allocate();
        p.release(one);
        p.pool->getStats(stats);
        EXPECT_EQ(stats.pooledObjects, made - 1);
        if (p.clear) {
            p.clear();
            p.pool->getStats(stats);
            EXPECT_EQ(stats.pooledObjects, 0u);
            EXPECT_EQ(stats.pooledBytes, 0u);
        }
        hold.release();
        keeper.join();
        p.pool->setMaxPooledObjects(0);
    }
}

// A thread finds its cache of a pool through a small table keyed by pool id;
// many pools used in turn share its entries (and pools made where others were
// freed may reuse their addresses). Every buffer still goes back to the pool
// that made it, and each pool's counters are its own.
TEST(PoolCoreTest, ManyPoolsUsedInTurnFromOneThreadKeepTheirOwnObjects) {
    static const uint8_t kByte = 7;
    constexpr int kPools = 20;
    for (int generation = 0; generation < 3; generation++) {
        std::vector<std::unique_ptr<BufferPool>> pools;
        for (int i = 0; i < kPools; i++) {
            pools.push_back(std::make_unique<BufferPool>());
        }
        for (int round = 0; round < 5; round++) {
            for (int i = 0; i < kPools; i++) {
                // Two at a time, so that the second is new the first round.
                ReferencedBuffer* a = pools[i]->allocate(&kByte, 1);
                ReferencedBuffer* b = pools[i]->allocate(&kByte, 1);
                ASSERT_EQ(a->getPool(), pools[i].get());
                ASSERT_EQ(b->getPool(), pools[i].get());
                a->release();
                b->release();
            }
        }
        for (int i = 0; i < kPools; i++) {
            SCOPED_TRACE(i);
            PoolStats stats;
            pools[i]->getStats(stats);
            EXPECT_EQ(stats.allocations, 10u);
            EXPECT_EQ(stats.releases, 10u);
            EXPECT_EQ(stats.cacheMisses, 2u);
            EXPECT_EQ(stats.cacheHits, 8u);
            EXPECT_EQ(stats.pooledObjects, 2u);
        }
    }
}

// Uses a pool from a thread_local destructor. Made before the thread first
// uses a pool, it is destroyed after the thread's caches have gone.
struct LateUser {
    BufferPool* pool = nullptr;
    ReferencedBuffer* held = nullptr;
    ~LateUser() {
        if (pool == nullptr) {
            return;
        }
        static const uint8_t kByte = 3;
        held->release();
        ReferencedBuffer* again = pool->allocate(&kByte, 1);
        if (again != nullptr) {
            again->release();
        }
    }
};
thread_local LateUser tlsLateUser;

TEST(PoolCoreTest, PoolUsedAtThreadEndAfterTheThreadsCachesWent) {
    static const uint8_t kByte = 3;
    BufferPool pool;
    pool.setMaxActiveObjects(2);
    std::thread([&pool] {
        LateUser& late = tlsLateUser;
        late.pool = &pool;
        ReferencedBuffer* early = pool.allocate(&kByte, 1);
        late.held = pool.allocate(&kByte, 1);
        early->release();
    }).join();
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.allocations, 3u);
    EXPECT_EQ(stats.releases, 3u);
    EXPECT_EQ(stats.activeObjects, 0u);
    EXPECT_EQ(stats.allocationDenials, 0u);
    EXPECT_EQ(stats.pooledObjects, stats.cacheMisses);
    // The credits came back too: the whole limit can be handed out again.
    ReferencedBuffer* a = pool.allocate(&kByte, 1);
    ReferencedBuffer* b = pool.allocate(&kByte, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.allocate(&kByte, 1), nullptr);
    a->release();
    b->release();
}

}  // namespace
