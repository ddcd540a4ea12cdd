// An audio group's own transmissions: the begin's checks and statuses, the
// hang after a received talker, what receivers get (payload type, header
// extension bursts, trailers, timestamps, RTP identity, muting, begin
// notices), the usurp rule, the transmit time limit, leave, the played
// resource's events, and transmit smoothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessal/group/Group.h"
#include "tessal/group/testing/AudioGroupForTests.h"
#include "tessal/group/testing/ReceivedRtpForTests.h"
#include "tessal/group/testing/RecordingTimelineForTests.h"
#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::LoopbackSocket;
namespace Ext = GroupRtpHeaderExtension;

// One smoothing timer period, 20 ms expressed in nanoseconds, used both to check the timer's
// registration and to drive each tick.
constexpr uint64_t kTwentyMsNs = 20000000;

using SentRtp = TestSupport::ReceivedRtp;

// Packets the group sends are parsed with the same reader the received-RTP helpers use, so a test
// sees the header, extension and payload a receiver would read.
SentRtp readSent(const Bytes& b) {
    return TestSupport::readReceivedRtp(b);
}

// Each test builds groups through the audio group fixture, drives them on the main thread through
// onMain, and reads what they send from one loopback socket; the helpers here wrap the calls the
// tests repeat.
class GroupTransmitTest : public TestSupport::AudioGroupFixture {
protected:
    void SetUp() override {
        AudioGroupFixture::SetUp();
        // Stretches the RTP expiration check interval to one hour of host time.
        host.settings.rtpExpirationCheckIntervalMs = 3600000;
    }

    // An audio group with a microphone, sending to the test's socket, without
    // smoothing (each frame leaves at once) unless a test turns it on.
    GroupConfig txConfig(const std::string& id) {
        // Each group receives on a fresh port of its own while sending to the fixture's receiver,
        // so next() reads this group's packets.
        GroupConfig c = audioConfig(id, freePort());
        c.tx.port = receiver.port();
        c.audio.inputId = 1;
        c.txAudio.enableSmoothing = false;
        // No begin notices, so the first packet a test receives after a begin is audio; the notice
        // test turns them back on.
        c.txAudio.startTxNotifications = 0;
        return c;
    }

    // Runs the advanced begin on the main thread and returns its result, which is separate from
    // the status reported in the started or failed event; reBegin needs a running transmission, as
    // the first refusal case shows.
    bool begin(Group* g, const std::string& json, bool reBegin = false) {
        bool ok = false;
        onMain([&] { ok = g->beginTxAdvanced(json.c_str(), reBegin); });
        return ok;
    }
    void end(Group* g) {
        // The ended event of a plain end carries status 2 in the tests below.
        onMain([&] { g->endTx(2); });
    }
    // The audio input's report of its encoder (G.711 mu-law, 20 ms).
    void provideCapture(Group* g, uint16_t payloadType = 0, uint16_t multiplier = 8, double txMs = 20.0) {
        // Hands over the payload type, the timestamp multiplier in units per millisecond (8 for
        // 8000 Hz), 20 ms framing, a count of one and the transmit duration; tests call it before
        // feeding so packets get the right type and timestamp step.
        onMain([&] { g->onAudioCaptureProvidedInfo(payloadType, multiplier, 20, 1, txMs); });
    }
    // One block and its encoded frame, as the input hands them over; false
    // when the group did not want the block encoded (the frame is handed
    // over anyway, as to a group sharing the encoder).
    bool feed(Group* g, size_t samplesCovered = 160, size_t frameBytes = 160) {
        // 640 samples make one block, the count the timeline test expects per fed block; the
        // encoded frame is a fixed 160 bytes whatever the samples are.
        std::vector<int16_t> pcm(640, 1000);
        Bytes frame(frameBytes, 0x55);
        bool wanted = false;
        onMain([&] {
            // The pre-encode answer is what feed returns; the encoded frame follows regardless,
            // which is how a muted group's frame reaches the group at all.
            wanted = g->onAudioCapturePreEncode(pcm.data(), pcm.size(), 0);
            g->onAudioCaptureEncoded(frame.data(), frame.size(), samplesCovered, 0);
        });
        return wanted;
    }
    SentRtp next() {
        // receive() yields empty bytes when nothing arrived; the default SentRtp then lets the
        // test go on and report its own mismatches instead of parsing nothing.
        const Bytes b = receiver.receive();
        EXPECT_FALSE(b.empty()) << "nothing was sent";
        return b.empty() ? SentRtp() : readSent(b);
    }
    // The detail of the last event of that name.
    nlohmann::json lastDetail(const std::string& name) {
        // Only the last matching event counts, so tests clear notifications between cases when an
        // earlier event of the same name must not be read.
        const auto events = eventsNamed(name);
        if (events.empty()) {
            ADD_FAILURE() << "no " << name;
            // A null JSON makes each following field comparison fail rather than throw.
            return nlohmann::json();
        }
        // The event detail is JSON text whose groupTxDetail object holds the status, priorities
        // and txId the tests compare.
        return nlohmann::json::parse(events.back().detail)["groupTxDetail"];
    }
    uint32_t txSsrc(Group* g) {
        uint32_t ssrc = 0;
        // Read on the main thread, where the group's state is kept; transmitting() does the same.
        onMain([&] { ssrc = g->getTxRtp().ssrc; });
        return ssrc;
    }
    bool transmitting(Group* g) {
        bool on = false;
        onMain([&] { on = g->isTransmitting(); });
        return on;
    }
    // A received talker's packet at that priority (end flag when ended).
    void talker(Group* g, uint32_t ssrc, uint8_t priority, bool ended = false, uint16_t sequence = 0) {
        TestSupport::RtpSpec s;
        s.ssrc = ssrc;
        // Sequence 0 means the fixture's next sequence for that SSRC; the timestamp then steps 160
        // per sequence, 20 ms at 8000 Hz.
        s.sequence = sequence != 0 ? sequence : nextSequence(ssrc);
        s.timestamp = 160u * s.sequence;
        s.payload = TestSupport::ulawSquare(160, 1000);
        // The talker extension carries the priority, the alias "talker" and, for an ended talker,
        // the end flag that the hang and usurp rules look at.
        s.extensionData = TestSupport::talkerExtension(ended ? Ext::kFlagEnd : 0, priority, "talker");
        inject(g, s.build());
    }

