/*
 * Exercises the router-entry record Keltohub and the cluster that holds a list of them, through
 * deserialize, readFrom, to_json and from_json. deserialize returns false in two ways: text that
 * does not parse leaves every member alone, while a parsed document without "host" resets the
 * members. Mistyped members fall back to their defaults one at a time, and a written entry reads
 * back to the same text. In a cluster, one unreadable entry empties the entry list while the other
 * cluster members are still read, and the keyed list reader keeps the old list on any failure.
 */
#include "config/Keltohub.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(KeltohubTest, DeserializeResults) {
    Keltohub k;
    k.sni = "kept";
    k.host.address = "kept";
    // Null text, empty text, a truncated object and an object followed by stray text all fail
    // before any member is touched, so "kept" survives.
    for (const char* untouched : {static_cast<const char*>(nullptr), "", "{", "{\"host\":{}} x"}) {
        EXPECT_FALSE(k.deserialize(untouched)) << (untouched ? untouched : "(null)");
        EXPECT_EQ(k.sni, "kept");
    }
    // These parse but carry no "host", so deserialize returns false after resetting: sni and the
    // address are emptied and verifyPeer is false. A successful read that omits "verifyPeer" gives
    // true instead (see below).
    for (const char* reset : {"{}", "[]", R"({"sni":"x"})"}) {
        k.sni = "kept";
        EXPECT_FALSE(k.deserialize(reset)) << reset;
        EXPECT_EQ(k.sni, "") << reset;
        EXPECT_EQ(k.host.address, "") << reset;
        EXPECT_FALSE(k.verifyPeer) << reset;
    }

    // A host alone is enough. Every member left out takes its reader default: verifyPeer true,
    // both timeouts 0, ptTcp, and the TCP transmit options with priority 3 and TTL -1.
    ASSERT_TRUE(k.deserialize(R"({"host":{"address":"hub.example","port":8443}})"));
    EXPECT_EQ(k.host.address, "hub.example");
    EXPECT_EQ(k.host.port, 8443);
    EXPECT_TRUE(k.verifyPeer);
    EXPECT_EQ(k.transactionTimeoutMs, 0);
    EXPECT_EQ(k.connectionTimeoutSecs, 0);
    EXPECT_EQ(k.protocol, Keltohub::ptTcp);
    EXPECT_EQ(k.tcpTxOptions.priority, 3u);
    EXPECT_EQ(k.tcpTxOptions.ttl, -1);
}

TEST(KeltohubTest, MemberFallbacks) {
    const char* host = R"("host":{"address":"h"})";
    // Wraps a valid host plus the extra members in one object, so each check below isolates a
    // single member's fallback.
    auto entry = [&](const std::string& rest) {
        return readFrom<Keltohub>(("{" + std::string(host) + rest + "}").c_str());
    };

    // verifyPeer takes only a boolean, so the numbers 0 and 1 are both ignored and the default
    // true stays.
    EXPECT_TRUE(entry(R"(,"verifyPeer":0)").verifyPeer);
    EXPECT_TRUE(entry(R"(,"verifyPeer":1)").verifyPeer);
    EXPECT_FALSE(entry(R"(,"verifyPeer":false)").verifyPeer);
    // A string or a boolean protocol leaves ptTcp, while a number is cut toward zero, so 2.9 reads
    // as ptQuic.
    EXPECT_EQ(entry(R"(,"protocol":"wss")").protocol, Keltohub::ptTcp);
    EXPECT_EQ(entry(R"(,"protocol":true)").protocol, Keltohub::ptTcp);
    EXPECT_EQ(entry(R"(,"protocol":2.9)").protocol, Keltohub::ptQuic);
    // The certificate list is all or nothing: one non-string element leaves it empty, and an
    // all-string array is kept in order.
    EXPECT_TRUE(entry(R"(,"caCertificates":["a",1])").caCertificates.empty());
    EXPECT_EQ(entry(R"(,"caCertificates":["a","b"])").caCertificates, (std::vector<std::string>{"a", "b"}));
    // additionalProtocols refuses an array, a boolean true is taken as 1 for the timeout, and
    // disableMessageSigning refuses the number 1.
    EXPECT_EQ(entry(R"(,"additionalProtocols":["x"])").additionalProtocols, "");
    EXPECT_EQ(entry(R"(,"transactionTimeoutMs":true)").transactionTimeoutMs, 1);
    EXPECT_EQ(entry(R"(,"disableMessageSigning":1)").disableMessageSigning, false);

    // A partial tcpTxOptions object keeps the TCP TTL default -1 for the missing key, and a
    // non-object value gives both defaults.
    Keltohub t = entry(R"(,"tcpTxOptions":{"priority":1})");
    EXPECT_EQ(t.tcpTxOptions.priority, 1u);
    EXPECT_EQ(t.tcpTxOptions.ttl, -1);
    t = entry(R"(,"tcpTxOptions":"x")");
    EXPECT_EQ(t.tcpTxOptions.priority, 3u);
    EXPECT_EQ(t.tcpTxOptions.ttl, -1);

    // Unlike deserialize, readFrom lets the library's exceptions through: out_of_range when "host"
    // is missing and type_error when the document is not an object.
    EXPECT_THROW(readFrom<Keltohub>(R"({"sni":"x"})"), json::out_of_range);
    EXPECT_THROW(readFrom<Keltohub>("5"), json::type_error);
}

