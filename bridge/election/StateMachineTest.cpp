#include "bridge/election/StateMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/election/ElectionTestSupport.h"
#include "bridge/election/NsmWireCrypto.h"
#include "bridge/election/WirePacket.h"
#include "common/testing/LogCaptureForTests.h"

namespace {

using ConfigurationObjects::json;
using ElectionTestSupport::DrivenMachine;
using ElectionTestSupport::makeNode;
using ElectionTestSupport::ManualClock;
using ElectionTestSupport::Transitions;
using nsm::State;
using TestSupport::LogCapture;

json stateFrom(const std::string& sender, const std::string& id, State state, int32_t token) {
    return json{{"i", sender}, {"r", json::array({json{{"r", id}, {"s", static_cast<int>(state)}, {"t", token}}})}};
}

json departureFrom(const std::string& sender, const std::string& id) {
    return json{{"i", sender}, {"m", 1}, {"r", json::array({json{{"r", id}}})}};
}

int32_t tokenOf(uint32_t priorityByte, uint32_t low) {
    return static_cast<int32_t>((priorityByte << 24) | low);
}

// Packets about resource "r" from the sender, as the wire carries them: a
// departure, and state packets claiming priority 7.
struct PacketKind {
    const char* name;
    std::string (*bytes)(const std::string& sender);
};
const std::vector<PacketKind>& packetKindsForR() {
    static const std::vector<PacketKind> kinds = {
        {"departure", [](const std::string& sender) { return nsm::buildDeparturePacket(sender, {"r"}); }},
        {"IDLE",
         [](const std::string& sender) {
             return nsm::buildStatePacket(sender, {{"r", static_cast<uint8_t>(State::IDLE), tokenOf(7, 5)}});
         }},
        {"GOING_ACTIVE at a higher priority",
         [](const std::string& sender) {
             return nsm::buildStatePacket(sender, {{"r", static_cast<uint8_t>(State::GOING_ACTIVE), tokenOf(7, 5)}});
         }},
        {"ACTIVE at a higher priority",
         [](const std::string& sender) {
             return nsm::buildStatePacket(sender, {{"r", static_cast<uint8_t>(State::ACTIVE), tokenOf(7, 5)}});
         }},
    };
    return kinds;
}

TEST(StateMachineTest, OnASilentNetworkAResourceCompetesAfterVAndHoldsAfterAnotherV) {
    DrivenMachine m(makeNode("a", {{"r", 1}}));
    m.tick();
    EXPECT_EQ(m.state("r"), State::IDLE);
    m.clock.advanceMs(2999);
    m.tick();
    EXPECT_EQ(m.state("r"), State::IDLE);
    m.clock.advanceMs(1);
    m.tick();
    EXPECT_EQ(m.state("r"), State::GOING_ACTIVE);
    m.clock.advanceMs(2999);
    m.tick();
    EXPECT_EQ(m.state("r"), State::GOING_ACTIVE);
    m.clock.advanceMs(1);
    m.tick();
    EXPECT_EQ(m.state("r"), State::ACTIVE);
    EXPECT_EQ(m.owner("r"), "a");
    EXPECT_EQ(m.transitions.entries(),
              (std::vector<std::string>{"r:NONE->IDLE", "r:IDLE->GOING_ACTIVE", "r:GOING_ACTIVE->ACTIVE"}));
    // The token carries the priority in its top byte, drawn from the default range.
    const int32_t token = m.announcedToken("r");
    EXPECT_EQ(static_cast<uint32_t>(token) >> 24, 1u);
}

TEST(StateMachineTest, RegistrationAndQueries) {
    DrivenMachine m(makeNode("a", {{"b", 1}, {"a", 2}, {"b", 3}}));
    EXPECT_EQ(m.machine.buildStatePacketForTests(), "");  // nothing competes yet
    EXPECT_FALSE(m.machine.registerResource("", 1));
    EXPECT_TRUE(m.machine.registerResource("a", 9));  // kept as configured
    EXPECT_TRUE(m.machine.registerResource("c", -4));
    m.clock.advanceSecs(3);
    m.tick();
    m.tick();
    // The repeated id took the last configured priority; a negative one is 0.
    EXPECT_EQ(static_cast<uint32_t>(m.announcedToken("a")) >> 24, 2u);
    EXPECT_EQ(static_cast<uint32_t>(m.announcedToken("b")) >> 24, 3u);
    EXPECT_EQ(static_cast<uint32_t>(m.announcedToken("c")) >> 24, 0u);

    State s = State::ACTIVE;
    std::string owner = "x";
    EXPECT_FALSE(m.machine.getResourceLocalState("zz", s));
    EXPECT_EQ(s, State::ACTIVE);
    EXPECT_FALSE(m.machine.getResourceOwner("zz", owner));

    LogCapture log;
    EXPECT_FALSE(m.machine.unregisterResource(""));
    EXPECT_TRUE(m.machine.unregisterResource("zz"));
    EXPECT_TRUE(log.lines().empty());
    m.transitions.clear();
    EXPECT_TRUE(m.machine.unregisterResource("c"));
    EXPECT_EQ(m.transitions.entries(), std::vector<std::string>{"c:GOING_ACTIVE->NONE"});
    EXPECT_FALSE(m.machine.getResourceLocalState("c", s));
    EXPECT_EQ(log.count(ILogger::Info, "nsm", "unregistered resource \"c\" from election"), 1u);
}

TEST(StateMachineTest, PeerAnnouncements) {
    struct Case {
        const char* name;
        int32_t priority;    // local
        int32_t fixedToken;  // local, -1 when drawn
        State localState;    // brought there first (IDLE, GOING_ACTIVE or ACTIVE)
        State peerState;
        int32_t peerToken;  // or, when 0, the local token plus peerTokenOffset
        int32_t peerTokenOffset;
        State expectedState;
        const char* expectedOwner;  // "local": this node's id
    };
    const std::vector<Case> cases = {
        {"active peer, equal priority", 5, -1, State::ACTIVE, State::ACTIVE, tokenOf(5, 1), 0, State::IDLE, "p"},
        {"active peer, lower priority", 6, -1, State::ACTIVE, State::ACTIVE, tokenOf(5, 1), 0, State::ACTIVE, "local"},
        {"active peer, lower priority, idle here: competes at once", 6, -1, State::IDLE, State::ACTIVE, tokenOf(5, 1),
         0, State::GOING_ACTIVE, ""},
        {"competing peer, equal priority, lower token", 5, -1, State::GOING_ACTIVE, State::GOING_ACTIVE, 0, -1,
         State::GOING_ACTIVE, ""},
        {"competing peer, equal token", 5, -1, State::GOING_ACTIVE, State::GOING_ACTIVE, 0, 0, State::GOING_ACTIVE, ""},
        {"competing peer, equal priority, higher token", 5, -1, State::GOING_ACTIVE, State::GOING_ACTIVE, 0, 1,
         State::IDLE, "p"},
        // A priority byte of 200 makes the peer's token negative: the token
        // comparison keeps the local side competing, the ACTIVE one yields.
        {"competing peer of byte 200", 5, -1, State::GOING_ACTIVE, State::GOING_ACTIVE, tokenOf(200, 1), 0,
         State::GOING_ACTIVE, ""},
        {"active peer of byte 200", 5, -1, State::GOING_ACTIVE, State::ACTIVE, tokenOf(200, 1), 0, State::IDLE, "p"},
        // Priority 300 is announced as 44: two such nodes are equals, and the
        // higher token wins.
        {"priority 300, competing peer of 300 with a higher token", 300, -1, State::GOING_ACTIVE, State::GOING_ACTIVE,
         0, 1, State::IDLE, "p"},
        {"priority 300, active peer of 300", 300, -1, State::ACTIVE, State::ACTIVE, tokenOf(44, 1), 0, State::IDLE,
         "p"},
        // Fixed tokens have no priority byte of their own: 7 against 9.
        {"fixed token 7, competing peer with 9", 3, 7, State::GOING_ACTIVE, State::GOING_ACTIVE, 9, 0, State::IDLE,
         "p"},
        {"fixed token 9, competing peer with 7", 3, 9, State::GOING_ACTIVE, State::GOING_ACTIVE, 7, 0,
         State::GOING_ACTIVE, ""},
        {"fixed token 9, active peer with 7", 3, 9, State::ACTIVE, State::ACTIVE, 7, 0, State::IDLE, "p"},
        {"idle state announced: nothing", 5, -1, State::ACTIVE, State::IDLE, tokenOf(9, 1), 0, State::ACTIVE, "local"},
    };
    for (const auto& c : cases) {
        auto node = makeNode("local", {{"r", c.priority}});
        node.fixedToken = c.fixedToken;
        DrivenMachine m(node);
        ASSERT_TRUE(m.tickUntil("r", c.localState)) << c.name;
        const int32_t peerToken = c.peerToken != 0 ? c.peerToken : m.announcedToken("r") + c.peerTokenOffset;
        m.hear(stateFrom("p", "r", c.peerState, peerToken));
        EXPECT_EQ(m.state("r"), c.expectedState) << c.name;
        EXPECT_EQ(m.owner("r"), c.expectedOwner) << c.name;
    }
}

TEST(StateMachineTest, PacketsOfThisNodeAndUnknownResourcesChangeNothing) {
    DrivenMachine m(makeNode("a", {{"r", 1}}));
    ASSERT_TRUE(m.tickUntil("r", State::ACTIVE));
    m.hear(stateFrom("a", "r", State::ACTIVE, tokenOf(200, 1)));
    m.hear(stateFrom("p", "other", State::ACTIVE, tokenOf(200, 1)));
    m.hear(json{{"i", "p"}, {"r", json::array({json{{"r", "r"}, {"s", 3}}})}});  // no token
    EXPECT_EQ(m.state("r"), State::ACTIVE);
}

TEST(StateMachineTest, YieldedResourceWaitsWhileTheHolderAnnouncesAndCompetesVAfterItFallsSilent) {
    DrivenMachine m(makeNode("a", {{"r", 1}}));
    m.tick();
    for (int i = 0; i < 10; i++) {
        m.hear(stateFrom("p", "r", State::ACTIVE, tokenOf(1, 5)));
        m.clock.advanceSecs(1);
        m.tick();
        ASSERT_EQ(m.state("r"), State::IDLE);
    }
    EXPECT_EQ(m.owner("r"), "p");
    // Silent from here: the evaluation that heard the last packet, a second
    // ago, put the resource's next step V after it.
    m.clock.advanceMs(1999);
    m.tick();
    EXPECT_EQ(m.state("r"), State::IDLE);
    m.clock.advanceMs(1);
    m.tick();
    EXPECT_EQ(m.state("r"), State::GOING_ACTIVE);
}

TEST(StateMachineTest, DepartureOfTheOwnerStartsTheElectionAtOnce) {
    DrivenMachine m(makeNode("a", {{"r", 1}}));
    m.tick();
    m.hear(stateFrom("p", "r", State::ACTIVE, tokenOf(1, 5)));
    ASSERT_EQ(m.owner("r"), "p");
    m.hear(departureFrom("q", "r"));  // not the owner
    EXPECT_EQ(m.state("r"), State::IDLE);
    EXPECT_EQ(m.owner("r"), "p");
    LogCapture log;
    m.hear(departureFrom("p", "r"));
    EXPECT_EQ(m.state("r"), State::GOING_ACTIVE);
    EXPECT_EQ(m.owner("r"), "");
    EXPECT_EQ(log.count(ILogger::Info, "nsm",
                        "resource \"r\" peer \"p\" departed; accelerating re-election (1 since the last report)"),
              1u);
}

// No node sends an empty id (it sends its configured one), so a datagram
// whose sender id is empty is forged or broken: the receiving thread counts
// it as a receive error, logs nothing for it and queues nothing, in clear
// and encrypted. The same packets of a peer wait for the evaluation.
TEST(StateMachineTest, DatagramsWithAnEmptySenderIdAreRefusedAsReceiveErrors) {
    constexpr const char* kPassword = "a1b2c3";
    // The departure as a forger writes it by hand: magic, version 1, type 2,
    // reserved, a node id of length 0, one entry "r".
    ASSERT_EQ(packetKindsForR()[0].bytes(""), std::string("ZVNS\x01\x02\x00\x00\x00\x01\x01r", 12));
    for (const auto& kind : packetKindsForR()) {
        for (const bool encrypted : {false, true}) {
            for (const std::string sender : {"", "x"}) {
                const std::string name =
                    std::string(kind.name) + (encrypted ? ", encrypted" : ", clear") + ", sender \"" + sender + "\"";
                DrivenMachine m(makeNode("local", {{"r", 5}}));
                nsm::NsmWireCrypto peer;
                if (encrypted) {
                    ASSERT_TRUE(m.machine.installWireCrypto(kPassword, nullptr));
                    ASSERT_TRUE(peer.initFromCryptoPassword(kPassword, nullptr));
                }
                m.tick();
                m.clock.advanceSecs(1);
                const std::string packet = kind.bytes(sender);
                LogCapture log;
                m.receive(encrypted ? peer.wireEncrypt(packet) : packet);
                if (!sender.empty()) {
                    EXPECT_EQ(m.machine.getReceiveErrors(), 0u) << name;
                    EXPECT_EQ(m.machine.waitingReceivedSenders(), 1u) << name;
                    continue;
                }
                EXPECT_EQ(m.machine.getReceiveErrors(), 1u) << name;
                EXPECT_EQ(m.machine.waitingReceivedSenders(), 0u) << name;
                EXPECT_TRUE(log.lines().empty()) << name;
                m.evaluateReceived();
                EXPECT_EQ(m.state("r"), State::IDLE) << name;
                EXPECT_EQ(m.owner("r"), "") << name;
                EXPECT_EQ(m.transitions.entries(), std::vector<std::string>{"r:NONE->IDLE"}) << name;
            }
        }
    }
}

// Packets whose "i" is empty handed to the evaluation directly (twice, at
// one instant) change nothing at a node that has no owner recorded for the
// resource (idle or competing), that holds it, or that follows a holder:
// the node goes on exactly as its twin that heard nothing. A departure from
// the recorded owner still makes the resource compete at once.
TEST(StateMachineTest, PacketsWithAnEmptySenderIdChangeNothing) {
    struct Start {
        const char* name;
        void (*reach)(DrivenMachine&);
    };
    const std::vector<Start> starts = {
        {"idle, no owner", [](DrivenMachine& m) { m.tick(); }},
        {"competing, no owner",
         [](DrivenMachine& m) {
             m.tick();
             m.clock.advanceSecs(3);
             m.tick();
         }},
        {"holding",
         [](DrivenMachine& m) {
             m.tick();
             m.clock.advanceSecs(3);
             m.tick();
             m.clock.advanceSecs(3);
             m.tick();
         }},
        {"following h",
         [](DrivenMachine& m) {
             m.tick();
             m.hear(stateFrom("h", "r", State::ACTIVE, tokenOf(7, 5)));
         }},
    };
    const std::vector<State> reached = {State::IDLE, State::GOING_ACTIVE, State::ACTIVE, State::IDLE};
    for (size_t s = 0; s < starts.size(); s++) {
        for (const auto& kind : packetKindsForR()) {
            const std::string name = std::string(starts[s].name) + ", " + kind.name;
            const std::string bytes = kind.bytes("");
            json packet;
            // The decoder takes it as ever; the evaluation is what ignores it.
            ASSERT_TRUE(nsm::decodePacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), packet))
                << name;
            ASSERT_EQ(packet["i"], "") << name;
            DrivenMachine heard(makeNode("local", {{"r", 5}}));
            DrivenMachine quiet(makeNode("local", {{"r", 5}}));
            for (DrivenMachine* m : {&heard, &quiet}) {
                starts[s].reach(*m);
                ASSERT_EQ(m->state("r"), reached[s]) << name;
                m->clock.advanceSecs(1);
                m->tick();
            }
            heard.hear(packet);
            heard.hear(packet);
            for (int ms = 0; ms <= 8000; ms += 500) {
                ASSERT_EQ(heard.state("r"), quiet.state("r")) << name << ", " << ms << " ms after";
                ASSERT_EQ(heard.owner("r"), quiet.owner("r")) << name << ", " << ms << " ms after";
                ASSERT_EQ(heard.transitions.entries(), quiet.transitions.entries())
                    << name << ", " << ms << " ms after";
                for (DrivenMachine* m : {&heard, &quiet}) {
                    m->clock.advanceMs(500);
                    m->tick();
                }
            }
        }
    }

    DrivenMachine m(makeNode("local", {{"r", 5}}));
    starts[3].reach(m);
    m.clock.advanceSecs(1);
    m.hear(departureFrom("", "r"));
    EXPECT_EQ(m.state("r"), State::IDLE);
    EXPECT_EQ(m.owner("r"), "h");
    m.hear(departureFrom("h", "r"));
    EXPECT_EQ(m.state("r"), State::GOING_ACTIVE);
    EXPECT_EQ(m.owner("r"), "");
}

