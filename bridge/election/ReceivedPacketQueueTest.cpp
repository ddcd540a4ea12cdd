#include "bridge/election/ReceivedPacketQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/election/WirePacket.h"

namespace {

using nsm::ReceivedPacketQueue;

std::string state(const std::string& sender, const std::string& resource, int token) {
    return nsm::buildStatePacket(sender, {{resource, 3, token}});
}

std::string departure(const std::string& sender, const std::vector<std::string>& resources) {
    std::vector<std::string_view> ids(resources.begin(), resources.end());
    return nsm::buildDeparturePacket(sender, ids);
}

std::string senderOf(const std::string& packet) {
    std::string_view id;
    bool departure = false;
    EXPECT_TRUE(nsm::scanPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), id, departure));
    return std::string(id);
}

TEST(ReceivedPacketQueueTest, NewestStatePerSenderAndDeparturesKept) {
    ReceivedPacketQueue queue;
    EXPECT_TRUE(queue.offer("a", state("a", "r", 1), false, false, 0));  // the first asks for a task
    EXPECT_FALSE(queue.offer("a", state("a", "r", 2), false, false, 0));
    EXPECT_FALSE(queue.offer("b", departure("b", {"x"}), true, false, 0));
    EXPECT_FALSE(queue.offer("b", state("b", "y", 7), false, false, 0));  // does not replace the departure
    EXPECT_FALSE(queue.offer("b", departure("b", {"z"}), true, false, 0));
    EXPECT_FALSE(queue.offer("a", state("a", "r", 3), false, false, 0));
    EXPECT_EQ(queue.waitingSenders(), 2u);

    // A sender with departures waiting is taken first.
    const auto taken = queue.take();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0], state("b", "y", 7));
    EXPECT_EQ(taken[1], departure("b", {"x"}));
    EXPECT_EQ(taken[2], departure("b", {"z"}));
    EXPECT_EQ(taken[3], state("a", "r", 3));
    EXPECT_EQ(queue.waitingSenders(), 0u);
    EXPECT_TRUE(queue.take().empty());

    // Taken: the next offer asks for a task again; a refused post too.
    EXPECT_TRUE(queue.offer("a", state("a", "r", 4), false, false, 0));
    queue.postRefused();
    EXPECT_TRUE(queue.offer("a", state("a", "r", 5), false, false, 0));
    EXPECT_EQ(queue.take().size(), 1u);
}

TEST(ReceivedPacketQueueTest, SendersHeardBeforeAFloodKeepTheirPlace) {
    ReceivedPacketQueue queue;
    queue.setHoldOffMs(3000);
    // Peers heard before the flood.
    for (const char* peer : {"peer-1", "peer-2"}) {
        queue.offer(peer, state(peer, "r", 1), false, false, 0);
    }
    queue.take();
    // Invented ids fill the queue and the table of known ids, many times
    // over, within the hold-off.
    int64_t now = 100;
    for (int i = 0; i < 5000; i++) {
        const std::string id = "invented-" + std::to_string(i);
        queue.offer(id, state(id, "other", i), false, false, now);
        if (i % 1000 == 0) {
            now += 500;
        }
    }
    EXPECT_EQ(queue.waitingSenders(), ReceivedPacketQueue::kMaxWaitingSenders);
    EXPECT_EQ(queue.knownSenders(), ReceivedPacketQueue::kMaxKnownSenders);
    // The peers still get in, each displacing an invented id (the
    // departure is taken first).
    queue.offer("peer-1", state("peer-1", "r", 2), false, false, now);
    queue.offer("peer-2", departure("peer-2", {"r"}), true, false, now);
    EXPECT_EQ(queue.waitingSenders(), ReceivedPacketQueue::kMaxWaitingSenders);
    const auto taken = queue.take();
    ASSERT_EQ(taken.size(), ReceivedPacketQueue::kMaxWaitingSenders);
    EXPECT_EQ(taken[0], departure("peer-2", {"r"}));
    EXPECT_EQ(taken.back(), state("peer-1", "r", 2));
    // The invented ids that wait were the first to fill the queue: later
    // ones found no room.
    EXPECT_EQ(senderOf(taken[1]), "invented-0");

    // A peer not heard within the hold-off is forgotten first when room is
    // needed, and then counts as new.
    queue.clear();
    queue.offer("quiet", state("quiet", "r", 1), false, false, 0);
    queue.take();
    for (int i = 0; i < 300; i++) {
        const std::string id = "late-" + std::to_string(i);
        queue.offer(id, state(id, "other", i), false, false, 10000);
    }
    queue.take();
    for (size_t i = 0; i < ReceivedPacketQueue::kMaxWaitingSenders; i++) {
        const std::string id = "more-" + std::to_string(i);
        queue.offer(id, state(id, "other", 1), false, false, 10000);
    }
    queue.offer("quiet", state("quiet", "r", 2), false, false, 10000);
    for (const auto& packet : queue.take()) {
        EXPECT_NE(senderOf(packet), "quiet");
    }
}

