// The engine's groups and bridges on loopback: creation and its refusals,
// join, leave and delete with their events, operations on unknown groups,
// bridge checks and targets, forwarding across bridges, core timers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/ThreadNamesForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/IBridgeNotifications.h"
#include "tessal/engine/testing/RawGroupJsonForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::threadsNamed;
using TestSupport::RecordingGroupNotifications;
using Socket = TestSupport::LoopbackSocket;
// Default deadline for waitUntil, in milliseconds: each wait gives its condition 20 s before it
// reports failure.
constexpr int kPatienceMs = 20000;

// Polls p every 2 ms and returns true as soon as it holds, or false at the first failed check made
// after the deadline; p always runs at least once, so a condition that already holds returns true
// without sleeping.
template <typename Predicate>
bool waitUntil(Predicate p, std::chrono::milliseconds deadline = std::chrono::milliseconds(kPatienceMs)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Records bridge callbacks under a mutex so that callbacks and test reads can overlap; events()
// hands back a copy, which stays stable while more events arrive.
class RecordingBridgeNotifications : public IBridgeNotifications {
public:
    struct Event {
        std::string name, id, detail;
        // True when the callback passed a null detail. detail then holds an empty string, so only
        // this flag tells a null detail from an empty one.
        bool detailNull;
    };
    void onBridgeCreated(const char* id, const char* detail) override { record("onBridgeCreated", id, detail); }
    void onBridgeCreateFailed(const char* id, const char* detail) override { record("onBridgeCreateFailed", id, detail); }
    void onBridgeDeleted(const char* id, const char* detail) override { record("onBridgeDeleted", id, detail); }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(_lock);
        _events.clear();
    }

private:
    // Copies the C strings at once, so the recorded event stays valid after the callback returns.
    void record(const char* name, const char* id, const char* detail) {
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back({name, id, detail != nullptr ? detail : "", detail == nullptr});
    }
    std::mutex _lock;
    std::vector<Event> _events;
};

using EngineTestSupport::rawGroup;

// Each test gets a started engine with its own scratch data directory and both recorders
// subscribed. TearDown stops, cleans up and deletes it, so a test that calls stop itself has the
// engine stopped a second time there.
class EngineGroupsTest : public ::testing::Test {
protected:
    // Order: initialize, set the policy, subscribe, then start. A refused policy or start ends
    // SetUp through ASSERT_TRUE, and gtest then skips the test body.
    void SetUp() override {
        engine = new Engine();
        engine->performInitialization();
        nlohmann::json p;
        p["dataDirectory"] = scratch.path();  // the timelines' files go under it
        p["security"]["certificate"]["certificate"] = "cert-text";
        p["security"]["certificate"]["key"] = "key-text";
        p["internals"]["watchdog"]["enabled"] = false;
        ASSERT_TRUE(engine->setPolicy(p.dump().c_str()));
        engine->setGroupNotificationSubscriber(&groups);
        engine->setBridgeNotificationSubscriber(&bridges);
        ASSERT_TRUE(engine->start());
    }
    void TearDown() override {
        engine->stop();
        engine->performCleanup();
        delete engine;
    }
    // Runs an empty task through submitAndWait on the main executor. The tests use it as a barrier
    // after engine calls: they expect the events those calls raise to be recorded by the time it
    // returns.
    void drain() { engine->getMainExecutor()->submitAndWait("drain", [] {}); }
    // Runs fn inside the main executor and blocks until it finishes, so fixture reads of groups
    // run there alongside the engine's own work.
    void onMain(const std::function<void()>& fn) { engine->getMainExecutor()->submitAndWait("test", fn); }
    // The tests only compare this pointer: the same object after a refused duplicate, or nullptr
    // after a delete.
    Group* find(const std::string& id) {
        Group* g = nullptr;
        onMain([&] { g = engine->findGroup(id); });
        return g;
    }
    // Returns the ids of the group's bridge targets in the order getBridgeTargets gives them. An
    // unknown group gives an empty list, the same as a group without targets.
    std::vector<std::string> targetsOf(const std::string& id) {
        std::vector<std::string> out;
        onMain([&] {
            if (Group* g = engine->findGroup(id)) {
                for (Group* t : g->getBridgeTargets()) {
                    out.push_back(t->getId());
                }
            }
        });
        return out;
    }
    // Creation outcomes arrive as events, so the drain makes the new group, or its refusal,
    // visible before the caller goes on.
    void create(const nlohmann::json& g) {
        engine->createGroup(g.dump().c_str());
        drain();
    }
    // Keeps the recorded events whose name is in names, in recording order, so a lifecycle
    // sequence can be checked while unrelated events are recorded around it.
    std::vector<RecordingGroupNotifications::Event> eventsNamed(std::initializer_list<const char*> names) {
        std::vector<RecordingGroupNotifications::Event> out;
        for (const auto& e : groups.events()) {
            for (const char* n : names) {
                if (e.name == n) {
                    out.push_back(e);
                }
            }
        }
        return out;
    }

