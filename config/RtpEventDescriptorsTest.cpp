/*
 * Checks how the three descriptions read and write JSON: numbers are cut or wrapped to each
 * member's width, some keys refuse booleans or strings, a read resets the object, and the output
 * has sorted keys and the sample values.
 */
#include "config/RtpEventDescriptors.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

TEST(RtpEventDescriptorsTest, RtpHeaderReading) {
    struct Case {
        const char* text;
        int32_t pt;
        bool marker;
        uint16_t seq;
        uint32_t ssrc;
        uint32_t ts;
    };
    for (const auto& c : std::vector<Case>{
             {"{}", -1, false, 0, 0, 0},
             {"[1,2]", -1, false, 0, 0, 0},
             {R"({"pt":96.7,"seq":70000,"marker":1})", 96, false, 4464, 0, 0},
             {R"({"pt":"8","marker":true,"ssrc":-1,"ts":true})", -1, true, 0, 4294967295u, 1},
             {R"({"pt":null,"seq":false,"ssrc":4294967296})", -1, false, 0, 0, 0},
         }) {
        RtpHeader h;
        // Starting from the sample values proves that each read resets and does not keep them.
        h.makeExample();
        ASSERT_TRUE(h.deserialize(c.text)) << c.text;
        EXPECT_EQ(h.pt, c.pt) << c.text;
        EXPECT_EQ(h.marker, c.marker) << c.text;
        EXPECT_EQ(h.seq, c.seq) << c.text;
        EXPECT_EQ(h.ssrc, c.ssrc) << c.text;
        EXPECT_EQ(h.ts, c.ts) << c.text;
    }
    RtpHeader h;
    EXPECT_EQ(h.serialize(), R"({"marker":false,"pt":-1,"seq":0,"ssrc":0,"ts":0})");
}

TEST(RtpEventDescriptorsTest, BlobInfoReading) {
    BlobInfo b;
    b.makeExample();
    b.source = "s";
    // A non-object still parses, and every key reads as missing.
    ASSERT_TRUE(b.deserialize("[]"));
    EXPECT_EQ(b.serialize(), BlobInfo().serialize());

    ASSERT_TRUE(b.deserialize(R"({"size":true,"payloadType":true,"txnTimeoutSecs":true,"source":"a","target":1})"));
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.payloadType, 0u);
    EXPECT_EQ(b.txnTimeoutSecs, 1);
    EXPECT_EQ(b.source, "a");
    // The number 1 is not a string, so target stays empty.
    EXPECT_EQ(b.target, "");
    EXPECT_EQ(b.rtpHeader.pt, -1);

    ASSERT_TRUE(b.deserialize(R"({"size":1e3,"payloadType":300.5,"txnId":"t","txnTimeoutSecs":5,)"
                              R"("rtpHeader":{"pt":100,"ssrc":5}})"));
    EXPECT_EQ(b.size, 1000u);
    // 300.5 truncates to 300, which is kept in 32 bits and not cut to one byte.
    EXPECT_EQ(b.payloadType, 300u);
    EXPECT_EQ(b.txnId, "t");
    EXPECT_EQ(b.txnTimeoutSecs, 5);
    EXPECT_EQ(b.rtpHeader.pt, 100);
    EXPECT_EQ(b.rtpHeader.ssrc, 5u);

    EXPECT_FALSE(b.deserialize("{"));
    // A failed parse leaves the earlier values in place.
    EXPECT_EQ(b.txnId, "t");
}

TEST(RtpEventDescriptorsTest, DefaultsSamplesAndDocuments) {
    BlobInfo b;
    EXPECT_EQ(b.serialize(), R"({"payloadType":0,"rtpHeader":{"marker":false,"pt":-1,"seq":0,"ssrc":0,"ts":0},)"
                             R"("size":0,"source":"","target":"","txnId":"","txnTimeoutSecs":0})");
    b.source = "x";
    b.makeExample();
    EXPECT_FALSE(b.isExample());
    EXPECT_EQ(b.source, "");
    EXPECT_EQ(b.rtpHeader.serialize(), R"({"marker":false,"pt":0,"seq":123,"ssrc":12345678,"ts":87654321})");

    b.size = 18446744073709551615ull;
    EXPECT_NE(b.serialize().find(R"("size":18446744073709551615)"), std::string::npos);
    b.target = "\xff";
    // An invalid UTF-8 byte in a string makes the whole output "{}".
    EXPECT_EQ(b.serialize(), "{}");

    Rfc4733Event e;
    e.id = 11;
    e.end = true;
    e.volume = 10;
    e.duration = 800;
    EXPECT_EQ(e.serialize(), R"({"duration":800,"end":true,"id":11,"reserved":0,"volume":10})");
    e.makeExample();
    EXPECT_EQ(e.serialize(), R"({"duration":0,"end":false,"id":0,"reserved":0,"volume":0})");
}

}  // namespace
}  // namespace ConfigurationObjects
