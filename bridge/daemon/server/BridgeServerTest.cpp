// The bridge server's intake, reconciliation, engine events and election
// gating, driven through a flat API that only records the calls.

#include "bridge/daemon/server/BridgeServer.h"
#include "bridge/daemon/server/RecordingFlatApiForTests.h"

#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ConfigurationObjects::BridgingConfiguration;
using ConfigurationObjects::json;
using TestSupport::LogCapture;
using TestSupport::RecordingFlatApi;
using TimingForTests::waitUntil;

// Upper bound for waits on work done by the server's own threads.
constexpr int kServerDeadlineMs = 30000;

// Type 3 is the raw group type: raw mode forces groups to it, as the audio-mode test shows.
json rawGroupJson(const std::string& id, int rxPort, int txPort) {
    return {{"id", id},
            {"name", "group " + id},
            {"type", 3},
            {"rx", {{"address", "127.0.0.1"}, {"port", rxPort}}},
            {"tx", {{"address", "127.0.0.1"}, {"port", txPort}}}};
}

// The example's shape: gA and gB bridged by b1; gB's tx port as given.
json exampleDocument(int gbTxPort = 47004) {
    // b1 has no enabled or active key; the created text shows both as true.
    return {{"bridges", json::array({{{"id", "b1"}, {"name", "bridge one"}, {"groups", {"gA", "gB"}}}})},
            {"groups", json::array({rawGroupJson("gA", 47001, 47002), rawGroupJson("gB", 47003, gbTxPort)})}};
}

// rfind(prefix, 0) == 0 is a starts-with test.
size_t countStartingWith(const std::vector<std::string>& calls, const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : calls) {
        n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

class BridgeServerTest : public ::testing::Test {
protected:
    BridgeServerTest() {
        _configuration.configurationCheckSignalName.clear();
        // The watchdog is turned off here, so a test server runs without it.
        _configuration.internals.watchdog.enabled = false;
        _configuration.enginePolicy.networking.defaultNic = "lo";
    }

    ~BridgeServerTest() override {
        if (_server) {
            _server->stop();
        }
    }

    // Starting clears the call record, so each test sees only calls made after start.
    BridgeServer& start() {
        _server = std::make_unique<BridgeServer>(_configuration);
        _server->setFlatApi(&_api);
        _api.server = _server.get();
        EXPECT_TRUE(_server->start());
        _api.take();
        return *_server;
    }

    // Loads and processes a document on "bridgeSrvMainQ"; the processing's
    // result.
    bool process(const std::string& text) {
        // A load failure returns false without running the processing.
        BridgingConfiguration document;
        if (!_server->loadBridgingConfigurationFromJson(text.c_str(), document)) {
            return false;
        }
        bool result = false;
        // The processing runs on "bridgeSrvMainQ", as the server expects.
        EXPECT_TRUE(_server->runOnMainQueue([&] { result = _server->processBridgingConfiguration(document); }));
        return result;
    }

    void check() {
        // Bridges are checked before groups, which is why the expected call lists have bridge
        // deletions ahead of group deletions.
        ASSERT_TRUE(_server->runOnMainQueue([&] {
            _server->checkOnBridges();
            _server->checkOnGroups();
        }));
    }

    int32_t groupState(const std::string& id) {
        // -100 is the tests' marker for "no record", not a server state.
        int32_t state = -100;
        _server->runOnMainQueue([&] {
            auto it = _server->groups().find(id);
            state = it != _server->groups().end() ? it->second->state : -100;
        });
        return state;
    }

    int32_t bridgeState(const std::string& id) {
        int32_t state = -100;
        _server->runOnMainQueue([&] {
            auto it = _server->bridges().find(id);
            state = it != _server->bridges().end() ? it->second->state : -100;
        });
        return state;
    }

    bool bridgeActive(const std::string& id) {
        bool active = false;
        _server->runOnMainQueue([&] {
            auto it = _server->bridges().find(id);
            // A record marked obsolete counts as inactive, whatever its bridge's active flag says.
            active = it != _server->bridges().end() && !it->second->obsolete && it->second->bridge.active;
        });
        return active;
    }

    LogCapture _log;
    ConfigurationObjects::BridgingServerConfiguration _configuration;
    RecordingFlatApi _api;
    std::unique_ptr<BridgeServer> _server;
};

TEST_F(BridgeServerTest, CreatesJoinsAndKeepsAnUnchangedDocument) {
    start();
    ASSERT_TRUE(process(exampleDocument().dump()));
    check();
    auto calls = _api.take();
    // One bridge and two groups, with the bridge created first because check() runs checkOnBridges
    // first.
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], R"(createBridge {"active":true,"enabled":true,"groups":["gA","gB"],"id":"b1","name":"bridge one"})");
    ASSERT_EQ(countStartingWith(calls, "createGroup "), 2u);
    // The audio values go to the engine only: enabled, no input, the null
    // speaker's id (not known here: -1).
    const json sent = json::parse(calls[1].substr(std::string("createGroup ").size()));
    EXPECT_EQ(sent["id"], "gA");
    EXPECT_EQ(sent["type"], 3);
    EXPECT_EQ(sent["audio"]["enabled"], true);
    EXPECT_EQ(sent["audio"]["inputId"], -1);
    // No engine start has found a null speaker, so outputId is -1.
    EXPECT_EQ(sent["audio"]["outputId"], -1);
    EXPECT_EQ(sent["timeline"]["enabled"], false);
    EXPECT_EQ(sent["disablePacketEvents"], true);
    EXPECT_EQ(groupState("gA"), BridgeServer::kGroupCreating);
    EXPECT_EQ(bridgeState("b1"), BridgeServer::kBridgeCreating);

    // The engine's answers move the states; a created group is joined.
    _server->onGroupCreated("gA", "{}");
    _server->onGroupJoined("gA", "{}");
    _server->onGroupConnected("gA", "{}");
    _server->onBridgeCreated("b1", "{}");
    // An event for an id with no record changes nothing and sends nothing.
    _server->onGroupCreated("nobody", "{}");
    EXPECT_EQ(groupState("gA"), BridgeServer::kGroupConnected);
    EXPECT_EQ(bridgeState("b1"), BridgeServer::kBridgeCreated);
    // onGroupCreated is the event that sends the join; the other events only move states.
    EXPECT_EQ(_api.take(), std::vector<std::string>{"joinGroup gA"}) << "an unknown id is ignored";

    // The same document again: nothing to do, also for groups created with
    // their forced audio values.
    ASSERT_TRUE(process(exampleDocument().dump()));
    check();
    EXPECT_TRUE(_api.take().empty());
    EXPECT_TRUE(_log.contains("D/BridgeServer: processBridgingConfiguration nothing to do for group gA"));
    EXPECT_TRUE(_log.contains("D/BridgeServer: processBridgingConfiguration nothing to do for bridge b1"));
    EXPECT_EQ(_server->pendingBindingCount(), 0u);
}

