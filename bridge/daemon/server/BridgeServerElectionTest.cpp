// The release of an election resource whose owning bridge stays unhealthy:
// the allowance, the release for a cool-down, its end and the
// configuration checks each asks for ("bridge-unhealthy-resource-release",
// "resource-cooldown-elapsed"). The server runs its own one-second
// housekeeping on the steady clock, which the test cannot set: allowances and
// cool-downs are short, waits generous, and times are checked only as lower
// bounds. The election is a machine whose states the test sets, the engine a
// flat API that only records the calls.

#include "bridge/daemon/server/BridgeServer.h"
#include "bridge/daemon/server/RecordingFlatApiForTests.h"

#include "common/base/UtilsTime.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace bridge_server_election_test {

using ConfigurationObjects::BridgingConfiguration;
using ConfigurationObjects::json;
using TestSupport::LogCapture;
using TimingForTests::waitUntil;

constexpr int kElectionDeadlineMs = 30000;

// The one election node's machine, as the server sees it: a registered
// resource joins the election (IDLE) until the test grants it (ACTIVE, told
// through the state-change callback as a machine does); an unregistered one
// is unknown. Each registration and unregistration is noted with its time on
// the steady clock.
class ElectionMachine : public INsmStateMachine {
public:
    struct Shared {
        std::mutex lock;
        std::map<std::string, int32_t> states;  // registered resources
        StateChangeCallback callback;
        std::vector<std::pair<std::string, int64_t>> changes;  // ("+r" or "-r", steady ms)
    };
    static Shared& shared() {
        static Shared s;
        return s;
    }
    static void reset() {
        Shared& s = shared();
        std::lock_guard<std::mutex> guard(s.lock);
        s.states.clear();
        s.callback = nullptr;
        s.changes.clear();
    }
    // The election hands the resource to this node.
    static void grant(const std::string& id) {
        Shared& s = shared();
        StateChangeCallback callback;
        int32_t old = NONE;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            old = s.states[id];
            s.states[id] = ACTIVE;
            callback = s.callback;
        }
        if (callback) {
            callback(id, old, ACTIVE);
        }
    }
    static std::vector<std::pair<std::string, int64_t>> changes() {
        Shared& s = shared();
        std::lock_guard<std::mutex> guard(s.lock);
        return s.changes;
    }
    static size_t changeCount(const std::string& change) {
        size_t n = 0;
        for (const auto& c : changes()) {
            n += c.first == change ? 1 : 0;
        }
        return n;
    }
    // The time of the nth (from 1) such change; -1 when there is none.
    static int64_t changeTime(const std::string& change, size_t nth) {
        size_t seen = 0;
        for (const auto& c : changes()) {
            if (c.first == change && ++seen == nth) {
                return c.second;
            }
        }
        return -1;
    }
    static bool registered(const std::string& id) {
        Shared& s = shared();
        std::lock_guard<std::mutex> guard(s.lock);
        return s.states.count(id) != 0;
    }

    bool initFromNodeConfig(const ConfigurationObjects::NsmNode&, ILogger*, const std::string&, const std::string&,
                            const ConfigurationObjects::StatusUploadConfiguration*) override {
        return true;
    }
    void setStateChangeCallback(StateChangeCallback callback) override {
        std::lock_guard<std::mutex> guard(shared().lock);
        shared().callback = std::move(callback);
    }
    bool configure(const ConfigurationObjects::NsmConfiguration&) override { return true; }
    bool validateStatePacketMtu() override { return true; }
    bool start() override { return true; }
    void stop() override {
        std::lock_guard<std::mutex> guard(shared().lock);
        shared().callback = nullptr;
    }
    bool registerResource(const std::string& id, int32_t) override {
        std::lock_guard<std::mutex> guard(shared().lock);
        shared().states.emplace(id, IDLE);
        shared().changes.emplace_back("+" + id, Utils::steadyNowMs());
        return true;
    }
    bool unregisterResource(const std::string& id) override {
        std::lock_guard<std::mutex> guard(shared().lock);
        shared().states.erase(id);
        shared().changes.emplace_back("-" + id, Utils::steadyNowMs());
        return true;
    }
    bool getResourceLocalState(const std::string& id, int32_t& state) override {
        std::lock_guard<std::mutex> guard(shared().lock);
        auto it = shared().states.find(id);
        if (it == shared().states.end()) {
            return false;
        }
        state = it->second;
        return true;
    }
};

