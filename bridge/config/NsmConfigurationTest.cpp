/*
 * Pins down NsmConfiguration's tolerant reader. A value that is not an object resets to defaults,
 * and a "networking" key of any kind brings the wire's port 8513 in place of the reset's 0.
 * Mistyped scalars keep their defaults, resources need an object with an id, and written documents
 * read back equal while copies stay independent.
 */
#include "bridge/config/NsmConfiguration.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(NsmConfigurationTest, ResetAndNetworkingDefaults) {
    NsmConfiguration reset;
    // A number, a string, null and an empty object all give the reset state, with port 0.
    for (const char* value : {"5", R"("x")", "null", "{}"}) {
        EXPECT_EQ(written(readFrom<NsmConfiguration>(value)), written(reset)) << value;
    }
    EXPECT_EQ(reset.networking.port, 0);
    EXPECT_EQ(reset.networking.address, "");

    NsmNetworking n = readFrom<NsmConfiguration>(R"({"networking":{}})").networking;
    EXPECT_EQ(n.address, "");
    EXPECT_EQ(n.port, 8513);
    EXPECT_EQ(n.ttl, 1);
    EXPECT_EQ(n.priority, NsmNetworking::TxPriority_t{3});
    EXPECT_EQ(n.txOversend, 0);
    EXPECT_EQ(n.rxImpairment.lossPercentage, 0);
    EXPECT_EQ(n.cryptoPassword, "");
    EXPECT_EQ(n.maxUdpPayloadBytes, 800);
    // Even a networking value of 7 yields 8513, because the key's presence alone resets the wire.
    EXPECT_EQ(readFrom<NsmConfiguration>(R"({"networking":7})").networking.port, 8513);
}

TEST(NsmConfigurationTest, ValueRules) {
    auto networking = [](const std::string& inner) {
        return readFrom<NsmConfiguration>(json::parse(R"({"networking":{)" + inner + "}}")).networking;
    };
    // A string port keeps 8513, ttl 2.9 truncates to 2, true keeps the default ttl and priority,
    // and priority 1.7 gives 1.
    EXPECT_EQ(networking(R"("port":"9000")").port, 8513);
    EXPECT_EQ(networking(R"("ttl":2.9)").ttl, 2);
    EXPECT_EQ(networking(R"("ttl":true)").ttl, 1);
    EXPECT_EQ(networking(R"("priority":true)").priority, NsmNetworking::TxPriority_t{3});
    EXPECT_EQ(networking(R"("priority":1.7)").priority, NsmNetworking::TxPriority_t{1});
    // Naming one impairment member leaves the others at zero.
    NsmNetworking impaired = networking(R"("rxImpairment":{"jitterMs":20})");
    EXPECT_EQ(impaired.rxImpairment.jitterMs, 20);
    EXPECT_EQ(impaired.rxImpairment.lossPercentage, 0);
    EXPECT_EQ(impaired.rxImpairment.errorPercentage, 0);

    EXPECT_FALSE(readFrom<NsmConfiguration>(R"({"favorUptime":"true"})").favorUptime);
    EXPECT_EQ(readFrom<NsmConfiguration>(R"({"id":42})").id, "");
    EXPECT_EQ(readFrom<NsmConfiguration>(R"({"tokenStart":5,"tokenEnd":1})").tokenEnd, 1);  // unchecked
}

TEST(NsmConfigurationTest, ResourcesNeedAnObjectWithAnId) {
    NsmConfiguration c =
        readFrom<NsmConfiguration>(R"({"resources":[{"id":"a"},{"priority":5},"b",{"id":"a","priority":2}]})");
    ASSERT_EQ(c.resources.size(), 2u);
    EXPECT_EQ(c.resources[0].id, "a");
    EXPECT_EQ(c.resources[0].priority, -1);
    EXPECT_EQ(c.resources[1].id, "a");
    EXPECT_EQ(c.resources[1].priority, 2);

    NsmConfiguration old = c;
    // A resources value that is not an array empties a list that was already filled.
    from_json(json::parse(R"({"resources":{"id":"a"}})"), old);
    EXPECT_TRUE(old.resources.empty());
}

TEST(NsmConfigurationTest, WriteReadAndDeepCopies) {
    NsmConfiguration c;
    c.id = "n1";
    c.favorUptime = true;
    c.networking.address = "239.1.2.3";
    c.networking.port = 9000;
    c.networking.priority = NsmNetworking::TxPriority_t{1};
    c.networking.cryptoPassword = "00AB";
    c.networking.txImpairment.errorPercentage = 4;
    c.resources.resize(1);
    c.resources[0].id = "r";
    c.resources[0].priority = 7;
    c.goingActiveRandomDelayMs = 0;
    c.logCommandOutput = true;

    json j = written(c);
    // The priority enum is written as an unsigned number.
    EXPECT_TRUE(j["networking"]["priority"].is_number_unsigned());
    EXPECT_EQ(j["resources"], json::parse(R"([{"id":"r","priority":7}])"));
    EXPECT_EQ(written(readFrom<NsmConfiguration>(j)), j);

    // The copy owns its own resource vector, so edits and appends on it leave c unchanged.
    NsmConfiguration copy = c;
    copy.id = "other";
    copy.resources[0].id = "changed";
    copy.resources.emplace_back();
    EXPECT_EQ(c.id, "n1");
    EXPECT_EQ(c.resources.size(), 1u);
    EXPECT_EQ(c.resources[0].id, "r");
}

}  // namespace
}  // namespace ConfigurationObjects
