#include "common/exec/RingQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace {

// Move-only, and owning memory, so a lost or doubled element shows as a wrong
// value, a null or (under AddressSanitizer) a leak.
using OwnedInt = std::unique_ptr<int>;

void expectSame(const RingQueue<OwnedInt>& ring, const std::deque<int>& model) {
    ASSERT_EQ(ring.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_NE(ring[i], nullptr) << "position " << i;
        ASSERT_EQ(*ring[i], model[i]) << "position " << i;
    }
}

// Random pushes at both ends, pops, inserts, truncations and swaps with a
// second queue against std::deque: the order stays right through
// wrap-arounds, growth, the release of a grown buffer once empty and storage
// changing hands.
TEST(RingQueueTest, FollowsADequeThroughEveryOperation) {
    std::mt19937 random(20261215);
    RingQueue<OwnedInt> ring;
    std::deque<int> model;
    RingQueue<OwnedInt> other;
    std::deque<int> otherModel;
    int next = 0;
    for (int step = 0; step < 200000; ++step) {
        // Phases that mostly grow and mostly shrink, so the ring grows past
        // the kept capacity and empties again.
        const bool growing = (step / 20000) % 2 == 0;
        const unsigned op = random() % 100;
        if (op < (growing ? 45u : 20u)) {
            ring.push_back(std::make_unique<int>(next));
            model.push_back(next++);
        } else if (op < (growing ? 60u : 30u)) {
            ring.push_front(std::make_unique<int>(next));
            model.push_front(next++);
        } else if (op < (growing ? 62u : 32u)) {
            const size_t at = model.empty() ? 0 : random() % (model.size() + 1);
            ring.insert(at, std::make_unique<int>(next));
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), next++);
        } else if (op == 97u) {
            ring.swap(other);
            model.swap(otherModel);
        } else if (op < 99u) {
            if (!model.empty()) {
                ASSERT_EQ(*ring.front(), model.front());
                ring.pop_front();
                model.pop_front();
            }
        } else {
            const size_t keep = model.empty() ? 0 : random() % (model.size() + 1);
            ring.truncate(keep);
            model.resize(keep);
        }
        if (step % 997 == 0) {
            expectSame(ring, model);
        }
    }
    expectSame(ring, model);
    expectSame(other, otherModel);
    ring.truncate(0);
    EXPECT_TRUE(ring.empty());
}

}  // namespace