// The window after which a lower claim promotes a competing resource opens
// only with a state packet that was sent: one the send failed for was heard
// by no peer and opens nothing, and the first one sent opens it from its
// send. It is opened only for the resources the sent packet listed as
// GOING_ACTIVE that still compete in the same round (the same token). Local
// priority 5 for "r" and "s"; the holder "h" has 7, the claimer "low" 3.
TEST(StateMachineTest, TheLowerClaimWindowOpensOnlyWithASentStatePacket) {
    struct Step {
        enum Kind { Tick, Wait, Hear, Depart, Send, Range, Expect } kind;
        std::string resource;
        std::string sender;
        State state = State::NONE;
        int32_t priority = 0;
        int64_t number = 0;          // ms to wait, copies sent
        std::vector<Step> during{};  // what the machine does while a packet is being sent
        std::string text{};          // the token range of a periodic command
    };
    const auto tick = [] { return Step{Step::Tick, "", ""}; };
    const auto wait = [](int64_t ms) { return Step{Step::Wait, "", "", State::NONE, 0, ms}; };  // then a tick
    const auto hear = [](const char* resource, const char* sender, State state, int32_t priority) {
        return Step{Step::Hear, resource, sender, state, priority};
    };
    const auto claim = [&](const char* resource) { return hear(resource, "low", State::ACTIVE, 3); };
    const auto depart = [](const char* resource, const char* sender) { return Step{Step::Depart, resource, sender}; };
    const auto send = [](int64_t copies, std::vector<Step> during = {}) {
        return Step{Step::Send, "", "", State::NONE, 0, copies, std::move(during)};
    };
    const auto range = [](const char* text) { return Step{Step::Range, "", "", State::NONE, 0, 0, {}, text}; };
    const auto expect = [](const char* resource, State state) { return Step{Step::Expect, resource, "", state}; };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int32_t>> resources;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"sends that fail: lower claims do not promote it before V",
         {{"r", 5}},
         {tick(), wait(3000), expect("r", State::GOING_ACTIVE), send(0), claim("r"), wait(1000), send(0), claim("r"),
          wait(1000), claim("r"), wait(999), expect("r", State::GOING_ACTIVE), wait(1), expect("r", State::ACTIVE)}},
        {"a send fails, the next one leaves: the window opens from the one that left",
         {{"r", 5}},
         {tick(), wait(3000), send(0), claim("r"), wait(500), send(3), wait(999), expect("r", State::GOING_ACTIVE),
          wait(1), expect("r", State::ACTIVE)}},
        {"a packet sent, a lower claim later: promoted a period after the send",
         {{"r", 5}},
         {tick(), wait(3000), send(0), wait(700), send(1), wait(300), claim("r"), wait(699),
          expect("r", State::GOING_ACTIVE), wait(1), expect("r", State::ACTIVE)}},
        {"the claim given up and made again while the packet was sent: not announced by it",
         {{"r", 5}},
         {range("2000-3000"), tick(), wait(3000),
          send(1, {hear("r", "h", State::GOING_ACTIVE, 7), range("5000-6000"), depart("r", "h")}),
          expect("r", State::GOING_ACTIVE), claim("r"), wait(1200), expect("r", State::GOING_ACTIVE), send(1),
          wait(999), expect("r", State::GOING_ACTIVE), wait(1), expect("r", State::ACTIVE)}},
        {"a resource that began competing while the packet was sent: not announced by it",
         {{"r", 5}, {"s", 5}},
         {tick(), hear("s", "h", State::ACTIVE, 7), wait(2500), hear("s", "h", State::ACTIVE, 7), wait(500),
          expect("r", State::GOING_ACTIVE), expect("s", State::IDLE), send(1, {depart("s", "h")}),
          expect("s", State::GOING_ACTIVE), claim("s"), wait(1200), expect("s", State::GOING_ACTIVE), send(1),
          wait(999), expect("s", State::GOING_ACTIVE), wait(1), expect("s", State::ACTIVE)}},
    };
    for (const auto& c : cases) {
        DrivenMachine m(makeNode("local", c.resources));
        size_t n = 0;
        std::function<void(const Step&)> run = [&](const Step& step) {
            n++;
            switch (step.kind) {
                case Step::Tick:
                    m.tick();
                    break;
                case Step::Wait:
                    m.clock.advanceMs(step.number);
                    m.tick();
                    break;
                case Step::Hear:
                    m.hear(stateFrom(step.sender, step.resource, step.state,
                                     tokenOf(static_cast<uint32_t>(step.priority), 5)));
                    break;
                case Step::Depart:
                    m.hear(departureFrom(step.sender, step.resource));
                    break;
                case Step::Send: {
                    const std::string wire = m.transmit(static_cast<size_t>(step.number), [&] {
                        for (const Step& inner : step.during) {
                            run(inner);
                        }
                    });
                    EXPECT_FALSE(wire.empty()) << c.name << ", step " << n;
                    break;
                }
                case Step::Range:
                    m.machine.setExternalTokenRange(step.text);
                    break;
                case Step::Expect:
                    EXPECT_EQ(m.state(step.resource), step.state) << c.name << ", step " << n;
                    break;
            }
        };
        for (const Step& step : c.steps) {
            run(step);
        }
    }
}

