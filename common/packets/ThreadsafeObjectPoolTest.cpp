/*
 * Tests ThreadsafeObjectPool with BlobPacket and a counting object: the active limit and its
 * denial, reuse of a released object, which retention limit decides what is kept, clear and
 * destruction, when objects are reset, self-deleting release outside a pool, BlobPacket's storage
 * rule, and consistent counters under several threads.
 */
#include "common/pools/ThreadsafeObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/packets/BlobPacket.h"
#include "common/pools/PoolMember.h"

namespace {

// 300 bytes, enough for the largest count used below.
const std::vector<uint8_t> kBytes(300, 0x5A);

PoolStats statsOf(IObjectPool& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats;
}

// Counts constructions and destructions so the tests can see what the pool
// frees.
class CountedObject : public PoolMember<IPooledObject> {
public:
    // Static, so shared by all tests here; a test reading absolute values either resets it first
    // or starts from what earlier tests left.
    static inline std::atomic<int> alive{0};
    static inline std::atomic<int> resets{0};
    CountedObject() { alive++; }
    ~CountedObject() override { alive--; }
    void resetForReuse() override { resets++; }
    uint64_t getFootprintBytes() override { return 1000; }
};

TEST(ThreadsafeObjectPoolTest, ActiveLimitDeniesThenReleaseGivesTheSameObjectBack) {
    ThreadsafeObjectPool<BlobPacket> pool;
    pool.setMaxActiveObjects(1);

    auto* first = static_cast<BlobPacket*>(pool.allocate());
    ASSERT_NE(first, nullptr);
    // The one active slot is taken, so this is denied; the denial is not counted as an allocation.
    EXPECT_EQ(pool.allocate(), nullptr);
    first->setData(kBytes.data(), 100);
    first->release();

    auto* again = static_cast<BlobPacket*>(pool.allocate());
    EXPECT_EQ(again, first);
    // A blob keeps its bytes through the pool until the next setData.
    EXPECT_EQ(again->getSize(), 100u);

    // Two granted allocations, one a miss that made the object and one a hit that reused it; 1
    // denial of 2 allocations gives 50%.
    const PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocations, 2u);
    EXPECT_EQ(stats.releases, 1u);
    EXPECT_EQ(stats.allocationDenials, 1u);
    EXPECT_EQ(stats.cacheHits, 1u);
    EXPECT_EQ(stats.cacheMisses, 1u);
    EXPECT_FLOAT_EQ(stats.denialPercentage, 50.0f);
    EXPECT_EQ(pool.getStatsText(),
              "ALC:2, RLS:1, DEN:1 (50.00%), MPL:0, PLD:0, ACT:1, MAC:1, HIT:1 (50.00%), MIS:1 (50.00%), PB:0");
    again->release();
}

TEST(ThreadsafeObjectPoolTest, RetentionLimitsAndClear) {
    struct Case {
        const char* name;
        uint64_t maxPooledBytes;
        uint64_t maxPooledObjects;
        int expectedPooled;  // of three objects of 1000 bytes released
    };
    // A byte limit, when set, decides alone: 1999 holds one 1000-byte object but not two, and 3000
    // holds all three despite an object limit of 1.
    for (const auto& c : std::vector<Case>{
             {"no limits", 0, 0, 3},
             {"object limit", 0, 2, 2},
             {"byte limit", 1999, 0, 1},
             {"byte limit overrides object limit", 3000, 1, 3},
         }) {
        SCOPED_TRACE(c.name);
        {
            ThreadsafeObjectPool<CountedObject> pool;
            pool.setMaxPooledBytes(c.maxPooledBytes);
            pool.setMaxPooledObjects(c.maxPooledObjects);
            std::vector<IPooledObject*> objects{pool.allocate(), pool.allocate(), pool.allocate()};
            for (IPooledObject* object : objects) {
                object->release();
            }
            PoolStats stats = statsOf(pool);
            EXPECT_EQ(stats.releases, 3u);
            EXPECT_EQ(stats.pooledObjects, static_cast<uint64_t>(c.expectedPooled));
            EXPECT_EQ(stats.pooledBytes, 1000u * c.expectedPooled);
            // Objects the pool did not keep are deleted, so the live count equals the kept count.
            EXPECT_EQ(CountedObject::alive.load(), c.expectedPooled);

            pool.clear();
            stats = statsOf(pool);
            EXPECT_EQ(stats.pooledObjects, 0u);
            EXPECT_EQ(stats.pooledBytes, 0u);
            EXPECT_EQ(stats.allocations, 3u);
            EXPECT_EQ(stats.releases, 3u);
            EXPECT_EQ(CountedObject::alive.load(), 0);

            // A miss after clear makes a new object that goes back into the pool, leaving the
            // destructor something to free.
            pool.allocate()->release();
        }
        EXPECT_EQ(CountedObject::alive.load(), 0);  // the destructor frees what is held
    }
}

