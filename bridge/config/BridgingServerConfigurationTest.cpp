/*
 * Checks how BridgingServerConfiguration reads, writes and copies JSON, without the loader's
 * post-processing. Documents go in through readFrom and come out through written, and the tests
 * compare either at JSON pointers or as whole trees. readDocument always supplies the required
 * "enginePolicy" member, so each case adds only the members that follow it. The cases pin down the
 * tolerant value rules, the several node forms and which of them is used, the required policy and
 * what a failed read leaves behind, the set and order of written members, and round trips with
 * deep copies.
 */
#include "bridge/config/BridgingServerConfiguration.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

// A document with the one required key and `rest` added to it.
BridgingServerConfiguration readDocument(const std::string& rest) {
    // The concatenation closes both the document and the policy object, so rest must begin with a
    // comma or be empty.
    return readFrom<BridgingServerConfiguration>(json::parse(R"({"enginePolicy":{})" + rest + "}"));
}

TEST(BridgingServerConfigurationTest, ValueRules) {
    struct Case {
        const char* rest;
        const char* pointer;  // where the value lands in the written document
        json expected;
    };
    // A number is truncated toward zero, so 12.9 gives 12 and 7.9 gives 7. A section that is not
    // an object, such as statusReport 5 or internals [], gives that section's defaults. A mistyped
    // scalar keeps its default: listenPort "80" gives 0 and timeoutSecs "7" gives 3.
    for (const auto& c : std::vector<Case>{
             {R"(,"statusReport":{"intervalSecs":12.9})", "/statusReport/intervalSecs", 12},
             {R"(,"statusReport":{"intervalSecs":true})", "/statusReport/intervalSecs", 1},
             {R"(,"statusReport":5)", "/statusReport", written(BridgingServerStatusReportConfiguration())},
             {R"(,"statusReport":{"fileName":3,"runCmd":"r"})", "/statusReport/fileName", ""},
             {R"(,"externalHealthCheckResponder":{"immediateClose":0})", "/externalHealthCheckResponder/immediateClose",
              true},
             {R"(,"externalHealthCheckResponder":{"listenPort":"80"})", "/externalHealthCheckResponder/listenPort", 0},
             {R"(,"mode":2.7)", "/mode", 2u},
             {R"(,"mode":true)", "/mode", 0u},
             {R"(,"mode":-1)", "/mode", 4294967295u},
             {R"(,"mode":"1")", "/mode", 0u},
             {R"(,"bridgingConfigurationFileName":5)", "/bridgingConfigurationFileName", ""},
             {R"(,"bridgingConfigurationFileCheckSecs":"9")", "/bridgingConfigurationFileCheckSecs", 60},
             {R"(,"configurationCheckSignalName":7)", "/configurationCheckSignalName", "kbl.7vt7268.${vz}"},
             {R"(,"statusUpload":{"timeoutSecs":"7"})", "/statusUpload/timeoutSecs", 3},
             {R"(,"statusUpload":{"timeoutSecs":7.9})", "/statusUpload/timeoutSecs", 7},
             {R"(,"internals":{"nsmUnhealthyBridgeGraceMs":-5,"watchdog":{"intervalMs":9}})",
              "/internals/nsmUnhealthyBridgeGraceMs", -5},
             {R"(,"internals":{"watchdog":{"intervalMs":9}})", "/internals/watchdog/intervalMs", 9},
             {R"(,"internals":[])", "/internals", written(BridgingServerInternals())},
             {R"(,"fipsCrypto":{"enabled":1,"path":"/p"})", "/fipsCrypto/enabled", false},
             {R"(,"nsm":{"nodes":[{"fixedToken":"x"}]})", "/nsm/nodes/0/fixedToken", -1},
             {R"(,"nsm":{"nodes":[{"electionGate":{"failClosed":0}}]})", "/nsm/nodes/0/electionGate/failClosed", true},
         }) {
        // Each case is checked only at its pointer in the written tree.
        json j = written(readDocument(c.rest));
        EXPECT_EQ(j[json::json_pointer(c.pointer)], c.expected) << c.rest;
    }
    EXPECT_TRUE(written(readDocument(R"(,"mode":-1)"))["mode"].is_number_unsigned());
}

