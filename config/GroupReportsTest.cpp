/*
 * Checks the report writers against literal JSON text. This covers conditional keys in the
 * transmit report, full-range unsigned counters, and the "{}" result on invalid UTF-8. It also
 * checks that the hand-written compact talker list matches serializeObject, including escapes,
 * multi-byte characters and extreme numbers.
 */
#include "config/GroupReports.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(GroupReportsTest, TxDetailKeysDependOnStatus) {
    struct Case {
        int32_t status;
        const char* expected;
    };
    // Every case sets all fields, so only status decides which keys appear; keys come out in
    // ascending order.
    for (const auto& c : std::vector<Case>{
             {0, R"({"groupTxDetail":{"id":"g1","localPriority":4,"status":0,"txId":9}})"},
             {1, R"({"groupTxDetail":{"id":"g1","localPriority":4,"status":1,"txId":9}})"},
             {-6, R"({"groupTxDetail":{"id":"g1","localPriority":4,"remotePriority":5,"status":-6,"txId":9}})"},
             {-7,
              R"({"groupTxDetail":{"id":"g1","localPriority":4,"nonFdxMsHangRemaining":-300,"status":-7,"txId":9}})"},
         }) {
        GroupTxDetail d;
        d.id = "g1";
        d.status = c.status;
        d.localPriority = 4;
        d.remotePriority = 5;
        d.nonFdxMsHangRemaining = -300;
        d.txId = 9;
        EXPECT_EQ(d.serialize(), c.expected) << c.status;
    }
}

TEST(GroupReportsTest, ConnectionDetailAndHealthReport) {
    GroupConnectionDetail c;
    c.id = "g";
    c.connectionType = GroupConnectionDetail::ctDirectDatagram;
    c.peer = "239.1.1.1:5000/239.1.1.1:5000";
    // reason is written even when it is empty.
    EXPECT_EQ(c.serialize(), R"({"groupConnectionDetail":{"asFailover":false,"connectionType":1,"id":"g",)"
                             R"("peer":"239.1.1.1:5000/239.1.1.1:5000","reason":""}})");

    GroupHealthReport h;
    h.id = "g";
    // The maximum uint64 value must survive the round trip as an unsigned number rather than turn
    // signed or floating-point.
    h.generalErrors = 18446744073709551615ull;
    json j = json::parse(h.serialize())["groupHealthReport"];
    // id plus the 14 counters.
    EXPECT_EQ(j.size(), 15u);
    EXPECT_EQ(j["generalErrors"].get<uint64_t>(), 18446744073709551615ull);
    for (const auto& [key, value] : j.items()) {
        if (key != "id") {
            EXPECT_TRUE(value.is_number_unsigned()) << key;
        }
        if (key != "id" && key != "generalErrors") {
            EXPECT_EQ(value, 0u) << key;
        }
    }
}

// One invalid byte in a single text member is enough for each writer to return "{}".
TEST(GroupReportsTest, InvalidUtf8GivesEmptyObject) {
    GroupTxDetail t;
    t.id = "g\xfe";
    GroupConnectionDetail c;
    c.id = t.id;
    GroupHealthReport h;
    h.id = t.id;
    GroupTalkers talkers;
    talkers.list.emplace_back();
    talkers.list[0].alias = t.id;
    EXPECT_EQ(t.serialize(), "{}");
    EXPECT_EQ(c.serialize(), "{}");
    EXPECT_EQ(h.serialize(), "{}");
    EXPECT_EQ(talkers.serialize(), "{}");
}

// The list has no wrapper key, unlike the other reports.
TEST(GroupReportsTest, TalkerListIsUnwrapped) {
    GroupTalkers talkers;
    TalkerInformation t;
    t.alias = "A1";
    t.nodeId = "n";
    t.rxFlags = 3;
    t.txPriority = -2;
    t.txId = 7;
    t.duplicateCount = 1;
    t.aliasSpecializer = 65535;
    t.rxMuted = true;
    t.ssrc = 4000000000u;
    t.manufacturedAliasType = 2;
    talkers.list.push_back(t);
    EXPECT_EQ(talkers.serialize(), R"({"list":[{"alias":"A1","aliasSpecializer":65535,"duplicateCount":1,)"
                                   R"("manufacturedAliasType":2,"nodeId":"n","rxFlags":3,"rxMuted":true,)"
                                   R"("ssrc":4000000000,"txId":7,"txPriority":-2}]})");
    // An empty list still writes its key and an empty array.
    EXPECT_EQ(GroupTalkers().serialize(), R"({"list":[]})");
}

// The list's own compact writer gives the document writer's text for texts
// that need escaping, multi-byte characters and extreme numbers, and "{}" for
// each kind of invalid UTF-8 the document writer refuses.
TEST(GroupReportsTest, TalkerListTextMatchesTheDocumentWriter) {
    struct Case {
        std::string alias;
        std::string nodeId;
        bool valid;
    };
    // Entries marked false use byte sequences that the UTF-8 check rejects, one per kind named in
    // the comments.
    for (const Case& c : std::vector<Case>{
             {"", "", true},
             {"quote\" back\\slash", "{12345678-9abc-def0-0fed-cba987654321}", true},
             {"ctl\x01\x1f\x7f\b\t\n\f\r", "", true},
             {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4", "", true},
             {"\xc0\xaf", "", false},          // overlong
             {"\xed\xa0\x80", "", false},     // surrogate
             {"\xf4\x90\x80\x80", "", false},  // above U+10FFFF
             {"\xe2\x82", "", false},          // cut short
             {"ok", "\x80", false},            // stray continuation byte
         }) {
        GroupTalkers talkers;
        // The case's texts go in the middle of three entries, so an invalid one must also discard
        // the entry already written before it.
        for (uint32_t i = 0; i < 3; ++i) {
            TalkerInformation t;
            t.alias = i == 1 ? c.alias : "plain";
            t.nodeId = i == 1 ? c.nodeId : "";
            t.rxFlags = static_cast<uint16_t>(65535 - i);
            // INT32_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit
            // in an int.
            t.txPriority = i == 2 ? -2147483647 - 1 : static_cast<int32_t>(i);
            t.txId = 4294967295u - i;
            t.duplicateCount = static_cast<int32_t>(i);
            t.aliasSpecializer = static_cast<uint16_t>(i);
            t.rxMuted = i == 1;
            t.ssrc = 4294967295u - 7 * i;
            t.manufacturedAliasType = i;
            talkers.list.push_back(t);
        }
        SCOPED_TRACE(c.alias);
        const std::string text = talkers.serialize();
        // The hand-written text must equal the document writer's text for every case, including
        // the "{}" ones.
        EXPECT_EQ(text, serializeObject(talkers, -1));
        EXPECT_EQ(text == "{}", !c.valid);
    }
    GroupTalkers one;
    one.list.emplace_back();
    // An indented form is expected to come straight from serializeObject.
    EXPECT_EQ(one.serialize(2), serializeObject(one, 2)) << "other forms go through the document writer";
}

}  // namespace
}  // namespace ConfigurationObjects