json electionGroup(const std::string& id, int rxPort, int txPort) {
    return {{"id", id},
            {"type", 3},
            {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
            {"tx", {{"address", "127.0.0.1"}, {"port", txPort}}}};
}

// b1 bridges gA and gB and is bound to resource r1 of node n1 (domain d1).
json gatedDocument() {
    return {
        {"bridges",
         json::array({{{"id", "b1"}, {"groups", {"gA", "gB"}}, {"nsmResource", {{"id", "r1"}, {"domainId", "d1"}}}}})},
        {"groups", json::array({electionGroup("gA", 47101, 47102), electionGroup("gB", 47103, 47104)})}};
}

class BridgeServerElectionTest : public ::testing::Test {
protected:
    BridgeServerElectionTest() {
        ElectionMachine::reset();
        BridgeServer::setNsmMachineFactory([] { return std::make_unique<ElectionMachine>(); });
        _configuration.configurationCheckSignalName.clear();
        _configuration.internals.watchdog.enabled = false;
        _configuration.enginePolicy.networking.defaultNic = "lo";
        ConfigurationObjects::NsmNode node;
        node.id = "n1";
        node.domainId = "d1";
        node.stateMachine.networking.address = "239.255.0.1";
        node.stateMachine.networking.port = 47998;
        _configuration.nsm.nodes.push_back(node);
        // The document is read once at the start and then only by the
        // immediate checks the election asks for.
        _configuration.bridgingConfigurationFileName = _scratch.file("bridging.json");
        _configuration.bridgingConfigurationFileCheckSecs = 0;
    }
    ~BridgeServerElectionTest() override {
        if (_server) {
            _server->stop();
            _server.reset();
        }
        BridgeServer::setNsmMachineFactory(nullptr);
    }

    void start(const json& document) {
        std::ofstream(_configuration.bridgingConfigurationFileName) << document.dump();
        _server = std::make_unique<BridgeServer>(_configuration);
        _server->setFlatApi(&_api);
        _api.server = _server.get();
        ASSERT_TRUE(_server->start());
    }

    // The value of a bridge record's field, read on "bridgeSrvMainQ"; the
    // fallback when there is no record.
    template <typename T, typename Read>
    T onRecord(const std::string& id, T fallback, Read read) {
        T value = fallback;
        _server->runOnMainQueue([&] {
            auto it = _server->bridges().find(id);
            if (it != _server->bridges().end()) {
                value = read(*it->second);
            }
        });
        return value;
    }
    bool active(const std::string& id) {
        return onRecord<bool>(id, false,
                              [](const BridgeServer::BridgeRecord& r) { return !r.obsolete && r.bridge.active; });
    }
    size_t checksFor(const std::string& reason) {
        return _log.count(LogCapture::Debug, "BridgeServer", "requestImmediateConfigurationCheck(" + reason + ")");
    }

    LogCapture _log;
    TestSupport::ScratchDirectory _scratch;
    ConfigurationObjects::BridgingServerConfiguration _configuration;
    TestSupport::RecordingFlatApi _api;
    std::unique_ptr<BridgeServer> _server;
};

// An owner whose bridge does not become healthy keeps its resource for
// nsmUnhealthyBridgeGraceMs, then gives it up for nsmResourceReleaseCooldownMs
// (unregistered, the bridge inactive and deleted from the engine); at the end
// of the cool-down the resource rejoins the election, and the bridge runs
// again once this node holds it again. A healthy owner keeps it.
TEST_F(BridgeServerElectionTest, UnhealthyOwnerReleasesItsResourceForACooldown) {
    constexpr int64_t kGraceMs = 1500;
    constexpr int64_t kCooldownMs = 3000;
    _configuration.internals.nsmUnhealthyBridgeGraceMs = static_cast<int32_t>(kGraceMs);
    _configuration.internals.nsmResourceReleaseCooldownMs = static_cast<int32_t>(kCooldownMs);
    start(gatedDocument());
    ASSERT_TRUE(waitUntil([] { return ElectionMachine::registered("r1"); }, kElectionDeadlineMs));
    EXPECT_FALSE(active("b1")) << "joining the election, not the owner";

    // The node wins the resource: the state change asks for a check, which
    // makes b1 active; the engine runs, so housekeeping creates it. It never
    // reports the bridge created: the owner's bridge stays unhealthy.
    ElectionMachine::grant("r1");
    ASSERT_TRUE(waitUntil([&] { return active("b1"); }, kElectionDeadlineMs));
    EXPECT_GE(checksFor("nsm-state-change"), 1u);
    _server->onEngineStarted();
    ASSERT_TRUE(waitUntil([&] { return _api.count("createBridge ") == 1; }, kElectionDeadlineMs));

    // The first housekeeping run that finds it unhealthy notes the time.
    int64_t unhealthySince = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            unhealthySince = onRecord<int64_t>(
                "b1", 0, [](const BridgeServer::BridgeRecord& r) { return static_cast<int64_t>(r.unhealthySinceMs); });
            return unhealthySince != 0 || ElectionMachine::changeCount("-r1") != 0;
        },
        kElectionDeadlineMs));
    ASSERT_NE(unhealthySince, 0) << "seen before the release";

    // The release, no earlier than the allowance after that.
    ASSERT_TRUE(waitUntil([] { return ElectionMachine::changeCount("-r1") == 1; }, kElectionDeadlineMs));
    const int64_t releasedAt = ElectionMachine::changeTime("-r1", 1);
    EXPECT_GE(releasedAt - unhealthySince, kGraceMs);
    EXPECT_EQ(_log.count(LogCapture::Warning, "BridgeServer",
                         "bridge 'b1' unhealthy while owning NSM resource 'r1' on node 'n1'; releasing ownership for "
                         "3000 ms"),
              1u);
    EXPECT_EQ(_log.countContaining(LogCapture::Info, "for KH cluster connect before release"), 0u)
        << "no Keltohub cluster: the allowance is the grace";
    ASSERT_TRUE(waitUntil([&] { return checksFor("bridge-unhealthy-resource-release") == 1; }, kElectionDeadlineMs));

    // The check it asked for finds the resource cooling down: b1 is inactive
    // and the next housekeeping deletes it from the engine.
    ASSERT_TRUE(waitUntil([&] { return _api.count("deleteBridge b1") == 1; }, kElectionDeadlineMs));
    EXPECT_FALSE(active("b1"));

    // The cool-down ends: the resource is registered again, no earlier than
    // the cool-down after the release (less the few milliseconds between the
    // release's clock reading and its unregistration), with its line and its
    // check.
    ASSERT_TRUE(waitUntil([] { return ElectionMachine::changeCount("+r1") == 2; }, kElectionDeadlineMs));
    EXPECT_GE(ElectionMachine::changeTime("+r1", 2) - releasedAt, kCooldownMs - 100);
    EXPECT_EQ(_log.count(LogCapture::Info, "BridgeServer",
                         "NSM resource 'r1' on node 'n1' cooldown elapsed; rejoining election"),
              1u);
    ASSERT_TRUE(waitUntil([&] { return checksFor("resource-cooldown-elapsed") == 1; }, kElectionDeadlineMs));
    EXPECT_EQ(_api.count("createBridge "), 1u) << "not before the election gives the resource back";

    // The election gives it back: b1 runs again.
    ElectionMachine::grant("r1");
    ASSERT_TRUE(waitUntil([&] { return _api.count("createBridge ") == 2; }, kElectionDeadlineMs));

    // This time the engine reports the bridge and its groups: a healthy owner
    // keeps its resource, however long.
    // Its groups went with it and come back in the same check. Each
    // processing while b1 was inactive deletes the groups no active bridge
    // lists, so how often depends on how many ran in the cool-down.
    EXPECT_GE(_api.count("deleteGroup gA"), 1u) << ::testing::PrintToString(_api.calls());
    EXPECT_GE(_api.count("deleteGroup gB"), 1u) << ::testing::PrintToString(_api.calls());
    ASSERT_TRUE(waitUntil([&] { return _api.count("createGroup ") == 4; }, kElectionDeadlineMs));
    _server->onBridgeCreated("b1", "{}");
    _server->onGroupConnected("gA", "{}");
    _server->onGroupConnected("gB", "{}");
    ASSERT_TRUE(waitUntil(
        [&] {
            return onRecord<bool>("b1", false, [](const BridgeServer::BridgeRecord& r) {
                return r.state == BridgeServer::kBridgeCreated;
            });
        },
        kElectionDeadlineMs));
    const int64_t healthyFrom = Utils::steadyNowMs();
    ASSERT_TRUE(waitUntil([&] { return Utils::steadyNowMs() - healthyFrom > kGraceMs + 2500; }, kElectionDeadlineMs));
    EXPECT_EQ(
        onRecord<int64_t>("b1", -1,
                          [](const BridgeServer::BridgeRecord& r) { return static_cast<int64_t>(r.unhealthySinceMs); }),
        0);
    EXPECT_EQ(ElectionMachine::changeCount("-r1"), 1u);
    EXPECT_EQ(_log.countContaining(LogCapture::Warning, "releasing ownership"), 1u);
    EXPECT_TRUE(active("b1"));
}