    TestSupport::ScratchDirectory scratch;
    Engine* engine = nullptr;
    RecordingGroupNotifications groups;
    RecordingBridgeNotifications bridges;
};

// Each refused document raises exactly one onGroupCreateFailed and leaves the registry as it was;
// a fresh id then succeeds.
TEST_F(EngineGroupsTest, CreationOutcomes) {
    TestSupport::LogCapture capture;
    const nlohmann::json g1 = rawGroup("g1", freePort(), freePort());
    create(g1);
    Group* first = find("g1");
    ASSERT_NE(first, nullptr);

    nlohmann::json both = rawGroup("both", freePort(), freePort());
    // 'both' carries keltohubs at the top level and inside keltohubCluster at once; the table
    // expects status -2 for it.
    both["keltohubs"] = nlohmann::json::array({{{"host", {{"address", "127.0.0.1"}, {"port", 1}}}}});
    both["keltohubCluster"]["keltohubs"] = both["keltohubs"];
    // Nested too deeply to be copied or written safely: not a group document.
    const std::string tooDeep =
        R"({"type":3,"id":"deep","_attached":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Type 1 with audio.inputHardwareId set; the table expects status -12 for it.
    nlohmann::json withInput = rawGroup("audio", freePort(), freePort());
    withInput["type"] = 1;
    withInput["audio"]["inputHardwareId"] = "hw:9";

    // json goes to createGroup unchanged. detail is the exact expected detail text, and its id
    // field is also the expected event id.
    struct Case {
        std::string json;
        const char* event;
        std::string detail;
    };
    groups.clear();
    // The first row reuses g1's document, so creating an existing id is refused with -3 and logged
    // once. The empty string gets -1. "{" and the 100000-level nesting both get -5, and both
    // report an empty id.
    for (const Case& c : std::vector<Case>{
             {g1.dump(), "onGroupCreateFailed", R"({"id":"g1","status":-3})"},
             {"", "onGroupCreateFailed", R"({"id":"","status":-1})"},
             {"{", "onGroupCreateFailed", R"({"id":"","status":-5})"},
             {tooDeep, "onGroupCreateFailed", R"({"id":"","status":-5})"},
             {both.dump(), "onGroupCreateFailed", R"({"id":"both","status":-2})"},
             {withInput.dump(), "onGroupCreateFailed", R"({"id":"audio","status":-12})"},
         }) {
        // Cleared for each row, so the single event is checked against that row alone; a row that
        // raises no event or two fails the size check.
        groups.clear();
        engine->createGroup(c.json.c_str());
        drain();
        const auto events = groups.events();
        ASSERT_EQ(events.size(), 1u) << c.json;
        EXPECT_EQ(events[0].name, c.event) << c.json;
        EXPECT_EQ(events[0].id, nlohmann::json::parse(c.detail)["id"].get<std::string>()) << c.json;
        EXPECT_EQ(events[0].detail, c.detail) << c.json;
    }
    // The refused duplicate left the first g1 object in place rather than replacing it.
    EXPECT_EQ(find("g1"), first);
    for (const char* id : {"both", "audio", "deep"}) {
        EXPECT_EQ(find(id), nullptr) << id;
    }
    EXPECT_EQ(capture.count(ILogger::Error, "Engine", "createGroup/group 'g1' already exists"), 1u);

    groups.clear();
    create(rawGroup("g2", freePort(), freePort()));
    // Only onGroupCreated is raised, and its detail carries the new id with status 1.
    ASSERT_EQ(groups.names(), std::vector<std::string>{"onGroupCreated"});
    EXPECT_EQ(groups.events()[0].detail, R"({"id":"g2","status":1})");
}