// Claims of lower priority against what this node knows: a resource that
// yielded to a holder still heard stays out of the election, whoever claims
// below it; one that follows no holder competes at once; a competing one is
// promoted by such a claim only one transmit period (plus the going-active
// delay) after it announced its own claim, when an outranking competitor
// would have made it yield. Local priority 5; the holders "h" and "h2" have
// 7, "e" 5, the claimer "low" 3. A step that names priority -1 announces the
// local token itself.
TEST(StateMachineTest, LowerPriorityClaims) {
    struct Step {
        enum Kind { Tick, Wait, Hear, Depart, Announce, Expect } kind;
        std::string sender;
        State state = State::NONE;
        int32_t priority = 0;
        int64_t ms = 0;
    };
    const auto tick = [] { return Step{Step::Tick, "", State::NONE, 0, 0}; };
    const auto wait = [](int64_t ms) { return Step{Step::Wait, "", State::NONE, 0, ms}; };  // then a tick
    const auto hear = [](const char* sender, State state, int32_t priority) {
        return Step{Step::Hear, sender, state, priority, 0};
    };
    const auto depart = [](const char* sender) { return Step{Step::Depart, sender, State::NONE, 0, 0}; };
    const auto announce = [] { return Step{Step::Announce, "", State::NONE, 0, 0}; };
    const auto expect = [](State state) { return Step{Step::Expect, "", state, 0, 0}; };
    // Ten seconds of a holder announcing every second and a claimer between.
    const auto heldWhileClaimed = [&](State claim) {
        std::vector<Step> steps{tick(), hear("h", State::ACTIVE, 7)};
        for (int i = 0; i < 10; i++) {
            for (const Step& s : {wait(300), hear("low", claim, 3), wait(700), hear("h", State::ACTIVE, 7)}) {
                steps.push_back(s);
            }
        }
        return steps;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        State expectedState;
        const char* expectedOwner;  // "local": this node
        std::vector<std::string> expectedTransitions;
        int32_t goingActiveRandomDelayMs = 0;
    };
    const std::vector<std::string> idleOnly{"r:NONE->IDLE"};
    const std::vector<std::string> competing{"r:NONE->IDLE", "r:IDLE->GOING_ACTIVE"};
    const std::vector<std::string> promoted{"r:NONE->IDLE", "r:IDLE->GOING_ACTIVE", "r:GOING_ACTIVE->ACTIVE"};
    const std::vector<Case> cases = {
        {"yielded to a live holder, lower ACTIVE claims", heldWhileClaimed(State::ACTIVE), State::IDLE, "h", idleOnly},
        {"yielded to a live holder, lower GOING_ACTIVE claims", heldWhileClaimed(State::GOING_ACTIVE), State::IDLE, "h",
         idleOnly},
        {"yielded to a holder of equal priority",
         {tick(), hear("e", State::ACTIVE, 5), hear("low", State::ACTIVE, 3), hear("low", State::GOING_ACTIVE, 3)},
         State::IDLE,
         "e",
         idleOnly},
        {"the holder departs: competes at once",
         {tick(), hear("h", State::ACTIVE, 7), hear("low", State::ACTIVE, 3), depart("h")},
         State::GOING_ACTIVE,
         "",
         competing},
        {"yielded to another holder since: the first one's departure changes nothing",
         {tick(), hear("h", State::ACTIVE, 7), hear("h2", State::ACTIVE, 7), depart("h"),
          hear("low", State::ACTIVE, 3)},
         State::IDLE,
         "h2",
         idleOnly},
        {"no holder followed: a lower ACTIVE claim, competes at once",
         {tick(), hear("low", State::ACTIVE, 3)},
         State::GOING_ACTIVE,
         "",
         competing},
        {"no holder followed: a lower GOING_ACTIVE claim, competes at once",
         {tick(), hear("low", State::GOING_ACTIVE, 3)},
         State::GOING_ACTIVE,
         "",
         competing},
        {"no holder followed: a lower holder makes it compete, and hold a period after its announcement",
         {tick(), hear("low", State::ACTIVE, 3), expect(State::GOING_ACTIVE), wait(500), announce(), wait(999),
          expect(State::GOING_ACTIVE), wait(1)},
         State::ACTIVE,
         "local",
         promoted},
        {"the holder falls silent: competes V after its last packet, lower claims or not",
         {tick(), wait(2000), hear("h", State::ACTIVE, 7), wait(1000), hear("low", State::ACTIVE, 3), wait(1000),
          hear("low", State::GOING_ACTIVE, 3), wait(999), expect(State::IDLE), wait(1)},
         State::GOING_ACTIVE,
         "h",
         competing},
        {"a lower claim under the holder's id does not hold the resource off",
         {tick(), wait(2000), hear("h", State::ACTIVE, 7), wait(1000), hear("h", State::ACTIVE, 3), wait(1000),
          hear("h", State::GOING_ACTIVE, 3), wait(999), expect(State::IDLE), wait(1)},
         State::GOING_ACTIVE,
         "h",
         competing},
        {"competing, a lower claim before its announcement: promoted a period after the announcement",
         {tick(), wait(3000), expect(State::GOING_ACTIVE), hear("low", State::ACTIVE, 3), expect(State::GOING_ACTIVE),
          wait(500), announce(), wait(999), expect(State::GOING_ACTIVE), wait(1)},
         State::ACTIVE,
         "local",
         promoted},
        {"competing and announced, a lower claim within the period: promoted at its end",
         {tick(), wait(3000), announce(), wait(400), hear("low", State::GOING_ACTIVE, 3), expect(State::GOING_ACTIVE),
          wait(599), expect(State::GOING_ACTIVE), wait(1)},
         State::ACTIVE,
         "local",
         promoted},
        {"competing and announced, a lower claim after the period: promoted at once",
         {tick(), wait(3000), announce(), wait(1000), hear("low", State::ACTIVE, 3)},
         State::ACTIVE,
         "local",
         promoted},
        {"competing and announced, the period includes the going-active delay",
         {tick(), wait(3000), announce(), wait(1000), hear("low", State::ACTIVE, 3), expect(State::GOING_ACTIVE),
          wait(299), expect(State::GOING_ACTIVE), wait(1)},
         State::ACTIVE,
         "local",
         promoted,
         300},
        {"competing, an outranking competitor heard within the period: yields and stays yielded",
         {tick(), wait(3000), announce(), wait(200), hear("low", State::ACTIVE, 3), wait(300),
          hear("h", State::GOING_ACTIVE, 7), wait(500), wait(1000), hear("low", State::ACTIVE, 3)},
         State::IDLE,
         "h",
         {"r:NONE->IDLE", "r:IDLE->GOING_ACTIVE", "r:GOING_ACTIVE->IDLE"}},
        {"active, lower claims: stays active",
         {tick(), wait(3000), wait(3000), hear("low", State::ACTIVE, 3), hear("low", State::GOING_ACTIVE, 3)},
         State::ACTIVE,
         "local",
         promoted},
        {"competing, the exact token tie: both keep competing",
         {tick(), wait(3000), announce(), wait(1000), hear("e", State::GOING_ACTIVE, -1)},
         State::GOING_ACTIVE,
         "",
         competing},
    };
    for (const auto& c : cases) {
        DrivenMachine m(makeNode("local", {{"r", 5}}), c.goingActiveRandomDelayMs);
        size_t n = 0;
        for (const Step& step : c.steps) {
            n++;
            switch (step.kind) {
                case Step::Tick:
                    m.tick();
                    break;
                case Step::Wait:
                    m.clock.advanceMs(step.ms);
                    m.tick();
                    break;
                case Step::Hear: {
                    const int32_t token =
                        step.priority < 0 ? m.announcedToken("r") : tokenOf(static_cast<uint32_t>(step.priority), 5);
                    m.hear(stateFrom(step.sender, "r", step.state, token));
                    break;
                }
                case Step::Depart:
                    m.hear(departureFrom(step.sender, "r"));
                    break;
                case Step::Announce:
                    m.announce();
                    break;
                case Step::Expect:
                    EXPECT_EQ(m.state("r"), step.state) << c.name << ", step " << n;
                    break;
            }
        }
        EXPECT_EQ(m.state("r"), c.expectedState) << c.name;
        EXPECT_EQ(m.owner("r"), c.expectedOwner) << c.name;
        EXPECT_EQ(m.transitions.entries(), c.expectedTransitions) << c.name;
    }
}