    // True when any log line matches the text.
    bool logged(const std::string& text) { return !log.matching(text).empty(); }

    // Loopback destination of each txConfig group.
    LoopbackSocket receiver;
};

// ---------------------------------------------------------------------------
// The begin's checks
// ---------------------------------------------------------------------------

TEST_F(GroupTransmitTest, BeginRefusalsReportTheirStatus) {
    // Each case holds the begin's JSON, whether it is a re-begin, the status the failed event must
    // carry and the log line that must appear.
    struct Case {
        const char* name;
        const char* json;
        bool reBegin;
        int32_t status;
        const char* line;
    };
    const Case cases[] = {
        {"re-begin while idle", "{}", true, -13, "failed to rebegin tx - not already transmitting"},
        {"empty text", "", false, -5, "failed to begin tx - invalid json data"},
        {"no JSON", "{prio", false, -5, "failed to begin tx - invalid json data"},
        {"specializer without alias", R"({"receiverRxMuteForAliasSpecializer":true,"aliasSpecializer":4660})", false,
         -5, "failed to begin tx - parameters require rx mute alias specializer but no alias is present"},
        {"alias without specializer", R"({"receiverRxMuteForAliasSpecializer":true,"alias":"x"})", false, -5,
         "failed to begin tx - parameters require rx mute alias specializer but no specializer is present"},
    };
    // One joined group serves every case, as none of the refused begins leaves it transmitting,
    // which the loop checks each time.
    Group* g = makeConnected(txConfig("tx-refusals"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so lastDetail reads this case's failure, not the previous one's.
        host.notifications.clear();
        EXPECT_FALSE(begin(g, c.json, c.reBegin));
        EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], c.status);
        EXPECT_TRUE(logged(c.line));
        EXPECT_FALSE(transmitting(g));
    }

    // Not joined, with a microphone.
    Group* idle = makeGroup(txConfig("tx-not-joined"), false);
    EXPECT_FALSE(begin(idle, "{}"));
    EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], -2);

    // A bridged group not in multistream mode.
    GroupConfig mixed = txConfig("tx-mixed");
    // The mode takes part once addBridgeTarget links g as a target of this group; the begin is
    // then refused with -11.
    mixed.bridgeTargetOutputDetail.mode = ConfigurationObjects::GroupBridgeTargetOutputDetail::bomMixedStream;
    Group* bridged = makeConnected(mixed);
    onMain([&] { bridged->addBridgeTarget(g); });
    EXPECT_FALSE(begin(bridged, "{}"));
    EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], -11);
}

TEST_F(GroupTransmitTest, BeginWhileTransmittingReportsStartedWithMinusFour) {
    Group* g = makeConnected(txConfig("tx-twice"));
    ASSERT_TRUE(begin(g, R"({"priority":6,"txId":9})"));
    EXPECT_EQ(lastDetail("onGroupTxStarted")["status"], 1);
    // A second begin while transmitting returns true yet reports started with status -4, keeping
    // the first begin's priority 6 and txId 9 instead of the new priority 1.
    EXPECT_TRUE(begin(g, R"({"priority":1})"));
    const auto detail = lastDetail("onGroupTxStarted");
    EXPECT_EQ(detail["status"], -4);
    EXPECT_EQ(detail["localPriority"], 6) << "the running transmission is unchanged";
    EXPECT_EQ(detail["txId"], 9);
    EXPECT_TRUE(logged("already transmitting"));
}

TEST_F(GroupTransmitTest, PriorityZeroOrNotANumberTakesTheGroupDefault) {
    GroupConfig c = txConfig("tx-priority");
    c.defaultAudioPriority.tx = 4;
    Group* g = makeConnected(c);
    // A non-numeric string, zero or a missing priority all fall back to the group's default of 4;
    // each begin is ended so the next starts fresh.
    for (const char* json : {R"({"priority":"high"})", R"({"priority":0})", R"({})"}) {
        SCOPED_TRACE(json);
        ASSERT_TRUE(begin(g, json));
        EXPECT_EQ(lastDetail("onGroupTxStarted")["localPriority"], 4);
        end(g);
    }
    // A boolean true is read as 1 and 7.9 is truncated to 7, so these convert rather than taking
    // the default.
    ASSERT_TRUE(begin(g, R"({"priority":true})"));
    EXPECT_EQ(lastDetail("onGroupTxStarted")["localPriority"], 1);
    end(g);
    ASSERT_TRUE(begin(g, R"({"priority":7.9})"));
    EXPECT_EQ(lastDetail("onGroupTxStarted")["localPriority"], 7);
}