TEST_F(EngineGroupsTest, JoinLeaveAndDeleteEvents) {
    create(rawGroup("g1", freePort(), freePort()));
    create(rawGroup("never", freePort(), freePort()));
    groups.clear();

    // g1 is joined twice, but only one onGroupJoined is expected. The drain after the connect lets
    // any event from the second join land before the count.
    engine->joinGroup("g1");
    engine->joinGroup("g1");
    ASSERT_TRUE(groups.waitFor("onGroupConnected"));
    drain();
    EXPECT_EQ(groups.count("onGroupJoined"), 1u);

    groups.clear();
    // g1 was joined, while "never" was only created. g1 is expected to give Left, Disconnected and
    // Deleted in that order. "never" gives no Left, only Disconnected and Deleted. All five events
    // carry a null detail.
    engine->deleteGroup("g1");
    engine->deleteGroup("never");
    drain();
    const auto events = eventsNamed({"onGroupLeft", "onGroupDisconnected", "onGroupDeleted"});
    std::vector<std::string> seen;
    for (const auto& e : events) {
        seen.push_back(e.name + " " + e.id);
        EXPECT_TRUE(e.detailNull) << e.name;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"onGroupLeft g1", "onGroupDisconnected g1", "onGroupDeleted g1",
                                              "onGroupDisconnected never", "onGroupDeleted never"}));
    EXPECT_EQ(find("g1"), nullptr);

    // Leave of a joined group reports onGroupLeft once, however it was raised.
    create(rawGroup("g3", freePort(), freePort()));
    engine->joinGroup("g3");
    // groups was last cleared before the deletes, so the only onGroupConnected it can hold is
    // g3's.
    ASSERT_TRUE(groups.waitFor("onGroupConnected", 1));
    groups.clear();
    engine->leaveGroup("g3");
    engine->leaveGroup("g3");
    drain();
    EXPECT_EQ(groups.count("onGroupLeft"), 1u);
}

TEST_F(EngineGroupsTest, UnknownGroupOperations) {
    TestSupport::LogCapture capture;
    // Every call names a group that was never created. Only the join, the two transmit begins and
    // the three report requests raise failure events, in call order. endGroupTx, leave, delete,
    // the three sends and the timeline event raise none.
    engine->joinGroup("nobody");
    engine->beginGroupTx("nobody", 1, 0);
    engine->beginGroupTxAdvanced("nobody", "{}", false);
    engine->endGroupTx("nobody");
    engine->requestGroupHealthReport("nobody");
    engine->requestGroupStatsReport("nobody");
    engine->requestGroupTimelineReport("nobody", "{}");
    engine->leaveGroup("nobody");
    engine->deleteGroup("nobody");
    // Byte blocks belong to the engine from the call on: freed here (a leak
    // would fail the run under LeakSanitizer).
    engine->sendGroupRaw("nobody", new uint8_t[16], 16, "{}");
    engine->sendGroupBlob("nobody", new uint8_t[16], 16, "{}");
    engine->sendGroupRtp("nobody", new uint8_t[16], 16, "{}");
    engine->addGroupTimelineEvent("nobody", "{}", new uint8_t[16], 16);
    drain();
    EXPECT_EQ(groups.names(),
              (std::vector<std::string>{"onGroupJoinFailed", "onGroupTxFailed", "onGroupTxFailed",
                                        "onGroupHealthReportFailed", "onGroupStatsReportFailed",
                                        "onGroupTimelineReportFailed"}));
    const auto events = groups.events();
    // onGroupJoinFailed carries a null detail, while the transmit failure names the group and
    // status -9.
    EXPECT_TRUE(events[0].detailNull);
    const auto tx = nlohmann::json::parse(events[1].detail);
    EXPECT_EQ(tx["id"], "nobody");
    EXPECT_EQ(tx["status"], -9);
    // Each of these four lookups logs once at Warning; the unknown delete logs only at Debug.
    for (const char* line : {"joinGroup/group 'nobody' not found", "beginGroupTx/group 'nobody' not found",
                             "endGroupTx/group 'nobody' not found", "sendGroupRaw/group 'nobody' not found"}) {
        EXPECT_EQ(capture.count(ILogger::Warning, "Engine", line), 1u) << line;
    }
    EXPECT_EQ(capture.count(ILogger::Debug, "Engine", "deleteGroup/group 'nobody' not found"), 1u);

    // Dropped unrun by the stopped engine: still freed.
    engine->stop();
    engine->sendGroupRaw("nobody", new uint8_t[16], 16, "{}");
}