// A peer first heard during a flood of invented senders that claim this
// node's resource at a lower priority: its claim that outranks this node,
// and later its departure, are evaluated, and ahead of the flood's, which
// would otherwise have promoted the competing resource first.
TEST(StateMachineTest, AnOutrankingPeerIsHeardThroughAFloodOfLowerClaims) {
    DrivenMachine m(makeNode("local", {{"r", 5}}));
    m.tick();
    m.clock.advanceSecs(3);
    m.tick();
    ASSERT_EQ(m.state("r"), State::GOING_ACTIVE);
    m.announce();
    m.clock.advanceSecs(2);  // past the period: a lower claim would promote it
    auto flood = [&](int first) {
        for (int i = first; i < first + 2000; i++) {
            const std::string id = "invented-" + std::to_string(i);
            m.receive(nsm::buildStatePacket(id, {{"r", static_cast<uint8_t>(i % 2 == 0 ? 2 : 3), tokenOf(3, i)}}));
        }
    };
    flood(0);
    m.receive(nsm::buildStatePacket("peer", {{"r", 2, tokenOf(7, 1)}}));
    flood(2000);
    m.evaluateReceived();
    EXPECT_EQ(m.state("r"), State::IDLE);
    EXPECT_EQ(m.owner("r"), "peer");
    EXPECT_GT(m.machine.droppedReceivedPackets(), 0u);

    m.clock.advanceMs(500);
    flood(4000);
    m.receive(nsm::buildDeparturePacket("peer", {"r"}));
    flood(6000);
    m.evaluateReceived();
    EXPECT_EQ(m.state("r"), State::GOING_ACTIVE);
    EXPECT_EQ(m.owner("r"), "");
    EXPECT_EQ(m.transitions.entries(), (std::vector<std::string>{"r:NONE->IDLE", "r:IDLE->GOING_ACTIVE",
                                                                 "r:GOING_ACTIVE->IDLE", "r:IDLE->GOING_ACTIVE"}));
}