// What a packet says ranks before who sent it: a peer first heard after a
// flood of invented senders began gets in with a claim that could make the
// node yield, or with a departure, and stays in while the flood goes on; its
// packets are taken first. Within the upper rank, seniority works as in the
// lower one.
TEST(ReceivedPacketQueueTest, ClaimsThatCanMakeTheNodeYieldAndDeparturesGoAhead) {
    ReceivedPacketQueue queue;
    queue.setHoldOffMs(3000);
    auto flood = [&](int first, int count, int64_t now) {
        for (int i = first; i < first + count; i++) {
            const std::string id = "invented-" + std::to_string(i);
            queue.offer(id, state(id, "r", i), false, false, now);
        }
    };
    flood(0, 2000, 0);
    const uint64_t droppedBefore = queue.dropped();
    queue.offer("late", state("late", "r", 9), false, true, 0);
    flood(2000, 2000, 100);
    auto taken = queue.take();
    ASSERT_EQ(taken.size(), ReceivedPacketQueue::kMaxWaitingSenders);
    EXPECT_EQ(taken[0], state("late", "r", 9));
    EXPECT_EQ(senderOf(taken[1]), "invented-0");
    EXPECT_GT(queue.dropped(), droppedBefore);

    // A later state that could not make the node yield ranks the sender low
    // again: the newest state stands for it, taken in its arrival order.
    flood(4000, 2000, 200);
    queue.offer("late", state("late", "r", 10), false, true, 200);
    queue.offer("late", state("late", "r", 11), false, false, 200);
    taken = queue.take();
    ASSERT_EQ(taken.size(), ReceivedPacketQueue::kMaxWaitingSenders);
    EXPECT_EQ(senderOf(taken[0]), "invented-4000");
    EXPECT_EQ(taken.back(), state("late", "r", 11));

    // Its departure, with the flood going on before and after.
    flood(7000, 2000, 300);
    queue.offer("late", departure("late", {"r"}), true, false, 300);
    flood(9000, 2000, 400);
    taken = queue.take();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken[0], departure("late", {"r"}));

    // Upper-rank senders among themselves: those first heard earlier keep
    // their place, a newcomer finds no room; a lower-rank one neither.
    queue.clear();
    for (size_t i = 0; i < ReceivedPacketQueue::kMaxWaitingSenders; i++) {
        const std::string id = "outranking-" + std::to_string(i);
        queue.offer(id, state(id, "r", 1), false, true, 0);
    }
    queue.offer("newcomer", state("newcomer", "r", 1), false, true, 0);
    queue.offer("low", state("low", "r", 1), false, false, 0);
    queue.offer("outranking-3", state("outranking-3", "r", 2), false, true, 0);
    taken = queue.take();
    ASSERT_EQ(taken.size(), ReceivedPacketQueue::kMaxWaitingSenders);
    for (const auto& packet : taken) {
        EXPECT_NE(senderOf(packet), "newcomer");
        EXPECT_NE(senderOf(packet), "low");
    }
    EXPECT_EQ(taken[3], state("outranking-3", "r", 2));
}

}  // namespace