// A change processed twice before the check that recreates it is not lost.
TEST_F(BridgeServerTest, ChangeProcessedTwiceBeforeACheckIsRecreated) {
    start();
    ASSERT_TRUE(process(exampleDocument().dump()));
    check();
    _api.take();

    ASSERT_TRUE(process(exampleDocument(47014).dump()));
    ASSERT_TRUE(process(exampleDocument(47014).dump()));
    check();
    const auto calls = _api.take();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    // Only gB's tx port differs, so gB alone is deleted and then created.
    EXPECT_EQ(calls[0], "deleteGroup gB");
    ASSERT_EQ(countStartingWith(calls, "createGroup "), 1u);
    const json sent = json::parse(calls[1].substr(std::string("createGroup ").size()));
    EXPECT_EQ(sent["id"], "gB");
    EXPECT_EQ(sent["tx"]["port"], 47014);

    // Recreated once: the next check sends nothing more.
    ASSERT_TRUE(process(exampleDocument(47014).dump()));
    // The check cleared the change mark, so an identical document causes no calls.
    check();
    EXPECT_TRUE(_api.take().empty());
}

TEST_F(BridgeServerTest, RemovedAndDisabledBridgesTakeTheirGroupsAlong) {
    start();
    json document = exampleDocument();
    document["bridges"].push_back({{"id", "b2"}, {"groups", {"gC", "gB"}}});
    document["groups"].push_back(rawGroupJson("gC", 47005, 47006));
    document["groups"].push_back(rawGroupJson("lonely", 47007, 47008));
    ASSERT_TRUE(process(document.dump()));
    check();
    auto calls = _api.take();
    EXPECT_EQ(countStartingWith(calls, "createGroup "), 3u) << ::testing::PrintToString(calls);
    // "lonely" is listed by no bridge, so step 7 marks it obsolete and the check deletes it
    // without creating it.
    EXPECT_EQ(countStartingWith(calls, "deleteGroup lonely"), 1u) << "unbridged: deleted, never created";

    // Index 3 is "lonely" (gA, gB, gC, lonely).
    document["groups"].erase(3);
    // Disabling b2 leaves its record obsolete, so b2 is deleted. gC, listed only by b2, becomes
    // unbridged; gB stays because b1 still lists it.
    document["bridges"][1]["enabled"] = false;
    ASSERT_TRUE(process(document.dump()));
    check();
    calls = _api.take();
    EXPECT_EQ(calls, (std::vector<std::string>{"deleteBridge b2", "deleteGroup gC"}));
    // The deleted bridge's record is gone, not merely inactive.
    EXPECT_EQ(bridgeState("b2"), -100);

    // With no bridges, every group is unbridged and every record is deleted.
    document["bridges"] = json::array();
    ASSERT_TRUE(process(document.dump()));
    check();
    calls = _api.take();
    // gC, still in the document but bridged by nobody, gets a record again and
    // is deleted again.
    EXPECT_EQ(calls, (std::vector<std::string>{"deleteBridge b1", "deleteGroup gA", "deleteGroup gB", "deleteGroup gC"}));
}