TEST(StateMachineTest, TokenRangeFromTheBeforeGoingActiveHook) {
    struct Case {
        const char* output;
        int32_t low;
        int32_t high;
    };
    for (const auto& c : std::vector<Case>{{"2000-3000", 2000, 3000},
                                           {" 2000-3000 \\n", 2000, 3000},
                                           {"2000-2999", 1000000, 2000000},
                                           {"0-5000", 1000000, 2000000},
                                           {"5000-2000", 1000000, 2000000},
                                           {"abc", 1000000, 2000000}}) {
        auto node = makeNode("a", {{"r", 2}});
        node.scripts.beforeGoingActive = std::string("printf '") + c.output + "'; : ";
        DrivenMachine m(node);
        ASSERT_TRUE(m.tickUntil("r", State::GOING_ACTIVE)) << c.output;
        const auto token = static_cast<uint32_t>(m.announcedToken("r"));
        EXPECT_EQ(token >> 24, 2u) << c.output;
        // The value's low 24 bits follow the priority byte.
        const uint32_t low = token & 0xFFFFFF;
        EXPECT_GE(low, static_cast<uint32_t>(c.low) & 0xFFFFFF) << c.output;
        if (c.high < (1 << 24)) {
            EXPECT_LE(low, static_cast<uint32_t>(c.high)) << c.output;
        }
    }

    // A range from a periodic command comes first.
    auto node = makeNode("a", {{"r", 0}});
    node.scripts.beforeGoingActive = "echo 2000-3000; : ";
    DrivenMachine m(node);
    m.machine.setExternalTokenRange("5000-9000\n");
    ASSERT_TRUE(m.tickUntil("r", State::GOING_ACTIVE));
    EXPECT_GE(m.announcedToken("r"), 5000);
    EXPECT_LE(m.announcedToken("r"), 9000);
}

