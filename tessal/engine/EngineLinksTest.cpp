// The engine's router links against the test router on loopback: a raw group
// behind the router bridged with a direct one, link events to the Keltohub
// subscriber, the mission id, link sharing and its deferred stop, and the
// multicast failover and its way back.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/IKeltohubNotifications.h"
#include "tessal/engine/testing/RawGroupJsonForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/transport/link/Leaf.h"
#include "tessal/transport/testing/LeafForTests.h"
#include "tessal/transport/testing/TestRouter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Socket = TestSupport::LoopbackSocket;
using TestSupport::freePort;
using TestSupport::TestRouter;
constexpr int kLinkPatienceMs = 60000;

template <typename Predicate>
bool eventually(Predicate p, int ms = kLinkPatienceMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RecordingKeltohubNotifications : public IKeltohubNotifications {
public:
    struct Event {
        std::string name, host, detail;
        uint32_t rtMs = 0, rating = 0;
    };
    void onKhLeafConnecting(const char* id, const char* detail) override { add({"connecting", id, detail}); }
    void onKhLeafPausingConnectionAttempt(const char* id, const char* detail) override {
        add({"pausing", id, detail});
    }
    void onKhLeafConnected(const char* id, const char* detail) override { add({"connected", id, detail}); }
    void onKhLeafDisconnected(const char* id, const char* detail) override { add({"disconnected", id, detail}); }
    void onKhLeafRoundtripReport(const char* id, uint32_t rtMs, uint32_t rating, const char* detail) override {
        add({"roundtrip", id, detail, rtMs, rating});
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> guard(_lock);
        return _events;
    }
    std::vector<Event> named(const std::string& name) {
        std::vector<Event> out;
        for (const Event& e : events()) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

private:
    void add(Event e) {
        std::lock_guard<std::mutex> guard(_lock);
        _events.push_back(std::move(e));
    }
    std::mutex _lock;
    std::vector<Event> _events;
};

using EngineTestSupport::rawGroup;

// A router entry as an operator writes it: host and port apart, so that the
// connection detail's peer reads "127.0.0.1:<port>".
nlohmann::json routerEntryJson(const TestRouter& router, TestRouter::Server_t server) {
    ConfigurationObjects::Keltohub entry = TestSupport::routerEntry(router, server);
    entry.host.address = "127.0.0.1";
    entry.host.port = router.port(server);
    entry.protocol = server == TestRouter::svQuic
                         ? ConfigurationObjects::Keltohub::ptQuic
                         : (server == TestRouter::svWebSocket ? ConfigurationObjects::Keltohub::ptWss
                                                              : ConfigurationObjects::Keltohub::ptTcp);
    nlohmann::json j = entry;
    return j;
}

Bytes pattern(size_t size, uint32_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    }
    return b;
}

class EngineLinksTest : public ::testing::Test {
protected:
    void SetUp() override { startEngine(nlohmann::json::object()); }
    void TearDown() override { stopEngine(); }

    void startEngine(const nlohmann::json& extra) {
        engine = new Engine();
        engine->performInitialization();
        nlohmann::json p;
        p["dataDirectory"] = scratch.path();
        p["security"]["certificate"]["certificate"] = "cert-text";
        p["security"]["certificate"]["key"] = "key-text";
        p["internals"]["watchdog"]["enabled"] = false;
        p.merge_patch(extra);
        ASSERT_TRUE(engine->setPolicy(p.dump().c_str()));
        engine->setGroupNotificationSubscriber(&groups);
        engine->setKeltohubNotificationSubscriber(&links);
        ASSERT_TRUE(engine->start());
    }
    void stopEngine() {
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
            engine = nullptr;
        }
    }
    void drain() { engine->getMainExecutor()->submitAndWait("drain", [] {}); }
    void onMain(const std::function<void()>& fn) { engine->getMainExecutor()->submitAndWait("test", fn); }
    void create(const nlohmann::json& g) {
        engine->createGroup(g.dump().c_str());
        drain();
    }
    size_t sharedLinks() {
        size_t n = 0;
        onMain([&] { n = engine->getSharedLinks().size(); });
        return n;
    }
    // Group events of one name and group, their details parsed.
    std::vector<nlohmann::json> details(const std::string& name, const std::string& id) {
        std::vector<nlohmann::json> out;
        for (const auto& e : groups.events()) {
            if (e.name == name && e.id == id) {
                out.push_back(e.detail.empty() ? nlohmann::json() : nlohmann::json::parse(e.detail));
            }
        }
        return out;
    }
    bool waitForDetails(const std::string& name, const std::string& id, size_t n) {
        return eventually([&] { return details(name, id).size() >= n; });
    }
    nlohmann::json linkedGroup(const std::string& id, const TestRouter& router, TestRouter::Server_t server) {
        nlohmann::json g = rawGroup(id, freePort(), freePort());
        g["keltohubs"] = nlohmann::json::array({routerEntryJson(router, server)});
        return g;
    }

    // Outlives the engine: the links' threads log until TearDown stops it.
    TestSupport::LogCapture log;
    TestSupport::ScratchDirectory scratch;
    Engine* engine = nullptr;
    TestSupport::RecordingGroupNotifications groups;
    RecordingKeltohubNotifications links;
};