TEST(KeltohubTest, WriterAndRoundTrip) {
    Keltohub k;
    k.host.address = "quic://hub:7443/x";
    k.protocol = static_cast<Keltohub::Protocol_t>(3);  // refused by the link, carried here
    json j;
    to_json(j, k);
    // The writer emits fourteen keys here, including an empty caCertificates array and the nested
    // transmit options. protocol is written as a plain integer, so the out-of-range 3 survives.
    EXPECT_EQ(j.size(), 14u);
    EXPECT_EQ(j["caCertificates"], json::array());
    EXPECT_EQ(j["tcpTxOptions"].dump(), R"({"priority":3,"ttl":-1})");
    EXPECT_TRUE(j["protocol"].is_number_integer());
    EXPECT_EQ(j["protocol"], 3);

    k.certificate = "@certstore://id";
    k.caCertificates = {"pem1", "pem2"};
    k.verifyPeer = false;
    k.allowSelfSignedCertificate = true;
    k.connectionTimeoutSecs = 7;
    k.tcpTxOptions.ttl = 12;
    k.sni = "hub";
    k.path = "/p";
    k.additionalProtocols = "extra";
    Keltohub back;
    // The copy serializes to the same text, so the flag set to false, protocol 3 and TTL 12 all
    // come back unchanged.
    ASSERT_TRUE(back.deserialize(k.serialize().c_str()));
    EXPECT_EQ(back.serialize(), k.serialize());
    EXPECT_FALSE(back.verifyPeer);
    EXPECT_EQ(back.protocol, 3);
    EXPECT_EQ(back.tcpTxOptions.ttl, 12);
}

TEST(KeltohubTest, ClusterAndLists) {
    // A constructed cluster uses round robin, 10 s rollover, a 5 s connection timeout and 10000 ms
    // transactions; its writer emits exactly these five keys in sorted order.
    KeltohubCluster c;
    EXPECT_EQ(c.connectionStrategy, KeltohubCluster::csRoundRobin);
    EXPECT_EQ(c.rolloverSecs, 10);
    EXPECT_EQ(c.connectionTimeoutSecs, 5);
    EXPECT_EQ(c.transactionTimeoutMs, 10000);
    json j;
    to_json(j, c);
    EXPECT_EQ(j.dump(), R"({"connectionStrategy":0,"connectionTimeoutSecs":5,"keltohubs":[],"rolloverSecs":10,)"
                        R"("transactionTimeoutMs":10000})");

    // One bad entry fails the whole list, which then stays empty.
    from_json(json::parse(R"({"connectionStrategy":true,"rolloverSecs":0,"transactionTimeoutMs":"x",
        "keltohubs":[{"host":{"address":"a"}},{"sni":"b"},{"host":{"address":"c"}}]})"),
              c);
    EXPECT_TRUE(c.keltohubs.empty());
    // The other cluster members are read one by one: the boolean strategy and the string timeout
    // are refused and keep their values, while rolloverSecs 0 is taken.
    EXPECT_EQ(c.connectionStrategy, KeltohubCluster::csRoundRobin);
    EXPECT_EQ(c.rolloverSecs, 0);
    EXPECT_EQ(c.transactionTimeoutMs, 10000);

    // 1.5 is cut to 1, which selects csRoundRobinFailback. A host object without an address still
    // counts as present, so both entries are read.
    from_json(json::parse(R"({"connectionStrategy":1.5,"keltohubs":[{"host":{"address":"a"}},{"host":{}}]})"), c);
    ASSERT_EQ(c.keltohubs.size(), 2u);
    EXPECT_EQ(c.connectionStrategy, KeltohubCluster::csRoundRobinFailback);

    // The keyed list reader leaves the list as it was on any failure.
    std::vector<Keltohub> list = c.keltohubs;
    // Each of these fails the keyed reader: an object instead of an array under the key, a
    // non-object element, a missing key, and a parent that is not an object. After every one the
    // copy still holds two entries.
    for (const char* bad : {R"({"keltohubs":{"host":{}}})", R"({"keltohubs":[3]})", R"({})", R"([1])"}) {
        getOptional(list, json::parse(bad));
        EXPECT_EQ(list.size(), 2u) << bad;
    }
    // An empty array is a successful read and replaces the list with an empty one.
    getOptional(list, json::parse(R"({"keltohubs":[]})"));
    EXPECT_TRUE(list.empty());

    KeltohubCluster back;
    // c still holds its two entries because only the copy was emptied, so the round trip carries
    // both entries and the failback strategy.
    to_json(j, c);
    from_json(j, back);
    ASSERT_EQ(back.keltohubs.size(), 2u);
    EXPECT_EQ(back.keltohubs[0].host.address, "a");
    EXPECT_EQ(back.connectionStrategy, KeltohubCluster::csRoundRobinFailback);
}

}  // namespace
}  // namespace ConfigurationObjects