// The simple begin: the group's own alias and the engine's mute-on-transmit.
TEST_F(GroupTransmitTest, SimpleBeginTakesTheGroupAliasAndTheEngineMuteSetting) {
    GroupConfig c = txConfig("tx-simple");
    c.alias = "desk";
    host.settings.muteTxOnTx = true;
    Group* g = makeConnected(c);
    bool ok = false;
    // Priority 2 and flags 0x0073 are passed; the started event shows the priority, and the checks
    // below read back what the group kept.
    onMain([&] { ok = g->beginTx(2, 0x0073); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(lastDetail("onGroupTxStarted")["localPriority"], 2);
    EXPECT_EQ(host.notifications.count("onGroupTxMuted"), 1u);
    onMain([&] {
        EXPECT_TRUE(g->isTxMuted());
        EXPECT_EQ(g->getTxRtp().txParams.alias, "desk");
        EXPECT_EQ(g->getTxRtp().txParams.flags, 0x0001) << "the flags the group sets itself are cleared";
    });
}

TEST_F(GroupTransmitTest, AliasFieldIsCutForTheSpecializer) {
    GroupConfig c = txConfig("tx-alias");
    // With no trailer, only the second transmission's audio reaches next().
    c.txAudio.trailingHeaderBurst = 0;
    Group* g = makeConnected(c);
    // 17 characters, one more than the 16-byte alias field holds.
    const std::string alias = "ABCDEFGHIJKLMNOPQ";
    ASSERT_TRUE(begin(g, R"({"alias":")" + alias + R"("})"));
    Bytes field(16);
    // Copies the raw 16-byte field, so a cut shows as exactly 16 characters with no terminator.
    onMain([&] { std::memcpy(field.data(), g->getTxRtp().alias, 16); });
    EXPECT_EQ(std::string(field.begin(), field.end()), "ABCDEFGHIJKLMNOP");
    end(g);

    ASSERT_TRUE(begin(g, R"({"alias":")" + alias +
                             R"(","aliasSpecializer":4660,"receiverRxMuteForAliasSpecializer":true})"));
    onMain([&] { std::memcpy(field.data(), g->getTxRtp().alias, 16); });
    // With a specializer the field keeps 13 alias characters, then a zero byte, then the
    // specializer 4660 (0x1234) high byte first: ABCDEFGHIJKLM, 0x00, 0x12, 0x34.
    Bytes expected(alias.begin(), alias.begin() + 13);
    expected.insert(expected.end(), {0x00, 0x12, 0x34});
    EXPECT_EQ(field, expected);

    // What receivers read: the cut alias, the specializer and rxMuteSpc.
    provideCapture(g);
    feed(g);
    const SentRtp first = next();
    ASSERT_TRUE(first.hasExtension);
    // The receiver's view matches: 13 characters of alias, the specializer and the
    // rx-mute-specializer flag set.
    EXPECT_EQ(std::string(first.extension.alias, first.extension.alias + 13), "ABCDEFGHIJKLM");
    EXPECT_EQ(first.extension.specializer, 0x1234);
    EXPECT_NE(first.extension.flags & Ext::kFlagRxMuteSpc, 0);
}

// ---------------------------------------------------------------------------
// Yielding to received talkers
// ---------------------------------------------------------------------------

TEST_F(GroupTransmitTest, NonFdxBeginWaitsOutTheHangAfterAnEndedTalker) {
    Group* g = makeConnected(txConfig("tx-hang"));
    const int64_t t0 = host.steadyNowMs();
    talker(g, 0x501, 3);
    talker(g, 0x501, 3, true);

    // The talker ended at t0; 500 ms later the refusal reports 250 ms of hang left, so the hang
    // lasts 750 ms and a begin at t0 + 751 is past it.
    host.setNowMs(t0 + 500);
    EXPECT_FALSE(begin(g, R"({"priority":3})"));
    auto detail = lastDetail("onGroupTxFailed");
    EXPECT_EQ(detail["status"], -7);
    EXPECT_EQ(detail["nonFdxMsHangRemaining"], 250);
    EXPECT_TRUE(logged("failed to begin tx - non-fdx and rx is in hang time"));

    host.setNowMs(t0 + 751);
    EXPECT_TRUE(begin(g, R"({"priority":3})"));
    EXPECT_EQ(lastDetail("onGroupTxStarted")["status"], 1);
}

TEST_F(GroupTransmitTest, TalkerStillTalkingAtTheSamePriorityBlocksTheBegin) {
    Group* g = makeConnected(txConfig("tx-others"));
    talker(g, 0x601, 3);
    // 100 000 ms later the talker has sent no end flag, so at the same priority 3 it still counts
    // as active.
    host.advanceMs(100000);
    EXPECT_FALSE(begin(g, R"({"priority":3})"));
    EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], -7);
    EXPECT_TRUE(logged("failed to begin tx - others are or soon will be active"));
    // A higher priority passes the talker and, after the hang, begins.
    EXPECT_TRUE(begin(g, R"({"priority":4})"));
}

