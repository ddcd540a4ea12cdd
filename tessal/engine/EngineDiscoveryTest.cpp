// The engine's side of discovery: assets becoming groups and going again,
// node events, the manager's set-up and the advertising of joined groups.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/sys/LogArgs.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/discovery/DiscoveryManager.h"
#include "tessal/discovery/IDiscoveryListener.h"
#include "tessal/engine/Engine.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"

namespace {

using TestSupport::RecordingGroupNotifications;

class EngineDiscoveryTest : public ::testing::Test {
protected:
    void startEngine(const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json p;
        p["dataDirectory"] = scratch.path();
        p["security"]["certificate"]["certificate"] = "cert-text";
        p["security"]["certificate"]["key"] = "key-text";
        p["internals"]["watchdog"]["enabled"] = false;
        p["timelines"]["enabled"] = false;
        p.merge_patch(extra);
        engine = new Engine();
        engine->performInitialization();
        ASSERT_TRUE(engine->setPolicy(p.dump().c_str()));
        ASSERT_TRUE(engine->start());
        engine->setGroupNotificationSubscriber(&subscriber);
    }
    void TearDown() override {
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            delete engine;
        }
    }
    IDiscoveryListener* listener() { return engine; }
    void drain() { engine->getMainExecutor()->submitAndWait("drain", [] {}); }
    bool hasGroup(const std::string& id) {
        bool found = false;
        engine->getMainExecutor()->submitAndWait("hasGroup", [&] { found = engine->findGroup(id) != nullptr; });
        return found;
    }
    // The subscriber's events of these names, as "name:id".
    std::vector<std::string> delivered() {
        std::vector<std::string> out;
        for (const auto& e : subscriber.events()) {
            if (e.name.find("Asset") != std::string::npos || e.name == "onGroupCreated" ||
                e.name == "onGroupDeleted" || e.name.find("Node") != std::string::npos) {
                out.push_back(e.name + ":" + e.id);
            }
        }
        return out;
    }

    TestSupport::ScratchDirectory scratch;
    Engine* engine = nullptr;
    RecordingGroupNotifications subscriber;
};

TEST_F(EngineDiscoveryTest, AssetsBecomeGroupsAndOnlyTheirOwnGroupsGo) {
    startEngine();
    TestSupport::LogCapture log;
    ASSERT_TRUE(engine->getDiscoveryManager() != nullptr);

    engine->createGroup(R"({"id":"app","type":3})");
    ASSERT_TRUE(subscriber.waitFor("onGroupCreated"));
    subscriber.clear();

    listener()->onAssetDiscovered("a1", R"({"id":"a1","type":3,"name":"from a gateway"})");
    listener()->onAssetDiscovered("a1", R"({"id":"a1","type":3})");  // exists by now: refused
    listener()->onAssetDiscovered("bad", "");
    listener()->onAssetDiscovered("app", R"({"id":"app","type":3})");  // the application's id
    listener()->onAssetRediscovered("a1", R"({"id":"a1","type":3})");
    listener()->onAssetRediscovered("zz", R"({"id":"zz","type":3})");
    drain();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"onGroupAssetDiscovered:a1", "onGroupCreated:a1",
                                                     "onGroupAssetRediscovered:a1"}));
    // Assets come from the network: each line at most once a second, so the
    // second refusal of an existing group is held back for the next line.
    EXPECT_EQ(log.countContaining(ILogger::Warning, "onGroupAssetDiscovered: a1 already exists as a group (1 since"),
              1u);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "onGroupAssetDiscovered: app"), 0u);
    EXPECT_EQ(log.countContaining(ILogger::Error, "onGroupAssetDiscovered: bad"), 1u);
    EXPECT_EQ(log.count(ILogger::Warning, "Engine",
                        "onGroupAssetRediscovered: zz for an unknown group! (1 since the last report)"),
              1u);

    // The asset of the application's id goes: its group stays. The asset
    // made into a group goes with its group.
    subscriber.clear();
    listener()->onAssetUndiscovered("app", R"({"id":"app","type":3})");
    listener()->onAssetUndiscovered("a1", R"({"id":"a1","type":3})");
    ASSERT_TRUE(subscriber.waitFor("onGroupDeleted"));
    drain();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"onGroupAssetUndiscovered:a1", "onGroupDeleted:a1"}));
    EXPECT_TRUE(hasGroup("app"));
    EXPECT_FALSE(hasGroup("a1"));

    // Deleted by the application meanwhile, then a group of the same id made
    // by it: the asset's departure leaves that one alone too.
    listener()->onAssetDiscovered("a2", R"({"id":"a2","type":3})");
    drain();
    engine->deleteGroup("a2");
    engine->createGroup(R"({"id":"a2","type":3})");
    drain();
    subscriber.clear();
    listener()->onAssetUndiscovered("a2", R"({"id":"a2","type":3})");
    drain();
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(hasGroup("a2"));
}

