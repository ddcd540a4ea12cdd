/*
 * Checks the profile's JSON reading: a missing key differs from a reset, the signalled inactivity
 * is derived from the inactivity time read in the same pass and clamped to 32 bits, "mode" is
 * stored as a plain number, and all seventeen members round-trip.
 */
#include "config/RtpProfile.h"

#include <gtest/gtest.h>

#include <limits>

namespace ConfigurationObjects {
namespace {

RtpProfile readProfile(const char* text) {
    RtpProfile p;
    p.jitterMaxMs = 1;  // must not survive a read
    from_json(json::parse(text), p);
    return p;
}

TEST(RtpProfileTest, ResetAndMissingKeysDiffer) {
    RtpProfile reset;
    EXPECT_EQ(reset.jitterMinMs, 100);
    EXPECT_EQ(reset.signalledInboundProcessorInactivityMs, 2000);

    // A text that is not an object also reads every key as missing.
    for (const char* text : {"{}", "5", "null"}) {
        RtpProfile p = readProfile(text);
        EXPECT_EQ(p.mode, RtpProfile::jmStandard) << text;
        EXPECT_EQ(p.jitterMinMs, 20) << text;
        EXPECT_EQ(p.jitterMaxMs, 10000) << text;
        EXPECT_EQ(p.inboundProcessorInactivityMs, 500) << text;
        // With no inactivity key, the fallback is 4 × 500 = 2000, which matches the reset value.
        EXPECT_EQ(p.signalledInboundProcessorInactivityMs, 2000) << text;
        EXPECT_EQ(p.rtcpPresenceTimeoutMs, 45000) << text;
    }
}

TEST(RtpProfileTest, SignalledInactivityFollowsTheInactivityReadInTheSamePass) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"inboundProcessorInactivityMs":1000})", 4000},
             {R"({"inboundProcessorInactivityMs":1000,"signalledInboundProcessorInactivityMs":700})", 700},
             {R"({"inboundProcessorInactivityMs":"1000"})", 2000},
             {R"({"inboundProcessorInactivityMs":-3})", -12},
             // Four times a huge value would not fit: held at the largest.
             {R"({"inboundProcessorInactivityMs":2000000000})", std::numeric_limits<int32_t>::max()},
             {R"({"inboundProcessorInactivityMs":-2000000000})", std::numeric_limits<int32_t>::min()},
         }) {
        EXPECT_EQ(readProfile(c.text).signalledInboundProcessorInactivityMs, c.expected) << c.text;
    }
}

TEST(RtpProfileTest, ModeIsANumberStoredUnchecked) {
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // A name string is refused and reads as 0, 1.9 truncates to 1, 7 is kept although no
    // enumerator has it, and -1 wraps.
    for (const auto& c : std::vector<Case>{{R"({"mode":"jmLowLatency"})", 0},
                                           {R"({"mode":1.9})", 1},
                                           {R"({"mode":7})", 7},
                                           {R"({"mode":true})", 0},
                                           {R"({"mode":-1})", 4294967295u}}) {
        EXPECT_EQ(static_cast<uint32_t>(readProfile(c.text).mode), c.expected) << c.text;
    }
    RtpProfile p = readProfile(R"({"mode":-1})");
    json j;
    to_json(j, p);
    // The mode is written back as an unsigned number.
    EXPECT_TRUE(j["mode"].is_number_unsigned());
    EXPECT_EQ(j["mode"].get<uint64_t>(), 4294967295u);
}

TEST(RtpProfileTest, WritesAllSeventeenMembersAndReadsThemBack) {
    RtpProfile p;
    p.mode = RtpProfile::jmReleaseOnTxEnd;
    p.jitterMinMs = 100;  // the reset value, unlike a read's fallback
    p.jitterForceTrimAtMs = 60;
    p.rtcpPresenceTimeoutMs = 1234;
    // The key is present, so a read takes 2000 and not the fallback 900 × 4 = 3600.
    p.signalledInboundProcessorInactivityMs = 2000;
    p.inboundProcessorInactivityMs = 900;
    json j;
    to_json(j, p);
    EXPECT_EQ(j.size(), 17u);
    // jitterMinMs is written as a signed number.
    EXPECT_FALSE(j["jitterMinMs"].is_number_unsigned());
    RtpProfile back;
    ASSERT_TRUE(back.deserialize(p.serialize().c_str()));
    EXPECT_EQ(back.serialize(), p.serialize());
    EXPECT_EQ(back.rtcpPresenceTimeoutMs, 1234);
    EXPECT_EQ(back.signalledInboundProcessorInactivityMs, 2000);
}

}  // namespace
}  // namespace ConfigurationObjects