// Direct raw group A bridged with raw group L behind the router: what
// reaches A leaves on L's stream at the router byte for byte, and what the
// router injects into L's stream leaves A; the link's events reach the
// Keltohub subscriber.
TEST_F(EngineLinksTest, DirectGroupBridgedWithAGroupBehindTheRouter) {
    Socket tap;
    TestRouter::Options options;
    options.streamMode = TestRouter::smTap;
    options.tapPort = tap.port();
    options.injectStreams = {"L"};
    TestRouter router(options);
    ASSERT_TRUE(router.start());

    Socket atA, sender;
    const int aRx = freePort();
    create(rawGroup("A", aRx, atA.port()));
    create(linkedGroup("L", router, TestRouter::svTls));
    engine->createBridge(R"({"id":"b","groups":["A","L"]})");
    engine->joinGroup("A");
    engine->joinGroup("L");

    ASSERT_TRUE(waitForDetails("onGroupConnected", "L", 1));
    EXPECT_EQ(details("onGroupJoined", "L").size(), 1u);
    const nlohmann::json connected = details("onGroupConnected", "L")[0]["groupConnectionDetail"];
    EXPECT_EQ(connected["connectionType"], 2);
    EXPECT_EQ(connected["peer"], "127.0.0.1:" + std::to_string(router.port(TestRouter::svTls)));
    ASSERT_TRUE(waitForDetails("onGroupConnected", "A", 1));

    ASSERT_TRUE(eventually([&] { return !links.named("connected").empty(); }));
    ASSERT_FALSE(links.named("connecting").empty());
    const auto up = links.named("connected")[0];
    EXPECT_EQ(up.host, "127.0.0.1");
    EXPECT_EQ(up.detail.find(' '), std::string::npos) << up.detail;
    EXPECT_EQ(nlohmann::json::parse(up.detail)["keltohubConnectionDetail"]["protocol"], "tcp");

    constexpr int kCount = 1000;
    for (int i = 0; i < kCount; ++i) {
        const Bytes sent = pattern(1 + static_cast<size_t>(i) % 1200, static_cast<uint32_t>(i));
        ASSERT_TRUE(sender.sendTo(aRx, sent));
        ASSERT_EQ(tap.receive(), sent) << "datagram " << i;
    }
    for (int i = 0; i < kCount; ++i) {
        const Bytes sent = pattern(1 + static_cast<size_t>(i) % 1200, static_cast<uint32_t>(5000 + i));
        ASSERT_TRUE(sender.sendTo(router.injectPort(0), sent));
        ASSERT_EQ(atA.receive(), sent) << "injected " << i;
    }
}

TEST_F(EngineLinksTest, MissionIdTravelsWithTheRegistration) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    struct Case {
        const char* mission;  // null: none given
        std::string expected;
    };
    int n = 0;
    for (const Case& c : std::vector<Case>{{"m1", "m1"}, {nullptr, "{00000000-0000-0000-0000-000000000000}"}}) {
        const std::string id = "L" + std::to_string(n++);
        engine->setMissionId(c.mission);
        std::string stored;
        onMain([&] { stored = engine->getMissionId(); });
        EXPECT_EQ(stored, c.expected);
        create(linkedGroup(id, router, TestRouter::svTls));
        engine->joinGroup(id.c_str());
        ASSERT_TRUE(router.waitFor([&] {
            for (const auto& conn : router.connections()) {
                for (const auto& s : conn.streams) {
                    if (s.streamId == id) {
                        return s.missionId == c.expected;
                    }
                }
            }
            return false;
        }, kLinkPatienceMs)) << id;
    }
}