TEST(BridgingServerConfigurationTest, StateMachineResourcesAndPeriodics) {
    BridgingServerConfiguration c = readDocument(
        R"(,"nsm":{"nodes":[{"stateMachine":{"resources":[{"id":"a"},{"priority":5},"b",{"id":"a","priority":2}]},)"
        R"("periodics":[5,{"id":"x","command":"c"},{"intervalSecs":2.9}]}]})");
    ASSERT_EQ(c.nsm.nodes.size(), 1u);
    const auto& resources = c.nsm.nodes[0].stateMachine.resources;
    // Of the four resource entries, {"priority":5} and "b" are dropped for lacking an id. Both "a"
    // entries stay, the first with priority -1, meaning not set. All three periodics are kept,
    // including the bare number 5.
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].id, "a");
    EXPECT_EQ(resources[0].priority, -1);
    EXPECT_EQ(resources[1].id, "a");
    EXPECT_EQ(resources[1].priority, 2);
    EXPECT_EQ(c.nsm.nodes[0].periodics.size(), 3u);
}

TEST(BridgingServerConfigurationTest, NodeForms) {
    struct Case {
        const char* rest;
        std::vector<std::string> nodeIds;
    };
    for (const auto& c : std::vector<Case>{
             {R"(,"nsm":{},"nsmNodes":[{"id":"n1"}])", {}},
             {R"(,"nsm":[],"nsmNodes":[{"id":"n1"},{"id":"n2"}])", {"n1", "n2"}},
             {R"(,"nsmNodes":{"id":"n1"},"nsmNode":{"id":"single","scripts":{}})", {"single"}},
             {R"(,"nsmNode":{})", {}},
             {R"(,"nsmNode":{"id":"sm"})", {}},
             {R"(,"nsmNode":{"networking":{"address":"239.0.0.1"}})", {""}},
             {R"(,"nsmNode":[{"id":"n1"}])", {}},
         }) {
        BridgingServerConfiguration cfg = readDocument(c.rest);
        std::vector<std::string> ids;
        for (const auto& n : cfg.nsm.nodes) {
            ids.push_back(n.id);
        }
        EXPECT_EQ(ids, c.nodeIds) << c.rest;
    }
    BridgingServerConfiguration shortForm = readDocument(R"(,"nsmNode":{"id":"sm","networking":{"address":"a"}})");
    ASSERT_EQ(shortForm.nsm.nodes.size(), 1u);
    // In the short form, "id" belongs to the state machine, not to the node.
    EXPECT_EQ(shortForm.nsm.nodes[0].stateMachine.id, "sm");
}

TEST(BridgingServerConfigurationTest, RequiredEnginePolicy) {
    for (const char* bad : {"{}", "[]", "5", R"({"id":"x"})"}) {
        BridgingServerConfiguration c;
        // Each of these documents lacks an "enginePolicy" object member, so the read throws.
        EXPECT_THROW(from_json(json::parse(bad), c), json::exception) << bad;
    }
    // Present but not an object, the policy keeps its defaults.
    BridgingServerConfiguration c;
    c.enginePolicy.dataDirectory = "old";
    // The policy is reset before it is read, so "old" is replaced by the default even though 5
    // gives no values.
    EXPECT_NO_THROW(from_json(json::parse(R"({"enginePolicy":5})"), c));
    EXPECT_EQ(c.enginePolicy.dataDirectory, "");

    BridgingServerConfiguration partial;
    // The policy is missing, so the read throws after the members read before it have already been
    // stored.
    EXPECT_THROW(from_json(json::parse(R"({"id":"kept","internals":{"housekeeperIntervalMs":5}})"), partial),
                 json::exception);
    EXPECT_EQ(partial.id, "kept");  // members before the policy keep what was read
    EXPECT_EQ(partial.internals.housekeeperIntervalMs, 5);
}

