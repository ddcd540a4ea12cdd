/*
 * Tests the internals section through its keyed reader and its writer. Any unusable section value
 * must yield exactly the defaults, whatever the object held before. Other checks cover the JSON
 * types the writer emits, and how wrong types, fractions and negative numbers are read into
 * signed, unsigned and enumeration members. They also cover nested sections that are missing from
 * the value, a write-and-read round trip of non-default values, and makeExample under each example
 * form.
 */
#include "config/EnginePolicyInternals.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

// The reader takes the section's value; this wraps a text as a policy would.
EnginePolicyInternals readInternals(const char* text) {
    // Members at three depths are moved off their defaults first, so a read that kept anything
    // from before would show in the results.
    EnginePolicyInternals o;
    o.maxTxSecs = 999;  // must not survive a read
    o.watchdog.intervalMs = 1;
    o.apiCallPacing.topology.maxQueueDepth = 7;
    // The text is wrapped as the value of "internals" so that readSection finds the key and resets
    // the object before reading.
    readSection(json::parse(std::string(R"({"internals":)") + text + "}"), "internals", o);
    return o;
}

// Written out by hand: every key with its default and its JSON type.
const char* const kDefaultText =
    R"({"apiCallPacing":{"configuration":{"intervalMs":0,"maxQueueDepth":512},)"
    R"("topology":{"intervalMs":0,"maxQueueDepth":512},"transmission":{"intervalMs":0,"maxQueueDepth":512}},)"
    R"("delayedMicrophoneClosureSecs":15,"enableLazySpeakerClosure":false,"housekeeperIntervalMs":1000,)"
    R"("khClusterRolloverSecs":10,"khClusterStrategy":0,"khConnectionTimeoutSecs":0,"khTransactionTimeoutMs":0,)"
    R"("logTaskQueueStatsIntervalMs":0,"maxRxSecs":0,"maxTxSecs":30,"rtpExpirationCheckIntervalMs":250,)"
    R"("stickyTidHangSecs":10,"tuning":{"maxActiveBlobObjects":0,"maxActiveBufferObjects":0,)"
    R"("maxActiveRtpObjects":0,"maxActiveRtpProcessors":0,"maxPooledBlobMb":0,"maxPooledBlobObjects":0,)"
    R"("maxPooledBufferMb":0,"maxPooledBufferObjects":0,"maxPooledRtpMb":0,"maxPooledRtpObjects":0},)"
    R"("uriStreamingIntervalMs":60,"watchdog":{"abortOnHang":true,"enabled":true,"hangDetectionMs":2000,)"
    R"("intervalMs":5000,"slowExecutionThresholdMs":100}})";

TEST(EnginePolicyInternalsTest, DefaultsFromAnyUnusableSectionValue) {
    EXPECT_EQ(EnginePolicyInternals().serialize(), kDefaultText);
    // A number, a string, an array and null are not objects and, like an empty object, give every
    // member its default.
    for (const char* text : {"{}", "5", R"("text")", "[1]", "null"}) {
        EXPECT_EQ(readInternals(text).serialize(), kDefaultText) << text;
    }
}

TEST(EnginePolicyInternalsTest, WriterJsonTypes) {
    EnginePolicyInternals o;
    json j;
    to_json(j, o);
    // There are 16 top-level keys, 5 in watchdog and 10 in tuning: one for each table entry.
    EXPECT_EQ(j.size(), 16u);
    EXPECT_EQ(j["watchdog"].size(), 5u);
    EXPECT_EQ(j["tuning"].size(), 10u);
    // Unsigned members and enumerations are written as unsigned JSON numbers, and signed members
    // as signed integers even when the value is not negative.
    EXPECT_TRUE(j["khClusterStrategy"].is_number_unsigned());
    EXPECT_TRUE(j["tuning"]["maxPooledRtpMb"].is_number_unsigned());
    EXPECT_TRUE(j["apiCallPacing"]["transmission"]["maxQueueDepth"].is_number_unsigned());
    EXPECT_TRUE(j["apiCallPacing"]["transmission"]["intervalMs"].is_number_integer());
    EXPECT_FALSE(j["apiCallPacing"]["transmission"]["intervalMs"].is_number_unsigned());
    EXPECT_FALSE(j["maxTxSecs"].is_number_unsigned());
    EXPECT_TRUE(j["watchdog"]["abortOnHang"].is_boolean());
}

TEST(EnginePolicyInternalsTest, WatchdogMembers) {
    struct Case {
        const char* watchdog;
        bool enabled;
        int32_t intervalMs;
        int32_t hangDetectionMs;
    };
    // Traced: 0 is not a boolean, so enabled stays true; the string "7000" is skipped, and 7000.9
    // truncates to 7000. A string as the whole watchdog value gives every default.
    for (const auto& c : std::vector<Case>{
             {R"({"hangDetectionMs":500})", true, 5000, 500},
             {R"({"hangDetectionMs":1,"intervalMs":-3})", true, -3, 1},  // no range applied
             {R"({"enabled":0})", true, 5000, 2000},
             {R"({"enabled":false})", false, 5000, 2000},
             {R"({"intervalMs":"7000"})", true, 5000, 2000},
             {R"({"intervalMs":7000.9})", true, 7000, 2000},
             {R"("off")", true, 5000, 2000},
         }) {
        EnginePolicyInternals o = readInternals((std::string(R"({"watchdog":)") + c.watchdog + "}").c_str());
        EXPECT_EQ(o.watchdog.enabled, c.enabled) << c.watchdog;
        EXPECT_EQ(o.watchdog.intervalMs, c.intervalMs) << c.watchdog;
        EXPECT_EQ(o.watchdog.hangDetectionMs, c.hangDetectionMs) << c.watchdog;
        EXPECT_TRUE(o.watchdog.abortOnHang);
        EXPECT_EQ(o.watchdog.slowExecutionThresholdMs, 100);
    }
}