TEST(StateMachineTest, ActivationCheckAndTheStunAfterADenial) {
    struct Case {
        const char* output;
        bool allowed;
    };
    for (const auto& c :
         std::vector<Case>{{"1\\n", true}, {"01", true}, {"1x", true}, {"2", false}, {"", false}, {"yes", false}}) {
        auto node = makeNode("a", {{"r", 1}});
        node.scripts.beforeActive = std::string("printf '") + c.output + "'; : ";
        DrivenMachine m(node);
        ASSERT_TRUE(m.tickUntil("r", State::GOING_ACTIVE)) << c.output;
        m.clock.advanceSecs(3);
        m.tick();
        EXPECT_EQ(m.state("r"), c.allowed ? State::ACTIVE : State::IDLE) << c.output;
        if (c.allowed) {
            continue;
        }
        // Denied: competes again 6 V (18 s) after the denial, not before.
        m.clock.advanceSecs(1);
        m.tick();  // schedules V plus the stun of 5 V from this tick
        m.clock.advanceMs(18000 - 1);
        m.tick();
        EXPECT_EQ(m.state("r"), State::IDLE) << c.output;
        m.clock.advanceMs(1);
        m.tick();
        EXPECT_EQ(m.state("r"), State::GOING_ACTIVE) << c.output;
    }
}