// The rows run in order on one engine, and later rows depend on bridges that earlier rows created.
// No group exists in this test, so every check works on the bridge documents alone.
TEST_F(EngineGroupsTest, BridgeChecks) {
    struct Case {
        std::string json;
        const char* event;
        std::string id;
        std::string detail;
    };
    // Builds the names m0 to m128. Those 129 groups are refused with -7; after pop_back, the 128
    // names m0 to m127 are accepted as "max".
    std::vector<std::string> many;
    for (int i = 0; i < 129; ++i) {
        many.push_back("m" + std::to_string(i));
    }
    nlohmann::json tooMany = {{"id", "many"}, {"groups", many}};
    many.pop_back();
    nlohmann::json maximum = {{"id", "max"}, {"groups", many}};
    // The duplicate "ab" is reported under event id "ab" but with an empty id in its detail. "AB"
    // differs only in case and is accepted even while disabled and inactive. One group or none
    // gives -6. "case" lists E and e, which differ only in case, and gets -8.
    for (const Case& c : std::vector<Case>{
             {"", "onBridgeCreateFailed", "", R"({"id":"","status":-1})"},
             {"{", "onBridgeCreateFailed", "", R"({"id":"","status":-5})"},
             {R"({"id":"ab","groups":["A","B"]})", "onBridgeCreated", "ab", R"({"id":"ab","status":1})"},
             {R"({"id":"ab","groups":["C","D"]})", "onBridgeCreateFailed", "ab", R"({"id":"","status":-3})"},
             {R"({"id":"AB","groups":["C","D"],"enabled":false,"active":false})", "onBridgeCreated", "AB",
              R"({"id":"AB","status":1})"},
             {R"({"id":"one","groups":["E"]})", "onBridgeCreateFailed", "one", R"({"id":"one","status":-6})"},
             {R"({"id":"none","groups":[]})", "onBridgeCreateFailed", "none", R"({"id":"none","status":-6})"},
             {tooMany.dump(), "onBridgeCreateFailed", "many", R"({"id":"many","status":-7})"},
             {R"({"id":"case","groups":["E","x","e"]})", "onBridgeCreateFailed", "case", R"({"id":"case","status":-8})"},
             {R"({"id":"ab2","groups":["a","B"]})", "onBridgeCreateFailed", "ab2", R"({"id":"ab2","status":-9})"},
             {R"({"id":"bd","groups":["B","X"]})", "onBridgeCreated", "bd", R"({"id":"bd","status":1})"},
             {R"({"id":"ax","groups":["A","X"]})", "onBridgeCreateFailed", "ax", R"({"id":"ax","status":-9})"},
             {R"({"id":"bea","groups":["B","E","A"]})", "onBridgeCreateFailed", "bea", R"({"id":"bea","status":-9})"},
             {maximum.dump(), "onBridgeCreated", "max", R"({"id":"max","status":1})"},
         }) {
        bridges.clear();
        engine->createBridge(c.json.c_str());
        drain();
        const auto events = bridges.events();
        ASSERT_EQ(events.size(), 1u) << c.json;
        EXPECT_EQ(events[0].name, c.event) << c.json;
        EXPECT_EQ(events[0].id, c.id) << c.json;
        EXPECT_EQ(events[0].detail, c.detail) << c.json;
    }
    bridges.clear();
    // An unknown bridge id raises nothing. Deleting ab raises one onBridgeDeleted with a null
    // detail.
    engine->deleteBridge("unknown");
    engine->deleteBridge("ab");
    drain();
    const auto events = bridges.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "onBridgeDeleted");
    EXPECT_EQ(events[0].id, "ab");
    EXPECT_TRUE(events[0].detailNull);
}

