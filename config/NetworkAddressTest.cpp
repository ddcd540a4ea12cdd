/*
 * Checks the address reader member by member, the keyed reader and the writer. Each mistyped or
 * missing member reads as its reset value rather than the old one, and the port stays a signed
 * 32-bit value on both sides.
 */
#include "config/NetworkAddress.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(NetworkAddressTest, Members) {
    struct Case {
        const char* text;
        const char* address;
        int32_t port;
    };
    // Each case starts from "old" and 9 to show that nothing old survives. 7000.9 is cut to 7000,
    // true reads as 1, and 4294967297 is 2^32 + 1, which wraps to 1 in int32_t.
    for (const auto& c : std::vector<Case>{
             {R"({"address":"239.1.2.3","port":5000})", "239.1.2.3", 5000},
             {R"({"address":5,"port":"5000"})", "", 0},
             {R"({"port":7000.9})", "", 7000},
             {R"({"port":true})", "", 1},
             {R"({"port":70000})", "", 70000},  // not cut to 16 bits
             {R"({"port":4294967297})", "", 1},
             {R"(["x"])", "", 0},
         }) {
        NetworkAddress a;
        a.address = "old";
        a.port = 9;
        from_json(json::parse(c.text), a);
        EXPECT_EQ(a.address, c.address) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
}

TEST(NetworkAddressTest, KeyedReaderChangesNothingWithoutTheKey) {
    NetworkAddress a;
    a.address = "old";
    a.port = 9;
    for (const char* parent : {R"({"rx":{}})", "[]", R"("address")"}) {
        getOptional("address", a, json::parse(parent));
        EXPECT_EQ(a.address, "old") << parent;
        EXPECT_EQ(a.port, 9) << parent;
    }
    // The one-argument reader looks under "address"; an object there without "address" empties the
    // text while its "port" 12 is taken.
    getOptional(a, json::parse(R"({"address":{"port":12}})"));
    EXPECT_EQ(a.address, "");
    EXPECT_EQ(a.port, 12);
    // A value under the key that is not an object resets both members.
    getOptional("tx", a, json::parse(R"({"tx":"not an object"})"));
    EXPECT_EQ(a.address, "");
    EXPECT_EQ(a.port, 0);
}

TEST(NetworkAddressTest, WriterAlwaysWritesBothKeys) {
    NetworkAddress a;
    EXPECT_EQ(a.serialize(), R"({"address":"","port":0})");
    a.address = "::1";
    a.port = -1;
    json j;
    to_json(j, a);
    // A negative port is written as a signed integer, which lets -1 read back unchanged.
    EXPECT_TRUE(j["port"].is_number_integer() && !j["port"].is_number_unsigned());
    NetworkAddress back;
    ASSERT_TRUE(back.deserialize(a.serialize().c_str()));
    EXPECT_EQ(back.address, "::1");
    EXPECT_EQ(back.port, -1);
}

}  // namespace
}  // namespace ConfigurationObjects
