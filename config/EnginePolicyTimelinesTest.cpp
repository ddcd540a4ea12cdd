#include "config/EnginePolicyTimelines.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(EnginePolicyTimelinesTest, DefaultsAndWrittenKeys) {
    json expected = json::parse(R"({
        "enabled": true, "storageRoot": "", "maxMemMb": 1024, "maxAudioEventMemMb": 1024, "maxDiskMb": 1024,
        "maxEventAgeSecs": 2592000, "maxEvents": 1000, "groomingIntervalSecs": 1800, "autosaveIntervalSecs": 5,
        "security": {"certificate": "", "key": ""}, "disableSigningAndVerification": false, "ephemeral": false
    })");
    EXPECT_EQ(written(EnginePolicyTimelines()), expected);
    EXPECT_EQ(written(readFrom<EnginePolicyTimelines>(json::object())), expected);
    EXPECT_EQ(written(readFrom<EnginePolicyTimelines>(json::array())), expected);
}

TEST(EnginePolicyTimelinesTest, StorageBudgetFallbackChain) {
    struct Case {
        const char* json;
        int32_t storage, mem, audio, disk;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"maxStorageMb":2048})", 2048, 2048, 2048, 2048},
             {R"({"maxStorageMb":2048,"maxMemMb":100})", 2048, 100, 100, 2048},
             {R"({"maxStorageMb":2048,"maxMemMb":"100"})", 2048, 2048, 2048, 2048},
             {R"({"maxStorageMb":"2048","maxDiskMb":7})", 1024, 1024, 1024, 7},
             {R"({"maxStorageMb":3,"maxAudioEventMemMb":true})", 3, 3, 1, 3},
         }) {
        EnginePolicyTimelines t = readFrom<EnginePolicyTimelines>(json::parse(c.json));
        EXPECT_EQ(t.maxStorageMb, c.storage) << c.json;
        EXPECT_EQ(t.maxMemMb, c.mem) << c.json;
        EXPECT_EQ(t.maxAudioEventMemMb, c.audio) << c.json;
        EXPECT_EQ(t.maxDiskMb, c.disk) << c.json;
    }

    // Written back without "maxStorageMb"; the derived budgets carry its value.
    json out = written(readFrom<EnginePolicyTimelines>(json::parse(R"({"maxStorageMb":2048})")));
    EXPECT_FALSE(out.contains("maxStorageMb"));
    EXPECT_EQ(out["maxMemMb"], 2048);
    EXPECT_EQ(out["maxAudioEventMemMb"], 2048);
    EXPECT_EQ(out["maxDiskMb"], 2048);
    EnginePolicyTimelines again = readFrom<EnginePolicyTimelines>(out);
    EXPECT_EQ(again.maxStorageMb, 1024);
    EXPECT_EQ(again.maxMemMb, 2048);
    EXPECT_EQ(again.maxAudioEventMemMb, 2048);
    EXPECT_EQ(again.maxDiskMb, 2048);
}

TEST(EnginePolicyTimelinesTest, MembersAndSigningIdentity) {
    EnginePolicyTimelines t =
        readFrom<EnginePolicyTimelines>(json::parse(R"({"maxEventAgeSecs":true,"groomingIntervalSecs":1e3,
        "autosaveIntervalSecs":-1,"enabled":1,"maxEvents":2.5})"));
    EXPECT_EQ(t.maxEventAgeSecs, 2592000);  // a boolean is no 64-bit number
    EXPECT_EQ(t.groomingIntervalSecs, 1000);
    EXPECT_EQ(t.autosaveIntervalSecs, -1);
    EXPECT_TRUE(t.enabled);  // a number is no boolean: the default stays
    EXPECT_EQ(t.maxEvents, 2);
    EXPECT_EQ(readFrom<EnginePolicyTimelines>(json::parse(R"({"enabled":false})")).enabled, false);

    // Round trip of a section with every member changed, identity included.
    json full = json::parse(R"({
        "enabled": false, "storageRoot": "/var/tl", "maxMemMb": 10, "maxAudioEventMemMb": 11, "maxDiskMb": 12,
        "maxEventAgeSecs": 60, "maxEvents": 5, "groomingIntervalSecs": 30, "autosaveIntervalSecs": 9,
        "security": {"certificate": "@certstore://tl", "key": "@certstore://tl"},
        "disableSigningAndVerification": true, "ephemeral": true
    })");
    t = readFrom<EnginePolicyTimelines>(full);
    EXPECT_EQ(t.security.certificate, "@certstore://tl");
    EXPECT_EQ(written(t), full);

    // Reading resets the identity: a "security" that is not an object empties it,
    // and clear() drops it.
    json noIdentity = full;
    noIdentity["security"] = "x";
    t = readFrom<EnginePolicyTimelines>(full);
    from_json(noIdentity, t);
    EXPECT_EQ(t.security.certificate, "");
    t = readFrom<EnginePolicyTimelines>(full);
    t.clear();
    EXPECT_EQ(written(t), written(EnginePolicyTimelines()));
}

}  // namespace
}  // namespace ConfigurationObjects