// A gateway's document may put any bytes in a talk group's id. The group made
// from it keeps the id as it came in its events; every line about it, the
// group's, its connection's and the engine's, at every level, shows it in
// printable ASCII. The group is created, joined, receives and sends, reports,
// is rediscovered, left and deleted, with the packet trace on. A configured
// id of non-ASCII text and a backslash reads escaped the same way, also in the
// argument line of its creation.
TEST_F(EngineDiscoveryTest, GroupIdsOfAnyBytesAreShownPrintableAndCarriedUnchanged) {
    const std::string id = "odd\n\x01\xc3\xbf";
    const std::string shown = "odd\\x0a\\x01\\xc3\\xbf";
    struct Restore {
        ~Restore() {
            ::unsetenv("TESSAL_LOG_ALL_TRAFFIC");
            Logging::setLogArgClasses(nullptr);
        }
    } restore;
    ::setenv("TESSAL_LOG_ALL_TRAFFIC", "Y", 1);
    Logging::setLogArgClasses("[GROUP]");
    startEngine();
    TestSupport::LogCapture log;

    TestSupport::LoopbackSocket peer;
    const int rxPort = TestSupport::freePort();
    // As fetched: the id written with JSON escapes.
    const std::string document = R"({"thingInfo":{"id":"gw-1"},"talkGroups":[{"id":"odd\n\u0001\u00ff","type":3,)"
                                 R"("interfaceName":"lo","rx":{"address":"127.0.0.1","port":)" +
                                 std::to_string(rxPort) + R"(},"tx":{"address":"127.0.0.1","port":)" +
                                 std::to_string(peer.port()) + "}}]}";
    listener()->onForwardOrrelanQueryToActiveDiscoveryManager(document.c_str());
    ASSERT_TRUE(subscriber.waitFor("onGroupCreated"));
    ASSERT_TRUE(hasGroup(id));

    engine->joinGroup(id.c_str());
    ASSERT_TRUE(subscriber.waitFor("onGroupConnected"));
    ASSERT_TRUE(peer.sendTo(rxPort, {1, 2, 3}));
    ASSERT_TRUE(subscriber.waitFor("onGroupRawReceived"));
    engine->sendGroupRaw(id.c_str(), new uint8_t[2]{4, 5}, 2, "{}");
    EXPECT_EQ(peer.receive(), (std::vector<uint8_t>{4, 5}));
    engine->requestGroupHealthReport(id.c_str());
    engine->requestGroupStatsReport(id.c_str());
    ASSERT_TRUE(subscriber.waitFor("onGroupStatsReport"));
    listener()->onForwardOrrelanQueryToActiveDiscoveryManager(document.c_str());
    ASSERT_TRUE(subscriber.waitFor("onGroupAssetRediscovered"));
    engine->leaveGroup(id.c_str());
    listener()->onAssetUndiscovered(id.c_str(), "");
    ASSERT_TRUE(subscriber.waitFor("onGroupDeleted"));
    drain();

    EXPECT_EQ(log.unprintable(), std::vector<std::string>{});
    // The lines are there, each with the id's printable form.
    for (const std::string& line : {"D/Engine: onGroupAssetDiscovered: " + shown,
                                    "D/Engine: createGroup/created group '" + shown + "'",
                                    "D/udp.GRP:" + shown + ": starting rx=127.0.0.1:",
                                    " " + shown + " RX size=3",
                                    "D/Engine: onGroupRawReceived: " + shown,
                                    "D/Engine: sendGroupRaw/send raw payload of 2 bytes on group '" + shown + "'",
                                    " onGroupStatsReport " + shown + ", '{",
                                    "D/Engine: onGroupAssetRediscovered: " + shown,
                                    "D/Engine: leaveGroup/leaving group '" + shown + "'",
                                    "D/Engine: deleteGroup/deleting group '" + shown + "'"}) {
        EXPECT_FALSE(log.matching(line).empty()) << line;
    }

    // The events carry the id itself, in their argument and in their details.
    const auto events = subscriber.events();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e.id, id) << e.name;
        if (e.name == "onGroupCreated") {
            EXPECT_EQ(nlohmann::json::parse(e.detail)["id"], id);
        } else if (e.name == "onGroupStatsReport") {
            EXPECT_EQ(nlohmann::json::parse(e.content)["groupStats"]["id"], id);
        }
    }

    // Configured: non-ASCII text and a backslash.
    log.clear();
    subscriber.clear();
    engine->createGroup(R"({"id":"caf\u00e9\\1","type":3})");
    ASSERT_TRUE(subscriber.waitFor("onGroupCreated"));
    drain();
    EXPECT_EQ(subscriber.events().front().id, "caf\xc3\xa9\\1");
    EXPECT_EQ(log.unprintable(), std::vector<std::string>{});
    EXPECT_FALSE(log.matching("D/Engine: createGroup/created group 'caf\\xc3\\xa9\\x5c1'").empty());
    EXPECT_FALSE(log.matching(R"(cls[Group], cfg[{"id":"caf\u00e9\\1",)").empty());
}

