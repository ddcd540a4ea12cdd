/*
 * Checks the reference count's lifecycle: a new object counts 0, the release that ends the count
 * destroys it once, an overriding onLastRelease runs instead of deletion, and concurrent releases
 * from several threads destroy each object exactly once.
 */
#include "common/base/ReferenceCountedObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/base/TessalSemaphore.h"

namespace {

class Counted : public ReferenceCountedObject {
public:
    explicit Counted(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
    ~Counted() override { _destroyed->fetch_add(1); }

private:
    std::atomic<int>* _destroyed;
};

// Stands for a pooled buffer: the last release hands it back instead of
// deleting it.
class Pooled : public ReferenceCountedObject {
public:
    void onLastRelease() override { returned++; }
    int returned = 0;
};

TEST(ReferenceCountedObjectTest, StartsAtZeroAndLastReleaseDestroys) {
    std::atomic<int> destroyed{0};
    auto* obj = new Counted(&destroyed);
    EXPECT_EQ(obj->getReferenceCount(), 0);
    obj->addRef();
    obj->addRef();
    EXPECT_EQ(obj->getReferenceCount(), 2);
    // After two addRef calls, this release takes the fetch_sub path (2 -> 1) and the next one
    // takes the fast path that reads 1.
    obj->release();
    EXPECT_EQ(destroyed.load(), 0);
    obj->release();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ReferenceCountedObjectTest, OverriddenLastReleaseRunsInsteadOfDelete) {
    // A stack object is fine here: the override never deletes, so the count can return to 0 and
    // start over.
    Pooled p;
    p.addRef();
    p.release();
    EXPECT_EQ(p.returned, 1);
    p.addRef();
    p.release();
    EXPECT_EQ(p.returned, 2);
}

TEST(ReferenceCountedObjectTest, ConcurrentReleasesDestroyExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> destroyed{0};
    for (int round = 0; round < kRounds; ++round) {
        auto* obj = new Counted(&destroyed);
        for (int t = 0; t < kThreads; ++t) {
            obj->addRef();
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([obj] { obj->release(); });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    // Each of the 200 rounds must destroy its object once, whichever thread's release comes last.
    EXPECT_EQ(destroyed.load(), kRounds);
}

}  // namespace
