/*
 * Tests reading and writing a group document. It covers the golden text of a minimal group,
 * documents that must raise, and the lenient conversion of single members and lists. It also
 * covers sub-documents that take reading defaults when present, the optional rtpProfile, the
 * choice between the two router lists, and the attached value. The rest checks UTF-8 handling,
 * refusal of deeply nested text, and copying. Only "type" and "id" are strict; most other members
 * fall back to a value instead of raising.
 */
#include "config/Bridge.h"
#include "config/EnginePolicy.h"
#include "config/Group.h"
#include "config/testing/JsonForTests.h"

#include <gtest/gtest.h>

namespace ConfigurationObjects {
namespace {

using namespace TestJson;

// {"type":1,"id":"g1"} written back: every always-written key at its default,
// none of "_attached", "rtpProfile", "keltohubCluster" or "keltohubs".
constexpr const char* kMinimalGroupText =
    R"({"alias":"","allowLoopback":false,"anonymousAlias":"","appTransport":{"enabled":false,"id":""})"
    R"(,"audio":{"enabled":true,"inputGain":0,"inputHardwareId":"","inputId":0,"outputGain":0,"outputHardwareId":"","outputId":0,"outputLevelLeft":100,"outputLevelRight":100,"outputMuted":false})"
    R"(,"blobRtpPayloadType":66,"blockAdvertising":false)"
    R"(,"bridgeTargetOutputDetail":{"mixedStreamTxParams":{"alias":"","aliasSpecializer":0,"audioUri":{"repeatCount":0,"uri":""},"flags":0,"includeNodeId":false,"muted":false,"priority":0,"reBegin":false,"receiverRxMuteForAliasSpecializer":false,"subchannelTag":0,"txId":0},"mode":0})"
    R"(,"cryptoPassword":"","defaultAudioPriority":{"rx":0,"tx":0},"disablePacketEvents":false)"
    R"(,"enableMulticastFailover":false)"
    R"(,"gateIn":{"coefficient":1.75,"enabled":false,"hangMs":1500,"useVad":false,"windowMax":125,"windowMin":25})"
    R"(,"id":"g1","ignoreAudioTraffic":false,"ignoreSources":[],"inboundAliasGenerationPolicy":0)"
    R"(,"inboundRtpPayloadTypeTranslations":[],"interfaceName":"","languageCode":"","lbCrypto":false)"
    R"(,"maxRxSecs":0,"multicastFailoverSecs":10,"name":"")"
    R"(,"presence":{"format":0,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false})"
    R"(,"presenceGroupAffinities":[])"
    R"(,"priorityTranslation":{"priority":0,"rx":{"address":"","port":0},"tx":{"address":"","port":0}})"
    R"(,"rangerPackets":{"count":5,"hangTimerSecs":-1},"rfc4733RtpPayloadId":0)"
    R"(,"rtcpPresenceRx":{"address":"","port":0},"rx":{"address":"","port":0})"
    R"(,"rxCapture":{"enabled":false,"filePrefix":"","maxMb":10})"
    R"(,"rxImpairment":{"errorPercentage":0,"jitterMs":0,"lossPercentage":0},"securityLevel":0,"source":"")"
    R"(,"specializerAffinities":[],"spokenName":"","stickyTidHangSecs":10,"synVoice":"")"
    R"(,"timeline":{"enabled":true,"maxAudioTimeMs":30000,"recordAudio":true},"tx":{"address":"","port":0})"
    R"(,"txAudio":{"blockCount":0,"customRtpPayloadType":-1,"dtx":false,"enableSmoothing":true,"enabled":true,"encoder":0,"encoderName":"","extensionSendInterval":10,"fdx":false,"framingMs":60,"hdrExtType":0,"initialHeaderBurst":5,"maxTxSecs":0,"noHdrExt":false,"resetRtpOnTx":true,"smoothedHangTimeMs":0,"startTxNotifications":5,"trailingHeaderBurst":5})"
    R"(,"txCapture":{"enabled":false,"filePrefix":"","maxMb":10})"
    R"(,"txImpairment":{"errorPercentage":0,"jitterMs":0,"lossPercentage":0})"
    R"(,"txOptions":{"priority":3,"ttl":1},"type":1})";

// Only type and id are given, so everything else written is a default. A default Group writes the
// same text as one read with type 0 and an empty id.
TEST(GroupTest, MinimalDocumentGoldenText) {
    Group g = readFrom<Group>(R"({"type":1,"id":"g1"})");
    EXPECT_EQ(g.type, Group::gtAudio);
    EXPECT_EQ(g.id, "g1");
    EXPECT_FALSE(g.hasRtpProfile);
    EXPECT_TRUE(g.attached.is_null());
    EXPECT_EQ(g.serialize(), kMinimalGroupText);
    EXPECT_EQ(Group().serialize(), readFrom<Group>(R"({"type":0,"id":""})").serialize());
}

// type must be a number and id a string. A missing key, a null id, or an array or scalar document
// raises. A boolean type raises here, even though boolean values for other members are converted.
TEST(GroupTest, FailingDocumentsThrow) {
    for (const char* bad :
         {R"({"id":"g1"})", R"({"type":1})", R"({"type":true,"id":"g1"})", R"({"type":"1","id":"g1"})",
          R"({"type":1,"id":5})", R"({"type":1,"id":null})", R"([{"type":1,"id":"g1"}])", "null", "3"}) {
        Group g;
        EXPECT_THROW(from_json(json::parse(bad), g), json::exception) << bad;
    }
}

TEST(GroupTest, MemberConversions) {
    // Lenient members: type 2.9 truncates to gtPresence, and true gives maxRxSecs 1. A string
    // keeps multicastFailoverSecs at 10, and the number 1 does not count as a bool. A number for
    // name reads as empty, and values such as 300 and -5 are kept unchecked.
    Group g = readFrom<Group>(R"({"type":2.9,"id":"g","maxRxSecs":true,"multicastFailoverSecs":"x",
        "blockAdvertising":1,"name":7,"inboundAliasGenerationPolicy":true,"blobRtpPayloadType":300,
        "rx":{"address":"239.0.0.1","port":-5}})");
    EXPECT_EQ(g.type, Group::gtPresence);
    EXPECT_EQ(g.maxRxSecs, 1);
    EXPECT_EQ(g.multicastFailoverSecs, 10);
    EXPECT_FALSE(g.blockAdvertising);
    EXPECT_EQ(g.name, "");
    // Unlike maxRxSecs, a boolean here reads as 0.
    EXPECT_EQ(g.inboundAliasGenerationPolicy, 0u);
    EXPECT_EQ(g.blobRtpPayloadType, 300);
    EXPECT_EQ(g.rx.port, -5);
    EXPECT_EQ(readFrom<Group>(R"({"type":1,"id":"g","maxRxSecs":"5"})").maxRxSecs, 0);
    EXPECT_EQ(readFrom<Group>(R"({"type":1,"id":"g","inboundAliasGenerationPolicy":3})").inboundAliasGenerationPolicy,
              3u);