// Targets follow chains of bridges: with ab and bd in place, A reaches D through B.
TEST_F(EngineGroupsTest, TargetsFollowBridgesAndGroups) {
    create(rawGroup("A", freePort(), freePort()));
    create(rawGroup("D", freePort(), freePort()));
    // Bridges naming a group that does not exist are accepted.
    engine->createBridge(R"({"id":"ab","groups":["A","B"]})");
    engine->createBridge(R"({"id":"bd","groups":["B","D"]})");
    drain();
    // B does not exist yet: nobody has targets.
    EXPECT_TRUE(targetsOf("A").empty());
    EXPECT_TRUE(targetsOf("D").empty());

    // A bridge naming a group created later takes effect when it is created.
    create(rawGroup("B", freePort(), freePort()));
    // Target order is asserted for A and D. B's list is sorted first because only its content is
    // checked.
    EXPECT_EQ(targetsOf("A"), (std::vector<std::string>{"B", "D"}));
    EXPECT_EQ(targetsOf("D"), (std::vector<std::string>{"B", "A"}));
    auto b = targetsOf("B");
    std::sort(b.begin(), b.end());
    EXPECT_EQ(b, (std::vector<std::string>{"A", "D"}));

    // An entry differing only in case reaches no group.
    create(rawGroup("E", freePort(), freePort()));
    // "d" differs from the existing group D only in case, so the bridge "de" gives E no target.
    engine->createBridge(R"({"id":"de","groups":["d","E"]})");
    drain();
    EXPECT_TRUE(targetsOf("E").empty());

    engine->deleteBridge("bd");
    drain();
    // Without bd, D drops out of A's targets and has none of its own, although group D still
    // exists.
    EXPECT_EQ(targetsOf("A"), (std::vector<std::string>{"B"}));
    EXPECT_EQ(targetsOf("B"), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(targetsOf("D").empty());

    // A deleted group leaves no target behind.
    engine->deleteGroup("B");
    drain();
    EXPECT_TRUE(targetsOf("A").empty());
}

// A datagram sent to A's receive port leaves every group bridged to A at its
// transmit port, as it was sent.
TEST_F(EngineGroupsTest, RawForwardingAcrossBridges) {
    // Each outX is a loopback socket whose port becomes group X's transmit port, so outX receives
    // what X sends; sender writes into A's receive port rxA.
    Socket outB, outC, outD, outA, sender;
    const int rxA = freePort();
    create(rawGroup("A", rxA, outA.port()));
    create(rawGroup("B", freePort(), outB.port()));
    create(rawGroup("C", freePort(), outC.port()));
    create(rawGroup("D", freePort(), outD.port()));
    // The three bridges form the chain A-B-C-D, so D is two bridges away from B.
    engine->createBridge(R"({"id":"1","groups":["A","B"]})");
    engine->createBridge(R"({"id":"2","groups":["B","C"]})");
    engine->createBridge(R"({"id":"3","groups":["C","D"]})");
    for (const char* id : {"A", "B", "C", "D"}) {
        engine->joinGroup(id);
    }
    ASSERT_TRUE(groups.waitFor("onGroupConnected", 4));

    // Byte i is (i*31+7) mod 256; bytes 0, 1 and 9 are 7, 38 and 30. Any reordering or truncation
    // shows up in the comparison.
    Bytes payload(777);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    ASSERT_TRUE(sender.sendTo(rxA, payload));
    EXPECT_EQ(outB.receive(), payload);
    EXPECT_EQ(outC.receive(), payload);
    EXPECT_EQ(outD.receive(), payload);

    engine->deleteBridge("2");
    drain();
    // Flipping byte 0 turns 7 into 248, so a late copy of the first datagram cannot pass for this
    // one.
    payload[0] ^= 0xFF;
    ASSERT_TRUE(sender.sendTo(rxA, payload));
    EXPECT_EQ(outB.receive(), payload);
    // B's copy has left; C and D got none of it.
    drain();
    // Each socket must hold no datagram. C and D are cut off from A, and A does not send its own
    // input back out.
    EXPECT_EQ(outC.drain(), 0u);
    EXPECT_EQ(outD.drain(), 0u);
    EXPECT_EQ(outA.drain(), 0u);
}

// Deleting a group that is another's target while traffic flows: once
// onGroupDeleted has been delivered nothing leaves the deleted group.
TEST_F(EngineGroupsTest, DeletingATargetUnderTraffic) {
    // outB and outC receive what B and C transmit. A transmits to a free port that nobody reads.
    Socket outB, outC, sender;
    const int rxA = freePort();
    nlohmann::json a = rawGroup("A", rxA, freePort());
    a["disablePacketEvents"] = true;
    create(a);
    create(rawGroup("B", freePort(), outB.port()));
    create(rawGroup("C", freePort(), outC.port()));
    // A single bridge of three groups: A's input is forwarded to both B and C.
    engine->createBridge(R"({"id":"abc","groups":["A","B","C"]})");
    for (const char* id : {"A", "B", "C"}) {
        engine->joinGroup(id);
    }
    ASSERT_TRUE(groups.waitFor("onGroupConnected", 3));

    // Paces the flood on a fixed schedule. next advances 200 µs per datagram however long a send
    // took, so after a late wake-up the following sends go out without sleeping and the average
    // rate holds.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes payload(200, 0x5A);
        auto next = std::chrono::steady_clock::now();
        while (flooding) {
            sender.sendTo(rxA, payload);
            next += std::chrono::microseconds(200);  // 5000 per second
            std::this_thread::sleep_until(next);
        }
    });
    // Counts the datagrams drained from C about every millisecond, alongside the flood, until
    // reading turns false.
    std::atomic<size_t> receivedByC{0};
    std::atomic<bool> reading{true};
    std::thread readerC([&] {
        while (reading) {
            receivedByC += outC.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // More than 500 datagrams at C show that forwarding is running before B is deleted under
    // traffic.
    ASSERT_TRUE(waitUntil([&] { return receivedByC.load() > 500; }));
    engine->deleteGroup("B");
    ASSERT_TRUE(groups.waitFor("onGroupDeleted"));
    // Everything B sent before it was deleted is queued at its peer already.
    outB.drain();
    // Another 1000 datagrams at C after the delete show that forwarding to the remaining target
    // goes on. They also give B time to emit anything stray.
    const size_t before = receivedByC.load();
    ASSERT_TRUE(waitUntil([&] { return receivedByC.load() > before + 1000; }));
    // Order: stop the flood, drain the main executor, then stop C's reader. B must have sent
    // nothing since the earlier discard.
    flooding = false;
    flood.join();
    drain();
    reading = false;
    readerC.join();
    EXPECT_EQ(outB.drain(), 0u);
}

// P, of type 2, collects presence items in groupAliases. S's affinities name only "other", so S
// gets no item in P.
TEST_F(EngineGroupsTest, PresenceItemsOfGroups) {
    nlohmann::json p = rawGroup("P", freePort(), freePort());
    p["type"] = 2;
    create(p);
    create(rawGroup("R", freePort(), freePort()));
    nlohmann::json elsewhere = rawGroup("S", freePort(), freePort());
    elsewhere["presenceGroupAffinities"] = {"other"};
    create(elsewhere);
    engine->joinGroup("R");
    ASSERT_TRUE(groups.waitFor("onGroupConnected"));
    // Two drains, so that main-executor work queued while the first one ran is also done before
    // the items are read.
    drain();
    drain();
    std::map<std::string, uint16_t> items;
    onMain([&] {
        for (const auto& item : engine->findGroup("P")->getMyPresence().groupAliases) {
            items[item.groupId] = item.status;
        }
    });
    // P's own item (created, not joined), R joined and connected, S none.
    EXPECT_EQ(items, (std::map<std::string, uint16_t>{{"P", 0}, {"R", 3}}));

    // R's item leaves P's list once R is deleted.
    engine->deleteGroup("R");
    drain();
    items.clear();
    onMain([&] {
        for (const auto& item : engine->findGroup("P")->getMyPresence().groupAliases) {
            items[item.groupId] = item.status;
        }
    });
    EXPECT_EQ(items, (std::map<std::string, uint16_t>{{"P", 0}}));
}

// A presence group that connects has every group announce itself to it again,
// also groups created before it existed.
TEST_F(EngineGroupsTest, PresenceGroupConnectRefreshesEveryGroup) {
    // R is created before P exists. P lists only itself until it connects; R then appears with
    // status 0 because it is not joined.
    create(rawGroup("R", freePort(), freePort()));
    nlohmann::json p = rawGroup("P", freePort(), freePort());
    p["type"] = 2;
    create(p);
    // Reads P's items on the main executor, freshly on each call.
    auto items = [&] {
        std::map<std::string, uint16_t> out;
        onMain([&] {
            for (const auto& item : engine->findGroup("P")->getMyPresence().groupAliases) {
                out[item.groupId] = item.status;
            }
        });
        return out;
    };
    EXPECT_EQ(items(), (std::map<std::string, uint16_t>{{"P", 0}}));
    engine->joinGroup("P");
    ASSERT_TRUE(groups.waitFor("onGroupConnected"));
    drain();
    drain();
    EXPECT_EQ(items(), (std::map<std::string, uint16_t>{{"P", 3}, {"R", 0}}));
}

// Each failure is raised under the group id given as the first argument, but the detail's id stays
// empty. Malformed documents for an existing group get -3; an unknown group gets -6 even with a
// well-formed document.
TEST_F(EngineGroupsTest, ReconfigurationOutcomes) {
    create(rawGroup("g", freePort(), freePort()));
    groups.clear();
    engine->reconfigureGroup("g", "");
    engine->reconfigureGroup("g", "{");
    const std::string tooDeep = R"({"type":3,"id":"g","_attached":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    engine->reconfigureGroup("g", tooDeep.c_str());
    engine->reconfigureGroup("nobody", rawGroup("nobody", 1, 2).dump().c_str());
    drain();
    std::vector<std::string> seen;
    for (const auto& e : groups.events()) {
        seen.push_back(e.name + " " + e.id + " " + e.detail);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"(onGroupReconfigurationFailed g {"id":"","status":-3})",
                                              R"(onGroupReconfigurationFailed g {"id":"","status":-3})",
                                              R"(onGroupReconfigurationFailed g {"id":"","status":-3})",
                                              R"(onGroupReconfigurationFailed nobody {"id":"","status":-6})"}));
}

