/*
 * Tests BufferPool: the active limit and its denial, and reuse of a returned buffer with side data
 * emptied but its arrays kept. It also covers the data part's growth rule, retention limits
 * checked at release, and return only on the last reference. Counters are checked to stay
 * consistent when several threads allocate and drop references.
 */
#include "common/pools/BufferPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

const std::vector<uint8_t> kBytes(400, 0xAB);

PoolStats statsOf(BufferPool& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats;
}

// With no allocations every percentage prints as 0.00 rather than dividing by zero.
TEST(BufferPoolTest, NewPoolStatisticsText) {
    BufferPool pool;
    EXPECT_EQ(pool.getStatsText(),
              "ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), MIS:0 (0.00%), PB:0");
}

TEST(BufferPoolTest, ActiveLimitDeniesThenReleaseGivesAHitOnTheSameBuffer) {
    BufferPool pool;
    pool.setMaxActiveObjects(2);

    ReferencedBuffer* first = pool.allocate(kBytes.data(), 100);
    ReferencedBuffer* second = pool.allocate(kBytes.data(), 20);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->getReferenceCount(), 1);
    // Two buffers are active and the limit is 2, so the third request is denied.
    EXPECT_EQ(pool.allocate(kBytes.data(), 10), nullptr);

    first->setWriterFlags(3);
    first->sideData().assign(kBytes.data(), 128);
    // Only reference, so the buffer goes back to the pool and is the next one handed out.
    first->release();

    ReferencedBuffer* again = pool.allocate(kBytes.data(), 50);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->sideData().length(), 0u);
    EXPECT_EQ(again->sideData().capacity(), 129u);  // kept for the next datagram
    EXPECT_EQ(again->getWriterFlags(), 0u);
    EXPECT_EQ(again->data().length(), 50u);
    // 101 from the first 100-byte fill; 50 bytes fit, so the array is kept.
    EXPECT_EQ(again->data().capacity(), 101u);

    // Three granted allocations, two misses and one hit; the denial counts apart, 1 of 3 giving
    // 33.33%, and active is 3 minus 1 release.
    const PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocations, 3u);
    EXPECT_EQ(stats.releases, 1u);
    EXPECT_EQ(stats.allocationDenials, 1u);
    EXPECT_EQ(stats.cacheHits, 1u);
    EXPECT_EQ(stats.cacheMisses, 2u);
    EXPECT_EQ(stats.activeObjects, 2u);
    EXPECT_EQ(stats.pooledObjects, 0u);
    EXPECT_EQ(pool.getStatsText(),
              "ALC:3, RLS:1, DEN:1 (33.33%), MPL:0, PLD:0, ACT:2, MAC:2, HIT:1 (33.33%), MIS:2 (66.67%), PB:0");

    again->release();
    second->release();
}

TEST(BufferPoolTest, DataPartFollowsTheGrowthRule) {
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(kBytes.data(), 100);
    EXPECT_EQ(buffer->data().capacity(), 101u);
    buffer->assign(kBytes.data(), 150);
    EXPECT_EQ(buffer->data().capacity(), 376u);
    buffer->assign(kBytes.data(), 50);
    EXPECT_EQ(buffer->data().capacity(), 376u);
    // The 50-byte assign fit the 376-byte array, counted as one in-place fill.
    EXPECT_EQ(buffer->data().inPlaceCount(), 1u);
    buffer->release();

    // With no source the count only makes room: length 10, nothing copied in.
    ReferencedBuffer* room = pool.allocate(nullptr, 10);  // reuses the 376-byte array
    EXPECT_EQ(room->data().length(), 10u);
    EXPECT_EQ(room->data().capacity(), 376u);
    room->release();

    // No source and no count frees the data array instead of keeping it.
    ReferencedBuffer* freed = pool.allocate(nullptr, 0);
    EXPECT_EQ(freed->data().data(), nullptr);
    EXPECT_EQ(freed->data().capacity(), 0u);
    freed->release();
}