TEST_F(BridgeServerTest, AudioModeRejectsARawGroupAndRawModeForcesRaw) {
    _configuration.mode = ConfigurationObjects::BridgingServerConfiguration::bmMultistream;
    start();
    // The raw group gA is rejected in multistream mode: processing returns false, no records are
    // made and the check sends nothing.
    EXPECT_FALSE(process(exampleDocument().dump()));
    check();
    EXPECT_TRUE(_api.take().empty());
    EXPECT_TRUE(_log.contains("F/BridgeServer: system mode is audio but group 'gA' is not of type 1 (gtAudio)"));
    EXPECT_EQ(groupState("gA"), -100);
    // Stopping and resetting allows a fresh server with the other mode.
    _server->stop();
    _server.reset();

    _configuration.mode = ConfigurationObjects::BridgingServerConfiguration::bmRaw;
    start();
    json document = exampleDocument();
    // Raw mode overrides both the type and the output mode that the document gives.
    document["groups"][0]["type"] = 1;
    document["groups"][0]["bridgeTargetOutputDetail"]["mode"] = 2;
    ASSERT_TRUE(process(document.dump()));
    check();
    const auto calls = _api.take();
    ASSERT_EQ(countStartingWith(calls, "createGroup "), 2u);
    const json sent = json::parse(calls[1].substr(std::string("createGroup ").size()));
    EXPECT_EQ(sent["type"], 3);
    EXPECT_EQ(sent["bridgeTargetOutputDetail"]["mode"], 0);
}

TEST_F(BridgeServerTest, FailuresStayUntilTheDefinitionChanges) {
    start();
    // Non-zero results make createBridge fail, and make the join that onGroupCreated sends fail.
    _api.createBridgeResult = -4;
    _api.joinResult = -4;
    ASSERT_TRUE(process(exampleDocument().dump()));
    check();
    EXPECT_EQ(bridgeState("b1"), BridgeServer::kBridgeFailed);
    _server->onGroupCreated("gA", "{}");
    EXPECT_EQ(groupState("gA"), BridgeServer::kGroupFailed);
    EXPECT_TRUE(_log.contains("E/BridgeServer: tessalJoinGroup faled for : 'gA' with code -4"));
    _api.take();

    ASSERT_TRUE(process(exampleDocument().dump()));
    check();
    // Failed records are neither new nor changed, so an unchanged document causes no retry.
    EXPECT_TRUE(_api.take().empty()) << "an unchanged document retries nothing";

    _api.createBridgeResult = 0;
    json renamed = exampleDocument();
    // A rename changes the serialized bridge, which marks it changed, so the check deletes and
    // recreates it.
    renamed["bridges"][0]["name"] = "renamed";
    ASSERT_TRUE(process(renamed.dump()));
    check();
    EXPECT_EQ(_api.take(), (std::vector<std::string>{
                               "deleteBridge b1",
                               R"(createBridge {"active":true,"enabled":true,"groups":["gA","gB"],"id":"b1","name":"renamed"})"}));
}

