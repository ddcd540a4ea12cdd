/*
 * Pins down how the audio, presence and transport-test readers treat odd input, and what their
 * writers produce. Table-driven cases read small JSON texts and check one member each, tracing the
 * conversions: numbers truncate or wrap into narrower types, a boolean becomes 1 for an integer
 * but is refused for a double, and a number is refused for a boolean. Other tests count the
 * written keys, check the sorted compact output, and follow the example flag and attached values
 * through copies.
 */
#include "config/GroupAudio.h"
#include "config/GroupPresence.h"
#include "config/TransportTestSettings.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

TEST(GroupAudioTest, TxAudioEncoderHasItsOwnMissingKeyValue) {
    // Constructed (a group without "txAudio") the encoder is 0; any "txAudio"
    // document without a usable number gives 21.
    EXPECT_EQ(TxAudio().encoder, 0);
    struct Case {
        const char* json;
        int32_t encoder;
    };
    // A non-object ("null", "7") and a refused type give the same result as a missing key: 21, not
    // the constructed 0.
    for (const auto& c : std::vector<Case>{{"{}", 21},
                                           {"null", 21},
                                           {"7", 21},
                                           {R"({"encoder":true})", 21},
                                           {R"({"encoder":"4"})", 21},
                                           {R"({"encoder":4.9})", 4},
                                           {R"({"encoder":-2})", -2},
                                           {R"({"encoder":0})", 0}}) {
        EXPECT_EQ(readFrom<TxAudio>(c.json).encoder, c.encoder) << c.json;
    }

    // Apart from encoder, a read of "{}" leaves every member checked here at its class default.
    TxAudio t = readFrom<TxAudio>("{}");
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.framingMs, 60);
    EXPECT_EQ(t.extensionSendInterval, 10);
    EXPECT_EQ(t.initialHeaderBurst, 5);
    EXPECT_EQ(t.trailingHeaderBurst, 5);
    EXPECT_EQ(t.startTxNotifications, 5);
    EXPECT_EQ(t.customRtpPayloadType, -1);
    EXPECT_TRUE(t.resetRtpOnTx);
    EXPECT_TRUE(t.enableSmoothing);
    EXPECT_FALSE(t.dtx);
}

TEST(GroupAudioTest, MemberConversions) {
    struct Case {
        const char* json;
        int32_t framingMs;
        bool fdx;
    };
    // A string is refused, so framingMs stays 60; 20.7 truncates to 20; true counts as 1 for the
    // integer; and 1 is not taken as a boolean, so fdx stays false.
    for (const auto& c : std::vector<Case>{{R"({"framingMs":"20"})", 60, false},
                                           {R"({"framingMs":20.7})", 20, false},
                                           {R"({"framingMs":true})", 1, false},
                                           {R"({"fdx":1})", 60, false},
                                           {R"({"fdx":true})", 60, true}}) {
        TxAudio t = readFrom<TxAudio>(c.json);
        EXPECT_EQ(t.framingMs, c.framingMs) << c.json;
        EXPECT_EQ(t.fdx, c.fdx) << c.json;
    }

    AudioGate g = readFrom<AudioGate>(R"({"coefficient":2,"hangMs":-1})");
    EXPECT_EQ(g.coefficient, 2.0);
    // -1 does not fail the unsigned read; it wraps to 2^32 - 1.
    EXPECT_EQ(g.hangMs, 4294967295u);
    EXPECT_EQ(readFrom<AudioGate>(R"({"coefficient":true})").coefficient, 1.75);
    json written;
    to_json(written, g);
    // Keys come out sorted and compact, and the double keeps its decimal point.
    EXPECT_EQ(written.dump(), R"({"coefficient":2.0,"enabled":false,"hangMs":4294967295,"useVad":false,)"
                              R"("windowMax":125,"windowMin":25})");

    AdvancedTxParams p = readFrom<AdvancedTxParams>(R"({"priority":300,"flags":70000,"txId":-1})");
    // 300 and 70000 keep their low 8 and 16 bits: 300 - 256 = 44 and 70000 - 65536 = 4464.
    EXPECT_EQ(p.priority, 44);
    EXPECT_EQ(p.flags, 4464);
    EXPECT_EQ(p.txId, 4294967295u);
}

