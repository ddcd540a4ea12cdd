// Elections between real machines over multicast, in a private network
// whose loopback carries the group. Times are the protocol's own (V = 3 s
// with the defaults); each wait has a generous deadline, and no check bounds
// how long a step took: where a step must come from a message rather than a
// time-out, the receiving node's election clock is held meanwhile.

#include "bridge/election/StateMachine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/election/ElectionTestSupport.h"
#include "bridge/election/NsmWireCrypto.h"
#include "bridge/election/WirePacket.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/PrivateNetworkForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

namespace {

using ConfigurationObjects::json;
using ElectionTestSupport::inPrivateNetwork;
using ElectionTestSupport::makeNode;
using ElectionTestSupport::Transitions;
using nsm::State;
using TestSupport::LogCapture;
using TimingForTests::sleepMs;
using TimingForTests::waitUntil;

constexpr int64_t kV = 3000;  // the transition time of the defaults, in ms
constexpr const char* kElectionPassword = "5a5b5c5d";

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The steady clock, except that it stands still while held. A node whose
// evaluations run on it times nothing out meanwhile (a silent holder, the end
// of competing), so whatever it does then was caused by what it heard.
class HoldableElectionClock {
public:
    std::function<int64_t()> function() {
        return [this] {
            std::lock_guard<std::mutex> guard(_lock);
            return _heldAt >= 0 ? _heldAt : steadyNanos() - _offset;
        };
    }
    void hold() {
        std::lock_guard<std::mutex> guard(_lock);
        _heldAt = steadyNanos() - _offset;
    }
    // Goes on from where it was held.
    void resume() {
        std::lock_guard<std::mutex> guard(_lock);
        _offset = steadyNanos() - _heldAt;
        _heldAt = -1;
    }

private:
    static int64_t steadyNanos() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::mutex _lock;
    int64_t _offset = 0;   // guarded by _lock
    int64_t _heldAt = -1;  // guarded by _lock; -1 while running
};

struct Node {
    explicit Node(ConfigurationObjects::NsmNode settings, const std::string& password = "")
        : node(std::move(settings)) {
        machine.setClockForTests(clock.function());
        machine.setStateChangeCallback(transitions.callback());
        EXPECT_TRUE(ElectionTestSupport::setUp(machine, node));
        EXPECT_TRUE(machine.installWireCrypto(password, nullptr));
    }
    State state(const std::string& id = "r") {
        State s = State::NONE;
        machine.getResourceLocalState(id, s);
        return s;
    }
    std::string owner(const std::string& id = "r") {
        std::string o;
        machine.getResourceOwner(id, o);
        return o;
    }

    ConfigurationObjects::NsmNode node;
    HoldableElectionClock clock;
    Transitions transitions;
    nsm::StateMachine machine;
};

using Nodes = std::vector<std::unique_ptr<Node>>;

std::vector<Node*> activeOf(const std::vector<Node*>& nodes) {
    std::vector<Node*> active;
    for (Node* n : nodes) {
        if (n->state() == State::ACTIVE) {
            active.push_back(n);
        }
    }
    return active;
}

// One node holds "r"; every other one is IDLE and names it.
Node* settledOwner(const std::vector<Node*>& nodes) {
    const auto active = activeOf(nodes);
    if (active.size() != 1) {
        return nullptr;
    }
    for (Node* n : nodes) {
        if (n != active[0] && (n->state() != State::IDLE || n->owner() != active[0]->node.id)) {
            return nullptr;
        }
    }
    return active[0];
}

std::vector<Node*> pointers(const Nodes& nodes) {
    std::vector<Node*> out;
    for (const auto& n : nodes) {
        out.push_back(n.get());
    }
    return out;
}

// A plain socket on the election group: captures what the nodes send and
// sends datagrams of its own.
class GroupSocket {
public:
    explicit GroupSocket(int port) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        _group.sin_family = AF_INET;
        _group.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ElectionTestSupport::kGroup, &_group.sin_addr);
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&_group), sizeof(_group)), 0);
        ip_mreq membership{};
        membership.imr_multiaddr = _group.sin_addr;
        inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
        EXPECT_EQ(::setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)), 0);
        ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof(membership.imr_interface));
        timeval timeout{0, 200000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~GroupSocket() { ::close(_fd); }

    // The next datagram, or empty after 200 ms of silence.
    std::string receive() {
        char buffer[4096];
        const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    void send(const std::string& datagram) {
        ::sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&_group), sizeof(_group));
    }