TEST_F(GroupTransmitTest, FdxBeginBelowAHigherEndedTalkerIsRefusedHoweverOld) {
    GroupConfig c = txConfig("tx-fdx");
    c.txAudio.fdx = true;
    Group* g = makeConnected(c);
    talker(g, 0x701, 5);
    talker(g, 0x701, 5, true);
    // An hour after the ended priority-5 talker, a priority-3 fdx begin is still refused with -6
    // naming remote priority 5.
    host.advanceMs(3600000);
    EXPECT_FALSE(begin(g, R"({"priority":3})"));
    const auto detail = lastDetail("onGroupTxFailed");
    EXPECT_EQ(detail["status"], -6);
    EXPECT_EQ(detail["remotePriority"], 5);
    EXPECT_TRUE(begin(g, R"({"priority":5})")) << "equal priority is allowed with fdx";
}

// ---------------------------------------------------------------------------
// What receivers get
// ---------------------------------------------------------------------------

TEST_F(GroupTransmitTest, CustomPayloadTypeAndExtensionBursts) {
    GroupConfig c = txConfig("tx-bursts");
    c.txAudio.customRtpPayloadType = 96;
    // Five packets with the extension open the transmission, then one every 10 packets: 1 to 5,
    // then 15, 25 and 35 among 36 packets.
    c.txAudio.initialHeaderBurst = 5;
    c.txAudio.extensionSendInterval = 10;
    Group* g = makeConnected(c);
    provideCapture(g);
    ASSERT_TRUE(begin(g, R"({"alias":"burst","txId":3})"));
    std::vector<int> withExtension;
    for (int i = 1; i <= 36; ++i) {
        EXPECT_TRUE(feed(g));
        const SentRtp r = next();
        EXPECT_EQ(r.payloadType, 96);
        // Only the first packet of the transmission carries the marker.
        EXPECT_EQ(r.marker, i == 1);
        if (r.hasExtension) {
            withExtension.push_back(i);
            EXPECT_EQ(r.extension.txId, 3u);
        }
    }
    EXPECT_EQ(withExtension, (std::vector<int>{1, 2, 3, 4, 5, 15, 25, 35}));
}

TEST_F(GroupTransmitTest, TrailerOfHeaderOnlyPacketsEvenWithoutTalkerDetails) {
    GroupConfig c = txConfig("tx-trailer");
    c.txAudio.trailingHeaderBurst = 5;
    Group* g = makeConnected(c);
    provideCapture(g);
    ASSERT_TRUE(begin(g, "{}"));
    // With no talker details the audio packets carry no extension, yet the trailer below still
    // carries one.
    for (int i = 0; i < 3; ++i) {
        feed(g);
        EXPECT_FALSE(next().hasExtension) << "no alias, node id, tag or txId: no extension";
    }
    end(g);
    SentRtp previous;
    // Five header-only packets with the end flag follow the end; each takes the next sequence but
    // repeats the timestamp, and nothing comes after them.
    for (int i = 0; i < 5; ++i) {
        const SentRtp r = next();
        ASSERT_TRUE(r.hasExtension);
        EXPECT_NE(r.extension.flags & Ext::kFlagEnd, 0);
        EXPECT_EQ(r.payload.size(), 0u);
        if (i > 0) {
            EXPECT_EQ(r.sequence, static_cast<uint16_t>(previous.sequence + 1));
            EXPECT_EQ(r.timestamp, previous.timestamp);
        }
        previous = r;
    }
    EXPECT_TRUE(receiver.isEmpty());
    EXPECT_EQ(lastDetail("onGroupTxEnded")["status"], 2);
}

