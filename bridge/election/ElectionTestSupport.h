#pragma once

// Helpers shared by the election's tests: a private network to run in, node
// settings for a test machine, a record of state changes, and a hand-driven
// clock.

#include <gtest/gtest.h>

#include "bridge/config/NsmNode.h"
#include "bridge/election/StateMachine.h"
#include "bridge/election/WirePacket.h"
#include "common/pools/ReferencedBuffer.h"
#include "common/testing/PrivateNetworkForTests.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ElectionTestSupport {

inline constexpr const char* kGroup = "239.77.1.1";

// Runs the body in a private network whose loopback carries multicast; the
// test is skipped, with the reason, where no such network can be made.
inline void inPrivateNetwork(const std::function<void()>& body) {
    const std::string failure = TestSupport::runInPrivateNetwork(body);
    if (!failure.empty()) {
        GTEST_SKIP() << "needs a private network namespace: " << failure;
    }
}

// A node on loopback (multicast on in a private network) holding the given
// resources; every other setting at its default.
inline ConfigurationObjects::NsmNode makeNode(const std::string& id,
                                              const std::vector<std::pair<std::string, int32_t>>& resources,
                                              int port = 18513) {
    ConfigurationObjects::NsmNode node;
    node.id = id;
    node.multicastInterfaceName = "lo";
    node.stateMachine.id = id;
    node.stateMachine.networking.address = kGroup;
    node.stateMachine.networking.port = port;
    for (const auto& [resourceId, priority] : resources) {
        ConfigurationObjects::NsmNodeResource resource;
        resource.id = resourceId;
        resource.priority = priority;
        node.stateMachine.resources.push_back(resource);
    }
    return node;
}

// Sets the machine up from the node as the facade does, without crypto.
inline bool setUp(nsm::StateMachine& machine, const ConfigurationObjects::NsmNode& node) {
    machine.initFromNodeConfig(node, nullptr, "", "", nullptr);
    return machine.configure(&node.stateMachine);
}

// The state changes a machine reports, as "<resource>:<old>-><new>".
class Transitions {
public:
    nsm::StateMachine::StateChangeCallback callback() {
        return [this](const std::string& id, nsm::State from, nsm::State to) {
            std::lock_guard<std::mutex> guard(_lock);
            _entries.push_back(id + ":" + nsm::stateName(from) + "->" + nsm::stateName(to));
        };
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> guard(_lock);
        return _entries;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _entries.clear();
    }

private:
    std::mutex _lock;
    std::vector<std::string> _entries;
};

// The number of lines of a file (0 when it cannot be read).
inline size_t linesIn(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n++;
    }
    return n;
}

// A steady clock that moves only when told to.
class ManualClock {
public:
    std::function<int64_t()> function() {
        return [this] { return _nanos.load(); };
    }
    void advanceMs(int64_t ms) { _nanos.fetch_add(ms * 1000000); }
    void advanceSecs(int64_t secs) { advanceMs(secs * 1000); }

private:
    std::atomic<int64_t> _nanos{1000LL * 1000000000LL};
};

// A machine that is never started: the tests drive its evaluation with a
// hand-moved clock, as the tick and receive tasks would. Its going-active
// delay is 0 unless given (the delay is slept for real).
class DrivenMachine {
public:
    explicit DrivenMachine(ConfigurationObjects::NsmNode node, int32_t goingActiveRandomDelayMs = 0)
        : node(std::move(node)) {
        this->node.stateMachine.goingActiveRandomDelayMs = goingActiveRandomDelayMs;
        machine.setClockForTests(clock.function());
        machine.setStateChangeCallback(transitions.callback());
        EXPECT_TRUE(setUp(machine, this->node));
    }

    nsm::State state(const std::string& id) {
        nsm::State s = nsm::State::NONE;
        EXPECT_TRUE(machine.getResourceLocalState(id, s));
        return s;
    }
    std::string owner(const std::string& id) {
        std::string o;
        EXPECT_TRUE(machine.getResourceOwner(id, o));
        return o;
    }
    void tick() { machine.evaluateNow(nullptr); }
    void hear(const ConfigurationObjects::json& packet) { machine.evaluateNow(&packet); }
    // What the transmit timer does: the state packet goes out now, its
    // send giving the number of copies sent (after running during, which
    // stands for what the machine does meanwhile). The wire bytes; empty
    // when nothing reached the send.
    std::string transmit(size_t copiesSent, const std::function<void()>& during = nullptr) {
        std::string sent;
        machine.transmitStateForTests([&](const std::string& wire) {
            sent = wire;
            if (during) {
                during();
            }
            return copiesSent;
        });
        return sent;
    }
    void announce() { transmit(1); }
    // A datagram as the transport hands it over (it waits for an
    // evaluation: evaluateReceived takes it).
    void receive(const std::string& datagram) {
        ReferencedBuffer* buffer = machine.onPacketReceiverAllocateReferencedBuffer(
            0, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
        ASSERT_NE(buffer, nullptr);
        machine.onPacketReceived(0, buffer);
    }
    void evaluateReceived() { machine.evaluateReceivedForTests(); }
    // Ticks a second at a time until the resource is in the state.
    bool tickUntil(const std::string& id, nsm::State wanted, int maxSecs = 60) {
        for (int i = 0; i <= maxSecs; i++) {
            tick();
            if (state(id) == wanted) {
                return true;
            }
            clock.advanceSecs(1);
        }
        return false;
    }
    // The token this node announces for the resource.
    int32_t announcedToken(const std::string& id) {
        const std::string packet = machine.buildStatePacketForTests();
        ConfigurationObjects::json decoded;
        if (!nsm::decodePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), decoded)) {
            return 0;
        }
        for (const auto& entry : decoded["r"]) {
            if (entry["r"] == id) {
                return entry["t"].get<int32_t>();
            }
        }
        return 0;
    }

    ConfigurationObjects::NsmNode node;
    ManualClock clock;
    Transitions transitions;
    nsm::StateMachine machine;
};

}  // namespace ElectionTestSupport