// The round-trip report: its two numbers as unsigned 32-bit values, a text
// in their place a type error that posts nothing.
TEST_F(EngineLinksTest, RoundtripReportNumbersAndTheirTypeError) {
    const nlohmann::json good = {{"keltohubConnectionDetail", {{"rtMs", 42}, {"rating", 90}, {"host", "h"}}}};
    engine->onLeafRoundtripReport(nullptr, nullptr, &good);
    const nlohmann::json text = {{"keltohubConnectionDetail", {{"rtMs", "42"}, {"rating", 90}}}};
    try {
        engine->onLeafRoundtripReport(nullptr, nullptr, &text);
        ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos) << e.what();
    }
    const nlohmann::json missing = {{"other", 1}};
    EXPECT_THROW(engine->onLeafRoundtripReport(nullptr, nullptr, &missing), nlohmann::json::type_error);
    drain();
    const auto reports = links.named("roundtrip");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rtMs, 42u);
    EXPECT_EQ(reports[0].rating, 90u);
    EXPECT_EQ(reports[0].detail, good.dump());
}

// Equal clusters share one link and one connection; any difference gets its
// own. The link outlives a quick leave and rejoin, stops 5 s after its last
// group left, and goes with the deletion of its last group.
TEST_F(EngineLinksTest, GroupsOfOneClusterShareALink) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    nlohmann::json g1 = linkedGroup("s1", router, TestRouter::svTls);
    nlohmann::json g2 = linkedGroup("s2", router, TestRouter::svTls);
    nlohmann::json g3 = linkedGroup("s3", router, TestRouter::svTls);
    g3["keltohubs"][0]["sni"] = "localhost";
    for (const auto& g : {g1, g2, g3}) {
        create(g);
    }
    EXPECT_EQ(sharedLinks(), 2u);
    engine->joinGroup("s1");
    engine->joinGroup("s2");
    ASSERT_TRUE(router.waitFor([&] {
        auto c = router.lastConnection(TestRouter::svTls);
        return c && c->streams.size() == 2;
    }, kLinkPatienceMs));
    EXPECT_EQ(router.connectionsOpened(TestRouter::svTls), 1u);
    engine->joinGroup("s3");
    ASSERT_TRUE(waitForDetails("onGroupConnected", "s3", 1));
    EXPECT_EQ(router.connectionsOpened(TestRouter::svTls), 2u);

    // Out and back within the 5 s: the same connection carries it.
    engine->leaveGroup("s3");
    engine->joinGroup("s3");
    ASSERT_TRUE(waitForDetails("onGroupConnected", "s3", 2));
    EXPECT_EQ(router.connectionsOpened(TestRouter::svTls), 2u);

    // Left for good: the housekeeping stops it a little after 5 s.
    engine->leaveGroup("s3");
    ASSERT_TRUE(eventually([&] { return log.count(ILogger::Debug, "Engine", "housekeeper stopping unicast link") == 1; }));
    ASSERT_TRUE(router.waitFor([&] { return router.connectionsOpen(TestRouter::svTls) == 1; }, kLinkPatienceMs));

    // The last group of a running link deleted: the link goes at once.
    engine->deleteGroup("s1");
    drain();
    EXPECT_EQ(sharedLinks(), 2u);
    EXPECT_EQ(router.connectionsOpen(TestRouter::svTls), 1u);
    engine->deleteGroup("s2");
    drain();
    EXPECT_EQ(sharedLinks(), 1u);
    EXPECT_TRUE(router.waitFor([&] { return router.connectionsOpen(TestRouter::svTls) == 0; }, kLinkPatienceMs));
}

// A link's two receive pools both get the policy's buffer limits: the
// message pool's active limit is what bounds the messages a router can make
// the link hold while its queue is busy.
TEST_F(EngineLinksTest, BothReceivePoolsOfALinkAreLimited) {
    stopEngine();
    startEngine({{"internals", {{"tuning", {{"maxActiveBufferObjects", 123}}}}}});
    TestRouter router;
    ASSERT_TRUE(router.start());
    create(linkedGroup("p", router, TestRouter::svTls));
    onMain([&] {
        ASSERT_EQ(engine->getSharedLinks().size(), 1u);
        Leaf* leaf = engine->getSharedLinks().front();
        for (BufferPool* pool : {&leaf->getMessageBufferPool(), &leaf->getPacketReceivePool()}) {
            PoolStats stats;
            pool->getStats(stats);
            EXPECT_EQ(stats.maxActiveObjects, 123u);
            EXPECT_EQ(stats.maxPooledObjects, 0u);
        }
    });
}