private:
    int _fd = -1;
    sockaddr_in _group{};
};

TEST(ElectionFailoverTest, ThreeNodesElectOneHolderAndFailOver) {
    inPrivateNetwork([] {
        Nodes nodes;
        for (const char* id : {"node-a", "node-b", "node-c"}) {
            nodes.push_back(std::make_unique<Node>(makeNode(id, {{"r", -1}})));
        }
        for (auto& n : nodes) {
            ASSERT_TRUE(n->machine.start());
        }
        auto all = pointers(nodes);
        Node* owner = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (owner = settledOwner(all)) != nullptr; }, 30000));
        EXPECT_EQ(owner->transitions.entries(),
                  (std::vector<std::string>{"r:NONE->IDLE", "r:IDLE->GOING_ACTIVE", "r:GOING_ACTIVE->ACTIVE"}));

        // The holder leaves with a departure: the others compete at once.
        // Their clocks are held, so no time-out of a silent holder can
        // explain it; competing then takes V, once the clocks go on.
        std::vector<Node*> rest;
        for (Node* n : all) {
            if (n != owner) {
                rest.push_back(n);
            }
        }
        for (Node* n : rest) {
            n->clock.hold();
        }
        owner->machine.stop();
        ASSERT_TRUE(waitUntil(
            [&] { return rest[0]->state() == State::GOING_ACTIVE || rest[1]->state() == State::GOING_ACTIVE; },
            30000));
        for (Node* n : rest) {
            n->clock.resume();
        }
        Node* next = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (next = settledOwner(rest)) != nullptr; }, 30000));

        // The new holder falls silent: a silent peer is challenged V after the
        // last evaluation that heard it, and wins after competing for V.
        Node* last = rest[0] == next ? rest[1] : rest[0];
        next->machine.setWireSilencedForTests(true);
        ASSERT_TRUE(waitUntil([&] { return last->state() == State::ACTIVE; }, 30000));
    });
}

TEST(ElectionPriorityTest, PrioritiesAboveAByteAndFixedTokensNeverGiveTwoHolders) {
    inPrivateNetwork([] {
        // Two domains side by side: priorities 300 and 300; fixed tokens 7
        // and 9 at priority 3.
        Nodes wide;
        wide.push_back(std::make_unique<Node>(makeNode("wide-1", {{"r", 300}}, 18601)));
        wide.push_back(std::make_unique<Node>(makeNode("wide-2", {{"r", 300}}, 18601)));
        Nodes fixed;
        for (const int token : {7, 9}) {
            auto node = makeNode("fixed-" + std::to_string(token), {{"r", 3}}, 18602);
            node.fixedToken = token;
            fixed.push_back(std::make_unique<Node>(node));
        }
        for (Nodes* domain : {&wide, &fixed}) {
            for (auto& n : *domain) {
                ASSERT_TRUE(n->machine.start());
            }
        }
        const auto widePair = pointers(wide);
        const auto fixedPair = pointers(fixed);
        ASSERT_TRUE(waitUntil([&] { return !activeOf(widePair).empty() && !activeOf(fixedPair).empty(); }, 30000));
        for (int sample = 0; sample < 300; sample++) {
            ASSERT_LE(activeOf(widePair).size(), 1u) << "sample " << sample;
            ASSERT_LE(activeOf(fixedPair).size(), 1u) << "sample " << sample;
            sleepMs(100);
        }
        EXPECT_EQ(settledOwner(fixedPair), fixed[1].get());  // the higher fixed token
        EXPECT_NE(settledOwner(widePair), nullptr);
    });
}