    // -1 wraps to 4294967295 in the unsigned type and is written back as that number.
    Group neg = readFrom<Group>(R"({"type":-1,"id":"g"})");
    EXPECT_EQ(static_cast<uint32_t>(neg.type), 4294967295u);
    EXPECT_NE(neg.serialize().find(R"("type":4294967295)"), std::string::npos);

    struct Case {
        const char* value;
        std::vector<uint16_t> expected;
    };
    // Elements convert one by one: true gives 1, 2.7 gives 2, and 70000 wraps to 4464 (70000 −
    // 65536). Any element of the wrong kind leaves the whole list empty, as does a value that is
    // not an array.
    for (const auto& c :
         std::vector<Case>{{"[true,2.7,70000]", {1, 2, 4464}}, {R"([1,"a"])", {}}, {"5", {}}, {"[]", {}}}) {
        std::string doc = std::string(R"({"type":1,"id":"g","specializerAffinities":)") + c.value + "}";
        EXPECT_EQ(readFrom<Group>(doc.c_str()).specializerAffinities, c.expected) << c.value;
    }
    // The same all-or-nothing rule holds for the text list.
    EXPECT_EQ(
        readFrom<Group>(R"({"type":1,"id":"g","presenceGroupAffinities":["a",1]})").presenceGroupAffinities.size(), 0u);
    EXPECT_EQ(readFrom<Group>(R"({"type":1,"id":"g","presenceGroupAffinities":["a","B"]})").presenceGroupAffinities,
              (std::vector<std::string>{"a", "B"}));
}

// Absent sub-documents keep their constructed values. These can differ from the values a present
// sub-document is read with.
TEST(GroupTest, SubDocumentsAndListsKeepDefaultsWhenAbsent) {
    Group none = readFrom<Group>(R"({"type":1,"id":"g"})");
    EXPECT_EQ(none.txAudio.encoder, 0);
    EXPECT_EQ(none.presence.format, 0u);
    EXPECT_EQ(none.rangerPackets.hangTimerSecs, -1);

    // A present txAudio, even {} or null, is read from scratch, so encoder becomes 21 where the
    // constructed value is 0.
    for (const char* txAudio : {"{}", "null"}) {
        Group g = readFrom<Group>((std::string(R"({"type":1,"id":"g","txAudio":)") + txAudio + "}").c_str());
        EXPECT_EQ(g.txAudio.encoder, 21) << txAudio;
        EXPECT_EQ(g.txAudio.framingMs, 60) << txAudio;
        EXPECT_EQ(g.txAudio.customRtpPayloadType, -1) << txAudio;
    }

    // rangerPackets {} gives hangTimerSecs 11 against the constructed -1, and a non-object
    // presence still gives format 1. Lists of the wrong kind read as empty without stopping the
    // group, so name is still read.
    Group g = readFrom<Group>(R"({"type":1,"id":"g","rangerPackets":{},"presence":[],
        "ignoreSources":{"alias":"x"},"inboundRtpPayloadTypeTranslations":{"external":1},
        "keltohubs":{"host":{}},"name":"still read"})");
    EXPECT_EQ(g.rangerPackets.hangTimerSecs, 11);
    EXPECT_EQ(g.rangerPackets.count, 5);
    EXPECT_EQ(g.presence.format, 1u);
    EXPECT_TRUE(g.ignoreSources.empty());
    EXPECT_TRUE(g.inboundRtpPayloadTypeTranslations.empty());
    EXPECT_TRUE(g.keltohubs.empty());
    EXPECT_EQ(g.name, "still read");