// A group with only "keltohubs" gets the cluster class's time-outs whatever
// the policy's internals say; those fill only what is left at 0.
TEST_F(EngineLinksTest, KeltohubsOnlyClusterTimeouts) {
    stopEngine();
    startEngine({{"internals", {{"khConnectionTimeoutSecs", 9}, {"khTransactionTimeoutMs", 7777}}}});
    TestRouter router;
    ASSERT_TRUE(router.start());
    nlohmann::json g = linkedGroup("t", router, TestRouter::svTls);
    g["keltohubs"][0].erase("connectionTimeoutSecs");
    create(g);
    ConfigurationObjects::KeltohubCluster expected;
    expected.keltohubs.push_back(g["keltohubs"][0].get<ConfigurationObjects::Keltohub>());
    expected.keltohubs[0].connectionTimeoutSecs = 5;
    expected.keltohubs[0].transactionTimeoutMs = 10000;
    ConfigurationObjects::KeltohubCluster policyValues = expected;
    policyValues.keltohubs[0].connectionTimeoutSecs = 9;
    policyValues.keltohubs[0].transactionTimeoutMs = 7777;
    onMain([&] {
        ASSERT_EQ(engine->getSharedLinks().size(), 1u);
        Leaf* leaf = engine->getSharedLinks().front();
        EXPECT_TRUE(leaf->matchesCluster(expected));
        EXPECT_FALSE(leaf->matchesCluster(policyValues));
    });
}

}  // namespace

namespace {

// A linked group with failover: the router drops the link and refuses the
// stream again, the group goes direct after multicastFailoverSecs, keeps its
// one direct connection through a further loss, and leaves it when the
// stream is back.
TEST_F(EngineLinksTest, MulticastFailoverAndBack) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    Socket atF, sender;
    const int fRx = freePort();
    nlohmann::json g = rawGroup("F", fRx, atF.port());
    g["keltohubs"] = nlohmann::json::array({routerEntryJson(router, TestRouter::svTls)});
    g["enableMulticastFailover"] = true;
    // Longer than the link's pause before it reconnects after a drop (two
    // back-off steps, up to 2998 ms) and its registration: the refusal must
    // come while the group still waits on the link, or, the group being direct
    // by then, it is rightly not reported.
    g["multicastFailoverSecs"] = 6;
    create(g);
    engine->joinGroup("F");
    ASSERT_TRUE(waitForDetails("onGroupConnected", "F", 1));
    EXPECT_EQ(details("onGroupConnected", "F")[0]["groupConnectionDetail"]["connectionType"], 2);

    const auto refuseAndDrop = [&](const char* result) {
        TestRouter::Faults faults;
        faults.registrationResult = result;
        router.setFaults(faults);
        ASSERT_TRUE(router.close(router.lastConnection(TestRouter::svTls)->id));
    };
    const auto reasons = [&] {
        std::vector<std::string> out;
        for (const auto& d : details("onGroupDisconnected", "F")) {
            out.push_back(d["groupConnectionDetail"].value("reason", ""));
        }
        return out;
    };
    const char* kFailingOver = "failing over to multicast operation";

    refuseAndDrop("Busy");
    ASSERT_TRUE(waitForDetails("onGroupDisconnected", "F", 2));
    EXPECT_EQ(reasons(), (std::vector<std::string>{"NoLink", "GeneralDenial"}));
    ASSERT_TRUE(waitForDetails("onGroupConnected", "F", 2));
    const nlohmann::json direct = details("onGroupConnected", "F")[1]["groupConnectionDetail"];
    EXPECT_EQ(direct["connectionType"], 1);
    EXPECT_EQ(direct["asFailover"], true);
    EXPECT_EQ(log.countContaining(ILogger::Debug, kFailingOver), 1u);

    // Traffic goes direct, both ways.
    const Bytes out = pattern(100, 1);
    engine->sendGroupRaw("F", new uint8_t[out.size()]{}, out.size(), "{}");
    EXPECT_EQ(atF.receive().size(), out.size());
    ASSERT_TRUE(sender.sendTo(fRx, pattern(50, 2)));
    ASSERT_TRUE(groups.waitFor("onGroupRawReceived", 1, std::chrono::milliseconds(kLinkPatienceMs)));

