/*
 * Checks the stats report's written text: sorted keys and zeroed counters, unsigned output up to
 * 2^64−1, lenient reading of counters, and an indent that shapes only the inner object.
 */
#include "config/GroupStats.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(GroupStatsTest, FreshReportIsAllZeroWithSortedKeys) {
    GroupStats s;
    s.id = "g1";
    EXPECT_EQ(s.serialize(), R"({"groupStats":{"id":"g1","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
                             R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})");
    // A copied report must write exactly the same text.
    EXPECT_EQ(s.serialize(), GroupStats(s).serialize());
}

TEST(GroupStatsTest, LargeCountersStayUnsigned) {
    GroupStats s;
    s.id = "g";
    // Values above the signed 64-bit range must not come out negative; the minus-sign check below
    // covers all members.
    s.rxTraffic.packets = 9223372036854775808ull;  // 2^63
    s.txTraffic.bytes = 18446744073709551615ull;
    std::string text = s.serialize();
    EXPECT_NE(text.find(R"("packets":9223372036854775808)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("bytes":18446744073709551615)"), std::string::npos) << text;
    EXPECT_EQ(text.find('-'), std::string::npos) << text;

    // Read back the way the daemon reads a report: a counter that is not a
    // number reads as 0.
    json j = json::parse(text)["groupStats"];
    // A quoted number is not a number, so this reads as 0 and not 7.
    j["rxTraffic"]["errors"] = "7";
    GroupStats back;
    from_json(j, back);
    EXPECT_EQ(back.rxTraffic.packets, 9223372036854775808ull);
    EXPECT_EQ(back.txTraffic.bytes, 18446744073709551615ull);
    EXPECT_EQ(back.rxTraffic.errors, 0u);
}

TEST(GroupStatsTest, IndentOnlyShapesTheInnerObjectAndBadIdGivesEmptyObject) {
    GroupStats s;
    s.id = "g";
    std::string pretty = s.serialize(2);
    // rfind with position 0 is a prefix test. It shows the wrapper stays on one line while the
    // inner object is indented by two spaces.
    EXPECT_EQ(pretty.rfind("{\"groupStats\":{\n  \"id\": \"g\",", 0), 0u) << pretty;
    EXPECT_EQ(pretty.back(), '}');
    EXPECT_EQ(pretty.substr(pretty.size() - 3), "\n}}");

    s.id = "bad\xff";
    EXPECT_EQ(s.serialize(), "{}");
}

}  // namespace
}  // namespace ConfigurationObjects
