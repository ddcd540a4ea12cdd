#include "config/GroupReports.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(GroupReportsTest, TxDetailKeysDependOnStatus) {
    struct Case {
        int32_t status;
        const char* expected;
    };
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
    EXPECT_EQ(c.serialize(), R"({"groupConnectionDetail":{"asFailover":false,"connectionType":1,"id":"g",)"
                             R"("peer":"239.1.1.1:5000/239.1.1.1:5000","reason":""}})");

    GroupHealthReport h;
    h.id = "g";
    h.generalErrors = 18446744073709551615ull;
    json j = json::parse(h.serialize())["groupHealthReport"];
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
    EXPECT_EQ(GroupTalkers().serialize(), R"({"list":[]})");
}

}  // namespace
}  // namespace ConfigurationObjects