// With nsmResourceReleaseCooldownMs 0 the release is logged, but the same
// housekeeping step finds the cool-down over: the resource stays registered
// (never unregistered), the bridge stays active, and no
// "resource-cooldown-elapsed" check follows.
TEST_F(BridgeServerElectionTest, ZeroCooldownKeepsTheResourceRegistered) {
    _configuration.internals.nsmUnhealthyBridgeGraceMs = 1000;
    _configuration.internals.nsmResourceReleaseCooldownMs = -5;  // counts as 0
    start(gatedDocument());
    ASSERT_TRUE(waitUntil([] { return ElectionMachine::registered("r1"); }, kElectionDeadlineMs));
    ElectionMachine::grant("r1");
    ASSERT_TRUE(waitUntil([&] { return active("b1"); }, kElectionDeadlineMs));
    _server->onEngineStarted();

    const std::string released =
        "bridge 'b1' unhealthy while owning NSM resource 'r1' on node 'n1'; releasing ownership for 0 ms";
    const std::string rejoined = "NSM resource 'r1' on node 'n1' cooldown elapsed; rejoining election";
    ASSERT_TRUE(
        waitUntil([&] { return _log.count(LogCapture::Warning, "BridgeServer", released) == 1; }, kElectionDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return checksFor("bridge-unhealthy-resource-release") >= 1; }, kElectionDeadlineMs));
    EXPECT_GE(_log.count(LogCapture::Info, "BridgeServer", rejoined), 1u);
    // The allowance starts over: a second release comes a grace later, and by
    // then the check the first one asked for has long been processed.
    ASSERT_TRUE(
        waitUntil([&] { return _log.count(LogCapture::Warning, "BridgeServer", released) == 2; }, kElectionDeadlineMs));
    EXPECT_EQ(ElectionMachine::changeCount("-r1"), 0u);
    EXPECT_TRUE(ElectionMachine::registered("r1"));
    EXPECT_EQ(_api.count("deleteBridge "), 0u);
    EXPECT_EQ(_api.count("createBridge "), 1u);
    EXPECT_TRUE(active("b1"));
    EXPECT_EQ(checksFor("resource-cooldown-elapsed"), 0u);
}