TEST(StateMachineTest, FixedTokenIsAnnouncedUnchanged) {
    auto node = makeNode("a", {{"r", 3}});
    node.fixedToken = 7;
    DrivenMachine m(node);
    ASSERT_TRUE(m.tickUntil("r", State::GOING_ACTIVE));
    EXPECT_EQ(m.announcedToken("r"), 7);
}

TEST(StateMachineTest, StatePacketListsTheFirst255CompetingResources) {
    auto node = makeNode("a", {});
    DrivenMachine m(node);
    for (int i = 299; i >= 0; i--) {
        char id[8];
        std::snprintf(id, sizeof(id), "r%03d", i);
        ASSERT_TRUE(m.machine.registerResource(id, 1));
    }
    m.tick();
    m.clock.advanceSecs(3);
    m.tick();
    LogCapture log;
    const std::string packet = m.machine.buildStatePacketForTests();
    json decoded;
    ASSERT_TRUE(nsm::decodePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), decoded));
    ASSERT_EQ(decoded["r"].size(), 255u);
    EXPECT_EQ(decoded["r"][0]["r"], "r000");
    EXPECT_EQ(decoded["r"][254]["r"], "r254");
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary TX: more than 255 resources, truncating"), 1u);

    auto longNode = makeNode(std::string(256, 'n'), {{"r", 1}});
    DrivenMachine longId(longNode);
    ASSERT_TRUE(longId.tickUntil("r", State::GOING_ACTIVE));
    EXPECT_EQ(longId.machine.buildStatePacketForTests(), "");
    EXPECT_EQ(log.count(ILogger::Warning, "nsm", "binary TX: node id too long"), 1u);
}

