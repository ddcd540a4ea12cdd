// An audio group's receive task: the RTP check, signalling and looped-back
// packets, unknown payload types, RTCP names (parsed read-only, forwarded
// unchanged, forgotten when stale), RFC 4733 events and talker details
// carried in a blob.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal/group/Group.h"
#include "tessal/group/testing/AudioGroupForTests.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::RtpSpec;
using Socket = TestSupport::LoopbackSocket;

class GroupAudioReceiveTest : public TestSupport::AudioGroupFixture {
protected:
    void SetUp() override {
        AudioGroupFixture::SetUp();
        // The tests run the expiry check themselves where they want it.
        host.settings.rtpExpirationCheckIntervalMs = 3600000;
    }
    bool hasProcessor(Group* g, uint32_t ssrc) {
        bool yes = false;
        onMain([&] { yes = g->findInboundRtpProcessor(ssrc, false) != nullptr; });
        return yes;
    }
    ConfigurationObjects::GroupHealthReport health(Group* g) {
        ConfigurationObjects::GroupHealthReport h;
        onMain([&] { h = g->getHealth(); });
        return h;
    }
};

// An RTCP source description of ssrc with one CNAME item.
Bytes sdes(uint32_t ssrc, const std::string& cname) {
    Bytes b = {0x81, 202, 0, 0};
    RtpSpec::push32(b, ssrc);
    b.push_back(1);
    b.push_back(static_cast<uint8_t>(cname.size()));
    b.insert(b.end(), cname.begin(), cname.end());
    b.push_back(0);
    b.resize((b.size() + 3) / 4 * 4, 0);
    b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
    return b;
}

TEST(GroupRtcpTest, ParsesReadOnlyInsideThePacketAndTheDatagram) {
    Bytes sr = {0x80, 200, 0, 6};
    sr.resize(28, 0x5A);
    const Bytes alice = sdes(0x01020304, "alice");
    Bytes compound = sr;
    compound.insert(compound.end(), alice.begin(), alice.end());
    Bytes pastDatagram = alice;
    pastDatagram[3] = 4;  // 20 bytes claimed, 16 there
    Bytes cnamePastPacket = alice;
    cnamePastPacket[9] = 7;  // one byte more than the packet holds after the item header
    cnamePastPacket.insert(cnamePastPacket.end(), sr.begin(), sr.end());
    Bytes trailing = alice;
    trailing.insert(trailing.end(), {0x80, 0});

    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        std::optional<uint32_t> ssrc;
        std::string cname;
    };
    for (const Case& c : std::vector<Case>{
             {"source description", alice, true, 0x01020304u, "alice"},
             {"sender report then source description", compound, true, 0x01020304u, "alice"},
             {"a short report is only its header", {0x80, 200, 0, 0}, true, std::nullopt, ""},
             {"fewer than 4 bytes", {0x80, 200, 0}, true, std::nullopt, ""},
             {"description without its SSRC", {0x80, 202, 0, 0}, true, std::nullopt, ""},
             {"a length word past the datagram", pastDatagram, false, std::nullopt, ""},
             {"a CNAME past its packet", cnamePastPacket, false, 0x01020304u, ""},
             {"not version 2", {0x40, 200, 0, 0}, false, std::nullopt, ""},
             {"less than a header left over", trailing, true, 0x01020304u, "alice"},
         }) {
        SCOPED_TRACE(c.what);
        // Exactly the datagram's bytes, so that a read past them is caught.
        std::vector<uint8_t> exact(c.bytes);
        exact.shrink_to_fit();
        const Bytes before = exact;
        std::optional<uint32_t> ssrc;
        std::string cname;
        EXPECT_EQ(Group::parseRtcp(exact.data(), exact.size(), ssrc, cname), c.ok);
        EXPECT_EQ(ssrc, c.ssrc);
        EXPECT_EQ(cname, c.cname);
        EXPECT_EQ(exact, before) << "the packet is read, not rewritten";
    }
}