TEST(ElectionHookTest, SlowHooksDoNotEndTheProcess) {
    inPrivateNetwork([] {
        // Hooks run with the machine mutex held, for which the transmit
        // timer waits meanwhile: the watchdog must not take that for a
        // stall. Two domains side by side: a 4 s activation check with a
        // peer, which must not take over meanwhile; and a lone node whose
        // check (4 s) and activation hook (3 s) hold the mutex for longer
        // than the 5 s stall limit in one evaluation.
        auto hooked = makeNode("hooked", {{"r", 2}});
        hooked.scripts.beforeActive = "sleep 4; echo 1; :";
        Node h(hooked);
        Node peer(makeNode("peer", {{"r", 1}}));
        auto lone = makeNode("lone", {{"r", 1}}, 18514);
        lone.scripts.beforeActive = "sleep 4; echo 1; :";
        lone.scripts.onActive = "sleep 3; :";
        Node l(lone);
        for (Node* n : {&h, &peer, &l}) {
            ASSERT_TRUE(n->machine.start());
        }
        bool peerActive = false;
        ASSERT_TRUE(waitUntil(
            [&] {
                peerActive = peerActive || peer.state() == State::ACTIVE;
                return h.state() == State::ACTIVE && l.state() == State::ACTIVE;
            },
            30000));
        // A while longer: the peer, which may have started to compete during
        // the hook, yields to the new holder.
        const int64_t until = steadyMs() + 2 * kV;
        while (steadyMs() < until) {
            peerActive = peerActive || peer.state() == State::ACTIVE;
            sleepMs(50);
        }
        EXPECT_FALSE(peerActive);
        EXPECT_EQ(h.state(), State::ACTIVE);
        EXPECT_EQ(peer.owner(), "hooked");
        EXPECT_EQ(l.state(), State::ACTIVE);
    });
}

TEST(ElectionCryptoTest, EncryptedWireIsHeardOnlyWithTheSamePassword) {
    inPrivateNetwork([] {
        Node a(makeNode("enc-a", {{"r", 1}}), kElectionPassword);
        Node b(makeNode("enc-b", {{"r", 1}}), kElectionPassword);
        Node stranger(makeNode("stranger", {{"r", 5}}), "0badc0de");
        for (Node* n : {&a, &b, &stranger}) {
            ASSERT_TRUE(n->machine.start());
        }
        const std::vector<Node*> pair{&a, &b};
        // The pair elects one of its own, whatever the stranger (of higher
        // priority) announces; the stranger hears nothing it can open.
        ASSERT_TRUE(
            waitUntil([&] { return settledOwner(pair) != nullptr && stranger.state() == State::ACTIVE; }, 30000));
        ASSERT_TRUE(waitUntil([&] { return stranger.machine.getReceiveErrors() >= 3; }, 10000));
        EXPECT_EQ(stranger.owner(), "stranger");
        for (int sample = 0; sample < 20; sample++) {
            EXPECT_NE(settledOwner(pair), nullptr);
            sleepMs(100);
        }
    });
}

TEST(ElectionCryptoTest, ReplayedActiveEnvelopeDoesNotHoldOffTheFailover) {
    inPrivateNetwork([] {
        GroupSocket wire(18513);
        Node a(makeNode("replay-a", {{"r", 1}}), kElectionPassword);
        Node b(makeNode("replay-b", {{"r", 1}}), kElectionPassword);
        ASSERT_TRUE(a.machine.start());
        ASSERT_TRUE(b.machine.start());
        const std::vector<Node*> pair{&a, &b};
        Node* owner = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (owner = settledOwner(pair)) != nullptr; }, 30000));
        Node* other = owner == &a ? &b : &a;

        // Capture an envelope of the holder announcing ACTIVE.
        std::string captured;
        const int64_t captureDeadline = steadyMs() + 10000;
        while (captured.empty() && steadyMs() < captureDeadline) {
            const std::string datagram = wire.receive();
            nsm::NsmWireCrypto opener;
            ASSERT_TRUE(opener.initFromCryptoPassword(kElectionPassword, nullptr));
            const std::string packet = opener.wireDecrypt(datagram);
            json decoded;
            if (nsm::decodePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), decoded) &&
                decoded["i"] == owner->node.id && !decoded["r"].empty() && decoded["r"][0]["s"] == 3) {
                captured = datagram;
            }
        }
        ASSERT_FALSE(captured.empty());

        // The holder dies; the capture is sent again every 500 ms, far more
        // often than V: were it taken for the holder, the other node would
        // never challenge.
        owner->machine.setWireSilencedForTests(true);
        const int64_t start = steadyMs();
        bool taken = false;
        while (!taken && steadyMs() - start < 30000) {
            wire.send(captured);
            taken = waitUntil([&] { return other->state() == State::ACTIVE; }, 500);
        }
        EXPECT_TRUE(taken);
    });
}