TEST_F(BridgeServerTest, GroupEventStates) {
    start();
    ASSERT_TRUE(process(exampleDocument().dump()));
    struct Step {
        void (BridgeServer::*event)(const char*, const char*);
        int32_t state;
    };
    // The events are applied to gB in this order, each with a null payload, and each expected
    // number is the state right after that event.
    for (const Step& step : {Step{&BridgeServer::onGroupCreated, 3}, Step{&BridgeServer::onGroupJoined, 5},
                             Step{&BridgeServer::onGroupConnected, 1}, Step{&BridgeServer::onGroupDisconnected, 5},
                             Step{&BridgeServer::onGroupLeft, 4}, Step{&BridgeServer::onGroupDeleted, 6},
                             Step{&BridgeServer::onGroupConnectFailed, -1}, Step{&BridgeServer::onGroupJoinFailed, -1},
                             Step{&BridgeServer::onGroupCreateFailed, -1}}) {
        (_server.get()->*step.event)("gB", nullptr);
        EXPECT_EQ(groupState("gB"), step.state);
    }
    _server->onBridgeCreateFailed("b1", nullptr);
    EXPECT_EQ(bridgeState("b1"), BridgeServer::kBridgeFailed);
    _server->onBridgeDeleted("b1", nullptr);
    EXPECT_EQ(bridgeState("b1"), BridgeServer::kBridgeDeleted);
}

TEST_F(BridgeServerTest, EngineStartedFindsTheNullSpeaker) {
    struct Case {
        std::string devices;
        int32_t id;
    };
    // The device name the server looks for; the first case lists two devices with it and expects
    // id 7.
    const std::string name = "76964560-4910-4523-9F06-0CA9ADCB7490";
    for (const Case& c : {
             Case{R"({"list":[{"deviceId":4,"direction":1,"name":")" + name + R"("},{"deviceId":7,"direction":2,"name":")" +
                      name + R"("}]})",
                  7},
             Case{R"({"list":[]})", -1}, Case{"", -1}, Case{"not json", -1}, Case{"[]", -1},
             Case{R"({"list":{"a":1}})", -1}}) {
        // One server for every case, the engine stopping and starting again
        // in between: the found speaker comes first, so an id kept from an
        // earlier start shows in the cases that find none.
        const std::string line = "onEngineStarted null speaker device ID is " + std::to_string(c.id);
        if (!_server) {
            start();
        } else {
            // Stops the engine between cases, so each case is a fresh engine start on the same
            // server.
            _server->onEngineStopped();
            EXPECT_FALSE(_server->isEngineStarted());
        }
        // Counted before each start, so each case expects exactly one more log line.
        const size_t before = _log.count(LogCapture::Debug, "BridgeServer", line);
        _api.devices = c.devices;
        _server->onEngineStarted();
        EXPECT_TRUE(_server->isEngineStarted());
        EXPECT_EQ(_server->nullSpeakerDeviceId(), c.id) << c.devices;
        EXPECT_EQ(_log.count(LogCapture::Debug, "BridgeServer", line), before + 1) << c.devices;
    }
}

// Once the engine runs, housekeeping creates what a processing marked, with
// the null speaker's id in the group text.
TEST_F(BridgeServerTest, HousekeepingChecksAfterTheEngineStarted) {
    start();
    _api.devices = R"({"list":[{"deviceId":9,"direction":2,"name":"76964560-4910-4523-9F06-0CA9ADCB7490"}]})";
    ASSERT_TRUE(process(exampleDocument().dump()));
    // Before the engine has started, the processing's housekeeping makes no engine calls.
    EXPECT_TRUE(_api.take().empty());
    _server->onEngineStarted();
    // The creates come from housekeeping on the server's threads, so the test polls instead of
    // calling check().
    ASSERT_TRUE(waitUntil([&] { return countStartingWith(_api.calls(), "createGroup ") == 2; }, kServerDeadlineMs));
    for (const auto& call : _api.calls()) {
        if (call.rfind("createGroup ", 0) == 0) {
            // 12 is the length of "createGroup ".
            EXPECT_EQ(json::parse(call.substr(12))["audio"]["outputId"], 9);
        }
    }
}