// Encoder number 4242 is refused at creation: the only event is onGroupCreateFailed with -9, and
// one Error line names the encoder.
TEST_F(EngineGroupsTest, AudioEncoderChecks) {
    TestSupport::LogCapture capture;
    nlohmann::json a = rawGroup("a", freePort(), freePort());
    a["type"] = 1;
    a["txAudio"]["encoder"] = 4242;
    create(a);
    ASSERT_EQ(groups.names(), std::vector<std::string>{"onGroupCreateFailed"});
    EXPECT_EQ(groups.events()[0].detail, R"({"id":"a","status":-9})");
    EXPECT_EQ(capture.count(ILogger::Error, "Engine", "encoder 4242 is not supported on this platform"), 1u);
}

// Counts ticks and the references the engine takes. The counters are atomic because timer
// callbacks and test reads overlap. Pre-tick and post-tick are ignored.
class CountingRegistrant : public IHighResTimerNotification {
public:
    void onHighResTimerPreTick(uint64_t, uint64_t, uint64_t) override {}
    void onHighResTimerTick(uint64_t, uint64_t) override { ++ticks; }
    void onHighResTimerPostTick(uint64_t, uint64_t, uint64_t) override {}
    void addHighResTimerRef() override { ++refs; }
    void releaseHighResTimerRef() override { --refs; }
    std::atomic<int> ticks{0};
    std::atomic<int> refs{0};
};

