#include "config/ExternalModules.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(ExternalModulesTest, ConfigurationWrittenOnlyWhenItHoldsSomething) {
    struct Case {
        const char* configuration;  // nullptr: no key at all
        bool written;
    };
    for (const auto& c : std::vector<Case>{{nullptr, false},
                                           {"null", false},
                                           {"{}", false},
                                           {"[]", false},
                                           {R"("")", true},
                                           {"0", true},
                                           {"false", true},
                                           {"[0]", true},
                                           {R"({"a":{}})", true}}) {
        json in = {{"name", "x"}, {"file", "/lib/x.so"}};
        if (c.configuration) {
            in["configuration"] = json::parse(c.configuration);
        }
        json out = written(readFrom<ExternalModule>(in));
        const char* label = c.configuration ? c.configuration : "(absent)";
        EXPECT_EQ(out.contains("configuration"), c.written) << label;
        EXPECT_EQ(out["name"], "x");
        EXPECT_EQ(out["file"], "/lib/x.so");
        if (c.written) {
            EXPECT_EQ(out["configuration"], in["configuration"]) << label;
        } else {
            EXPECT_TRUE(readFrom<ExternalModule>(out).configuration.is_null()) << label;
        }
    }
}

TEST(ExternalModulesTest, NestedConfigurationRoundTripsExactly) {
    const char* text =
        R"({"configuration":{"z":[1,-2,3.5,{"deep":[true,null,"s"]}],"a":{"unknown":18446744073709551615},
            "n":-9223372036854775808},"file":"f.so","name":"c"})";
    json in = json::parse(text);
    ExternalModule m = readFrom<ExternalModule>(in);
    EXPECT_EQ(written(m), in);
    EXPECT_EQ(written(m).dump(), in.dump());
    ExternalModule copy = m;
    EXPECT_EQ(written(copy), in);
}

TEST(ExternalModulesTest, ResetKeepsTheConfigurationKind) {
    ExternalModule m;
    EXPECT_TRUE(m.configuration.is_null());
    for (const char* text : {R"({"a":1})", "[1]", R"("s")", "5", "2.5", "true", "null"}) {
        m.name = "n";
        m.configuration = json::parse(text);
        auto kind = m.configuration.type();
        m.clear();
        EXPECT_EQ(m.configuration.type(), kind) << text;
        EXPECT_TRUE(m.name.empty());
    }
    m.configuration = json::parse("[1]");
    m.clear();
    EXPECT_TRUE(m.configuration.empty());

    // An element that is not an object gives the reset state.
    m = readFrom<ExternalModule>(json("module.so"));
    EXPECT_EQ(written(m), json::parse(R"({"name":"","file":""})"));
}

TEST(ExternalModulesTest, RtpMapEntries) {
    struct Case {
        const char* json;
        int32_t tessalType;
        int32_t rtpPayloadType;
    };
    for (const auto& c : std::vector<Case>{{R"({"name":"opus","tessalType":25,"rtpPayloadType":111})", 25, 111},
                                           {R"({"tessalType":"25"})", -1, -1},
                                           {R"({"tessalType":3.9,"rtpPayloadType":true})", 3, 1},
                                           {R"([1,2])", -1, -1}}) {
        auto e = readFrom<RtpMapEntry>(json::parse(c.json));
        EXPECT_EQ(e.tessalType, c.tessalType) << c.json;
        EXPECT_EQ(e.rtpPayloadType, c.rtpPayloadType) << c.json;
    }
    EXPECT_EQ(written(RtpMapEntry()), json::parse(R"({"name":"","tessalType":-1,"rtpPayloadType":-1})"));
    EXPECT_TRUE(written(RtpMapEntry())["tessalType"].is_number_integer());
    EXPECT_FALSE(written(RtpMapEntry())["tessalType"].is_number_unsigned());
}

TEST(ExternalModulesTest, ListsAreRebuiltInOrder) {
    json doc = json::parse(R"({"rtpMap":[{"name":"a"},"x",{"name":"a"}],"externalCodecs":{"name":"m"}})");
    std::vector<RtpMapEntry> map(5);
    std::vector<ExternalModule> modules(2);
    readObjectList(doc, "rtpMap", map);
    readObjectList(doc, "externalCodecs", modules);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].name, "a");
    EXPECT_EQ(map[1].name, "");
    EXPECT_EQ(map[1].tessalType, -1);
    EXPECT_EQ(map[2].name, "a");
    EXPECT_TRUE(modules.empty());
    EXPECT_EQ(writeObjectList(modules), json::array());
}

}  // namespace
}  // namespace ConfigurationObjects