// The timestamp moves by 20 ms of 8000 Hz (160) for G.711, which counts its
// own samples, and by 960 for Opus at 48 units per millisecond, whose count
// is of the engine's 16000 Hz stereo samples.
TEST_F(GroupTransmitTest, TimestampStepsOfRealEncoders) {
    // The Opus step depends on these engine values: 16000 Hz stereo internal audio.
    ASSERT_EQ(host.settings.internalRate, 16000);
    ASSERT_EQ(host.settings.internalChannels, 2);
    struct Case {
        const char* codec;
        uint32_t step;
    };
    // G.711 steps 20 ms × 8 units per ms = 160; Opus steps 20 ms × 48 units per ms = 960.
    for (const Case& k : {Case{"ctG711ulaw", 160}, Case{"ctOpus12000", 960}}) {
        SCOPED_TRACE(k.codec);
        // A real encoder supplies the payload type, multiplier and duration, so the stepping is
        // checked against what the encoder reports rather than provideCapture's defaults.
        std::unique_ptr<IEncoder> encoder(host.payloads().createEncoderByName(k.codec, 0));
        ASSERT_NE(encoder, nullptr);
        encoder->setFramingMs(20);
        ASSERT_TRUE(encoder->start());
        GroupConfig c = txConfig(std::string("tx-ts-") + k.codec);
        c.txAudio.trailingHeaderBurst = 0;  // nothing of this case reaches the next
        Group* g = makeConnected(c);
        onMain([&] {
            g->onAudioCaptureProvidedInfo(encoder->getRtpPayloadType(), encoder->getRtpTsMultiplier(), 20, 1,
                                          encoder->getTxDurationMs());
        });
        ASSERT_TRUE(begin(g, "{}"));
        // A square wave flipping every 8 samples gives the encoders nonzero audio.
        std::vector<int16_t> pcm(640);
        for (size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<int16_t>((i / 8) % 2 == 0 ? 4000 : -4000);
        }
        std::vector<uint32_t> stamps;
        size_t frames = 0;
        // Six blocks; for each the group must want the block, then every frame the encoder yields
        // goes to the group with the samples it covers.
        for (int block = 0; block < 6; ++block) {
            onMain([&] {
                ASSERT_TRUE(g->onAudioCapturePreEncode(pcm.data(), pcm.size(), 0));
                encoder->addSamples(pcm.data(), pcm.size(), true);
                uint8_t frame[4096];
                uint64_t covered = 0;
                uint64_t n = 0;
                // encode returns 0 when no full frame is left; covered is the sample count the
                // group receives with each frame.
                while ((n = encoder->encode(frame, sizeof(frame), &covered)) != 0) {
                    g->onAudioCaptureEncoded(frame, n, covered, 0);
                    frames++;
                }
            });
        }
        // The resampler may hold the first block back.
        ASSERT_GE(frames, 4u);
        for (size_t i = 0; i < frames; ++i) {
            stamps.push_back(next().timestamp);
        }
        // Only differences are checked, as the first timestamp need not be zero.
        for (size_t i = 1; i < stamps.size(); ++i) {
            EXPECT_EQ(stamps[i] - stamps[i - 1], k.step);
        }
        end(g);
    }
}

TEST_F(GroupTransmitTest, RtpIdentityContinuesUnlessIdleTooLong) {
    GroupConfig c = txConfig("tx-identity");
    // resetRtpOnTx false keeps SSRC, sequence and timestamp running across transmissions; no
    // trailer, so each next() reads audio.
    c.txAudio.resetRtpOnTx = false;
    c.txAudio.trailingHeaderBurst = 0;
    Group* g = makeConnected(c);
    provideCapture(g);
    ASSERT_TRUE(begin(g, "{}"));
    feed(g);
    const SentRtp first = next();
    end(g);

    host.advanceMs(29999);
    ASSERT_TRUE(begin(g, "{}"));
    feed(g);
    const SentRtp continued = next();
    EXPECT_EQ(continued.ssrc, first.ssrc);
    EXPECT_TRUE(continued.marker);
    // The next sequence would be first + 1; latePacketSequenceRange + 1 more are skipped on
    // resuming, and the marker flags the new talk spurt.
    EXPECT_EQ(continued.sequence,
              static_cast<uint16_t>(first.sequence + 1 + c.rtpProfile.latePacketSequenceRange + 1));
    // The timestamp advances by the sent frame's 160 plus the idle time at 8 units per ms: 29 999
    // × 8 = 239 992, so first + 240 152.
    EXPECT_EQ(continued.timestamp, first.timestamp + 160u + 29999u * 8u);
    end(g);

    // The idle time since the last end is now 30 000 ms.
    host.advanceMs(30000);
    ASSERT_TRUE(begin(g, "{}"));
    feed(g);
    EXPECT_NE(next().ssrc, first.ssrc) << "a new identity after more than 29 999 ms";
}

TEST_F(GroupTransmitTest, FrameOfAMutedGroupIsDroppedAndTheStreamRestarts) {
    Group* g = makeConnected(txConfig("tx-muted"));
    provideCapture(g);
    ASSERT_TRUE(begin(g, "{}"));
    feed(g);
    // Any sequence but 1, so the restart check below cannot pass by chance.
    EXPECT_NE(next().sequence, 1);
    onMain([&] { g->muteTx(); });
    // While muted the pre-encode step returns false; the frame handed over anyway is dropped, as
    // the empty receiver at the end shows.
    EXPECT_FALSE(feed(g)) << "a muted group wants no block encoded";
    onMain([&] { g->unmuteTx(); });
    feed(g);
    const SentRtp resumed = next();
    // After unmute the stream restarts at sequence 1 and timestamp 1 with the marker set.
    EXPECT_EQ(resumed.sequence, 1);
    EXPECT_EQ(resumed.timestamp, 1u);
    EXPECT_TRUE(resumed.marker);
    EXPECT_TRUE(receiver.isEmpty());
}