// A new object is reset as it is made; a kept one as the pool keeps it, and
// not again when it is handed out: once between two users.
TEST(ThreadsafeObjectPoolTest, ObjectsAreResetOnceBetweenUses) {
    ThreadsafeObjectPool<CountedObject> pool;
    CountedObject::resets = 0;
    IPooledObject* object = pool.allocate();
    EXPECT_EQ(CountedObject::resets.load(), 1);
    object->release();
    EXPECT_EQ(CountedObject::resets.load(), 2);
    IPooledObject* again = pool.allocate();
    EXPECT_EQ(again, object);
    EXPECT_EQ(CountedObject::resets.load(), 2);
    again->release();
    EXPECT_EQ(CountedObject::resets.load(), 3);
    pool.setMaxPooledObjects(1);
    // a is the kept object, handed out without a reset; b is a miss and is reset as it is made.
    IPooledObject* a = pool.allocate();
    IPooledObject* b = pool.allocate();
    a->release();
    const int before = CountedObject::resets.load();
    b->release();  // freed, not reset
    EXPECT_EQ(CountedObject::resets.load(), before);
    // Ignored: releases stays at the four real ones (object, again, a, b).
    pool.release(nullptr);
    EXPECT_EQ(statsOf(pool).releases, 4u);
}

TEST(ThreadsafeObjectPoolTest, ReleaseWithoutPoolDeletes) {
    // The counter is shared across tests, so it is cleared first.
    CountedObject::alive = 0;
    IPooledObject* loose = new CountedObject();
    loose->release();
    EXPECT_EQ(CountedObject::alive.load(), 0);
}

TEST(ThreadsafeObjectPoolTest, BlobPacketSetData) {
    BlobPacket packet;
    packet.setData(kBytes.data(), 100);
    // A first copy of 100 bytes gets exactly 101; the 150-byte copy below outgrows it and
    // SmartBuffer grows it to 376.
    EXPECT_EQ(packet.buffer().capacity(), 101u);
    EXPECT_EQ(packet.getFootprintBytes(), 101u + sizeof(BlobPacket));
    packet.setData(kBytes.data(), 150);
    EXPECT_EQ(packet.buffer().capacity(), 376u);
    packet.setData(kBytes.data(), 0);
    EXPECT_EQ(packet.getData(), nullptr);
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_EQ(packet.buffer().capacity(), 0u);

    // An adopted array is dropped by an empty set but not overwritten.
    packet.buffer().adoptFixed(new uint8_t[4]{1, 2, 3, 4}, 4, 4);
    packet.setData(kBytes.data(), 3);
    EXPECT_EQ(packet.getData()[0], 1);
    // A null source counts as empty even with a count of 3, so the adopted array is dropped and
    // the buffer is no longer fixed.
    packet.setData(nullptr, 3);
    EXPECT_EQ(packet.getData(), nullptr);
    EXPECT_FALSE(packet.buffer().isFixed());
}

TEST(ThreadsafeObjectPoolTest, ConcurrentUseFromSeveralThreads) {
    ThreadsafeObjectPool<BlobPacket> pool;
    pool.setMaxPooledObjects(4);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < kRounds; i++) {
                auto* packet = static_cast<BlobPacket*>(pool.allocate());
                ASSERT_NE(packet, nullptr);
                // Sizes from 1 to 300 vary per round and thread, so kept packets are refilled at
                // other sizes.
                packet->setData(kBytes.data(), 1 + (i + t) % 300);
                packet->release();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocations, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(stats.releases, stats.allocations);
    // Each granted allocation is exactly one hit or one miss, whatever thread made it.
    EXPECT_EQ(stats.cacheHits + stats.cacheMisses, stats.allocations);
    EXPECT_LE(stats.pooledObjects, 4u);
}

}  // namespace