    // Well-formed lists and sub-documents are all taken, including a cluster holding one entry.
    g = readFrom<Group>(R"({"type":1,"id":"g","ignoreSources":[{"alias":"ab"}],
        "inboundRtpPayloadTypeTranslations":[{"external":100,"tessal":0}],
        "bridgeTargetOutputDetail":{"mode":2,"mixedStreamTxParams":{"alias":"mix"}},
        "keltohubCluster":{"keltohubs":[{"host":{"address":"h"}}],"rolloverSecs":3}})");
    ASSERT_EQ(g.ignoreSources.size(), 1u);
    EXPECT_EQ(g.ignoreSources[0].alias, "ab");
    ASSERT_EQ(g.inboundRtpPayloadTypeTranslations.size(), 1u);
    EXPECT_EQ(g.bridgeTargetOutputDetail.mode, GroupBridgeTargetOutputDetail::bomMixedStream);
    EXPECT_EQ(g.bridgeTargetOutputDetail.mixedStreamTxParams.alias, "mix");
    ASSERT_EQ(g.keltohubCluster.keltohubs.size(), 1u);
    EXPECT_EQ(g.keltohubCluster.rolloverSecs, 3);
}

// rtpProfile is written only when reading set hasRtpProfile. Editing the profile alone changes
// nothing in the written text.
TEST(GroupTest, RtpProfileIsWrittenOnlyWhenRead) {
    Group g = readFrom<Group>(R"({"type":1,"id":"g"})");
    std::string before = g.serialize();
    g.rtpProfile.jitterMaxMs = 1;
    EXPECT_EQ(g.serialize(), before);

    // Missing profile members take read defaults, and the signalled inactivity is derived (700
    // gives 2800). The profile survives a round trip unchanged.
    g = readFrom<Group>(R"({"type":1,"id":"g","rtpProfile":{"inboundProcessorInactivityMs":700}})");
    EXPECT_TRUE(g.hasRtpProfile);
    EXPECT_EQ(g.rtpProfile.jitterMinMs, 20);
    EXPECT_EQ(g.rtpProfile.signalledInboundProcessorInactivityMs, 2800);
    Group back = readFrom<Group>(g.serialize().c_str());
    EXPECT_TRUE(back.hasRtpProfile);
    EXPECT_EQ(back.serialize(), g.serialize());

    // Any value under rtpProfile, even a number, sets hasRtpProfile.
    EXPECT_TRUE(readFrom<Group>(R"({"type":1,"id":"g","rtpProfile":5})").hasRtpProfile);
}

// With only the plain list filled, that list is written. Once the cluster has entries, the cluster
// is written instead and the plain list is dropped. The example form writes both lists empty,
// together with rtpProfile.
TEST(GroupTest, RouterListsAndTheExampleFlag) {
    Keltohub k;
    k.host.address = "h";
    Group g = readFrom<Group>(R"({"type":1,"id":"g"})");
    g.keltohubs.push_back(k);
    json j = json::parse(g.serialize());
    EXPECT_TRUE(j.contains("keltohubs"));
    EXPECT_FALSE(j.contains("keltohubCluster"));

    g.keltohubCluster.keltohubs.push_back(k);
    j = json::parse(g.serialize());
    EXPECT_FALSE(j.contains("keltohubs"));
    EXPECT_TRUE(j.contains("keltohubCluster"));

    Group example = readFrom<Group>(R"({"type":1,"id":"g"})");
    example.makeExample();
    j = json::parse(example.serialize());
    EXPECT_EQ(j["keltohubs"], json::array());
    EXPECT_EQ(j["keltohubCluster"]["keltohubs"], json::array());
    EXPECT_TRUE(j.contains("rtpProfile"));
}