// A begin notice carries the talker's details before its first audio: the
// receiver lists the talker, and the trailer takes it off the list.
TEST_F(GroupTransmitTest, BeginNoticesListTheTalkerAtTheReceiver) {
    const int bPort = freePort();
    GroupConfig a = txConfig("tx-notice-a");
    a.tx.port = bPort;
    // Three begin notices before audio; the listener is a second group on bPort receiving the
    // sender directly, not the fixture socket.
    a.txAudio.startTxNotifications = 3;
    Group* sender = makeConnected(a);
    GroupConfig b = audioConfig("tx-notice-b", bPort);
    Group* listener = makeConnected(b);
    provideCapture(sender);

    ASSERT_TRUE(begin(sender, R"({"alias":"abc","txId":7})"));
    // Waits for the listener's speakers-changed event with a non-empty list, then reads the newest
    // such event's list.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& e : host.notifications.events()) {
            if (e.name == "onGroupRxSpeakersChanged" && e.id == "tx-notice-b" && !e.content.empty()) {
                return true;
            }
        }
        return false;
    }));
    nlohmann::json list;
    for (const auto& e : host.notifications.events()) {
        if (e.name == "onGroupRxSpeakersChanged" && e.id == "tx-notice-b") {
            list = e.content.empty() ? nlohmann::json() : nlohmann::json::parse(e.content)["list"];
        }
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["alias"], "abc");
    EXPECT_EQ(list[0]["txId"], 7);

    end(sender);
    // The listener's newest speakers-changed event must have empty content, meaning its list
    // emptied after the trailer.
    ASSERT_TRUE(waitUntil([&] {
        const auto events = host.notifications.events();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->name == "onGroupRxSpeakersChanged" && it->id == "tx-notice-b") {
                return it->content.empty();
            }
        }
        return false;
    })) << "the trailer ends the talker";
    (void)listener;
}

// ---------------------------------------------------------------------------
// Usurping
// ---------------------------------------------------------------------------

TEST_F(GroupTransmitTest, ReceivedTalkerUsurpsByPriorityOrByStreamOrder) {
    Group* g = makeConnected(txConfig("tx-usurp"));
    provideCapture(g);

    // Higher priority: usurped, with both priorities.
    ASSERT_TRUE(begin(g, R"({"priority":3,"txId":11})"));
    // A priority-5 talker arriving during a priority-3 transmission usurps at once; the usurp
    // event carries both priorities and the txId, and an ended event follows.
    talker(g, 0x801, 5);
    auto detail = lastDetail("onGroupTxUsurpedByPriority");
    EXPECT_EQ(detail["status"], -6);
    EXPECT_EQ(detail["remotePriority"], 5);
    EXPECT_EQ(detail["localPriority"], 3);
    EXPECT_EQ(detail["txId"], 11);
    EXPECT_EQ(lastDetail("onGroupTxEnded")["status"], 2);
    EXPECT_FALSE(transmitting(g));

    // Lower priority never; equal priority only with a higher SSRC/sequence
    // pair.
    talker(g, 0x801, 5, true);
    // The first talker is ended and 100 000 ms pass, so the next begin succeeds.
    host.notifications.clear();
    host.advanceMs(100000);
    ASSERT_TRUE(begin(g, R"({"priority":3})"));
    const uint32_t mine = txSsrc(g);
    // Own SSRC kept strictly between 1 and 0xFFFFFFFE so mine - 1 and mine + 1 do not wrap.
    ASSERT_GT(mine, 1u);
    ASSERT_LT(mine, 0xFFFFFFFEu);
    // A lower-priority talker is ignored, and an equal-priority talker with a lower SSRC does not
    // usurp even at sequence 65000, so the SSRC is compared before the sequence.
    talker(g, 0x802, 2);
    talker(g, mine - 1, 3, false, 65000);
    EXPECT_TRUE(transmitting(g));
    EXPECT_EQ(host.notifications.count("onGroupTxUsurpedByPriority"), 0u);
    // An equal-priority talker with a higher SSRC usurps even at sequence 1; this usurp reports
    // both priorities as 0.
    talker(g, mine + 1, 3, false, 1);
    EXPECT_FALSE(transmitting(g));
    detail = lastDetail("onGroupTxUsurpedByPriority");
    EXPECT_EQ(detail["localPriority"], 0);
    EXPECT_EQ(detail["remotePriority"], 0);
}

// Two non-fdx groups at the same priority hear each other: the one with the
// lower SSRC/sequence pair gives way and takes a new identity next time.
TEST_F(GroupTransmitTest, TwoTransmittersAtTheSamePriority) {
    const int aPort = freePort();
    const int bPort = freePort();
    GroupConfig a = audioConfig("tx-pair-a", aPort);
    // Each group transmits to the other's receive port, so each hears the other's audio as a
    // received talker.
    a.tx.port = bPort;
    a.audio.inputId = 1;
    a.txAudio.enableSmoothing = false;
    a.txAudio.startTxNotifications = 0;
    GroupConfig b = audioConfig("tx-pair-b", bPort);
    b.tx.port = aPort;
    b.audio.inputId = 1;
    b.txAudio.enableSmoothing = false;
    b.txAudio.startTxNotifications = 0;
    Group* ga = makeConnected(a);
    Group* gb = makeConnected(b);
    provideCapture(ga);
    provideCapture(gb);
    ASSERT_TRUE(begin(ga, R"({"priority":3,"alias":"a"})"));
    ASSERT_TRUE(begin(gb, R"({"priority":3,"alias":"b"})"));
    const uint32_t ssrcA = txSsrc(ga);
    const uint32_t ssrcB = txSsrc(gb);
    ASSERT_NE(ssrcA, ssrcB);
    // The group whose SSRC is lower must yield; its SSRC is kept to check it changes later.
    Group* lower = ssrcA < ssrcB ? ga : gb;
    Group* higher = lower == ga ? gb : ga;
    const uint32_t lowerSsrc = std::min(ssrcA, ssrcB);

    feed(ga);
    feed(gb);
    // Once both feed, the lower group stops, and exactly one usurp event is raised, the lower
    // group's, with both priorities 0.
    ASSERT_TRUE(waitUntil([&] { return !lower->isTransmitting(); }));
    EXPECT_TRUE(transmitting(higher));
    const auto usurped = eventsNamed("onGroupTxUsurpedByPriority");
    ASSERT_EQ(usurped.size(), 1u);
    EXPECT_EQ(usurped[0].id, lower->getId());
    const auto detail = nlohmann::json::parse(usurped[0].detail)["groupTxDetail"];
    EXPECT_EQ(detail["localPriority"], 0);
    EXPECT_EQ(detail["remotePriority"], 0);

    end(higher);
    ASSERT_TRUE(begin(lower, R"({"priority":4})"));
    EXPECT_NE(txSsrc(lower), lowerSsrc);
}