    // Lost and refused again while direct: the failover falls due and keeps
    // the connection it has.
    const size_t refusedBefore = router.messages(TestSupport::RouterWire::tRegisterStreamRequest).size();
    refuseAndDrop("Busy");
    ASSERT_TRUE(router.waitFor([&] {
        return router.messages(TestSupport::RouterWire::tRegisterStreamRequest).size() > refusedBefore;
    }, kLinkPatienceMs));
    ASSERT_TRUE(eventually([&] { return log.countContaining(ILogger::Debug, kFailingOver) == 2; }));
    drain();
    EXPECT_EQ(details("onGroupConnected", "F").size(), 2u);
    EXPECT_EQ(details("onGroupConnectFailed", "F").size(), 0u);
    EXPECT_EQ(details("onGroupDisconnected", "F").size(), 2u);  // not current: not reported

    // Back on the link: the direct path reports its end and its port is free.
    refuseAndDrop("OK");
    ASSERT_TRUE(waitForDetails("onGroupConnected", "F", 3));
    EXPECT_EQ(details("onGroupConnected", "F")[2]["groupConnectionDetail"]["connectionType"], 2);
    const auto gone = details("onGroupDisconnected", "F");
    ASSERT_EQ(gone.size(), 3u);
    EXPECT_EQ(gone[2]["groupConnectionDetail"]["connectionType"], 1);
    Socket rebound(fRx);
    EXPECT_EQ(rebound.port(), fRx);
}

// A quick leave and rejoin: the "Unregistered" of the first join arrives
// after the second registered and changes nothing.
TEST_F(EngineLinksTest, LateUnregisteredOfAnEarlierJoinChangesNothing) {
    TestRouter router;
    ASSERT_TRUE(router.start());
    create(linkedGroup("Q", router, TestRouter::svTls));
    engine->joinGroup("Q");
    ASSERT_TRUE(waitForDetails("onGroupConnected", "Q", 1));
    groups.clear();
    engine->leaveGroup("Q");
    engine->joinGroup("Q");
    ASSERT_TRUE(waitForDetails("onGroupConnected", "Q", 1));
    drain();
    for (const auto& d : details("onGroupDisconnected", "Q")) {
        EXPECT_EQ(d.dump().find("Unregistered"), std::string::npos) << d.dump();
    }
    // Still connected: a send leaves on the stream.
    const size_t before = router.messages(TestSupport::RouterWire::tForwardStreamMessage).size();
    engine->sendGroupRaw("Q", new uint8_t[3]{1, 2, 3}, 3, "{}");
    EXPECT_TRUE(router.waitFor([&] { return router.messages(TestSupport::RouterWire::tForwardStreamMessage).size() > before; },
                               kLinkPatienceMs));
}

}  // namespace

namespace {

// A presence group behind the router: its descriptor reaches the router as
// JSON and a zero byte, encrypted with the group key.
TEST_F(EngineLinksTest, PresenceDescriptorOnTheLink) {
    Socket tap;
    TestRouter::Options options;
    options.streamMode = TestRouter::smTap;
    options.tapPort = tap.port();
    TestRouter router(options);
    ASSERT_TRUE(router.start());
    nlohmann::json g = linkedGroup("P", router, TestRouter::svTls);
    g["type"] = 2;
    g["cryptoPassword"] = std::string(64, 'a');
    create(g);
    engine->joinGroup("P");
    ASSERT_TRUE(waitForDetails("onGroupConnected", "P", 1));
    engine->updatePresenceDescriptor("P", R"({"comment":"on the link"})", true);

    // The first descriptor went when the stream connected; the forced one
    // carries the comment.
    nlohmann::json descriptor;
    ASSERT_TRUE(eventually([&] {
        const Bytes sealed = tap.receive();
        if (sealed.empty()) {
            return false;
        }
        Bytes clear(sealed.size());
        size_t n = 0;
        onMain([&] { n = engine->findGroup("P")->getDecryptor()->transform(sealed.data(), sealed.size(), 0, clear.data()); });
        if (n == 0 || clear[n - 1] != 0) {
            ADD_FAILURE() << "not a descriptor and its zero byte";
            return true;
        }
        descriptor = nlohmann::json::parse(std::string(clear.begin(), clear.begin() + static_cast<long>(n) - 1));
        return descriptor.value("comment", "") == "on the link";
    }));
    EXPECT_EQ(descriptor["comment"], "on the link");
}

}  // namespace
