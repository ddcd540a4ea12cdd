/*
 * Reads whole nodes from JSON text and checks how each settings object takes or rejects values.
 * Members of the wrong JSON type keep their defaults, numbers are cut toward zero, nested sections
 * and periodic entries are read only from objects, and settings written and read back stay
 * unchanged.
 */
#include "bridge/config/NsmNode.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

// Each case goes through the node reader, so a settings object is reached only by way of its key
// in the node.
NsmNode nodeFrom(const std::string& text) {
    return readFrom<NsmNode>(json::parse(text));
}

TEST(NsmNodeSettingsTest, ScriptsAndLogging) {
    EXPECT_EQ(nodeFrom(R"({"scripts":{"onIdle":5,"onActive":"a"}})").scripts.onIdle, "");
    EXPECT_EQ(nodeFrom(R"({"scripts":{"onIdle":5,"onActive":"a"}})").scripts.onActive, "a");
    // Compared by their written JSON: a scripts value that is not an object gives the same hooks
    // as a default-constructed scripts object.
    EXPECT_EQ(written(nodeFrom(R"({"scripts":"x"})").scripts), written(NsmNodeScripts()));

    struct Case {
        const char* logging;
        int32_t level;
    };
    // "debug" is a text, so the level keeps 3. true counts as 1, 4.8 is cut to 4, and an array in
    // place of the logging object gives every default.
    for (const auto& c :
         std::vector<Case>{{R"({"level":"debug"})", 3}, {R"({"level":true})", 1}, {R"({"level":4.8})", 4}, {"[]", 3}}) {
        NsmNode n = nodeFrom(std::string(R"({"logging":)") + c.logging + "}");
        EXPECT_EQ(n.logging.level, c.level) << c.logging;
        EXPECT_FALSE(n.logging.dashboard) << c.logging;
    }
}

TEST(NsmNodeSettingsTest, CotAndItsLocationPoll) {
    // lat is given as a number and is rejected, because the position members take only strings;
    // lon is a string and is kept.
    NsmNode n = nodeFrom(R"({"cot":{"lat":12.5,"lon":"7.25","useCot":true}})");
    EXPECT_EQ(n.cot.lat, "");
    EXPECT_EQ(n.cot.lon, "7.25");
    EXPECT_TRUE(n.cot.useCot);
    EXPECT_EQ(n.cot.idleIntervalSecs, 30);
    EXPECT_FALSE(n.cot.locationPoll.enabled);
    EXPECT_EQ(n.cot.locationPoll.intervalSecs, 10);
    EXPECT_TRUE(n.cot.locationPoll.failClosed);

    // "no" is a string, not a JSON boolean, so the default true stays.
    EXPECT_TRUE(nodeFrom(R"({"cot":{"locationPoll":{"failClosed":"no"}}})").cot.locationPoll.failClosed);
    EXPECT_FALSE(nodeFrom(R"({"cot":{"locationPoll":{"failClosed":false}}})").cot.locationPoll.failClosed);
    EXPECT_EQ(nodeFrom(R"({"cot":{"locationPoll":{"intervalSecs":2.5,"runCmd":"where"}}})").cot.locationPoll.runCmd,
              "where");
}

TEST(NsmNodeSettingsTest, GateHealthCheckAndStatusReport) {
    NsmNode gate = nodeFrom(R"({"electionGate":{"enabled":true}})");
    EXPECT_TRUE(gate.electionGate.enabled);
    EXPECT_EQ(gate.electionGate.runCmd, "");
    EXPECT_EQ(gate.electionGate.intervalSecs, 2);
    EXPECT_TRUE(gate.electionGate.failClosed);
    // 0 is a number, not a boolean, so failClosed keeps true.
    EXPECT_TRUE(nodeFrom(R"({"electionGate":{"failClosed":0}})").electionGate.failClosed);
    EXPECT_EQ(written(nodeFrom(R"({"electionGate":7})").electionGate), written(NsmNodeElectionGateSettings()));

    NsmNode health = nodeFrom(R"({"activeHealthCheck":{"unhealthyGraceMs":2500.7}})");
    EXPECT_EQ(health.activeHealthCheck.unhealthyGraceMs, 2500);
    EXPECT_EQ(health.activeHealthCheck.intervalSecs, 5);
    EXPECT_EQ(health.activeHealthCheck.releaseCooldownSecs, 30);
    EXPECT_TRUE(health.activeHealthCheck.failClosed);

    // "immediate" is not an object here, so the immediate section keeps its defaults, while
    // "intervalSecs":9 beside it is still read.
    NsmNode report = nodeFrom(R"({"statusReport":{"immediate":true,"intervalSecs":9}})");
    EXPECT_EQ(report.statusReport.intervalSecs, 9);
    EXPECT_FALSE(report.statusReport.immediate.enabled);
    EXPECT_EQ(report.statusReport.immediate.minIntervalSecs, 3);
    EXPECT_TRUE(report.statusReport.immediate.onStateChange);
    EXPECT_TRUE(report.statusReport.immediate.onOwnerChange);
    EXPECT_EQ(
        nodeFrom(R"({"statusReport":{"immediate":{"onOwnerChange":false}}})").statusReport.immediate.onOwnerChange,
        false);
}

TEST(NsmNodeSettingsTest, Periodics) {
    // Three elements give three entries; none is dropped. 5 gives a default entry, and 2.9 gives
    // an interval of 2.
    NsmNode n = nodeFrom(R"({"periodics":[5,{"id":"x","command":"c"},{"intervalSecs":2.9}]})");
    ASSERT_EQ(n.periodics.size(), 3u);
    EXPECT_EQ(n.periodics[0].id, "");
    EXPECT_EQ(n.periodics[0].intervalSecs, 1);
    EXPECT_EQ(n.periodics[0].command, "");
    EXPECT_EQ(n.periodics[1].id, "x");
    EXPECT_EQ(n.periodics[1].intervalSecs, 1);
    EXPECT_EQ(n.periodics[1].command, "c");
    EXPECT_EQ(n.periodics[2].id, "");
    EXPECT_EQ(n.periodics[2].intervalSecs, 2);

    // An object in place of the array reads no entries, and the list of the reset node stays
    // empty.
    EXPECT_TRUE(nodeFrom(R"({"periodics":{}})").periodics.empty());
    // Every entry is written in full, defaults included, with its keys in alphabetical order.
    EXPECT_EQ(written(n)["periodics"],
              json::parse(R"([{"command":"","id":"","intervalSecs":1},{"command":"c","id":"x","intervalSecs":1},)"
                          R"({"command":"","id":"","intervalSecs":2}])"));
}

// Every settings object written and read back gives the same object.
TEST(NsmNodeSettingsTest, WrittenSettingsReadBackEqual) {
    // Changes one member in each settings object, including the nested immediate and locationPoll
    // sections and a periodic entry, so each table takes part in the round trip.
    NsmNode n;
    n.scripts.onStatusReport = "report";
    n.logging.logResourceStates = true;
    n.statusReport.immediate.minIntervalSecs = 9;
    n.cot.detailJson = R"({"k":1})";
    n.cot.locationPoll.failClosed = false;
    n.electionGate.runCmd = "gate";
    n.activeHealthCheck.releaseCooldownSecs = 7;
    n.periodics.resize(1);
    n.periodics[0].command = "tick";
    EXPECT_EQ(written(roundTrip(n)), written(n));
}

}  // namespace
}  // namespace ConfigurationObjects