TEST_F(BridgeServerTest, ElectionKeysWithoutNodes) {
    start();
    json document = exampleDocument();
    // An nsmResource with no configured nodes logs an error and leaves b1 running ungated.
    document["bridges"][0]["nsmResource"] = {{"id", "r1"}};
    document["bridges"][0]["lossGraceMs"] = 2500;
    ASSERT_TRUE(process(document.dump()));
    EXPECT_TRUE(_log.contains(
        "E/BridgeServer: bridge 'b1' nsmResource 'r1' NSM binding failed (no NSM nodes configured) \xE2\x80\x94 "
        "ignoring resource gating"));
    EXPECT_TRUE(bridgeActive("b1")) << "runs ungated";

    document["bridges"][0].erase("nsmResource");
    // The deprecated key with a domain id but no resource id is refused with its own error.
    document["bridges"][0]["resource"] = {{"domainId", "d"}};
    ASSERT_TRUE(process(document.dump()));
    EXPECT_TRUE(_log.contains(
        "E/BridgeServer: bridge 'b1' nsmResource.domainId/nsmNodeId is set without nsmResource.id \xE2\x80\x94 "
        "ignoring resource gating"));

    // The deprecated key with a legacy node id logs both deprecation warnings.
    document["bridges"][0]["resource"] = {{"id", "r2"}, {"nsmNodeId", "n"}};
    ASSERT_TRUE(process(document.dump()));
    EXPECT_TRUE(_log.contains(
        "W/BridgeServer: bridge 'b1' uses deprecated 'resource' \xE2\x80\x94 prefer 'nsmResource' with id/domainId"));
    EXPECT_TRUE(_log.contains(
        "W/BridgeServer: bridge 'b1' nsmResource 'r2' uses deprecated nsmNodeId \xE2\x80\x94 prefer domainId"));

    // Text that is not JSON fails the load, so the processing never runs.
    EXPECT_FALSE(process("{not json"));
    EXPECT_TRUE(_log.contains("E/BridgeServer: loadBridgingConfigurationFromJson cannot deserialize json"));
    EXPECT_EQ(_server->pendingBindingCount(), 0u);
}

// Bound to a configured node whose machine does not run: inactive; an
// ungated bridge beside it runs.
TEST_F(BridgeServerTest, BridgeBoundToAConfiguredNodeStaysInactive) {
    // A node is configured but no machine factory is set; according to the test's comment, the
    // machine for the node does not run.
    ConfigurationObjects::NsmNode node;
    node.id = "n1";
    node.domainId = "d1";
    _configuration.nsm.nodes.push_back(node);
    start();
    json document = exampleDocument();
    document["bridges"][0]["nsmResource"] = {{"id", "r1"}};
    document["bridges"].push_back({{"id", "b2"}, {"groups", {"gA", "gB"}}});
    ASSERT_TRUE(process(document.dump()));
    EXPECT_FALSE(bridgeActive("b1"));
    EXPECT_TRUE(bridgeActive("b2"));
    check();
    const auto calls = _api.take();
    EXPECT_EQ(countStartingWith(calls, "createBridge "), 1u);
    EXPECT_EQ(countStartingWith(calls, R"(createBridge {"active":true,"enabled":true,"groups":["gA","gB"],"id":"b2")"),
              1u)
        << ::testing::PrintToString(calls);

    std::string nodeId, domainId, reason;
    struct Case {
        std::string domain, legacy;
        bool ok;
        std::string reason;
    };
    // Empty domain and legacy ids resolve to the single configured node, as do a matching domain
    // or a matching legacy id. Mismatches fail with the reasons given here.
    for (const Case& c : {Case{"", "", true, ""}, Case{"d1", "", true, ""}, Case{"", "n1", true, ""},
                          Case{"dx", "", false, "domainId 'dx' does not match any configured NSM node domainId"},
                          Case{"", "nx", false, "legacy nsmNodeId 'nx' does not match any configured NSM node id"}}) {
        EXPECT_EQ(_server->resolveNsmBinding(c.domain, c.legacy, nodeId, domainId, reason), c.ok) << c.domain << c.legacy;
        EXPECT_EQ(reason, c.reason);
        if (c.ok) {
            EXPECT_EQ(nodeId, "n1");
            EXPECT_EQ(domainId, "d1");
        }
    }
}