// ---------------------------------------------------------------------------
// Limits, leave and the played resource
// ---------------------------------------------------------------------------

TEST_F(GroupTransmitTest, MaximumTransmitTime) {
    GroupConfig c = txConfig("tx-max");
    c.txAudio.maxTxSecs = 2;
    Group* g = makeConnected(c);
    provideCapture(g);

    // The engine's default of 30 s stands over the group's 2 s.
    ASSERT_TRUE(begin(g, "{}"));
    // Two full seconds in, capture is still wanted.
    host.advanceMs(2000);
    EXPECT_TRUE(feed(g));
    end(g);

    // With the engine setting at 0 the group's 2 s limit applies: 1999 ms is under it and 2000 ms
    // reaches it.
    host.settings.maxTxSecs = 0;
    ASSERT_TRUE(begin(g, "{}"));
    host.advanceMs(1999);
    EXPECT_TRUE(feed(g));
    host.advanceMs(1);
    EXPECT_FALSE(feed(g));
    // Reaching the limit raises one exceeded notice and one end request to the host for this
    // group, and the pre-encode step keeps refusing blocks afterwards.
    EXPECT_EQ(host.notifications.count("onGroupMaxTxTimeExceeded"), 1u);
    ASSERT_EQ(host.txEnds.size(), 1u);
    EXPECT_EQ(host.txEnds[0], "tx-max");
    EXPECT_FALSE(feed(g)) << "capture stays off until the end";
}

TEST_F(GroupTransmitTest, LeaveEndsTheTransmission) {
    Group* g = makeConnected(txConfig("tx-leave"));
    ASSERT_TRUE(begin(g, "{}"));
    // leave(true) ends the running transmission with status 2 and leaves the host with no
    // subscriptions, the microphone's included.
    onMain([&] { g->leave(true); });
    EXPECT_EQ(lastDetail("onGroupTxEnded")["status"], 2);
    EXPECT_FALSE(transmitting(g));
    EXPECT_TRUE(host.subscriptions.empty());
}

// A played resource a refused begin left behind is released by the next
// begin, so after two refusals and one end none is held.
TEST_F(GroupTransmitTest, PlayedResourceOfARefusedBeginIsReleased) {
    // An unjoined group refuses each begin with -2, yet each begin created a file input for the
    // played resource.
    Group* g = makeGroup(txConfig("tx-uri"), false);
    const std::string json = R"({"audioUri":{"uri":"file:///tmp/none.wav","repeatCount":1}})";
    EXPECT_FALSE(begin(g, json));
    EXPECT_FALSE(begin(g, json));
    EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], -2);
    EXPECT_EQ(host.inputsCreated, 3) << "the microphone and two resources";
    // end() on a group that never began still releases the last held resource; no file input use
    // is left.
    end(g);
    EXPECT_EQ(host.openFileInputUses(), 0);
}