TEST(BufferPoolTest, RetentionLimitsAtRelease) {
    struct Case {
        const char* name;
        uint64_t maxPooledBytes;
        uint64_t maxPooledObjects;
        uint64_t expectedPooled;  // of three 100-byte buffers released
    };
    // What one released buffer with 100 bytes (array 101) weighs against the byte limit.
    const uint64_t footprint = 101 + sizeof(ReferencedBuffer);
    // 1 byte under one footprint keeps nothing; 3 footprints keep all three even with an object
    // limit of 1, since a byte limit overrides it.
    for (const auto& c : std::vector<Case>{
             {"no limits keep all", 0, 0, 3},
             {"object limit", 0, 1, 1},
             {"byte limit fits two", 2 * footprint, 0, 2},
             {"byte limit just short of one", footprint - 1, 0, 0},
             {"byte limit overrides object limit", 3 * footprint, 1, 3},
         }) {
        SCOPED_TRACE(c.name);
        BufferPool pool;
        pool.setMaxPooledBytes(c.maxPooledBytes);
        pool.setMaxPooledObjects(c.maxPooledObjects);
        std::vector<ReferencedBuffer*> buffers;
        for (int i = 0; i < 3; i++) {
            buffers.push_back(pool.allocate(kBytes.data(), 100));
        }
        for (ReferencedBuffer* buffer : buffers) {
            buffer->release();
        }
        const PoolStats stats = statsOf(pool);
        EXPECT_EQ(stats.releases, 3u);
        EXPECT_EQ(stats.activeObjects, 0u);
        EXPECT_EQ(stats.pooledObjects, c.expectedPooled);
        EXPECT_EQ(stats.pooledBytes, c.expectedPooled * footprint);
    }
}

TEST(BufferPoolTest, LastOfSeveralReferencesReturnsTheBuffer) {
    BufferPool pool;
    ReferencedBuffer* buffer = pool.allocate(kBytes.data(), 10);
    buffer->addRef();
    // Two references: this first release only drops the count, nothing returns to the pool.
    buffer->release();
    EXPECT_EQ(statsOf(pool).releases, 0u);
    buffer->release();
    EXPECT_EQ(statsOf(pool).releases, 1u);
    EXPECT_EQ(statsOf(pool).pooledObjects, 1u);
}

// Two threads each drop one of the two references of every buffer: whichever
// drops the last one returns it, exactly once.
TEST(BufferPoolTest, ConcurrentReleasesKeepCountersConsistent) {
    constexpr int kBuffers = 2000;
    BufferPool pool;
    std::vector<ReferencedBuffer*> buffers;
    for (int i = 0; i < kBuffers; i++) {
        ReferencedBuffer* buffer = pool.allocate(kBytes.data(), 1 + i % 300);
        // A second reference per buffer, so each thread's drop is one of two.
        buffer->addRef();
        buffers.push_back(buffer);
    }
    auto dropAll = [&buffers] {
        for (ReferencedBuffer* buffer : buffers) {
            buffer->release();
        }
    };
    std::thread a(dropAll);
    std::thread b(dropAll);
    a.join();
    b.join();

    const PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocations, static_cast<uint64_t>(kBuffers));
    EXPECT_EQ(stats.releases, static_cast<uint64_t>(kBuffers));
    EXPECT_EQ(stats.activeObjects, 0u);
    // No limits, so all 2000 buffers are kept and none deleted; their footprints can still be read
    // below.
    EXPECT_EQ(stats.pooledObjects, static_cast<uint64_t>(kBuffers));
    uint64_t bytes = 0;
    for (ReferencedBuffer* buffer : buffers) {
        bytes += buffer->getFootprintBytes();
    }
    EXPECT_EQ(stats.pooledBytes, bytes);
}

TEST(BufferPoolTest, ConcurrentAllocateAndReleaseAcrossThreads) {
    BufferPool pool;
    pool.setMaxPooledObjects(8);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < kRounds; i++) {
                ReferencedBuffer* buffer = pool.allocate(kBytes.data(), 1 + (i * 7 + t) % 400);
                ASSERT_NE(buffer, nullptr);
                // A buffer back from the pool starts over with one reference.
                ASSERT_EQ(buffer->getReferenceCount(), 1);
                buffer->release();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const PoolStats stats = statsOf(pool);
    EXPECT_EQ(stats.allocations, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(stats.releases, stats.allocations);
    EXPECT_EQ(stats.cacheHits + stats.cacheMisses, stats.allocations);
    // The object limit of 8 bounds what is kept whatever the interleaving.
    EXPECT_LE(stats.pooledObjects, 8u);
}

}  // namespace
