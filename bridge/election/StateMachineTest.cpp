#include "bridge/election/StateMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/election/ElectionTestSupport.h"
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
