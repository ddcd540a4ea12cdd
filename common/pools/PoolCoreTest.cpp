#include "common/pools/PoolCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/pools/BufferPool.h"
#include "common/pools/PoolMember.h"
#include "common/pools/ThreadsafeObjectPool.h"

namespace {

class Item : public PoolMember<IPooledObject> {
public:
    void resetForReuse() override {}
    uint64_t getFootprintBytes() override { return 64; }
};

// One pool behind the operations the test needs, whatever its kind.
struct PoolUnderTest {
    const char* name;
    std::function<void*()> allocate;
    std::function<void(void*)> release;
    IPoolBase* pool;
};

std::vector<PoolUnderTest> poolsUnderTest(BufferPool& buffers, ThreadsafeObjectPool<Item>& items) {
    static const uint8_t kByte = 1;
    return {
        {"BufferPool", [&buffers] { return static_cast<void*>(buffers.allocate(&kByte, 1)); },
         [](void* object) { static_cast<ReferencedBuffer*>(object)->release(); }, &buffers},
        {"ThreadsafeObjectPool", [&items] { return static_cast<void*>(items.allocate()); },
         [](void* object) { static_cast<IPooledObject*>(object)->release(); }, &items},
    };
}

// Four threads each hold up to two objects at a time against a limit of six,
// so allocations race for the last ones; the number the threads hold at once
// (a lower bound of what the pool has out) never passes the limit.
TEST(PoolCoreTest, ActiveLimitHoldsAgainstFourThreads) {
    constexpr uint64_t kLimit = 6;
    constexpr int kThreads = 4;
    constexpr int kRounds = 125000;  // two allocations each: a million in all
    BufferPool buffers;
    ThreadsafeObjectPool<Item> items;
    for (const PoolUnderTest& p : poolsUnderTest(buffers, items)) {
        SCOPED_TRACE(p.name);
        p.pool->setMaxActiveObjects(kLimit);
        std::atomic<uint64_t> held{0};
        std::atomic<uint64_t> mostHeld{0};
        std::atomic<uint64_t> granted{0};
        std::atomic<uint64_t> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; i++) {
                    void* pair[2] = {p.allocate(), p.allocate()};
                    for (void* object : pair) {
                        if (object == nullptr) {
                            refused++;
                            continue;
                        }
                        granted++;
                        const uint64_t now = ++held;
                        uint64_t most = mostHeld.load();
                        while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
                        }
                    }
                    for (void* object : pair) {
                        if (object != nullptr) {
                            held--;
                            p.release(object);
                        }
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_LE(mostHeld.load(), kLimit);

        PoolStats stats;
        p.pool->getStats(stats);
        EXPECT_EQ(stats.allocations, granted.load());
        EXPECT_EQ(stats.allocationDenials, refused.load());
        EXPECT_EQ(stats.allocations + stats.allocationDenials, 2u * kThreads * kRounds);
        EXPECT_EQ(stats.releases, stats.allocations);
        EXPECT_EQ(stats.activeObjects, 0u);
        EXPECT_EQ(stats.cacheHits + stats.cacheMisses, stats.allocations);
        // Nothing limits what is kept: every object ever made is held again.
        EXPECT_EQ(stats.pooledObjects, stats.cacheMisses);
    }
}

}  // namespace