// What the intake ignores, and what it reads.
TEST_F(BridgeServerTest, IntakeIgnoresEmptyAndZeroOutput) {
    start();
    const std::string document = exampleDocument().dump();
    // A null pointer, a zero length and "0{}" all stop before any processing-content debug line.
    _server->processBridgingConfigurationContentChange(nullptr, 5);
    _server->processBridgingConfigurationContentChange(document.data(), 0);
    _server->processBridgingConfigurationContentChange("0{}", 3);
    EXPECT_EQ(_log.countContaining(LogCapture::Debug, "processBridgingContentChange"), 0u);

    // A missing file logs both the system error text and its errno value.
    _server->processBridgingConfigurationFileChange("/nonexistent/bridging.json");
    EXPECT_TRUE(_log.contains("E/BridgeServer: cannot read bridging configuration file '/nonexistent/bridging.json': "
                              "No such file or directory"));
    EXPECT_TRUE(
        _log.contains("F/BridgeServer: could not read bridging configuration from '/nonexistent/bridging.json' err=2"));

    // Only the given length counts; the document is processed on the queue.
    const std::string padded = document + "garbage";
    // Only document.size() bytes are read, so the trailing garbage is never parsed; processing is
    // queued, so the test polls for it.
    _server->processBridgingConfigurationContentChange(padded.data(), document.size());
    ASSERT_TRUE(waitUntil([&] { return groupState("gB") == BridgeServer::kGroupNew; }, kServerDeadlineMs));

    // Both keys: "nsmResource" is the one read, without a deprecation warning.
    json both = exampleDocument();
    both["bridges"][0]["nsmResource"] = {{"id", "r1"}};
    both["bridges"][0]["resource"] = {{"id", "r0"}};
    // With both keys present, only nsmResource is read: the binding error names r1, and r0 and the
    // deprecation warning never appear.
    ASSERT_TRUE(process(both.dump()));
    EXPECT_EQ(_log.countContaining(LogCapture::Warning, "uses deprecated 'resource'"), 0u);
    EXPECT_EQ(_log.countContaining(LogCapture::Error, "nsmResource 'r1' NSM binding failed"), 1u);
    EXPECT_EQ(_log.countContaining(LogCapture::Error, "nsmResource 'r0'"), 0u);
}

// A command's output is read at every poll: a refused version is told once
// (with its reason), until the output changes.
TEST_F(BridgeServerTest, RefusedCommandOutputIsToldOncePerVersion) {
    start();
    auto offer = [&](const std::string& text) {
        _server->processBridgingConfigurationContentChange(text.data(), text.size());
    };
    const std::string cut = R"({"bridges":[)";
    const std::string told = "E/BridgeServer: bridging configuration from the configuration command's output is not "
                             "valid JSON: parse error at line 1, column 13: syntax error while parsing value - "
                             "unexpected end of input; expected '[', '{', or a literal (byte 13)";
    auto times = [&](const std::string& line) {
        size_t n = 0;
        for (const auto& l : _log.lines()) {
            n += l.joined() == line ? 1 : 0;
        }
        return n;
    };
    // Three identical bad outputs produce one error line.
    for (int i = 0; i < 3; i++) {
        offer(cut);
    }
    EXPECT_EQ(times(told), 1u);
    offer(R"({"groups":5})");
    offer(R"({"groups":5})");
    EXPECT_EQ(times("E/BridgeServer: bridging configuration from the configuration command's output has a \"groups\" "
                    "member that is not an array"),
              1u);
    // Two refused versions give two deserialize lines.
    EXPECT_EQ(times("E/BridgeServer: loadBridgingConfigurationFromJson cannot deserialize json"), 2u);

    // A good version in between: the bad one is told again.
    offer(exampleDocument().dump());
    ASSERT_TRUE(waitUntil([&] { return groupState("gB") == BridgeServer::kGroupNew; }, kServerDeadlineMs));
    // After a good version, the same bad output counts as new again and is logged a second time.
    offer(cut);
    EXPECT_EQ(times(told), 2u);
    EXPECT_EQ(_server->pendingBindingCount(), 0u);
}