TEST(BridgingServerConfigurationTest, Writing) {
    BridgingServerConfiguration c;
    std::string text = c.serialize();
    // Members are written in sorted key order.
    EXPECT_LT(text.find("\"bridgingConfigurationFileCheckSecs\""), text.find("\"bridgingConfigurationFileCommand\""));
    EXPECT_LT(text.find("\"bridgingConfigurationFileCommand\""), text.find("\"bridgingConfigurationFileName\""));
    json j = json::parse(text);
    // The top level always holds 15 members.
    EXPECT_EQ(j.size(), 15u);
    EXPECT_EQ(j["nsm"], json::parse(R"({"nodes":[],"statusReport":{"enabled":false,"fileName":"",)"
                                    R"("immediate":{"enabled":false,"minIntervalSecs":3,"onOwnerChange":true,)"
                                    R"("onStateChange":true},"includeResourceDetail":false,"intervalSecs":60,)"
                                    R"("runCmd":""}})"));
    EXPECT_EQ(j["statusReport"].size(), 7u);
    EXPECT_EQ(j["internals"].size(), 5u);
    EXPECT_EQ(j["externalHealthCheckResponder"], json::parse(R"({"immediateClose":true,"listenPort":0})"));
    EXPECT_EQ(j["configurationCheckSignalName"], "kbl.7vt7268.${vz}");
    EXPECT_EQ(j["enginePolicy"], written(EnginePolicy()));
    // An argument of 4 indents each nesting level by four spaces.
    EXPECT_NE(c.serialize(4).find("\n    \"bridgingConfigurationFileCheckSecs\": 60"), std::string::npos);

    // The older node forms come back as "nsm".
    json older = written(readDocument(R"(,"nsmNodes":[{"id":"n1"}],"nsmNode":{"id":"n2"})"));
    EXPECT_FALSE(older.contains("nsmNodes"));
    EXPECT_FALSE(older.contains("nsmNode"));
    ASSERT_EQ(older["nsm"]["nodes"].size(), 1u);
    EXPECT_EQ(older["nsm"]["nodes"][0]["id"], "n1");

    // An id that is not valid UTF-8 makes the whole serialization "{}".
    c.id = "\xff";
    EXPECT_EQ(c.serialize(), "{}");
}

TEST(BridgingServerConfigurationTest, WrittenConfigurationReadsBackEqual) {
    BridgingServerConfiguration c = readDocument(
        R"(,"id":"alpha","mode":1,"certStorePasswordHex":"00FF","statusUpload":{"apiKey":"k","baseUrl":"https://x"},)"
        R"("nsm":{"statusReport":{"enabled":true},"nodes":[{"id":"n","stateMachine":{"networking":{"port":1}}}]})");
    json j = written(c);
    json back = written(readFrom<BridgingServerConfiguration>(j));
    // The engine policy's own reader completes some values it wrote empty
    // (discovery addresses); it is compared as that reader gives it back.
    EXPECT_EQ(back["enginePolicy"], written(readFrom<EnginePolicy>(j["enginePolicy"])));
    back.erase("enginePolicy");
    j.erase("enginePolicy");
    EXPECT_EQ(back, j);

    // The copy is deep: renaming the copy's node leaves the original's node as "n".
    BridgingServerConfiguration copy = c;
    copy.nsm.nodes[0].id = "changed";
    EXPECT_EQ(c.nsm.nodes[0].id, "n");
    // clear() returns every member, nodes included, to its default.
    c.clear();
    EXPECT_EQ(c.serialize(), BridgingServerConfiguration().serialize());
}

}  // namespace
}  // namespace ConfigurationObjects