TEST(GroupAudioTest, AudioUriIsReadOnlyFromAnObject) {
    // A text value is refused for the nested section, so both URI members stay at their defaults.
    AdvancedTxParams p = readFrom<AdvancedTxParams>(R"({"audioUri":"file.wav"})");
    EXPECT_EQ(p.audioUri.uri, "");
    EXPECT_EQ(p.audioUri.repeatCount, 0);
    p = readFrom<AdvancedTxParams>(R"({"audioUri":{"uri":"file.wav"}})");
    EXPECT_EQ(p.audioUri.uri, "file.wav");
    EXPECT_EQ(p.audioUri.repeatCount, 0);

    // A second read starts again from the defaults, the audio URI included.
    p.audioUri.repeatCount = 3;
    // from_json reads over an object that already holds values, which shows the reset happens
    // before the keys are read.
    from_json(json::parse("{}"), p);
    EXPECT_EQ(p.audioUri.uri, "");
    EXPECT_EQ(p.audioUri.repeatCount, 0);
}

TEST(GroupAudioTest, WrittenObjectsReadBackTheSame) {
    Audio a;
    a.outputGain = 7;
    a.inputHardwareId = "hw:1";
    a.outputLevelRight = 40;
    a.outputMuted = true;
    Audio a2 = roundTrip(a);
    EXPECT_EQ(a2.outputGain, 7);
    EXPECT_EQ(a2.inputHardwareId, "hw:1");
    EXPECT_EQ(a2.outputLevelRight, 40);
    EXPECT_TRUE(a2.outputMuted);
    json aj;
    to_json(aj, a);
    // All ten Audio members are written, whether changed or not.
    EXPECT_EQ(aj.size(), 10u);

    TxAudio t;
    t.encoder = -5;
    t.encoderName = "ctOpus8000";
    t.hdrExtType = static_cast<TxAudio::HeaderExtensionType_t>(2);
    t.customRtpPayloadType = 99;
    t.enableSmoothing = false;
    t.internalEncoder = 12;
    json tj;
    to_json(tj, t);
    // Eighteen mapped members are written; the internal encoder id is left out.
    EXPECT_EQ(tj.size(), 18u);
    EXPECT_FALSE(tj.contains("internalEncoder"));
    // The encoder is written as a signed integer, while the header extension enum is written
    // unsigned.
    EXPECT_TRUE(tj["encoder"].is_number_integer() && !tj["encoder"].is_number_unsigned());
    EXPECT_TRUE(tj["hdrExtType"].is_number_unsigned());
    TxAudio t2 = roundTrip(t);
    EXPECT_EQ(t2.encoder, -5);
    EXPECT_EQ(t2.encoderName, "ctOpus8000");
    EXPECT_EQ(t2.hdrExtType, 2u);
    EXPECT_EQ(t2.customRtpPayloadType, 99);
    EXPECT_FALSE(t2.enableSmoothing);
    // The internal id is not restored from the document, so the copy has 0 rather than 12.
    EXPECT_EQ(t2.internalEncoder, 0);

    AdvancedTxParams p;
    p.alias = "unit-7";
    p.aliasSpecializer = 513;
    p.audioUri.uri = "x.wav";
    p.audioUri.repeatCount = 2;
    p.reBegin = true;
    json pj;
    to_json(pj, p);
    EXPECT_EQ(pj.size(), 11u);
    // The nested object is written with its own keys sorted.
    EXPECT_EQ(pj["audioUri"].dump(), R"({"repeatCount":2,"uri":"x.wav"})");
    AdvancedTxParams p2 = roundTrip(p);
    EXPECT_EQ(p2.alias, "unit-7");
    EXPECT_EQ(p2.aliasSpecializer, 513);
    EXPECT_EQ(p2.audioUri.uri, "x.wav");
    EXPECT_EQ(p2.audioUri.repeatCount, 2);
    EXPECT_TRUE(p2.reBegin);
}

TEST(GroupAudioTest, ResetOperationsAndFlags) {
    // Audio, TxAudio and AudioGate keep the base's reset (it raises the flag);
    // the transmit parameters ignore it.
    TxAudio t;
    t.framingMs = 20;
    t.makeExample();
    EXPECT_TRUE(t.isExample());
    EXPECT_EQ(t.framingMs, 20);
    AdvancedTxParams p;
    p.makeExample();
    EXPECT_FALSE(p.isExample());
    EXPECT_FALSE(p.audioUri.isExample());

    // Copies take the attached value and the flag along.
    t.attached = json{{"a", 1}};
    TxAudio copy = t;
    EXPECT_TRUE(copy.isExample());
    EXPECT_EQ(copy.attached, t.attached);
}

