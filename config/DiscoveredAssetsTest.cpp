/*
 * Checks how a discovered service reads each JSON type, and that failed texts leave it untouched.
 * It also checks the written forms of both discovery records and that a new talk-group asset holds
 * a default group. Each reading case starts from a filled service, so an empty id shows the reset.
 */
#include "config/DiscoveredAssets.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

PlatformDiscoveredService filledService() {
    PlatformDiscoveredService s;
    s.id = "svc";
    s.type = "_cfg._tcp";
    s.name = "SSDP Device";
    s.address.address = "127.0.0.1";
    s.address.port = 8080;
    s.uri = "/cfg.json";
    s.configurationVersion = 7;
    return s;
}

TEST(DiscoveredAssetsTest, ServiceReading) {
    struct Case {
        const char* text;
        const char* address;
        int32_t port;
        const char* uri;
        uint32_t version;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"uri":"u"})", "", 0, "u", 0},
             {R"({"configurationVersion":"3","uri":"u"})", "", 0, "u", 0},
             {R"({"configurationVersion":3.9,"address":{"address":"h","port":true}})", "h", 1, "", 3},
             {R"({"configurationVersion":true,"address":"h","uri":"u"})", "", 0, "u", 1},
             {R"({"address":{"port":"80"}})", "", 0, "", 0},
             {"[]", "", 0, "", 0},
         }) {
        PlatformDiscoveredService s = filledService();
        ASSERT_TRUE(s.deserialize(c.text)) << c.text;
        EXPECT_EQ(s.id, "") << c.text;
        EXPECT_EQ(s.address.address, c.address) << c.text;
        EXPECT_EQ(s.address.port, c.port) << c.text;
        EXPECT_EQ(s.uri, c.uri) << c.text;
        EXPECT_EQ(s.configurationVersion, c.version) << c.text;
    }

    PlatformDiscoveredService s = filledService();
    // Each of these texts fails before any reset, so the written text still matches a fresh
    // filledService.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{\"id\":"}) {
        EXPECT_FALSE(s.deserialize(bad));
        EXPECT_EQ(s.serialize(), filledService().serialize());
    }
}

TEST(DiscoveredAssetsTest, Documents) {
    EXPECT_EQ(filledService().serialize(),
              R"({"address":{"address":"127.0.0.1","port":8080},"configurationVersion":7,"id":"svc",)"
              R"("name":"SSDP Device","type":"_cfg._tcp","uri":"/cfg.json"})");
    PlatformDiscoveredService back;
    ASSERT_TRUE(back.deserialize(filledService().serialize().c_str()));
    EXPECT_EQ(back.serialize(), filledService().serialize());

    TessalDiscoveredGroup g;
    g.id = "g";
    g.type = 1;
    g.rx.address = g.tx.address = "239.0.0.1";
    g.rx.port = g.tx.port = 5000;
    EXPECT_EQ(g.serialize(), R"({"id":"g","rx":{"address":"239.0.0.1","port":5000},)"
                             R"("tx":{"address":"239.0.0.1","port":5000},"type":1})");
    g.id = "\xff";
    EXPECT_EQ(g.serialize(), "{}");
}

TEST(DiscoveredAssetsTest, FreshTalkgroupAssetHoldsADefaultGroup) {
    TalkgroupAsset a;
    EXPECT_EQ(a.hostId, "");
    Group g;
    g.clear();
    // A new asset's group already equals a cleared Group, and that default group still writes a
    // non-empty object.
    EXPECT_EQ(a.group.serialize(), g.serialize());
    EXPECT_NE(a.group.serialize(), "{}");
}

}  // namespace
}  // namespace ConfigurationObjects
