/*
 * Checks the whole-node reader and writer: {} reads to the default node, which is written with all
 * 23 keys, and the type rules of each member and the domainName alias hold. A fully set node
 * survives a write and a read, the list reader and the single-object reader handle each form of
 * input, and a copy shares no state with its source.
 */
#include "bridge/config/NsmNode.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

// Keys are written in alphabetical order. The alias "domainName" is not among the 23.
TEST(NsmNodeTest, EmptyObjectGivesTheDefaultNodeWithEveryKey) {
    NsmNode n = readFrom<NsmNode>("{}");
    json j = written(n);
    EXPECT_EQ(j, written(NsmNode()));
    std::vector<std::string> keys;
    for (auto& [key, value] : j.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"activeHealthCheck",
                                              "configurationCheckSignalName",
                                              "cot",
                                              "dashboardToken",
                                              "defaultPriority",
                                              "domainId",
                                              "electionGate",
                                              "fipsCrypto",
                                              "fixedToken",
                                              "id",
                                              "ipFamily",
                                              "logging",
                                              "multicastInterfaceName",
                                              "name",
                                              "periodics",
                                              "rxCapture",
                                              "scripts",
                                              "stateMachine",
                                              "statusReport",
                                              "statusUpload",
                                              "tuning",
                                              "txCapture",
                                              "watchdog"}));
    // -1 means no fixed token, so a drawn token is used.
    EXPECT_EQ(j["fixedToken"], -1);
    EXPECT_EQ(j["ipFamily"], 4);
    // The enum's underlying type is uint32_t, so the number is written as unsigned.
    EXPECT_TRUE(j["ipFamily"].is_number_unsigned());
    EXPECT_EQ(j["configurationCheckSignalName"], "zvk.7b392d1.${id}");
    EXPECT_EQ(j["periodics"], json::array());
    // Fourteen is the thirteen plain cot members plus the locationPoll object.
    EXPECT_EQ(j["cot"].size(), 14u);
}

TEST(NsmNodeTest, MemberRules) {
    struct Case {
        const char* node;
        const char* member;
        json expected;
    };
    // defaultPriority takes true as 1 and cuts 2.9 to 2, but ipFamily ignores true and keeps 4
    // while 6.5 gives 6. dashboardToken 1 is not a boolean, so it stays false. domainName fills
    // domainId when domainId is missing, empty or not a string (5); a non-empty domainId wins.
    for (const auto& c : std::vector<Case>{
             {R"({"fixedToken":"x"})", "fixedToken", -1},
             {R"({"defaultPriority":true})", "defaultPriority", 1},
             {R"({"defaultPriority":2.9})", "defaultPriority", 2},
             {R"({"ipFamily":true})", "ipFamily", 4},
             {R"({"ipFamily":6.5})", "ipFamily", 6},
             {R"({"dashboardToken":1})", "dashboardToken", false},
             {R"({"configurationCheckSignalName":3})", "configurationCheckSignalName", "zvk.7b392d1.${id}"},
             {R"({"domainName":"d"})", "domainId", "d"},
             {R"({"domainId":"","domainName":"d"})", "domainId", "d"},
             {R"({"domainId":5,"domainName":"d"})", "domainId", "d"},
             {R"({"domainId":"own","domainName":"d"})", "domainId", "own"},
             {R"({"electionGate":{"failClosed":0}})", "electionGate", written(NsmNodeElectionGateSettings())},
         }) {
        json j = written(readFrom<NsmNode>(c.node));
        EXPECT_EQ(j[c.member], c.expected) << c.node;
        // The alias is read but never written back.
        EXPECT_FALSE(j.contains("domainName")) << c.node;
    }
}