TEST(StateMachineTest, StartUpSizeCheck) {
    // Node "node" and five ids of 2 bytes: a 14-byte header and 8 bytes an
    // entry, 54 bytes in all.
    const std::vector<std::pair<std::string, int32_t>> five = {{"r1", 1}, {"r2", 1}, {"r3", 1}, {"r4", 1}, {"r5", 1}};
    struct Case {
        int32_t limit;
        bool fits;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, true, ""},
        {54, true, ""},
        {40, false,
         "NSM startup: maxUdpPayloadBytes is 40, but one state packet listing all 5 resources needs 54 bytes (short "
         "by 14). ZVNS binary for that packet is 54 bytes. Wire is raw ZVNS; the two sizes match. Set "
         "maxUdpPayloadBytes to at least 54, or remove/shorten resources or disable CoT. Under this limit, at most "
         "3 resource(s) fit in one packet (lexical id order, same as on the wire)."},
        {20, false,
         "NSM startup: maxUdpPayloadBytes is 20, but a state packet with even one resource needs 22 bytes (short by "
         "2). Full packet with all 5 resources would be 54 bytes. ZVNS for one resource: 22 bytes. Wire is raw "
         "ZVNS; the two sizes match. Set stateMachine.networking.maxUdpPayloadBytes to at least 22, or shorten ids "
         "/ disable CoT."},
    };
    for (const auto& c : cases) {
        auto node = makeNode("node", five);
        node.stateMachine.networking.maxUdpPayloadBytes = c.limit;
        DrivenMachine m(node);
        LogCapture log;
        EXPECT_EQ(m.machine.validateStatePacketMtu(), c.fits) << c.limit;
        if (!c.fits) {
            EXPECT_EQ(log.count(ILogger::Fatal, "nsm", c.message), 1u) << c.limit;
        }
    }

    DrivenMachine longId(makeNode("node", {{std::string(256, 'x'), 1}}));
    LogCapture log;
    EXPECT_FALSE(longId.machine.validateStatePacketMtu());
    EXPECT_EQ(log.count(ILogger::Fatal, "nsm",
                        "NSM: cannot build ZVNS state message for MTU check (node id or resource id length > 255 "
                        "bytes)"),
              1u);
    DrivenMachine empty(makeNode("node", {}));
    EXPECT_TRUE(empty.machine.validateStatePacketMtu());
}

TEST(StateMachineTest, HooksGetTheResourceIdAsOneShellWord) {
    nsm::StateMachine machine;
    EXPECT_EQ(nsm::shellQuote("a'b"), "'a'\\''b'");
    EXPECT_EQ(machine.runHook("printf '[%s]'", "it's; rm -rf \"x\" $HOME"), "[it's; rm -rf \"x\" $HOME]");
    EXPECT_EQ(machine.runHook("printf '[%s]'"), "[]");
    EXPECT_EQ(machine.runHook("", "r"), "");
}

// What the receiving thread does with a datagram: only a state or departure
// packet of another node naming one of this node's resources waits for an
// evaluation, the newest per sender; a datagram that does not decode counts
// as a receive error and waits for nothing. A flood of invented senders
// naming other resources takes no room from a peer heard first during it.
// (The machine is not running: nothing takes what waits.)
TEST(StateMachineTest, OnlyPacketsOfOtherNodesNamingItsResourcesWaitForAnEvaluation) {
    DrivenMachine m(makeNode("a", {{"r", 1}}));
    auto receive = [&](const std::string& datagram) {
        ReferencedBuffer* buffer = m.machine.onPacketReceiverAllocateReferencedBuffer(
            0, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
        ASSERT_NE(buffer, nullptr);
        m.machine.onPacketReceived(0, buffer);
    };
    for (int i = 0; i < 100; i++) {
        receive(std::string(static_cast<size_t>(1 + i * 13), static_cast<char>(i)));  // junk
    }
    receive("ZVNS\x01\x01");                             // cut short
    receive(nsm::buildStatePacket("a", {{"r", 3, 7}}));  // this node's own
    EXPECT_EQ(m.machine.getReceiveErrors(), 101u);
    EXPECT_EQ(m.machine.waitingReceivedSenders(), 0u);

    for (int i = 0; i < 5000; i++) {
        const std::string id = "invented-" + std::to_string(i);
        receive(nsm::buildStatePacket(id, {{"other-" + std::to_string(i), 2, i}}));
        receive(nsm::buildDeparturePacket(id, {"other"}));
    }
    EXPECT_EQ(m.machine.waitingReceivedSenders(), 0u);
    for (int i = 0; i < 10; i++) {
        receive(nsm::buildStatePacket("b", {{"r", 3, 100 + i}}));
        receive(nsm::buildStatePacket("c", {{"other", 2, i}, {"r", 2, i}}));
    }
    receive(nsm::buildDeparturePacket("d", {"r"}));
    EXPECT_EQ(m.machine.waitingReceivedSenders(), 3u);
    EXPECT_EQ(m.machine.droppedReceivedPackets(), 0u);
    EXPECT_EQ(m.machine.getReceiveErrors(), 101u);

    // The resources registered and unregistered since the start count.
    receive(nsm::buildStatePacket("e", {{"later", 2, 1}}));
    EXPECT_EQ(m.machine.waitingReceivedSenders(), 3u);
    ASSERT_TRUE(m.machine.registerResource("later", 1));
    receive(nsm::buildStatePacket("e", {{"later", 2, 1}}));
    EXPECT_EQ(m.machine.waitingReceivedSenders(), 4u);
    ASSERT_TRUE(m.machine.unregisterResource("later"));
    receive(nsm::buildStatePacket("f", {{"later", 2, 1}}));
    EXPECT_EQ(m.machine.waitingReceivedSenders(), 4u);
}

}  // namespace
