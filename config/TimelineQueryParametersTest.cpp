/*
 * Checks the timeline query reader: malformed or null text fails, while any parsed document takes
 * the reader's missing-key values. Every key reads, and the booleans are accepted by the 64-bit
 * members.
 */
#include "config/TimelineQueryParameters.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(TimelineQueryParametersTest, DefaultsAndWhatAMissingKeyReadsAs) {
    const TimelineQueryParameters defaults;
    EXPECT_EQ(defaults.maxCount, 50);
    EXPECT_TRUE(defaults.mostRecentFirst);
    EXPECT_TRUE(defaults.onlyCommitted);

    TimelineQueryParameters p;
    // Empty, non-JSON and truncated texts all fail to parse.
    for (const char* bad : {"", "not json", "{\"maxCount\":"}) {
        EXPECT_FALSE(p.deserialize(bad)) << bad;
    }
    // A null pointer fails as well.
    EXPECT_FALSE(p.deserialize(nullptr));

    // A parsed document: missing keys take the reader's values, so
    // "mostRecentFirst" reads as false; a document that is not an object
    // reads every key as missing.
    for (const char* text : {"{}", "[]", "7", "{\"mostRecentFirst\":\"yes\",\"maxCount\":\"9\"}"}) {
        ASSERT_TRUE(p.deserialize(text)) << text;
        EXPECT_EQ(p.maxCount, 50) << text;
        EXPECT_FALSE(p.mostRecentFirst) << text;
        EXPECT_TRUE(p.onlyCommitted) << text;
        EXPECT_EQ(p.onlyDirection, 0) << text;
        EXPECT_TRUE(p.sql.empty()) << text;
    }
}

TEST(TimelineQueryParametersTest, EveryKeyReads) {
    TimelineQueryParameters p;
    // 1700000001000.7 truncates to 1700000001000.
    ASSERT_TRUE(p.deserialize(R"({"maxCount":-1,"mostRecentFirst":true,"startedOnOrAfter":1700000000000,)"
                              R"("endedOnOrBefore":1700000001000.7,"onlyDirection":2,"onlyType":true,)"
                              R"("onlyCommitted":false,"onlyAlias":"bob","onlyNodeId":"{n}","onlyTxId":77,)"
                              R"("sql":"SELECT 1"})"));
    EXPECT_EQ(p.maxCount, -1);
    EXPECT_TRUE(p.mostRecentFirst);
    EXPECT_EQ(p.startedOnOrAfter, 1700000000000u);
    EXPECT_EQ(p.endedOnOrBefore, 1700000001000u);
    EXPECT_EQ(p.onlyDirection, 2);
    EXPECT_EQ(p.onlyType, 1);  // a boolean counts as 1
    EXPECT_FALSE(p.onlyCommitted);
    EXPECT_EQ(p.onlyAlias, "bob");
    EXPECT_EQ(p.onlyNodeId, "{n}");
    EXPECT_EQ(p.onlyTxId, 77);
    EXPECT_EQ(p.sql, "SELECT 1");

    // Booleans here go through the patch that runs after the table.
    ASSERT_TRUE(p.deserialize(R"({"maxCount":true,"startedOnOrAfter":false,"endedOnOrBefore":true})"));
    EXPECT_EQ(p.maxCount, 1);
    EXPECT_EQ(p.startedOnOrAfter, 0u);
    EXPECT_EQ(p.endedOnOrBefore, 1u);
}

}  // namespace
}  // namespace ConfigurationObjects
