#include "config/EnginePolicy.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

// A policy with something other than the default in every member.
EnginePolicy populated() {
    json j;
    to_json(j, EnginePolicy());
    // Change the first scalar of every section, whatever the section holds.
    for (auto& [key, section] : j.items()) {
        if (!section.is_object()) {
            continue;
        }
        for (auto& [member, value] : section.items()) {
            if (value.is_boolean()) {
                value = !value.get<bool>();
            } else if (value.is_number_unsigned()) {
                value = value.get<uint64_t>() + 1;
            } else if (value.is_number_integer()) {
                value = value.get<int64_t>() + 1;
            } else if (value.is_string()) {
                value = "changed";
            } else {
                continue;
            }
            break;
        }
    }
    j["dataDirectory"] = "/var/lib/tessal";
    j["externalCodecs"] = json::parse(R"([{"name":"x","file":"/lib/x.so","configuration":{"k":[1,2]}},
                                          {"name":"y","file":"/lib/y.so"}])");
    j["rtpMap"] = json::parse(R"([{"name":"opus","tessalType":25,"rtpPayloadType":111}])");
    j["namedAudioDevices"]["inputs"] = json::parse(R"([{"name":"mic","id":"hw:1"}])");
    j["audio"]["registry"]["outputs"] = json::parse(R"([{"name":"spk","hardwareId":"hw:2"}])");
    j["security"] = json::parse(R"({"caCertificates":["@certstore://ca"],
                                    "certificate":{"certificate":"@certstore://me","key":"@certstore://me"}})");
    j["timelines"]["security"] = json::parse(R"({"certificate":"@certstore://tl","key":"@certstore://tl"})");
    EnginePolicy p;
    from_json(j, p);
    return p;
}

TEST(EnginePolicyTest, DefaultTextMatchesGolden) {
    std::string text = EnginePolicy().serialize();
    EXPECT_EQ(text, testDataText("EnginePolicyDefault.json"));

    json j = json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : j.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"audio", "dataDirectory", "database", "discovery", "externalCodecs",
                                              "internals", "logging", "namedAudioDevices", "networking", "rtpMap",
                                              "security", "statusReport", "timelines"}));
    EXPECT_EQ(j["externalCodecs"], json::array());
    EXPECT_EQ(j["rtpMap"], json::array());
    EXPECT_EQ(j["namedAudioDevices"], json::parse(R"({"inputs":[],"outputs":[]})"));
    EXPECT_EQ(j["audio"]["registry"], json::parse(R"({"inputs":[],"outputs":[]})"));

    // A reset policy is a new policy.
    EnginePolicy p = populated();
    ASSERT_NE(p.serialize(), text);
    p.clear();
    EXPECT_EQ(p.serialize(), text);
}

TEST(EnginePolicyTest, TextReaderFailuresLeaveThePolicyAlone) {
    const std::string before = populated().serialize();
    for (const char* bad : {static_cast<const char*>(nullptr), "", "{", "{} x", "{} // c", "/* c */ {}"}) {
        EnginePolicy p = populated();
        EXPECT_FALSE(p.deserialize(bad)) << (bad ? bad : "(null)");
        EXPECT_EQ(p.serialize(), before) << (bad ? bad : "(null)");
    }
    for (const char* notObject : {"[]", "5", "null", "\"x\"", "true"}) {
        EnginePolicy p = populated();
        EXPECT_TRUE(p.deserialize(notObject)) << notObject;
        EXPECT_EQ(p.serialize(), EnginePolicy().serialize()) << notObject;
    }
}

TEST(EnginePolicyTest, EachKeyIsReadOnItsOwn) {
    const std::string defaults = EnginePolicy().serialize();
    json networking = json::parse(defaults)["networking"];
    // Change one member of networking, whichever it is, to see it read.
    json changedNetworking = json::parse(populated().serialize())["networking"];
    ASSERT_NE(changedNetworking, networking);

    EnginePolicy p = populated();
    json doc = {{"dataDirectory", 5}, {"networking", changedNetworking}, {"unknownKey", {{"a", 1}}}};
    ASSERT_TRUE(p.deserialize(doc.dump().c_str()));
    json out = json::parse(p.serialize());
    EXPECT_EQ(p.dataDirectory, "");
    EXPECT_EQ(out["networking"], changedNetworking);
    EXPECT_FALSE(out.contains("unknownKey"));
    // Everything else is as the reset left it, lists included.
    json expected = json::parse(defaults);
    expected["networking"] = changedNetworking;
    EXPECT_EQ(out, expected);

    // A list that is not an array leaves it empty, and the keys after it are read.
    ASSERT_TRUE(p.deserialize(R"({"externalCodecs":{"name":"m"},"rtpMap":[{"name":"a"},{"name":"b"}],
                                  "statusReport":{"enabled":true}})"));
    EXPECT_TRUE(p.externalCodecs.empty());
    ASSERT_EQ(p.rtpMap.size(), 2u);
    EXPECT_EQ(p.rtpMap[1].name, "b");
    EXPECT_TRUE(p.statusReport.enabled);

    // Lists are replaced, never appended to.
    ASSERT_TRUE(p.deserialize(R"({"rtpMap":[{"name":"c"}]})"));
    ASSERT_EQ(p.rtpMap.size(), 1u);
    EXPECT_EQ(p.rtpMap[0].name, "c");
}

TEST(EnginePolicyTest, EverySectionRoundTrips) {
    EnginePolicy p = populated();
    const std::string first = p.serialize();
    json firstJson = json::parse(first);
    json defaults = json::parse(EnginePolicy().serialize());
    for (auto& [key, value] : defaults.items()) {
        EXPECT_NE(firstJson[key], value) << key << " was not changed";
    }

    EnginePolicy back;
    ASSERT_TRUE(back.deserialize(first.c_str()));
    EXPECT_EQ(back.serialize(), first);
    EXPECT_EQ(back.serialize(2), p.serialize(2));
    EXPECT_EQ(back.externalCodecs[0].configuration, json::parse(R"({"k":[1,2]})"));
    EXPECT_TRUE(back.externalCodecs[1].configuration.is_null());
}

TEST(EnginePolicyTest, CopiesAndInvalidText) {
    EnginePolicy p = populated();
    p.attached = json{{"app", 1}};
    p.makeExample();
    EnginePolicy copy;
    copy = p;
    EXPECT_EQ(copy.serialize(), p.serialize());
    EXPECT_TRUE(copy.isExample());
    EXPECT_EQ(copy.attached["app"], 1);
    // Copies are independent.
    copy.rtpMap.clear();
    EXPECT_EQ(p.rtpMap.size(), 1u);

    p.dataDirectory = "\xff\xfe";
    EXPECT_EQ(p.serialize(), "{}");
}

TEST(EnginePolicyTest, LogFormHidesEveryPrivateKey) {
    EnginePolicy p;
    p.security.certificate.key = "secret-engine-key";
    p.timelines.security.key = "secret-timeline-key";
    p.discovery.trellisware.security.key = "secret-discovery-key";
    std::string text = serializeForLog(p);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(p.serialize().find("secret-timeline-key"), std::string::npos);
}

}  // namespace
}  // namespace ConfigurationObjects