TEST_F(EngineGroupsTest, CoreTimers) {
    // The count of HRT threads from before registration, so that later checks count only the
    // threads these registrations add.
    const size_t baseline = threadsNamed("HRT");
    CountingRegistrant a, b, fast;
    // a is registered twice at the same interval yet holds one reference. fast's interval is a
    // tenth of the others', so it is expected past 5 ticks while a and b pass 1.
    engine->registerForHighResTimer(&a, 100000000);
    engine->registerForHighResTimer(&a, 100000000);
    engine->registerForHighResTimer(&b, 100000000);
    engine->registerForHighResTimer(&fast, 10000000);
    EXPECT_EQ(a.refs, 1);
    // Both intervals tick on one thread.
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("HRT") == baseline + 1; }));
    EXPECT_TRUE(waitUntil([&] { return a.ticks > 1 && b.ticks > 1 && fast.ticks > 5; }));

    // Unregistered: not called again, while the other interval goes on.
    engine->unregisterFromHighResTimer(&fast, 10000000);
    EXPECT_EQ(fast.refs, 0);
    // Snapshots: fast must stay at its count while a gains at least two more ticks, which shows
    // the shared thread still runs.
    const int fastTicks = fast.ticks;
    const int aTicks = a.ticks;
    EXPECT_TRUE(waitUntil([&] { return a.ticks > aTicks + 1; }));
    EXPECT_EQ(fast.ticks, fastTicks);
    EXPECT_EQ(threadsNamed("HRT"), baseline + 1);
    // After a leaves, b shares the same interval and must keep ticking, so the interval runs on
    // while one registrant remains.
    engine->unregisterFromHighResTimer(&a, 100000000);
    EXPECT_EQ(a.refs, 0);
    const int bTicks = b.ticks;
    EXPECT_TRUE(waitUntil([&] { return b.ticks > bTicks; }));
    engine->unregisterFromHighResTimer(&b, 100000000);
    // With the last registrant gone, the HRT thread ends.
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("HRT") == baseline; }));

    // The stop ends every core timer still in use.
    CountingRegistrant kept;
    // kept is never unregistered; stop is expected to end its thread anyway.
    engine->registerForHighResTimer(&kept, 20000000);
    EXPECT_TRUE(waitUntil([&] { return threadsNamed("HRT") == baseline + 1; }));
    // Not started: nothing registers, no reference is taken.
    engine->stop();
    EXPECT_EQ(threadsNamed("HRT"), baseline);
    CountingRegistrant late;
    engine->registerForHighResTimer(&late, 100000000);
    EXPECT_EQ(late.refs, 0);
    EXPECT_EQ(threadsNamed("HRT"), baseline);
}

