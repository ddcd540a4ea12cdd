/*
 * Table-driven checks of the transmit options against their TCP variant, the application
 * transport, the ranger packets and the group translation records. Each case reads one text
 * through readFrom and compares members, often against a written() dump. They show which JSON
 * types each member accepts, how numbers are cut or wrapped to the member's width, and which
 * defaults a missing key gives.
 */
#include "config/GroupTranslations.h"
#include "config/NetworkTxOptions.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(NetworkTxOptionsTest, PriorityAndTtl) {
    struct Case {
        const char* json;
        uint32_t priority;
        int32_t ttl;
        int32_t tcpTtl;
    };
    // priority takes only numbers, so true and "1" keep 3. 2.7 is cut to 2, and -1 wraps to
    // 4294967295 in the unsigned member. ttl takes true as 1, which only the TCP column shows
    // because the base default is already 1. A TTL of 0 is kept, and 64.9 becomes 64.
    for (const auto& c : std::vector<Case>{{"{}", 3, 1, -1},
                                           {"7", 3, 1, -1},
                                           {R"({"priority":true,"ttl":"5"})", 3, 1, -1},
                                           {R"({"priority":"1"})", 3, 1, -1},
                                           {R"({"priority":2.7,"ttl":true})", 2, 1, 1},
                                           {R"({"priority":-1,"ttl":0})", 4294967295u, 0, 0},
                                           {R"({"priority":0,"ttl":64.9})", 0, 64, 64}}) {
        NetworkTxOptions o = readFrom<NetworkTxOptions>(c.json);
        TcpNetworkTxOptions t = readFrom<TcpNetworkTxOptions>(c.json);
        EXPECT_EQ(o.priority, c.priority) << c.json;
        EXPECT_EQ(o.ttl, c.ttl) << c.json;
        EXPECT_EQ(t.priority, c.priority) << c.json;
        EXPECT_EQ(t.ttl, c.tcpTtl) << c.json;
    }
    // The TCP default TTL is written as -1, and an unsigned priority is written as its wrapped
    // value.
    EXPECT_EQ(written(TcpNetworkTxOptions()).dump(), R"({"priority":3,"ttl":-1})");
    EXPECT_EQ(written(readFrom<NetworkTxOptions>(R"({"priority":-1,"ttl":-7})")).dump(),
              R"({"priority":4294967295,"ttl":-7})");

    // Their reset operation does nothing at all.
    TcpNetworkTxOptions t;
    t.ttl = 9;
    t.makeExample();
    EXPECT_FALSE(t.isExample());
    EXPECT_EQ(t.ttl, 9);
}

TEST(NetworkTxOptionsTest, AppTransportAndRangerPackets) {
    // enabled refuses the number 1, and the id keeps the case it was given.
    GroupAppTransport a = readFrom<GroupAppTransport>(R"({"enabled":1,"id":"BLACKHOLE"})");
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(a.id, "BLACKHOLE");
    a.enabled = true;
    EXPECT_EQ(written(a).dump(), R"({"enabled":true,"id":"BLACKHOLE"})");

    // Constructed, no ranger packets are sent; a record without the pause
    // turns them on.
    EXPECT_EQ(RangerPackets().hangTimerSecs, -1);
    struct Case {
        const char* json;
        int32_t hang;
        int32_t count;
    };
    // "{}" and null both give the document defaults 11 and 5. A string pause keeps 11, while count
    // takes false as 0, and 2.5 is cut to 2.
    for (const auto& c : std::vector<Case>{{"{}", 11, 5},
                                           {"null", 11, 5},
                                           {R"({"hangTimerSecs":"3","count":false})", 11, 0},
                                           {R"({"hangTimerSecs":2.5,"count":1})", 2, 1}}) {
        RangerPackets r = readFrom<RangerPackets>(c.json);
        EXPECT_EQ(r.hangTimerSecs, c.hang) << c.json;
        EXPECT_EQ(r.count, c.count) << c.json;
    }
    RangerPackets r;
    EXPECT_EQ(written(r).dump(), R"({"count":5,"hangTimerSecs":-1})");
    // Once written, the key is present, so the -1 pause reads back as -1 rather than 11.
    EXPECT_EQ(readFrom<RangerPackets>(written(r)).hangTimerSecs, -1);
}