// A file that does not exist yet counts as zero lines.
size_t linesIn(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n++;
    }
    return n;
}

// Requests that arrive while a check runs its command cause exactly one more
// check, whatever their number.
TEST_F(BridgeServerTest, ImmediateChecksAreSingleFlight) {
    TestSupport::ScratchDirectory scratch;
    const std::string runs = scratch.file("runs");
    const std::string ends = scratch.file("ends");
    const std::string release = scratch.file("release");
    auto releaseCommand = [&] { std::ofstream(release) << "go"; };
    // Each run counts its start, holds until the test releases it, takes the
    // release and counts its end. It prints nothing: the output is ignored.
    // Only the end line tells that a run is over: a release made while an
    // earlier run is still about would be taken by that run.
    _configuration.bridgingConfigurationFileCommand = "echo run >> " + runs + "; while [ ! -e " + release +
                                                      " ]; do sleep 0.02; done; rm -f " + release + "; echo end >> " +
                                                      ends;
    // A check interval of 0 leaves one poll at start, so every later run comes from an immediate
    // request.
    _configuration.bridgingConfigurationFileCheckSecs = 0;  // one poll at start, then only immediate checks
    releaseCommand();                                       // the watcher's poll at start passes through
    start();
    // Waits for the start poll's run to end before making any request.
    ASSERT_TRUE(waitUntil([&] { return linesIn(ends) == 1; }, kServerDeadlineMs));

    _server->requestImmediateConfigurationCheck("first");
    ASSERT_TRUE(waitUntil([&] { return linesIn(runs) == 2; }, kServerDeadlineMs));
    // The first check's command runs: three more requests make one more pass.
    _server->requestImmediateConfigurationCheck("second");
    // A null reason is logged as "n/a", which the counts below check for.
    _server->requestImmediateConfigurationCheck(nullptr);
    _server->requestImmediateConfigurationCheck("third");
    releaseCommand();
    // The third run starts only after the second run has been released and is over.
    ASSERT_TRUE(waitUntil([&] { return linesIn(runs) == 3; }, kServerDeadlineMs));
    EXPECT_EQ(linesIn(ends), 2u) << "the pass starts once the first check's command is over";
    releaseCommand();
    ASSERT_TRUE(waitUntil([&] { return linesIn(ends) == 3; }, kServerDeadlineMs));
    _server->stop();  // lets the flight end; none can follow
    // Only "first" is logged, twice; the three requests made while its run was held are never
    // logged.
    EXPECT_EQ(_log.countContaining(LogCapture::Debug, "requestImmediateConfigurationCheck(first)"), 2u);
    EXPECT_EQ(_log.countContaining(LogCapture::Debug, "requestImmediateConfigurationCheck(second)"), 0u);
    EXPECT_EQ(_log.countContaining(LogCapture::Debug, "requestImmediateConfigurationCheck(n/a)"), 0u);
    EXPECT_EQ(_log.countContaining(LogCapture::Debug, "requestImmediateConfigurationCheck(third)"), 0u);
    EXPECT_EQ(linesIn(runs), 3u) << "the watcher's poll and the two passes";
}

// An election machine whose resource states the test sets.
class FakeMachine : public INsmStateMachine {
public:
    // Static so the test can set states and read registrations of machines the server's factory
    // created; lock guards them against the server's threads.
    static std::mutex lock;
    static std::map<std::string, int32_t> states;  // resource id -> state
    static std::set<std::string> registered;

    // Every setup step succeeds without doing anything.
    bool initFromNodeConfig(const ConfigurationObjects::NsmNode&, ILogger*, const std::string&, const std::string&,
                            const ConfigurationObjects::StatusUploadConfiguration*) override {
        return true;
    }
    void setStateChangeCallback(StateChangeCallback) override {}
    bool configure(const ConfigurationObjects::NsmConfiguration&) override { return true; }
    bool validateStatePacketMtu() override { return true; }
    bool start() override { return true; }
    void stop() override {}
    bool registerResource(const std::string& id, int32_t) override {
        std::lock_guard<std::mutex> guard(lock);
        registered.insert(id);
        return true;
    }
    bool unregisterResource(const std::string& id) override {
        std::lock_guard<std::mutex> guard(lock);
        registered.erase(id);
        return true;
    }
    bool getResourceLocalState(const std::string& id, int32_t& state) override {
        std::lock_guard<std::mutex> guard(lock);
        auto it = states.find(id);
        if (it == states.end()) {
            // A resource the test never set gives no state.
            return false;
        }
        state = it->second;
        return true;
    }
    static void set(const std::string& id, int32_t state) {
        std::lock_guard<std::mutex> guard(lock);
        states[id] = state;
    }
};
std::mutex FakeMachine::lock;
std::map<std::string, int32_t> FakeMachine::states;
std::set<std::string> FakeMachine::registered;

