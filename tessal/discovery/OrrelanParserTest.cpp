/*
 * Runs OrrelanParser::parse over a table of documents. For each it checks the result, the ids
 * appended after a one-entry sentinel list, and the rate-limited "no talk group elements found"
 * line. It then checks the fields of one full asset, and that a null text empties the list.
 */
#include "tessal/discovery/OrrelanParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/LogCaptureForTests.h"

namespace {

using ConfigurationObjects::TalkgroupAsset;

TEST(OrrelanParserTest, Documents) {
    struct Case {
        const char* text;
        bool result;
        std::vector<std::string> ids;  // of the assets, in order
        bool noTalkGroupsLine;
    };
    const char* three =
        R"({"thingInfo":{"id":"gw-1"},"talkGroups":[)"
        R"({"id":"tg1","type":1,"name":"One","rx":{"address":"239.0.0.1","port":5000}},)"
        R"({"id":"tg2","name":"No type"},)"
        R"({"id":"tg3","type":3}]})";
    // In the first case tg2 lacks a numeric type and is skipped. An object of talk groups, or a
    // missing or non-string host id, is accepted with nothing appended. A string "type" and a bare
    // number are skipped. A top-level array or non-JSON text is refused without the count line.
    for (const Case& c : std::vector<Case>{
             {three, true, {"tg1", "tg3"}, false},
             {R"({"thingInfo":{"id":"gw"},"talkGroups":[]})", false, {}, true},
             {R"({"thingInfo":{"id":"gw"}})", false, {}, true},
             {"null", false, {}, true},
             {R"({"thingInfo":{"id":"gw"},"talkGroups":{"a":{"id":"x","type":1},"b":{"id":"y","type":1}}})", true, {},
              false},
             {R"({"talkGroups":[{"id":"tg1","type":1}]})", true, {}, false},
             {R"({"thingInfo":{"id":7},"talkGroups":[{"id":"tg1","type":1}]})", true, {}, false},
             {R"({"thingInfo":{"id":"gw"},"talkGroups":[7, {"id":"tg1","type":"1"}, {"id":"ok","type":2}]})", true,
              {"ok"}, false},
             {"[1,2]", false, {}, false},
             {"not json", false, {}, false},
             {"", false, {}, false},
         }) {
        TestSupport::LogCapture log;
        std::vector<TalkgroupAsset> assets(1);  // what a refused document must not leave behind
        const size_t before = assets.size();
        EXPECT_EQ(OrrelanParser::parse(assets, c.text), c.result) << c.text;
        std::vector<std::string> ids;
        // On success only what parse appended after the sentinel is compared. On refusal the whole
        // list is read, and it must be empty.
        for (size_t i = c.result ? before : 0; i < assets.size(); ++i) {
            ids.push_back(assets[i].group.id);
        }
        EXPECT_EQ(ids, c.ids) << c.text;
        if (!c.result) {
            EXPECT_TRUE(assets.empty()) << c.text;
        }
        EXPECT_EQ(log.count(ILogger::Error, "OrrelanParser", "no talk group elements found (1 since the last report)"),
                  c.noTalkGroupsLine ? 1u : 0u)
            << c.text;
    }

    std::vector<TalkgroupAsset> assets;
    ASSERT_TRUE(OrrelanParser::parse(assets, three));
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0].hostId, "gw-1");
    EXPECT_EQ(assets[0].group.name, "One");
    EXPECT_EQ(assets[0].group.rx.address, "239.0.0.1");
    EXPECT_EQ(assets[0].group.rx.port, 5000);
    // tg3 has only an id and type 3, which reads as gtRaw.
    EXPECT_EQ(assets[1].group.type, ConfigurationObjects::Group::gtRaw);
    EXPECT_EQ(OrrelanParser::parse(assets, nullptr), false);
    EXPECT_TRUE(assets.empty());
}

}  // namespace