// The RTP check counts a datagram that cannot hold its own header; a
// complete header (CSRCs and extension included) is taken even without
// payload. Signalling, our own packets and unknown payload types never make
// a processor.
TEST_F(GroupAudioReceiveTest, IntakeChecksTheHeaderAndFiltersBeforeAnyProcessor) {
    ASSERT_FALSE(host.payloads().isKnownPayloadType(50));
    Group* g = makeConnected(audioConfig("intake", freePort()));
    uint32_t own = 0;
    onMain([&] { own = g->getTxRtp().ssrc; });

    const auto withExtension = [](uint32_t ssrc, uint8_t csrcs, size_t cut) {
        RtpSpec s;
        s.ssrc = ssrc;
        s.csrcs = csrcs;
        s.extensionProfile = 0xBEDE;
        s.extensionData = Bytes(16, 0x11);
        Bytes b = s.build();
        b.resize(b.size() - cut);
        return b;
    };
    const auto plain = [](uint32_t ssrc, uint8_t pt, uint8_t csrcs, size_t size) {
        RtpSpec s;
        s.ssrc = ssrc;
        s.payloadType = pt;
        s.csrcs = csrcs;
        Bytes b = s.build();
        b.resize(size, 0xFF);
        return b;
    };
    RtpSpec cas;
    cas.payloadType = 123;
    cas.timestamp = 0;
    cas.ssrc = 0;
    cas.payload = Bytes(4, 1);

    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t ssrc;
        bool processor;
        uint64_t notRtp;  // counter after the case
        uint64_t unknownType;
    };
    for (const Case& c : std::vector<Case>{
             {"0x90 with a 4-word extension in 32 bytes", withExtension(0x101, 0, 0), 0x101, true, 0, 0},
             {"the same in 31 bytes", withExtension(0x102, 0, 1), 0x102, false, 1, 0},
             {"0x92 with its CSRCs and extension in 40 bytes", withExtension(0x103, 2, 0), 0x103, true, 1, 0},
             {"the same in 39 bytes", withExtension(0x104, 2, 1), 0x104, false, 2, 0},
             {"0x81 in 14 bytes", plain(0x105, 0, 1, 14), 0x105, false, 3, 0},
             {"0x81 in 16 bytes", plain(0x106, 0, 1, 16), 0x106, true, 3, 0},
             {"our own SSRC", plain(own, 0, 0, 172), own, false, 3, 0},
             {"channel-associated signalling", cas.build(), 0, false, 3, 0},
             {"an unknown payload type", plain(0x107, 50, 0, 172), 0x107, false, 3, 1},
         }) {
        SCOPED_TRACE(c.what);
        inject(g, c.bytes);
        EXPECT_EQ(hasProcessor(g, c.ssrc), c.processor);
        EXPECT_EQ(health(g).notRtpErrors, c.notRtp);
        EXPECT_EQ(health(g).unsupportDecoderErrors, c.unknownType);
    }
    EXPECT_EQ(log.countContaining(ILogger::Debug, "discarding what seems to be Cisco CAS"), 1u);
    // Errors are counted each time, logged at most once per 30 s.
    EXPECT_EQ(log.countContaining(ILogger::Error, "not RTP"), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Error, "cannot locate decoder"), 0u);
    host.advanceMs(30000);
    inject(g, plain(0x108, 50, 0, 172));
    EXPECT_EQ(log.countContaining(ILogger::Error, "cannot locate decoder for payload type 50"), 1u);
    EXPECT_EQ(health(g).unsupportDecoderErrors, 2u);

    // With allowLoopback our own packets are one more talker.
    GroupConfig loop = audioConfig("loopback", freePort());
    loop.allowLoopback = true;
    Group* l = makeConnected(loop);
    uint32_t ownOfL = 0;
    onMain([&] { ownOfL = l->getTxRtp().ssrc; });
    inject(l, plain(ownOfL, 0, 0, 172));
    EXPECT_TRUE(hasProcessor(l, ownOfL));
}