TEST(EnginePolicyInternalsTest, ClusterStrategyIsANumberStoredUnchecked) {
    struct Case {
        const char* value;
        uint32_t expected;
    };
    // The strategy is stored as a number without a check that it names an enumerator. 7 is kept,
    // 1.7 truncates to 1, -1 wraps to 4294967295, and true or "2" leave the default 0.
    for (const auto& c : std::vector<Case>{{"true", 0}, {"1.7", 1}, {"7", 7}, {"-1", 4294967295u}, {R"("2")", 0}}) {
        EnginePolicyInternals o = readInternals((std::string(R"({"khClusterStrategy":)") + c.value + "}").c_str());
        EXPECT_EQ(static_cast<uint32_t>(o.khClusterStrategy), c.expected) << c.value;
    }
    EnginePolicyInternals o = readInternals(R"({"khClusterStrategy":-1})");
    json j;
    to_json(j, o);
    EXPECT_TRUE(j["khClusterStrategy"].is_number_unsigned());
    EXPECT_EQ(j["khClusterStrategy"].get<uint64_t>(), 4294967295u);
}

TEST(EnginePolicyInternalsTest, PacingLanesAndTuning) {
    // Only the transmission lane is given, so the other lanes, including topology preset to 7,
    // come back at their defaults.
    EnginePolicyInternals o = readInternals(R"({"apiCallPacing":{"transmission":{"intervalMs":250}}})");
    EXPECT_EQ(o.apiCallPacing.transmission.intervalMs, 250);
    EXPECT_EQ(o.apiCallPacing.transmission.maxQueueDepth, 512u);
    for (const auto* lane : {&o.apiCallPacing.topology, &o.apiCallPacing.configuration}) {
        EXPECT_EQ(lane->intervalMs, 0);
        EXPECT_EQ(lane->maxQueueDepth, 512u);
    }

    // maxQueueDepth is unsigned: -1 wraps to 4294967295 and 0 is stored as 0, with no range
    // applied.
    o = readInternals(R"({"apiCallPacing":{"topology":{"maxQueueDepth":-1},"configuration":{"maxQueueDepth":0}}})");
    EXPECT_EQ(o.apiCallPacing.topology.maxQueueDepth, 4294967295u);
    EXPECT_EQ(o.apiCallPacing.configuration.maxQueueDepth, 0u);

    o = readInternals(R"({"tuning":{"maxPooledRtpMb":16}})");
    EXPECT_EQ(o.tuning.maxPooledRtpMb, 16u);
    EXPECT_EQ(o.tuning.maxActiveRtpProcessors, 0u);
    EXPECT_EQ(o.tuning.maxPooledBufferObjects, 0u);
}

TEST(EnginePolicyInternalsTest, RoundTripOfNonDefaults) {
    EnginePolicyInternals o;
    o.watchdog.enabled = false;
    o.watchdog.slowExecutionThresholdMs = 0;
    o.housekeeperIntervalMs = -5;
    o.enableLazySpeakerClosure = true;
    o.khClusterStrategy = KeltohubCluster::csStayOnCurrent;
    o.delayedMicrophoneClosureSecs = 3;
    // A value above 2^31 shows that the unsigned member round-trips intact.
    o.tuning.maxActiveRtpProcessors = 4000000000u;
    o.apiCallPacing.configuration.intervalMs = 125;
    EnginePolicyInternals back;
    ASSERT_TRUE(back.deserialize(o.serialize().c_str()));
    EXPECT_EQ(back.serialize(), o.serialize());
    EXPECT_EQ(back.tuning.maxActiveRtpProcessors, 4000000000u);
    EXPECT_EQ(back.khClusterStrategy, KeltohubCluster::csStayOnCurrent);
}

TEST(EnginePolicyInternalsTest, MakeExampleRestoresDefaultsAndKeepsTheFlag) {
    ApiCallPacingSettings p;
    p.transmission.intervalMs = 9;
    p.attached = json{{"a", 1}};
    // ApiCallPacingSettings uses ExampleForm::defaults, so makeExample restores the lane defaults,
    // leaves isExample false and keeps the attached JSON.
    p.makeExample();
    EXPECT_EQ(p.transmission.intervalMs, 0);
    EXPECT_FALSE(p.isExample());
    EXPECT_EQ(p.attached, json({{"a", 1}}));

    WatchdogSettings w;
    w.hangDetectionMs = 1;
    w.makeExample();
    EXPECT_EQ(w.hangDetectionMs, 2000);
    EXPECT_FALSE(w.isExample());

    // The section itself keeps the base's behaviour.
    EnginePolicyInternals s;
    s.maxTxSecs = 1;
    // The internals table gives no example form, so the members are kept and the example flag is
    // set.
    s.makeExample();
    EXPECT_TRUE(s.isExample());
    EXPECT_EQ(s.maxTxSecs, 1);
}

}  // namespace
}  // namespace ConfigurationObjects