TEST_F(EngineDiscoveryTest, NodeEventsAreDescribedAndForwarded) {
    startEngine();
    engine->createGroup(R"({"id":"p","type":3})");
    ASSERT_TRUE(subscriber.waitFor("onGroupCreated"));
    subscriber.clear();
    TestSupport::LogCapture log;
    IGroupNotifications* sink = engine->getGroupNotifications();
    sink->onGroupNodeDiscovered("p", R"({"self":true,"identity":{"nodeId":"{n-1}"}})", "");
    sink->onGroupNodeRediscovered("p", R"({"identity":{"nodeId":"{n-2}"}})", "");
    sink->onGroupNodeUndiscovered("p", "not json", "");
    sink->onGroupNodeDiscovered("unknown", R"({"identity":{"nodeId":"{n-3}"}})", "");
    drain();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"onGroupNodeDiscovered:p", "onGroupNodeRediscovered:p",
                                                     "onGroupNodeUndiscovered:p"}));
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", "onGroupNodeDiscovered: p -> nid='{n-1}' (self)"), 1u);
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", "onGroupNodeRediscovered: p -> nid='{n-2}' (remote)"), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "onGroupNodeUndiscovered: p ->"), 0u);
    EXPECT_EQ(log.count(ILogger::Debug, "Engine", "onGroupNodeDiscovered: unknown -> nid='{n-3}' (remote)"), 1u);
}

TEST_F(EngineDiscoveryTest, SetUpAndAdvertising) {
    {
        TestSupport::LogCapture log;
        startEngine();
        EXPECT_EQ(log.count(ILogger::Info, "Engine", "discovery has been disabled"), 1u);
        EXPECT_FALSE(engine->getDiscoveryManager()->isStarted());
        engine->stop();
        engine->performCleanup();
        delete engine;
        engine = nullptr;
    }
    startEngine(nlohmann::json::parse(
        R"({"discovery":{"trellisware":{"enabled":true,"security":{"certificate":"c","key":"k"}},)"
        R"("sap":{"advertising":{"enabled":true}}}})"));
    DiscoveryManager* manager = engine->getDiscoveryManager();
    EXPECT_TRUE(manager->isStarted());

    engine->createGroup(R"({"id":"adv","type":3})");
    ASSERT_TRUE(subscriber.waitFor("onGroupCreated"));
    engine->advertiseGroup("adv", 3, "239.1.1.1", 5000, "239.1.1.1", 5000);
    engine->advertiseGroup("gone", 3, "239.1.1.2", 5000, "239.1.1.2", 5000);
    drain();
    EXPECT_EQ(manager->countAdvertisedGroups(), 1u);
    EXPECT_EQ(manager->getAdvertisedLine("adv"), "a=tessalgroup:adv 3 239.1.1.1 5000");
    engine->unadvertiseGroup("adv");
    engine->unadvertiseGroup("never");
    drain();
    EXPECT_EQ(manager->countAdvertisedGroups(), 0u);
}

}  // namespace