// A CNAME heard on the RTCP-presence port names the talker of that SSRC (the
// processor made later takes it), the packet leaves a raw bridge target as it
// came, and a name not refreshed for rtcpPresenceTimeoutMs is forgotten by
// housekeeping.
TEST_F(GroupAudioReceiveTest, RtcpNameReachesTheTalkerIsForwardedUnchangedAndExpires) {
    Socket atTarget, sender;
    const int rtpPort = freePort(), rtcpPort = freePort();
    GroupConfig c = audioConfig("rtcp", rtpPort);
    c.rtcpPresenceRx.address = "127.0.0.1";
    c.rtcpPresenceRx.port = rtcpPort;
    c.rtpProfile.rtcpPresenceTimeoutMs = 5000;
    Group* g = makeConnected(c);
    GroupConfig raw = audioConfig("rtcp-target", freePort());
    raw.type = GroupConfig::gtRaw;
    raw.tx.port = atTarget.port();
    Group* target = makeConnected(raw);
    onMain([&] { g->addBridgeTarget(target); });
    // The RTCP-presence connection reports nothing but its log line.
    ASSERT_TRUE(waitUntil([&] { return log.countContaining(ILogger::Debug, "packet receiver is connected, ctx=0x1") > 0; }));

    constexpr uint32_t kSsrc = 0x2222;
    const Bytes report = sdes(kSsrc, "alice");
    ASSERT_TRUE(sender.sendTo(rtcpPort, report));
    EXPECT_EQ(atTarget.receive(), report);
    ASSERT_TRUE(waitUntil([&] { return g->getRtcpCnameCount() == 1; }));
    EXPECT_EQ(log.countContaining(ILogger::Debug, "rtcp caused cname to change to [alice] for ssrc 8738"), 1u);
    // The same name again changes nothing.
    ASSERT_TRUE(sender.sendTo(rtcpPort, report));
    EXPECT_EQ(atTarget.receive(), report);

    RtpSpec talk;
    talk.ssrc = kSsrc;
    talk.payload = TestSupport::ulawSquare(160, 1000);
    ASSERT_TRUE(sender.sendTo(rtpPort, talk.build()));
    ASSERT_TRUE(waitUntil([&] { return g->findInboundRtpProcessor(kSsrc, false) != nullptr; }));
    EXPECT_EQ(log.countContaining(ILogger::Debug, "rtcp caused cname to change"), 1u);
    const auto lists = eventsNamed("onGroupRxSpeakersChanged");
    ASSERT_FALSE(lists.empty());
    EXPECT_NE(lists.back().content.find("\"alias\":\"alice\""), std::string::npos) << lists.back().content;

    // One task, so that nothing else sees the clock between the steps.
    onMain([&] {
        host.advanceMs(4999);
        g->performHousekeeping();
        EXPECT_EQ(g->getRtcpCnameCount(), 1u);
        host.advanceMs(1);
        g->performHousekeeping();
        EXPECT_EQ(g->getRtcpCnameCount(), 0u);
        InboundRtpProcessor* p = g->findInboundRtpProcessor(kSsrc, false);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->getTalker().isAliasBlank());
    });
}

// A talker's alias and an RTCP name are whatever bytes a sender puts there:
// with the packet trace on, every line written, the trace's and the debug
// lines that name them, shows them in printable ASCII.
TEST_F(GroupAudioReceiveTest, SendersAliasAndRtcpNameAreShownPrintable) {
    struct Restore {
        ~Restore() { ::unsetenv("TESSAL_LOG_ALL_TRAFFIC"); }
    } restore;
    ::setenv("TESSAL_LOG_ALL_TRAFFIC", "Y", 1);  // read as the group is made
    Group* g = makeConnected(audioConfig("outside-bytes", freePort()));

    constexpr uint32_t kSsrc = 0x5151;
    const std::string cname = "\x1b[2J\r\nE/x\x07\xc3\xbf";
    const std::string alias = "\x1b]0;\x7f\r\nW/\t\x01\x80\xff";  // space-padded to 16 bytes
    // The name first, so that the talker's processor is made with it.
    inject(g, sdes(kSsrc, cname), Group::kRtcpPresenceConnectionId);
    talk(g, kSsrc, TestSupport::talkerExtension(0, 3, alias));
    ASSERT_TRUE(hasProcessor(g, kSsrc));

    EXPECT_EQ(log.unprintable(), std::vector<std::string>{});
    const std::string shownCname = "\\x1b[2J\\x0d\\x0aE/x\\x07\\xc3\\xbf";
    const std::string shownAlias = "\\x1b]0;\\x7f\\x0d\\x0aW/\\x09\\x01\\x80\\xff   ";
    for (const std::string& line : {"rtcp caused cname to change to [" + shownCname + "] for ssrc 20817",
                                    "for ssrc 20817 with rtcp cname '" + shownCname + "'",
                                    " outside-bytes RX tessalHdrExt flags=0x0000 [] priority=3 xtnFlags=0x01 "
                                    "[alias ] alias='" +
                                        shownAlias + "' nodeId="}) {
        EXPECT_FALSE(log.matching(line).empty()) << line;
    }
}