TEST(ElectionFailoverTest, StopReturnsPromptlyWithLongPeriods) {
    inPrivateNetwork([] {
        TestSupport::ScratchDirectory scratch;
        auto slow = makeNode("slow", {{"r", 1}});
        slow.stateMachine.intervalSecs = 3600;  // a transmit timer of an hour
        slow.statusReport.enabled = true;       // and a status report timer of an hour
        slow.statusReport.intervalSecs = 3600;
        slow.statusReport.fileName = scratch.file("slow.json");
        Node n(slow);
        ASSERT_TRUE(n.machine.start());
        sleepMs(200);
        const int64_t start = steadyMs();
        n.machine.stop();
        // A generous deadline for any loaded machine, and still far below the
        // period the timer would otherwise sleep out.
        EXPECT_LT(steadyMs() - start, 60000);
    });
}

TEST(ElectionLeaveTest, ReleaseActivateAndUnregisterHandOver) {
    inPrivateNetwork([] {
        Node x(makeNode("leave-x", {{"r", 2}}));
        Node y(makeNode("leave-y", {{"r", 1}}));
        ASSERT_TRUE(x.machine.start());
        ASSERT_TRUE(y.machine.start());
        const std::vector<Node*> pair{&x, &y};
        LogCapture log;
        ASSERT_TRUE(x.machine.activate("r"));  // competes at once
        ASSERT_TRUE(waitUntil([&] { return settledOwner(pair) == &x; }, 30000));
        EXPECT_TRUE(x.machine.activate("r"));
        EXPECT_TRUE(
            log.contains("I/nsm: resource \"r\" state ACTIVE - activate ignored (already competing or active)"));
        EXPECT_FALSE(x.machine.announceDeparture({"not-registered"}));
        EXPECT_TRUE(log.contains("W/nsm: departure: no matching resource ids"));
        EXPECT_FALSE(x.machine.activate("not-registered"));

        // Released: the other node competes at once (its clock is held, so
        // no time-out of a silent holder can explain it), takes over, and the
        // released one stays out of the election.
        y.clock.hold();
        ASSERT_TRUE(x.machine.releaseResource("r"));
        ASSERT_TRUE(waitUntil([&] { return y.state() == State::GOING_ACTIVE; }, 30000));
        y.clock.resume();
        // (Out of the election, the released side records no owner.)
        ASSERT_TRUE(waitUntil([&] { return y.state() == State::ACTIVE && x.state() == State::IDLE; }, 30000));
        const int64_t out = steadyMs() + 2 * kV;
        while (steadyMs() < out) {
            ASSERT_EQ(x.state(), State::IDLE);
            sleepMs(100);
        }

        // Activated again it outranks the holder and takes the resource back.
        ASSERT_TRUE(x.machine.activate("r"));
        ASSERT_TRUE(waitUntil([&] { return settledOwner(pair) == &x; }, 30000));

        // Unregistered: a departure, on which the other node competes at
        // once (its clock held again) and takes over.
        y.clock.hold();
        ASSERT_TRUE(x.machine.unregisterResource("r"));
        State s = State::NONE;
        EXPECT_FALSE(x.machine.getResourceLocalState("r", s));
        ASSERT_TRUE(waitUntil([&] { return y.state() == State::GOING_ACTIVE; }, 30000));
        y.clock.resume();
        ASSERT_TRUE(waitUntil([&] { return y.state() == State::ACTIVE; }, 30000));
    });
}

TEST(ElectionWatchdogDeathTest, StalledTransmitTimerEndsTheProcess) {
    if (!TestSupport::runInPrivateNetwork([] {}).empty()) {
        GTEST_SKIP() << "needs a private network namespace";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TestSupport::runInPrivateNetwork([] {
                    Node n(makeNode("stalled", {{"r", 1}}));
                    if (!n.machine.start()) {
                        std::_Exit(3);
                    }
                    n.machine.setTransmitStalledForTests(true);
                    sleepMs(60000);
                }),
                ::testing::ExitedWithCode(1), "election watchdog: last transmission [0-9]+ ms ago \\(limit 5000 ms\\)");
}

}  // namespace
