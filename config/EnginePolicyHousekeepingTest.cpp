/*
 * Checks, through the TestJson helpers, what the housekeeping policy classes write by default and
 * how their readers treat wrong JSON types. A value that is not an object gives the defaults. A
 * boolean or a numeric string leaves a numeric member at its default, a fraction is truncated, a
 * negative number wraps into the unsigned enumeration, and a number never sets a boolean.
 */
#include "config/EnginePolicyHousekeeping.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(EnginePolicyHousekeepingTest, Defaults) {
    EXPECT_EQ(written(EnginePolicyLogging()), json::parse(R"({"maxLevel":4,"enableSyslog":false})"));
    EXPECT_EQ(written(EnginePolicyDatabase()),
              json::parse(R"({"type":0,"fixedFileName":"","forceMaintenance":false,"reclaimSpace":false})"));
    EXPECT_EQ(written(EngineStatusReportConfiguration()),
              json::parse(R"({"fileName":"","intervalSecs":60,"enabled":false,"runCmd":"",
                              "includeMemoryDetail":false,"includeTaskQueueDetail":false})"));
    // The database type is an unsigned enumeration, so it is written as an unsigned JSON number.
    EXPECT_TRUE(written(EnginePolicyDatabase())["type"].is_number_unsigned());

    // A value that is not an object gives the defaults.
    EXPECT_EQ(written(readFrom<EnginePolicyLogging>("[]")), written(EnginePolicyLogging()));
}

TEST(EnginePolicyHousekeepingTest, DatabaseType) {
    struct Case {
        const char* json;
        uint32_t type;
    };
    // Traced: 2.7 truncates to 2; true and "2" are not numbers and leave the default 0; -1 wraps
    // modulo 2^32 to 4294967295.
    for (const auto& c : std::vector<Case>{{R"({"type":2.7})", 2},
                                           {R"({"type":true})", 0},
                                           {R"({"type":"2"})", 0},
                                           {R"({"type":1})", 1},
                                           {R"({"type":-1})", 4294967295u}}) {
        EXPECT_EQ(static_cast<uint32_t>(readFrom<EnginePolicyDatabase>(c.json).type), c.type) << c.json;
    }
    // The wrapped value is kept as read and is written back as that unsigned number, not as -1.
    EXPECT_EQ(written(readFrom<EnginePolicyDatabase>(R"({"type":-1})"))["type"], json(4294967295u));
}

TEST(EnginePolicyHousekeepingTest, StatusReportAndLoggingMembers) {
    auto s = readFrom<EngineStatusReportConfiguration>(
        R"({"fileName":"/tmp/r.json","intervalSecs":-5,"enabled":1,"runCmd":"cat ${fn}",
            "includeMemoryDetail":true,"includeTaskQueueDetail":true})");
    EXPECT_EQ(s.fileName, "/tmp/r.json");
    // No range is applied, so a negative interval is stored as given.
    EXPECT_EQ(s.intervalSecs, -5);
    EXPECT_FALSE(s.enabled);  // a number is not a boolean
    EXPECT_EQ(s.runCmd, "cat ${fn}");
    EXPECT_TRUE(s.includeMemoryDetail && s.includeTaskQueueDetail);
    EXPECT_TRUE(readFrom<EngineStatusReportConfiguration>(R"({"enabled":true})").enabled);

    auto l = readFrom<EnginePolicyLogging>(R"({"maxLevel":9,"enableSyslog":true})");
    EXPECT_EQ(l.maxLevel, 9);
    EXPECT_TRUE(l.enableSyslog);
}

}  // namespace
}  // namespace ConfigurationObjects