TEST_F(GroupTransmitTest, PlayedResourceEventsEndTheTransmission) {
    struct Case {
        IAudioEntityNotification::NotificationEvent_t event;
        int32_t status;  // 0: the transmission goes on
    };
    Group* g = makeConnected(txConfig("tx-resource"));
    for (const Case& k : {Case{IAudioEntityNotification::neStarted, 0},
                          Case{IAudioEntityNotification::neStartFailed, -10},
                          Case{IAudioEntityNotification::neStopped, 2},
                          Case{IAudioEntityNotification::neEndOfFile, 2}}) {
        SCOPED_TRACE(static_cast<int>(k.event));
        host.notifications.clear();
        // Each case begins a fresh transmission playing a file.
        ASSERT_TRUE(begin(g, R"({"audioUri":{"uri":"file:///tmp/none.wav"}})"));
        // As the resource's own thread would.
        g->onAudioEntityNotification(nullptr, k.event);
        drain();
        // A started resource leaves the transmission running; a failed start ends it with -10, and
        // a stop or end of file ends it with 2.
        if (k.status == 0) {
            EXPECT_TRUE(transmitting(g));
            end(g);
        } else {
            EXPECT_FALSE(transmitting(g));
            EXPECT_EQ(lastDetail("onGroupTxEnded")["status"], k.status);
        }
        // In every case no file input use is left once the transmission is over.
        EXPECT_EQ(host.openFileInputUses(), 0);
    }
}

// A transmission is a timeline event of its own: made by the begin with the
// transmission's details, given each block, ended by the end. A begin refused
// after making it takes it out again.
TEST_F(GroupTransmitTest, TransmissionIsATimelineEvent) {
    TestSupport::RecordingTimeline timeline;
    // The host hands the group this recording timeline, which stores each event and its reference
    // count.
    host.timeline = &timeline;
    GroupConfig c = txConfig("tx-timeline");
    // maxAudioTimeMs shows up as the event's fixedMs.
    c.timeline.maxAudioTimeMs = 1500;
    Group* g = makeConnected(c);
    provideCapture(g);
    // includeNodeId puts the engine's node id on the event, and subchannelTag becomes its tag.
    ASSERT_TRUE(begin(g, R"({"alias":"tl","txId":5,"priority":2,"includeNodeId":true,"subchannelTag":9})"));
    ASSERT_EQ(timeline.events.size(), 1u);
    TestSupport::RecordingTimeline::Event& event = *timeline.events[0];
    EXPECT_EQ(event.direction, IGroupTimeline::dirTransmit);
    EXPECT_EQ(event.mediaKind, IGroupTimeline::mkAudio);
    EXPECT_EQ(event.groupId, "tx-timeline");
    EXPECT_EQ(event.alias, "tl");
    EXPECT_EQ(event.nodeId, host.settings.nodeId);
    EXPECT_EQ(event.txId, 5u);
    EXPECT_EQ(event.priority, 2);
    EXPECT_EQ(event.tag, 9);
    EXPECT_EQ(event.fixedMs, 1500);
    EXPECT_EQ(timeline.changes, (std::vector<int32_t>{IInboundTimeline::ecStarted}));
    EXPECT_EQ(event.references, 2) << "the group holds its own";

    // One fed block of 640 samples adds 640 to the event; next() consumes the packet so the socket
    // stays empty.
    feed(g);
    next();
    EXPECT_EQ(event.samples, 640u);
    end(g);
    EXPECT_TRUE(event.ended);
    EXPECT_EQ(event.references, 1);

    // With subscriptions failing, the begin is refused with -8 after making its timeline event;
    // the event is removed, the group's reference dropped and no started change recorded.
    host.subscriptionsSucceed = false;
    EXPECT_FALSE(begin(g, "{}"));
    EXPECT_EQ(lastDetail("onGroupTxFailed")["status"], -8);
    EXPECT_TRUE(logged("failed to begin tx - cannot subscribe to microphone"));
    ASSERT_EQ(timeline.events.size(), 2u);
    EXPECT_TRUE(timeline.events[1]->removed);
    EXPECT_EQ(timeline.events[1]->references, 1) << "the group let its own go";
    EXPECT_EQ(timeline.changes.size(), 1u) << "nothing started";
    // Groups are reset while the local timeline that host.timeline points at still exists.
    resetGroups();
}

// ---------------------------------------------------------------------------
// Smoothing
// ---------------------------------------------------------------------------

TEST_F(GroupTransmitTest, SmoothingSendsOneQueuedPacketPerTick) {
    GroupConfig c = txConfig("tx-smooth");
    c.txAudio.enableSmoothing = true;
    // Two trailer packets, read after the end below.
    c.txAudio.trailingHeaderBurst = 2;
    Group* g = makeConnected(c);
    provideCapture(g);
    ASSERT_TRUE(begin(g, "{}"));
    onMain([&] {
        // Beginning with smoothing registers the group's timer with a 20 ms period.
        EXPECT_TRUE(host.isRegistered(g->getTxSmoothingTimerNotification(), kTwentyMsNs));
    });
    uint16_t sequence = 0;
    for (int tick = 0; tick < 6; ++tick) {
        // Each fed frame waits until host.tick runs the timer, which sends exactly one packet,
        // with consecutive sequence numbers across ticks.
        feed(g);
        EXPECT_TRUE(receiver.isEmpty()) << "queued for the tick";
        onMain([&] { host.tick(kTwentyMsNs); });
        const SentRtp r = next();
        EXPECT_EQ(r.payload.size(), 160u);
        if (tick > 0) {
            EXPECT_EQ(r.sequence, static_cast<uint16_t>(sequence + 1));
        }
        sequence = r.sequence;
        EXPECT_TRUE(receiver.isEmpty()) << "one packet per tick";
    }
    // Only the trailer is left for the end's flush: nothing piled up.
    end(g);
    // The two packets after the end are the header-only trailer.
    EXPECT_EQ(next().payload.size(), 0u);
    EXPECT_EQ(next().payload.size(), 0u);
    EXPECT_TRUE(receiver.isEmpty());
    // The end unregisters the timer.
    onMain([&] {
        EXPECT_FALSE(host.isRegistered(g->getTxSmoothingTimerNotification(), kTwentyMsNs));
    });
}

}  // namespace