TEST(GroupTranslationsTest, PayloadTypeList) {
    // A non-array document throws type_error and leaves the existing one-entry list exactly as it
    // was.
    std::vector<RtpPayloadTypeTranslation> list(1);
    list[0].external = 9;
    EXPECT_THROW(from_json(json::parse(R"({"external":1})"), list), json::type_error);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].external, 9);

    // 5 is not an object, so it gives a default entry with external 0. 65636 wraps to 100 (65636 -
    // 65536), true reads as 1, and 100.9 is cut to 100.
    from_json(json::parse(R"([5,{"external":100},{"external":65636,"tessal":true},{"external":100.9,"tessal":8}])"),
              list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].external, 0);
    EXPECT_EQ(list[1].external, 100);
    EXPECT_EQ(list[1].tessal, 0);
    EXPECT_EQ(list[2].external, 100);
    EXPECT_EQ(list[2].tessal, 1);
    EXPECT_EQ(list[3].external, 100);

    // The first matching entry wins; unmatched types pass unchanged.
    EXPECT_EQ(translateRtpPayloadType(list, 100), 0);
    EXPECT_EQ(translateRtpPayloadType(list, 101), 101);
    EXPECT_EQ(written(list[3]).dump(), R"({"external":100,"tessal":8})");
}

TEST(GroupTranslationsTest, PriorityTranslationStopsAtTheFirstMissingAddress) {
    // Reading stops at the first missing address: with "rx" but no "tx", both tx and priority stay
    // at their defaults even though "priority" is given.
    GroupPriorityTranslation p =
        readFrom<GroupPriorityTranslation>(R"({"rx":{"address":"239.1.1.1","port":5000},"priority":5})");
    EXPECT_EQ(p.rx.address, "239.1.1.1");
    EXPECT_EQ(p.rx.port, 5000);
    EXPECT_EQ(p.tx.address, "");
    EXPECT_EQ(p.priority, 0);

    // Without "rx", reading stops at once, so neither "tx" nor "priority" is taken.
    p = readFrom<GroupPriorityTranslation>(R"({"tx":{"address":"239.1.1.2","port":1},"priority":5})");
    EXPECT_EQ(p.tx.address, "");
    EXPECT_EQ(p.priority, 0);

    p = readFrom<GroupPriorityTranslation>(
        R"({"rx":{"address":"a","port":1},"tx":{"address":"b","port":2},"priority":5.5})");
    // Only with both addresses is priority read; 5.5 is cut to 5, and the writer emits all three
    // keys.
    EXPECT_EQ(p.priority, 5);
    EXPECT_EQ(written(p).dump(), R"({"priority":5,"rx":{"address":"a","port":1},"tx":{"address":"b","port":2}})");
    GroupPriorityTranslation back = readFrom<GroupPriorityTranslation>(written(p));
    EXPECT_EQ(back.tx.address, "b");
    EXPECT_EQ(back.priority, 5);
}

TEST(GroupTranslationsTest, DefaultAudioPriority) {
    // 300 wraps to 44 (300 - 256), and the missing "rx" reads as 0.
    GroupDefaultAudioPriority d = readFrom<GroupDefaultAudioPriority>(R"({"tx":300})");
    EXPECT_EQ(d.tx, 44);
    EXPECT_EQ(d.rx, 0);
    d = readFrom<GroupDefaultAudioPriority>(R"({"rx":2})");
    EXPECT_EQ(d.tx, 0);
    EXPECT_EQ(d.rx, 2);
    EXPECT_EQ(written(d).dump(), R"({"rx":2,"tx":0})");
    // Its reset zeroes both and leaves the flag alone.
    d.makeExample();
    EXPECT_EQ(d.rx, 0);
    EXPECT_FALSE(d.isExample());
}

}  // namespace
}  // namespace ConfigurationObjects