// With tuning.maxActiveRtpProcessors 1, the first talker gets the one
// processor; every packet of a second talker then counts an allocation
// failure while the first keeps being received, and the status report shows
// the one active processor and the denials.
TEST(EngineAdmissionTest, TheProcessorLimitHoldsAcrossTalkers) {
    // Uses its own engine rather than the fixture, because the policy adds a processor limit of 1,
    // a 50 ms housekeeper and a status report rewritten every second with memory detail.
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string reportFile = scratch.path() + "/report.json";
    Engine engine;
    engine.performInitialization();
    nlohmann::json p;
    p["dataDirectory"] = scratch.path();
    p["security"]["certificate"]["certificate"] = "cert-text";
    p["security"]["certificate"]["key"] = "key-text";
    p["internals"]["watchdog"]["enabled"] = false;
    p["internals"]["tuning"]["maxActiveRtpProcessors"] = 1;
    p["internals"]["housekeeperIntervalMs"] = 50;
    p["statusReport"]["enabled"] = true;
    p["statusReport"]["fileName"] = reportFile;
    p["statusReport"]["intervalSecs"] = 1;
    p["statusReport"]["includeMemoryDetail"] = true;
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
    RecordingGroupNotifications events;
    engine.setGroupNotificationSubscriber(&events);
    ASSERT_TRUE(engine.start());
    // The process-wide count of live processors before the group exists; it is checked at +1
    // during traffic and back at this value after cleanup.
    const int32_t before = InboundRtpProcessor::getLiveCount();

    const int port = freePort();
    nlohmann::json audio = rawGroup("admission", port, freePort());
    audio["type"] = 1;
    audio["txAudio"]["encoder"] = 1;
    audio["audio"]["outputId"] = -1;
    // The first talker stays active however slowly the test runs.
    audio["rtpProfile"]["inboundProcessorInactivityMs"] = 600000;
    engine.createGroup(audio.dump().c_str());
    engine.joinGroup("admission");
    ASSERT_TRUE(events.waitFor("onGroupConnected"));

    const auto onMain = [&](const std::function<void()>& fn) {
        engine.getMainExecutor()->submitAndWait("test", fn);
    };
    Socket sender;
    // Builds a 172-byte RTP packet: 0x80 (version 2), payload type 0, sequence big-endian in bytes
    // 2-3, and a timestamp whose low two bytes equal the sequence. The SSRC is big-endian in bytes
    // 8-11, so 0xAAAA gives 00 00 AA AA; 160 bytes of 0xFF follow.
    const auto packet = [](uint32_t ssrc, uint16_t sequence) {
        Bytes b = {0x80, 0, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 0, 0,
                   static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), static_cast<uint8_t>(ssrc >> 24),
                   static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
        b.resize(12 + 160, 0xFF);
        return b;
    };
    uint64_t failures = 0;
    uint16_t sequence = 0;
    // Each poll sends one packet from 0xAAAA, and 0xBBBB joins from the second poll on, so
    // 0xAAAA's first packet goes out before any of 0xBBBB's. Failures are read from the group's
    // health on the main executor; polling ends at 5.
    ASSERT_TRUE(waitUntil([&] {
        ++sequence;
        sender.sendTo(port, packet(0xAAAA, sequence));
        if (sequence > 1) {
            sender.sendTo(port, packet(0xBBBB, sequence));
        }
        onMain([&] {
            if (Group* g = engine.findGroup("admission")) {
                failures = g->getHealth().inboundRtpProcessorAllocationFailures;
            }
        });
        return failures >= 5;
    }));
    // 0xAAAA holds the one processor and 0xBBBB none, and only one inbound source is counted.
    onMain([&] {
        Group* g = engine.findGroup("admission");
        ASSERT_NE(g, nullptr);
        EXPECT_NE(g->findInboundRtpProcessor(0xAAAA, false), nullptr);
        EXPECT_EQ(g->findInboundRtpProcessor(0xBBBB, false), nullptr);
        EXPECT_EQ(g->getInboundCount(), 1u);
    });
    EXPECT_EQ(InboundRtpProcessor::getLiveCount(), before + 1);

    nlohmann::json processors;
    // Before the report is first written, or while it is being rewritten, parsing throws and the
    // poll retries. A report without memory.rtpProcessors yields null rather than an object, which
    // also retries.
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream in(reportFile);
        std::stringstream text;
        text << in.rdbuf();
        try {
            processors = nlohmann::json::parse(text.str())["memory"]["rtpProcessors"];
        } catch (const std::exception&) {
            return false;
        }
        return processors.is_object() && processors["allocationsDenied"].get<uint64_t>() >= 5;
    })) << processors.dump();
    // The limit is one, one allocation was allowed and one object is active, beside at least five
    // denials.
    EXPECT_EQ(processors["maxActiveObjects"], 1);
    EXPECT_EQ(processors["activeObjects"], 1);
    EXPECT_EQ(processors["allocationsAllowed"], 1);

    // Delete, stop and cleanup release the processor, so the live count returns to its value from
    // before.
    engine.deleteGroup("admission");
    engine.stop();
    engine.performCleanup();
    EXPECT_EQ(InboundRtpProcessor::getLiveCount(), before);
}

}  // namespace