// Gated bridges follow their node's state, with the loss grace of an owner;
// the lossGraceMs key counts only as a whole JSON number.
TEST_F(BridgeServerTest, GateFollowsTheElection) {
    // Set before start so the server's machines are fakes; it is reset to null at the end so later
    // tests do not get them.
    BridgeServer::setNsmMachineFactory([] { return std::make_unique<FakeMachine>(); });
    ConfigurationObjects::NsmNode node;
    node.id = "n1";
    node.domainId = "d1";
    node.stateMachine.networking.address = "239.255.0.1";
    node.stateMachine.networking.port = 47999;
    _configuration.nsm.nodes.push_back(node);
    start();

    json document = exampleDocument();
    document["bridges"][0]["nsmResource"] = {{"id", "r1"}, {"domainId", "d1"}};
    // An hour of grace. b2 gets 1 ms; b3's fractional value counts as no grace.
    document["bridges"][0]["lossGraceMs"] = 3600000;
    document["bridges"].push_back(
        {{"id", "b2"}, {"groups", {"gA", "gB"}}, {"nsmResource", {{"id", "r2"}}}, {"lossGraceMs", 1}});
    document["bridges"].push_back(
        {{"id", "b3"}, {"groups", {"gA", "gB"}}, {"nsmResource", {{"id", "r3"}}}, {"lossGraceMs", 3600000.5}});
    FakeMachine::set("r1", INsmStateMachine::GOING_ACTIVE);
    FakeMachine::set("r2", INsmStateMachine::ACTIVE);
    FakeMachine::set("r3", INsmStateMachine::ACTIVE);
    ASSERT_TRUE(process(document.dump()));
    {
        std::lock_guard<std::mutex> guard(FakeMachine::lock);
        EXPECT_EQ(FakeMachine::registered, (std::set<std::string>{"r1", "r2", "r3"}));
    }
    // A resource that is going active, and was never owned, keeps its bridge inactive.
    EXPECT_FALSE(bridgeActive("b1")) << "never owned: not active while going active";
    EXPECT_TRUE(bridgeActive("b2"));
    EXPECT_TRUE(bridgeActive("b3"));

    FakeMachine::set("r1", INsmStateMachine::ACTIVE);
    ASSERT_TRUE(process(document.dump()));
    EXPECT_TRUE(bridgeActive("b1"));

    // Lost: b1 holds on in its hour of grace; b2's 1 ms has passed by the
    // next processing; b3's fractional grace counts as none.
    FakeMachine::set("r1", INsmStateMachine::IDLE);
    FakeMachine::set("r2", INsmStateMachine::IDLE);
    FakeMachine::set("r3", INsmStateMachine::IDLE);
    // The first processing after the loss starts each grace period; the second, after the sleep,
    // finds b2's grace over and b3 without any.
    ASSERT_TRUE(process(document.dump()));
    TimingForTests::sleepMs(5);  // past b2's 1 ms of grace (a lower bound only)
    ASSERT_TRUE(process(document.dump()));
    EXPECT_TRUE(bridgeActive("b1"));
    EXPECT_FALSE(bridgeActive("b2"));
    EXPECT_FALSE(bridgeActive("b3"));

    // A bridge that is no longer enabled gives its resource up.
    document["bridges"][0]["enabled"] = false;
    // Disabling b1 removes r1 from the wanted set, and the refresh then unregisters it.
    ASSERT_TRUE(process(document.dump()));
    {
        std::lock_guard<std::mutex> guard(FakeMachine::lock);
        EXPECT_EQ(FakeMachine::registered, (std::set<std::string>{"r2", "r3"}));
    }
    _server->stop();
    _server.reset();
    BridgeServer::setNsmMachineFactory(nullptr);
}

}  // namespace