TEST(NsmNodeTest, FullySetNodeSurvivesWriteThenRead) {
    // Sets members in every part of the node, nested ones included such as stateMachine.resources
    // and statusUpload.tls.
    NsmNode n;
    n.fipsCrypto.enabled = true;
    n.watchdog.intervalMs = 700;
    n.id = "node";
    n.name = "Node";
    n.domainId = "domain";
    n.ipFamily = NsmNode::IpFamily_t{6};
    n.multicastInterfaceName = "eth1";
    n.stateMachine.networking.address = "239.0.0.9";
    n.stateMachine.resources.resize(1);
    n.stateMachine.resources[0].id = "r";
    n.defaultPriority = 3;
    n.fixedToken = 42;
    n.dashboardToken = true;
    n.scripts.beforeActive = "check";
    n.logging.level = 4;
    n.cot.callsign = "cs";
    n.cot.locationPoll.enabled = true;
    n.periodics.resize(2);
    n.periodics[1].id = "p";
    n.electionGate.intervalSecs = 9;
    n.activeHealthCheck.runCmd = "hc";
    n.statusReport.fileName = "/r.json";
    n.statusReport.immediate.enabled = true;
    n.statusUpload.baseUrl = "https://up";
    n.statusUpload.tls.verifyPeers = false;
    n.configurationCheckSignalName = "sig";
    n.rxCapture.enabled = true;
    n.txCapture.maxMb = 3;
    n.tuning.maxPooledRtpMb = 8;

    json j = written(n);
    // The first check reads the written JSON back and compares it as JSON. The second compares
    // dumped texts, so the key order must match as well.
    EXPECT_EQ(written(readFrom<NsmNode>(j)), j);
    EXPECT_EQ(written(roundTrip(n)).dump(), j.dump());
}

TEST(NsmNodeTest, ListReader) {
    // The list starts with two nodes and a marked first id. Every input below leaves it untouched:
    // a value that is an object or a string, a missing key, and a container that is an array or
    // null.
    std::vector<NsmNode> list(2);
    list[0].id = "kept";
    for (const char* container : {R"({"nodes":{}})", R"({"nodes":"x"})", R"({"other":[]})", "[]", "null"}) {
        getOptional("nodes", list, json::parse(container));
        ASSERT_EQ(list.size(), 2u) << container;
        EXPECT_EQ(list[0].id, "kept") << container;
    }
    // The single element is not an object, so it becomes a node with every default, and the old
    // list is replaced.
    getOptional("nodes", list, json::parse(R"({"nodes":[5]})"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(written(list[0]), written(NsmNode()));
    getOptional("nodes", list, json::parse(R"({"nodes":[{"id":"a"},{"id":"b"}]})"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, "b");
    // An empty array empties the list, unlike a missing key, which keeps it.
    getOptional("nodes", list, json::parse(R"({"nodes":[]})"));
    EXPECT_TRUE(list.empty());
}

TEST(NsmNodeTest, SingleNodeObjectForms) {
    NsmNode n;
    // No whole-node key is present, so the short form applies: "id" becomes stateMachine.id, the
    // node's id stays empty, and the port that is not given keeps 8513.
    readSingleNodeObject(json::parse(R"({"id":"sm","networking":{"address":"239.1.1.1"}})"), n);
    EXPECT_EQ(n.id, "");
    EXPECT_EQ(n.stateMachine.id, "sm");
    EXPECT_EQ(n.stateMachine.networking.address, "239.1.1.1");
    EXPECT_EQ(n.stateMachine.networking.port, 8513);

    // multicastInterfaceName makes this a whole node. n is reset first, so the address from the
    // previous call is gone, and a top-level "networking" is not read into the state machine.
    readSingleNodeObject(
        json::parse(R"({"id":"node","multicastInterfaceName":"lo","networking":{"address":"239.1.1.1"}})"), n);
    EXPECT_EQ(n.id, "node");
    EXPECT_EQ(n.multicastInterfaceName, "lo");
    EXPECT_EQ(n.stateMachine.networking.address, "");  // a top-level "networking" is not the node's

    for (const char* key : {"stateMachine", "cot", "scripts", "periodics", "electionGate", "activeHealthCheck",
                            "statusReport", "multicastInterfaceName"}) {
        // A key counts even when its value is null: only its presence matters.
        EXPECT_TRUE(isWholeNodeObject(json{{key, nullptr}})) << key;
    }
    // networking, id and logging do not make a whole node, although logging is a node key.
    EXPECT_FALSE(isWholeNodeObject(json::parse(R"({"networking":{},"id":"x","logging":{}})")));
}

TEST(NsmNodeTest, CopiesAreDeep) {
    NsmNode a;
    a.periodics.resize(1);
    a.periodics[0].command = "one";
    a.stateMachine.resources.resize(1);
    // b is changed after the copy, and a must keep its own command and resource.
    NsmNode b = a;
    b.periodics[0].command = "two";
    b.stateMachine.resources.clear();
    EXPECT_EQ(a.periodics[0].command, "one");
    EXPECT_EQ(a.stateMachine.resources.size(), 1u);
}

}  // namespace
}  // namespace ConfigurationObjects