// A group still joining that lists several Keltohubs stretches the allowance
// to their number × the cluster's rolloverSecs (10 without a cluster value),
// with its info line at the first unhealthy run; one Keltohub, or a group
// that failed, gives the grace.
TEST_F(BridgeServerElectionTest, KeltohubClusterStretchesTheAllowance) {
    _configuration.internals.nsmUnhealthyBridgeGraceMs = 5000;
    const json keltohub = {{"host", {{"address", "192.0.2.1"}, {"port", 7443}}}};
    json document = gatedDocument();
    json cluster = electionGroup("gC", 47105, 47106);
    cluster["keltohubCluster"] = {{"keltohubs", {keltohub, keltohub, keltohub}}, {"rolloverSecs", 20}};
    json listed = electionGroup("gL", 47107, 47108);
    listed["keltohubs"] = {keltohub, keltohub};
    json single = electionGroup("gS", 47109, 47110);
    single["keltohubs"] = {keltohub};
    document["groups"].push_back(cluster);
    document["groups"].push_back(listed);
    document["groups"].push_back(single);
    document["bridges"][0]["groups"] = {"gA", "gC"};
    document["bridges"].push_back({{"id", "b2"}, {"groups", {"gB", "gL"}}, {"nsmResource", {{"id", "r2"}}}});
    document["bridges"].push_back({{"id", "b3"}, {"groups", {"gS", "gA"}}, {"nsmResource", {{"id", "r3"}}}});
    start(document);
    ASSERT_TRUE(waitUntil([] { return ElectionMachine::registered("r3"); }, kElectionDeadlineMs));
    for (const char* id : {"r1", "r2", "r3"}) {
        ElectionMachine::grant(id);
    }
    ASSERT_TRUE(waitUntil([&] { return active("b1") && active("b2") && active("b3"); }, kElectionDeadlineMs));

    auto allowance = [&](const std::string& id) {
        uint64_t value = 0;
        _server->runOnMainQueue([&] { value = _server->unhealthyBridgeAllowanceMs(*_server->bridges().at(id)); });
        return value;
    };
    EXPECT_EQ(allowance("b1"), 60000u) << "3 Keltohubs x 20 s";
    EXPECT_EQ(allowance("b2"), 20000u) << "2 Keltohubs x the default 10 s";
    EXPECT_EQ(allowance("b3"), 5000u) << "one Keltohub: the grace";

    _server->onEngineStarted();
    ASSERT_TRUE(waitUntil(
        [&] {
            return _log.count(LogCapture::Info, "BridgeServer",
                              "bridge 'b1' not yet healthy while owning NSM resource 'r1'; allowing 60000 ms for KH "
                              "cluster connect before release") == 1;
        },
        kElectionDeadlineMs));
    ASSERT_TRUE(waitUntil(
        [&] {
            return _log.count(LogCapture::Info, "BridgeServer",
                              "bridge 'b2' not yet healthy while owning NSM resource 'r2'; allowing 20000 ms for KH "
                              "cluster connect before release") == 1;
        },
        kElectionDeadlineMs));
    EXPECT_EQ(_log.countContaining(LogCapture::Info, "bridge 'b3' not yet healthy"), 0u);

    // A failed group ends the stretch: the grace again, whatever the others.
    _server->onGroupCreateFailed("gA", "{}");
    ASSERT_TRUE(waitUntil([&] { return allowance("b1") == 5000u; }, kElectionDeadlineMs));
    // Connected groups add nothing; the joining cluster group still counts.
    _server->onGroupConnected("gB", "{}");
    ASSERT_TRUE(waitUntil(
        [&] {
            bool connected = false;
            _server->runOnMainQueue(
                [&] { connected = _server->groups().at("gB")->state == BridgeServer::kGroupConnected; });
            return connected;
        },
        kElectionDeadlineMs));
    EXPECT_EQ(allowance("b2"), 20000u);
}

}  // namespace bridge_server_election_test