// _attached is kept as read and written back verbatim. clear() does not touch it, and a null value
// is not written at all.
TEST(GroupTest, AttachedValue) {
    Group g = readFrom<Group>(R"({"type":1,"id":"g","_attached":{"x":[1,2]}})");
    EXPECT_EQ(json::parse(g.serialize())["_attached"].dump(), R"({"x":[1,2]})");
    g.clear();
    EXPECT_EQ(g.attached.dump(), R"({"x":[1,2]})");

    Group n = readFrom<Group>(R"({"type":1,"id":"g","_attached":null})");
    EXPECT_FALSE(json::parse(n.serialize()).contains("_attached"));
}

TEST(GroupTest, TextProperties) {
    Group a = readFrom<Group>(R"({"type":1,"id":"g","alias":"a","name":"caf\u00e9"})");
    Group b;
    b.type = Group::gtAudio;
    b.id = "g";
    b.alias = "a";
    b.name = "caf\xc3\xa9";
    std::string text = a.serialize();
    EXPECT_EQ(text, b.serialize());
    EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos);
    EXPECT_EQ(text.find("\"alias\""), text.rfind("\"alias\":\"a\""));  // one top-level alias key

    // A lone UTF-8 lead byte makes the whole group write as {}.
    b.name = "\xc3";
    EXPECT_EQ(b.serialize(), "{}");
}

// A value nested far beyond any document's depth would overflow the stack when
// it is copied, written or destroyed: every reader refuses such a text whole.
TEST(GroupTest, DeeplyNestedTextsAreRefused) {
    // Builds 200000 levels of nested arrays, far deeper than the text readers accept.
    const std::string deep = nestedArrays(200000);
    const std::string group = R"({"type":1,"id":"g1","_attached":)" + deep + "}";

    Group g = readFrom<Group>(R"({"type":1,"id":"kept"})");
    // Each refused text leaves its target as it was: the group's id, the configuration's single
    // group and the policy's data directory.
    EXPECT_FALSE(g.deserialize(group.c_str()));
    EXPECT_EQ(g.id, "kept");

    BridgingConfiguration cfg;
    ASSERT_TRUE(cfg.deserialize(R"({"groups":[{"type":1,"id":"kept"}]})"));
    EXPECT_FALSE(cfg.deserialize((R"({"groups":[)" + group + "]}").c_str()));
    ASSERT_EQ(cfg.groups.size(), 1u);
    EXPECT_EQ(cfg.groups[0].id, "kept");

    EnginePolicy policy;
    policy.dataDirectory = "kept";
    const std::string codec = R"({"externalCodecs":[{"name":"c","file":"c.so","configuration":)" + deep + "}]}";
    EXPECT_FALSE(policy.deserialize(codec.c_str()));
    EXPECT_EQ(policy.dataDirectory, "kept");
}

// Copies and moves keep the written text, the example flag and the attached value.
TEST(GroupTest, CopyMoveAndLists) {
    Group g = readFrom<Group>(R"({"type":3,"id":"g","name":"n","_attached":7,"ignoreSources":[{"alias":"x"}]})");
    g.makeExample();
    Group copy = g;
    EXPECT_EQ(copy.serialize(), g.serialize());
    EXPECT_TRUE(copy.isExample());
    EXPECT_EQ(copy.attached, 7);
    Group moved = std::move(copy);
    EXPECT_EQ(moved.serialize(), g.serialize());
    EXPECT_TRUE(moved.isExample());

    std::vector<Group> list(1);
    // One unreadable element raises and leaves the list at its single default group. A readable
    // list then replaces it, with type 3 reading as gtRaw.
    EXPECT_THROW(from_json(json::parse(R"([{"type":1,"id":"a"},{"type":1}])"), list), json::exception);
    EXPECT_EQ(list.size(), 1u);
    from_json(json::parse(R"([{"type":1,"id":"a"},{"type":3,"id":"b"}])"), list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, "b");
    EXPECT_EQ(list[1].type, Group::gtRaw);
}

}  // namespace
}  // namespace ConfigurationObjects