// Events in an RFC 4733 packet reach the application as one blob holding
// their JSON list, and the log; standard output gets nothing.
TEST_F(GroupAudioReceiveTest, Rfc4733EventsBecomeOneBlob) {
    GroupConfig c = audioConfig("dtmf", freePort());
    c.rfc4733RtpPayloadId = 101;
    Group* g = makeConnected(c);

    RtpSpec events;
    events.payloadType = 101;
    events.ssrc = 0x4733;
    events.sequence = 9;
    events.timestamp = 16000;
    events.marker = true;
    events.payload = {1, 10, 0x00, 0xA0, 11, 0x80 | 10, 0x01, 0x40};
    RtpSpec tooShort = events;
    tooShort.payload = {1, 10, 0};

    testing::internal::CaptureStdout();
    inject(g, events.build());
    inject(g, tooShort.build());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");

    const auto blobs = eventsNamed("onGroupBlobReceived");
    ASSERT_EQ(blobs.size(), 1u);
    const std::string list =
        R"([{"duration":160,"end":false,"id":1,"reserved":0,"volume":10},)"
        R"({"duration":320,"end":true,"id":11,"reserved":0,"volume":10}])";
    EXPECT_EQ(std::string(blobs[0].bytes.begin(), blobs[0].bytes.end()), list);
    const nlohmann::json info = nlohmann::json::parse(blobs[0].content);
    EXPECT_EQ(info["size"], list.size());
    EXPECT_EQ(info["payloadType"], 6);
    EXPECT_EQ(info["rtpHeader"]["pt"], 101);
    EXPECT_EQ(info["rtpHeader"]["marker"], true);
    EXPECT_EQ(info["rtpHeader"]["seq"], 9);
    EXPECT_EQ(info["rtpHeader"]["ssrc"], 0x4733);
    EXPECT_EQ(info["rtpHeader"]["ts"], 16000);
    onMain([&] { EXPECT_EQ(g->getRfc4733EventCount(), 2u); });
    EXPECT_EQ(log.countContaining(ILogger::Debug, "eventId:11 ('#'), endOfEventFlag:1, reserved:0, volume:10, "
                                                  "duration=320"),
              1u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "rfc4733EventsJson: " + list), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Info, "received what looks like RFC4733, but no useable payload data"),
              1u);
    EXPECT_FALSE(hasProcessor(g, 0x4733));
}

// A blob of kind 42 carries a talker's group header extension: the talker's
// processor takes it as if the talker had sent it. One that is too short or
// too long ends there.
TEST_F(GroupAudioReceiveTest, TalkerDetailsInABlobReachTheTalkersProcessor) {
    Group* g = makeConnected(audioConfig("blob-details", freePort()));
    const auto detailBlob = [](uint32_t talker, const Bytes& extension) {
        RtpSpec s;
        s.payloadType = 66;
        s.ssrc = 0x7777;
        s.extensionProfile = 0x0779;
        s.extensionData = Bytes(35, 0);
        s.extensionData[0] = 1;   // version
        s.extensionData[2] = 42;  // kind
        s.payload = {0, 1, 0, 0};
        RtpSpec::push32(s.payload, talker);
        RtpSpec::push16(s.payload, 0);  // payload type
        s.payload.insert(s.payload.end(), extension.begin(), extension.end());
        return s.build();
    };

    inject(g, detailBlob(0x3333, TestSupport::talkerExtension(0, 3, "BLOBBY")));
    ASSERT_TRUE(hasProcessor(g, 0x3333));
    EXPECT_FALSE(hasProcessor(g, 0x7777));
    const auto lists = eventsNamed("onGroupRxSpeakersChanged");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_NE(lists[0].content.find(R"("alias":"BLOBBY")"), std::string::npos) << lists[0].content;
    EXPECT_NE(lists[0].content.find(R"("ssrc":13107)"), std::string::npos) << lists[0].content;

    inject(g, detailBlob(0x3334, {}));             // nothing after the 10-byte prefix
    inject(g, detailBlob(0x3335, Bytes(47, 0)));  // more than 46 bytes of extension
    EXPECT_FALSE(hasProcessor(g, 0x3334));
    EXPECT_FALSE(hasProcessor(g, 0x3335));
    EXPECT_EQ(eventsNamed("onGroupBlobReceived").size(), 0u);
}

}  // namespace
