/*
 * Tests the networking section through its bare from_json reader and its writer. Unusable values
 * must give the defaults whatever the object held before. Other checks cover the jitter profile
 * read inside the section, enumerations stored unchecked, wrong JSON types skipped, a full
 * write-and-read round trip, and the unchanged example form of the UDP streaming class.
 */
#include "config/EnginePolicyNetworking.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

EnginePolicyNetworking readNetworking(const char* text) {
    // Members at three depths are moved off their defaults, so the tests can see that the reader
    // resets before reading.
    EnginePolicyNetworking n;
    n.multicastRejoinSecs = 99;  // must not survive a read
    n.rtpProfile.jitterMinMs = 1;
    n.khUdpStreaming.ttl = 1;
    from_json(json::parse(text), n);
    return n;
}

TEST(EnginePolicyNetworkingTest, DefaultsFromAnyUnusableSectionValue) {
    const std::string defaults = EnginePolicyNetworking().serialize();
    for (const char* text : {"{}", "5", "null", "[]"}) {
        EnginePolicyNetworking n = readNetworking(text);
        EXPECT_EQ(n.serialize(), defaults) << text;
        EXPECT_EQ(n.rtpProfile.jitterMinMs, 100) << text;
        EXPECT_EQ(n.multicastRejoinSecs, 8) << text;
        EXPECT_EQ(n.addressResolutionPolicy, arIpv6ThenIpv4) << text;
        EXPECT_TRUE(n.requireMulticast) << text;
    }
}

TEST(EnginePolicyNetworkingTest, ProfileInsideTheSection) {
    struct Case {
        const char* text;
        uint32_t mode;
        int32_t jitterMinMs;
        int32_t signalledMs;
    };
    // An rtpProfile key, even with an empty object or a number, gives jitterMinMs 20 rather than
    // the reset profile's 100, which remains only when the key is absent. An
    // inboundProcessorInactivityMs of 1000 gives a signalled value of 4000.
    for (const auto& c : std::vector<Case>{
             {R"({"rtpProfile":{}})", 0, 20, 2000},
             {R"({"rtpProfile":5})", 0, 20, 2000},
             {R"({"rtpProfile":{"inboundProcessorInactivityMs":1000}})", 0, 20, 4000},
             {R"({"rtpProfile":{"mode":2,"jitterMinMs":60}})", 2, 60, 2000},
             {R"({"defaultNic":"eth0"})", 0, 100, 2000},
         }) {
        EnginePolicyNetworking n = readNetworking(c.text);
        EXPECT_EQ(static_cast<uint32_t>(n.rtpProfile.mode), c.mode) << c.text;
        EXPECT_EQ(n.rtpProfile.jitterMinMs, c.jitterMinMs) << c.text;
        EXPECT_EQ(n.rtpProfile.signalledInboundProcessorInactivityMs, c.signalledMs) << c.text;
    }
}

TEST(EnginePolicyNetworkingTest, EnumerationsAndWrongTypes) {
    // The string "46" is not a number and leaves the default arIpv6ThenIpv4, while the number 46
    // is arIpv4ThenIpv6. 5 names no enumerator, yet it is stored and written back as 5.
    EXPECT_EQ(readNetworking(R"({"addressResolutionPolicy":"46"})").addressResolutionPolicy, arIpv6ThenIpv4);
    EXPECT_EQ(readNetworking(R"({"addressResolutionPolicy":46})").addressResolutionPolicy, arIpv4ThenIpv6);
    EnginePolicyNetworking odd = readNetworking(R"({"addressResolutionPolicy":5})");
    EXPECT_EQ(static_cast<uint32_t>(odd.addressResolutionPolicy), 5u);
    json j;
    to_json(j, odd);
    EXPECT_TRUE(j["addressResolutionPolicy"].is_number_unsigned());
    EXPECT_EQ(j["addressResolutionPolicy"].get<uint64_t>(), 5u);

    // A number for a string member and a boolean for the priority leave their defaults, "" and 3.
    EXPECT_EQ(readNetworking(R"({"defaultNic":5})").defaultNic, "");
    EXPECT_EQ(static_cast<uint32_t>(readNetworking(R"({"khUdpStreaming":{"priority":true}})").khUdpStreaming.priority),
              3u);
    EXPECT_EQ(static_cast<uint32_t>(readNetworking(R"({"khUdpStreaming":{"priority":1}})").khUdpStreaming.priority),
              1u);

    // An array as the streaming value gives all five defaults, including ttl 64 over the preset 1.
    EnginePolicyNetworking s = readNetworking(R"({"khUdpStreaming":[]})");
    EXPECT_FALSE(s.khUdpStreaming.enabled);
    EXPECT_EQ(s.khUdpStreaming.port, 0);
    EXPECT_EQ(s.khUdpStreaming.keepaliveIntervalSecs, 15);
    EXPECT_EQ(static_cast<uint32_t>(s.khUdpStreaming.priority), 3u);
    EXPECT_EQ(s.khUdpStreaming.ttl, 64);
}

TEST(EnginePolicyNetworkingTest, WritesNineKeysAndReadsThemBack) {
    EnginePolicyNetworking n;
    n.defaultNic = "eth1";
    n.preventMulticastFailover = true;
    n.requireMulticast = false;
    n.khUdpStreaming.enabled = true;
    n.khUdpStreaming.port = 40000;
    n.khUdpStreaming.priority = static_cast<EngineNetworkingKhUdpStreaming::TxPriority_t>(0);
    n.rtpProfile.mode = static_cast<RtpProfile::JitterMode_t>(-1);
    n.rtpProfile.rtcpPresenceTimeoutMs = 9000;
    n.addressResolutionPolicy = arIpv4Only;
    json j;
    to_json(j, n);
    // Nine top-level keys and five in khUdpStreaming. A mode of -1 cast to its enumeration is
    // written as the unsigned number 4294967295.
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["khUdpStreaming"].size(), 5u);
    EXPECT_TRUE(j["khUdpStreaming"]["priority"].is_number_unsigned());
    EXPECT_EQ(j["rtpProfile"]["mode"].get<uint64_t>(), 4294967295u);

    EnginePolicyNetworking back;
    ASSERT_TRUE(back.deserialize(n.serialize().c_str()));
    EXPECT_EQ(back.serialize(), n.serialize());
    EXPECT_EQ(static_cast<uint32_t>(back.rtpProfile.mode), 4294967295u);
    EXPECT_EQ(back.rtpProfile.rtcpPresenceTimeoutMs, 9000);
}

TEST(EnginePolicyNetworkingTest, UdpStreamingIgnoresMakeExample) {
    EngineNetworkingKhUdpStreaming s;
    s.port = 5;
    s.makeExample();
    EXPECT_EQ(s.port, 5);
    EXPECT_FALSE(s.isExample());
}

}  // namespace
}  // namespace ConfigurationObjects