TEST(GroupPresenceTest, FormatHasItsOwnMissingKeyValue) {
    EXPECT_EQ(Presence().format, 0u);
    struct Case {
        const char* json;
        uint32_t format;
    };
    // format works like TxAudio's encoder: 1 for a missing key, a non-object, a boolean or a
    // string; 2.9 truncates to 2; an explicit 0 stays.
    for (const auto& c : std::vector<Case>{{"{}", 1},
                                           {"[1,2]", 1},
                                           {R"({"format":2.9})", 2},
                                           {R"({"format":true})", 1},
                                           {R"({"format":"2"})", 1},
                                           {R"({"format":0})", 0}}) {
        EXPECT_EQ(readFrom<Presence>(c.json).format, c.format) << c.json;
    }
    Presence p = readFrom<Presence>(R"({"intervalSecs":true,"listenOnly":1})");
    // true becomes 1 for the integer interval, 1 is refused for the boolean, and untouched members
    // read their defaults of 5 and false.
    EXPECT_EQ(p.intervalSecs, 1);
    EXPECT_FALSE(p.listenOnly);
    EXPECT_EQ(p.minIntervalSecs, 5);
    EXPECT_FALSE(p.reduceImmediacy);

    // A format value of 4 is written and read back unchanged.
    p.format = static_cast<Presence::Format_t>(4);
    p.reduceImmediacy = true;
    Presence p2 = roundTrip(p);
    EXPECT_EQ(p2.format, 4u);
    EXPECT_TRUE(p2.reduceImmediacy);
    EXPECT_EQ(p2.intervalSecs, 1);
}

TEST(GroupPresenceTest, Timeline) {
    GroupTimeline t = readFrom<GroupTimeline>(R"({"enabled":0})");
    // 0 is refused for the boolean, so the default true stays.
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.maxAudioTimeMs, 30000);
    EXPECT_TRUE(t.recordAudio);
    t.enabled = false;
    t.maxAudioTimeMs = 5000;
    GroupTimeline t2 = roundTrip(t);
    EXPECT_FALSE(t2.enabled);
    EXPECT_EQ(t2.maxAudioTimeMs, 5000);
}

TEST(TransportTestSettingsTest, KeyedReadersReplaceOnlyWhenTheKeyIsThere) {
    PacketCapturer c;
    c.enabled = true;
    c.maxMb = 1;
    c.filePrefix = "p-";
    // A missing key leaves the capturer as it was.
    getOptional("rxCapture", c, json::parse(R"({"txCapture":{}})"));
    EXPECT_TRUE(c.enabled);
    // An array is not an object, so it is ignored even though it holds the key's name.
    getOptional("rxCapture", c, json::parse(R"(["rxCapture"])"));
    EXPECT_TRUE(c.enabled);
    // Present but empty, the object resets every member: maxMb goes back to 10 and the prefix to
    // empty.
    getOptional("rxCapture", c, json::parse(R"({"rxCapture":{}})"));
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.maxMb, 10u);
    EXPECT_EQ(c.filePrefix, "");
    // 2.9 truncates to 2; 1 is refused for enabled and a number for filePrefix, so both keep the
    // defaults the reset gave them.
    getOptional("rxCapture", c, json::parse(R"({"rxCapture":{"maxMb":2.9,"enabled":1,"filePrefix":3}})"));
    EXPECT_EQ(c.maxMb, 2u);
    EXPECT_FALSE(c.enabled);
    getOptional("rxCapture", c, json::parse(R"({"rxCapture":{"maxMb":0}})"));
    // Zero is kept as it is, not replaced by the default 10.
    EXPECT_EQ(c.maxMb, 0u);

    TransportImpairment i;
    i.jitterMs = 9;
    // A null value counts as present and resets the impairment, so jitterMs drops from 9 to 0.
    getOptional("txImpairment", i, json::parse(R"({"txImpairment":null})"));
    EXPECT_EQ(i.jitterMs, 0);
    getOptional("txImpairment", i, json::parse(R"({"txImpairment":{"lossPercentage":-5,"errorPercentage":true}})"));
    EXPECT_EQ(i.lossPercentage, -5);
    EXPECT_EQ(i.errorPercentage, 1);

    i.jitterMs = 50;
    c.filePrefix = "cap";
    c.enabled = true;
    json j;
    to_json(j, i);
    EXPECT_EQ(j.dump(), R"({"errorPercentage":1,"jitterMs":50,"lossPercentage":-5})");
    // Writing into the same json replaces its contents, so none of the impairment keys remain.
    to_json(j, c);
    EXPECT_EQ(j.dump(), R"({"enabled":true,"filePrefix":"cap","maxMb":0})");
}

}  // namespace
}  // namespace ConfigurationObjects
