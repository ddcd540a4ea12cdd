// A bridge target's share of audio bridging: talkers' PCM and header
// extensions queued into transmitter entries, played out per talker
// (multistream) or mixed (one stream) on the transmit smoothing timer, the
// begin and end markers around each talk spurt, stale entries, and what a
// target's mode refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tessal/group/Group.h"
#include "tessal/group/testing/AudioGroupForTests.h"
#include "tessal/group/testing/ReceivedRtpForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/RtpPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using TestSupport::freePort;
using TestSupport::LoopbackSocket;
using Mode = ConfigurationObjects::GroupBridgeTargetOutputDetail;
namespace Ext = GroupRtpHeaderExtension;

using BridgedRtp = TestSupport::ReceivedRtp;

// Parses one datagram taken from the socket into the fields the tests check: SSRC, sequence,
// timestamp, marker, payload and the group header extension. Both sent() and the ordering test use
// it, so every test reads packets the same way.
BridgedRtp readBridged(const Bytes& b) {
    return TestSupport::readReceivedRtp(b);
}

// Builds bridge targets that all send to one loopback socket and drives each group on the main
// thread through onMain. It also keeps a per-group count of datagrams already read, so each call
// to sent() returns only new traffic.
class GroupBridgingTest : public TestSupport::AudioGroupFixture {
protected:
    void SetUp() override {
        AudioGroupFixture::SetUp();
        // One hour between expiration checks keeps timed cleanup out of a test's run. The
        // stale-entry tests call removeStaleTransmitter themselves, with times they choose.
        host.settings.rtpExpirationCheckIntervalMs = 3600000;
        // The daemon's engine format unless a test changes it.
        host.settings.internalRate = 8000;
        // Mono at 8000 Hz makes a 20 ms frame 160 samples. That is the value the first multistream
        // test asserts for getBridgePcmSamplesNeededForTransmission.
        host.settings.internalChannels = 1;
        // The tests compare payload bytes with G711::linearToUlaw, so the tables must be ready
        // before any expectation is built.
        G711::initializeTables();
    }

    // A bridge target sending G.711 to the test's socket.
    GroupConfig targetConfig(const std::string& id, Mode::BridgingOpMode_t mode, int framingMs = 20) {
        // The group gets a free port of its own for receiving. Its transmit port is set to the
        // fixture's receiver, so everything it sends can be read back with receiver.receive().
        GroupConfig c = audioConfig(id, freePort());
        c.tx.port = receiver.port();
        c.txAudio.framingMs = framingMs;
        // With bursts of two, the tests expect two packets that carry the begin flag and two
        // header-only packets that carry the end flag.
        c.txAudio.initialHeaderBurst = 2;
        c.txAudio.trailingHeaderBurst = 2;
        c.bridgeTargetOutputDetail.mode = mode;
        return c;
    }

    // count samples of value from a talker, as its source polled them.
    void queueAudio(Group* g, uint32_t ssrc, size_t count, int16_t value) {
        // Every sample has the same value, so every payload byte equals linearToUlaw(value).
        // Checking byte 0 is then enough to tell which talker, or which mix, a packet came from.
        std::vector<int16_t> pcm(count, value);
        onMain([&] {
            // The buffer is allocated on the main thread. It is passed as audio with a null
            // extension, and the fixture's own reference is released right after the queue call
            // returns.
            ReferencedBuffer* audio = host.allocateInputAudioBuffer(pcm.data(), pcm.size());
            ASSERT_NE(audio, nullptr);
            g->queueToTransmitter(ssrc, nullptr, audio);
            audio->release();
        });
    }
    void queueExtension(Group* g, uint32_t ssrc, uint16_t flags) {
        // Builds a talker extension with the given flags, 1 as the second argument and the alias
        // "talker". The last test with an end flag reads that alias back from the header-only
        // packet.
        const Bytes data = TestSupport::talkerExtension(flags, 1, "talker");
        onMain([&] {
            ReferencedBuffer* extension = host.allocateInboundPacketBuffer(data.data(), data.size());
            ASSERT_NE(extension, nullptr);
            g->queueToTransmitter(ssrc, extension, nullptr);
            extension->release();
        });
    }
    // One tick of the group's transmit smoothing timer, the clock moved on by
    // one period first.
    void tick(Group* g) {
        onMain([&] {
            // The period is truncated to whole milliseconds for the clock but passed in
            // nanoseconds to the tick. For example, a 20 ms timer gives advanceMs(20) and then
            // tick(20000000).
            const double ms = g->getTxTimerMs();
            host.advanceMs(static_cast<int64_t>(ms));
            host.tick(static_cast<uint64_t>(ms * 1000000.0));
        });
    }
    // What the group has sent since the last call: as many datagrams as it
    // counts as sent (the connection sends them on its own thread).
    std::vector<BridgedRtp> sent(Group* g) {
        // The packet count is read on the main thread. The loop then takes exactly that many
        // datagrams from the socket, so it does not stop early while the connection thread is
        // still sending.
        uint64_t total = 0;
        onMain([&] { total = g->getTxTraffic().packets; });
        std::vector<BridgedRtp> out;
        // The first lookup of a group inserts a count of 0. Every later call resumes from the
        // number of datagrams already returned.
        while (received[g] < total) {
            const Bytes b = receiver.receive();
            // An empty result means nothing arrived. The test records a failure and stops reading
            // instead of looping forever.
            if (b.empty()) {
                ADD_FAILURE() << "a counted packet never arrived";
                break;
            }
            out.push_back(readBridged(b));
            received[g]++;
        }
        return out;
    }
    // The pointer is fetched on the main thread and dereferenced by the caller afterwards. The
    // tests only read it right away, with no tick in between.
    const TransmissionEntry* entry(Group* g, uint32_t ssrc) {
        const TransmissionEntry* e = nullptr;
        onMain([&] { e = g->findTransmitter(ssrc); });
        return e;
    }
    size_t transmitterCount(Group* g) {
        size_t n = 0;
        onMain([&] { n = g->getTransmitterCount(); });
        return n;
    }
    bool logged(const std::string& text) { return !log.matching(text).empty(); }
    // The next group may be allocated where a deleted one was: its count of
    // packets read starts again.
    void resetGroups() {
        // The map is keyed by pointer. Without clearing it, a new group placed at a freed address
        // would skip its first packets.
        AudioGroupFixture::resetGroups();
        received.clear();
    }

    // The one socket every target in a test sends to. Tests with two groups read it per group
    // through the counts.
    LoopbackSocket receiver;
    // Datagrams read so far for each group. They are compared against getTxTraffic().packets.
    std::map<Group*, uint64_t> received;
};

// ---------------------------------------------------------------------------
// Multistream
// ---------------------------------------------------------------------------

TEST_F(GroupBridgingTest, MultistreamStartsAtThreeFramesWithBeginMarkers) {
    // At 8000 Hz mono, 20 ms framing needs 160 samples per packet. Playout waits for three queued
    // frames, so two frames and a tick send nothing.
    Group* g = makeConnected(targetConfig("ms-start", Mode::bomMultistream));
    ASSERT_EQ(g->getBridgePcmSamplesNeededForTransmission(), 160u);
    queueAudio(g, 0x1111, 160, 1000);
    queueAudio(g, 0x1111, 160, 1000);
    tick(g);
    EXPECT_TRUE(sent(g).empty()) << "two frames are not enough to start";

    queueAudio(g, 0x1111, 160, 1000);
    // After the third frame, five ticks are run to show that only three packets come out. There is
    // one per queued frame and none once the queue is dry.
    std::vector<BridgedRtp> packets;
    for (int i = 0; i < 5; ++i) {
        tick(g);
        const auto batch = sent(g);
        EXPECT_LE(batch.size(), 1u) << "one packet per tick";
        packets.insert(packets.end(), batch.begin(), batch.end());
    }
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(packets[0].marker);
    EXPECT_NE(packets[0].ssrc, 0x1111u) << "a fresh identity of the target's own";
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].payload.size(), 160u);
        EXPECT_EQ(packets[i].payload[0], G711::linearToUlaw(1000));
        EXPECT_EQ(packets[i].ssrc, packets[0].ssrc);
        // The expected sequence is cast to uint16_t so that it wraps the way the RTP field does.
        // The timestamp advances by 160 per packet, one frame of samples.
        EXPECT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[0].sequence + i));
        EXPECT_EQ(packets[i].timestamp, packets[0].timestamp + 160u * static_cast<uint32_t>(i));
        // initialHeaderBurst 2: the first two carry a begin marker.
        EXPECT_EQ(packets[i].hasExtension, i < 2) << i;
        if (packets[i].hasExtension) {
            EXPECT_EQ(packets[i].extension.flags, Ext::kFlagStart);
        }
    }
}

// A tick's frames reach the connection in bursts (more talkers than one
// burst holds here): every talker's frame leaves, in talker order, each in
// a stream of its own.
TEST_F(GroupBridgingTest, OneTickSendsEveryTalkersFrameInTalkerOrder) {
    Group* g = makeConnected(targetConfig("ms-many", Mode::bomMultistream));
    // Five more talkers than kHeldSendsLimit forces a single tick's sends to span more than one
    // burst.
    constexpr uint32_t kTalkers = Group::kHeldSendsLimit + 5;
    std::vector<uint8_t> expected;
    for (uint32_t t = 0; t < kTalkers; ++t) {
        // The values 100, 250, 400 and so on, in steps of 150, are chosen to give different u-law
        // bytes. The set check below confirms that before any packet is compared.
        const auto value = static_cast<int16_t>(100 + 150 * t);
        expected.push_back(G711::linearToUlaw(value));
        // Each talker gets three frames: just enough to start and enough to last the three rounds.
        queueAudio(g, 0x7000 + t, 3 * 160, value);
    }
    ASSERT_EQ(std::set<uint8_t>(expected.begin(), expected.end()).size(), expected.size()) << "tell talkers apart";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        tick(g);
        const auto packets = sent(g);
        ASSERT_EQ(packets.size(), kTalkers);
        std::set<uint32_t> streams;
        for (uint32_t t = 0; t < kTalkers; ++t) {
            ASSERT_EQ(packets[t].payload.size(), 160u);
            // Comparing packets[t] with expected[t] checks the send order as well as the content.
            // The set of SSRCs checks that each talker got a stream of its own.
            EXPECT_EQ(packets[t].payload[0], expected[t]) << t;
            streams.insert(packets[t].ssrc);
        }
        EXPECT_EQ(streams.size(), kTalkers);
    }
}

TEST_F(GroupBridgingTest, MultistreamEndsItselfAfterSilenceAndGoesStale) {
    struct Case {
        int framingMs;
        uint64_t endAfterMs;  // after the last audio
    };
    // Framing 60 expects the end after 500 ms of silence. Framing 200 expects it after 600 ms,
    // which is three 200 ms frames.
    for (const Case& c : {Case{60, 500}, Case{200, 600}}) {
        SCOPED_TRACE(c.framingMs);
        Group* g = makeConnected(targetConfig("ms-end-" + std::to_string(c.framingMs), Mode::bomMultistream,
                                              c.framingMs));
        // 8 samples per millisecond at 8000 Hz, so 60 ms framing makes a 480-sample frame.
        const size_t frame = static_cast<size_t>(c.framingMs) * 8;
        queueAudio(g, 0x2222, 3 * frame, 500);
        uint64_t lastAudioAt = 0;
        onMain([&] { lastAudioAt = host.steadyNowMs(); });
        size_t audioPackets = 0;
        std::vector<BridgedRtp> ends;
        uint64_t endsAt = 0;
        // The loop stops on the tick that produced the end markers, so endsAt is that tick's clock
        // time. The limit of 40 ticks keeps a missing end from hanging the test.
        for (int i = 0; i < 40 && ends.empty(); ++i) {
            tick(g);
            for (const BridgedRtp& r : sent(g)) {
                if (!r.payload.empty()) {
                    audioPackets++;
                } else if (r.hasExtension && r.extension.flags == Ext::kFlagEnd) {
                    ends.push_back(r);
                    onMain([&] { endsAt = host.steadyNowMs(); });
                }
            }
        }
        EXPECT_EQ(audioPackets, 3u);
        ASSERT_EQ(ends.size(), 2u) << "trailingHeaderBurst end markers, header only";
        // The first tick at or past the idle time on which nothing is left
        // to play.
        const uint64_t framing = static_cast<uint64_t>(c.framingMs);
        EXPECT_GE(endsAt - lastAudioAt, c.endAfterMs);
        // The upper bound allows one extra period past the larger of the idle time and three
        // frames of playout. For 60 ms that is max(500, 180) + 60 = 560 ms; for 200 ms it is
        // max(600, 600) + 200 = 800 ms.
        EXPECT_LE(endsAt - lastAudioAt, std::max(c.endAfterMs, 3 * framing) + framing);
        ASSERT_NE(entry(g, 0x2222), nullptr);
        EXPECT_TRUE(entry(g, 0x2222)->finished);

        // Finished: gone 2 s after its last activity.
        onMain([&] { g->removeStaleTransmitter(lastAudioAt + 1999); });
        EXPECT_EQ(transmitterCount(g), 1u);
        onMain([&] { g->removeStaleTransmitter(lastAudioAt + 2000); });
        EXPECT_EQ(transmitterCount(g), 0u);
        EXPECT_EQ(g->getTxTimerUses(), 0);
        // Each case builds its own group. Clearing the counts keeps a reused address from carrying
        // over the previous case's packets.
        resetGroups();
    }
}

// Frames that wait past the lateness bound (the engine fell behind between
// two ticks) are dropped rather than sent late, the stream then ends without
// its header-only packets, and the talker's next audio plays again.
TEST_F(GroupBridgingTest, FramesPastTheLatenessBoundAreDroppedAndTheStreamEndsQuietly) {
    Group* g = makeConnected(targetConfig("ms-late", Mode::bomMultistream));
    // Six frames are queued; the first tick sends one. The count lambda adds to the totals across
    // calls, so later expectations are cumulative.
    queueAudio(g, 0x5151, 6 * 160, 700);
    tick(g);
    size_t audio = 0;
    size_t headerOnly = 0;
    const auto count = [&] {
        for (const BridgedRtp& r : sent(g)) {
            (r.payload.empty() ? headerOnly : audio)++;
        }
    };
    count();
    ASSERT_EQ(audio, 1u);
    // Behind by the bound: the five frames left are too old.
    onMain([&] { host.advanceMs(static_cast<int64_t>(Group::kBridgedLatenessBoundMs)); });
    for (int i = 0; i < 60; ++i) {
        tick(g);
    }
    count();
    EXPECT_EQ(audio, 1u) << "nothing past its deadline left";
    EXPECT_EQ(headerOnly, 0u) << "the late stream ended without its markers";
    ASSERT_NE(entry(g, 0x5151), nullptr);
    EXPECT_TRUE(entry(g, 0x5151)->finished);

    // Three new frames meet the start threshold again. Three ticks send all of them, taking the
    // total from 1 to 4.
    queueAudio(g, 0x5151, 3 * 160, 700);
    for (int i = 0; i < 3; ++i) {
        tick(g);
    }
    count();
    EXPECT_EQ(audio, 4u) << "new audio plays again";
}

// A target whose bridged frames find no packet in the engine's pool says so
// once, then not again for 30 s however long the stall lasts; once packets
// are there again the frames leave.
TEST_F(GroupBridgingTest, AStalledOutputIsReportedOnceIn30Seconds) {
    Group* g = makeConnected(targetConfig("ms-stall", Mode::bomMultistream));
    auto& pool = host.packets().rtpPool();
    // With at most one active RTP packet, holding that one packet leaves the group none for its
    // bridged frames.
    pool.setMaxActiveObjects(1);
    IPooledPacket* held = nullptr;
    // The packet is retried until one is free, because packets the group has in flight return on
    // their own.
    ASSERT_TRUE(waitUntil([&] {
        held = host.getPacketAllocator()->allocatePacket(IPooledPacket::IAllocator::pkRtp);
        return held != nullptr;
    })) << "the packets in flight come back";
    const auto stallLines = [&] { return log.countContaining(ILogger::Warning, "ms-stall bridged output stalled"); };
    // A talker that keeps talking: 100 ms of audio per 100 ms.
    const auto talkFor = [&](int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            // 800 samples is 100 ms at 8000 Hz, and five ticks of 20 ms play 100 ms. The talker
            // therefore never runs ahead or dries up.
            queueAudio(g, 0x6161, 800, 900);
            for (int t = 0; t < 5; ++t) {
                tick(g);
            }
        }
    };
    talkFor(3);
    EXPECT_EQ(stallLines(), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "cause: no RTP packet left in the engine's pool"), 1u);
    // 3 s plus 26 s keeps the stall inside 30 s of the first warning, so no second line appears.
    // Three more seconds, 32 s in all, brings the second one.
    talkFor(26);
    EXPECT_EQ(stallLines(), 1u) << "within 30 s of the first";
    talkFor(3);
    EXPECT_EQ(stallLines(), 2u);

    // After the held packet goes back and the cap is reset, the next assertion checks that bridged
    // frames are sent again.
    held->release();
    pool.setMaxActiveObjects(0);
    // Drains whatever was counted during the stall, so the following check sees only traffic from
    // the new second of talk.
    sent(g);
    talkFor(1);
    EXPECT_FALSE(sent(g).empty());
    // Another 31 s of flowing audio, past one 30 s window, must add no stall warning.
    talkFor(31);
    EXPECT_EQ(stallLines(), 2u) << "flowing again";
}

TEST_F(GroupBridgingTest, UnfinishedEntryGoesAfterThirtySeconds) {
    Group* g = makeConnected(targetConfig("ms-stale", Mode::bomMultistream));
    uint64_t at = 0;
    // The time is taken before queueing the audio, so the 29999 ms and 30000 ms calls sit one
    // millisecond either side of the limit for an unfinished entry.
    onMain([&] { at = host.steadyNowMs(); });
    queueAudio(g, 0x3333, 160, 1);
    onMain([&] { g->removeStaleTransmitter(at + 29999); });
    EXPECT_EQ(transmitterCount(g), 1u);
    onMain([&] { g->removeStaleTransmitter(at + 30000); });
    EXPECT_EQ(transmitterCount(g), 0u);
}

TEST_F(GroupBridgingTest, TalkersEndPlaysOutThenLeavesHeaderOnlyAndLateAudioIsDropped) {
    GroupConfig c = targetConfig("ms-talker-end", Mode::bomMultistream);
    // With a begin burst of 1, only the first frame carries the start flag, so the later packets
    // must have no extension.
    c.txAudio.initialHeaderBurst = 1;
    Group* g = makeConnected(c);
    queueAudio(g, 0x4444, 3 * 160, 700);
    // The end flag is queued behind three frames of audio. It has to wait until they are played
    // before it goes out alone.
    queueExtension(g, 0x4444, Ext::kFlagEnd);

    std::vector<BridgedRtp> packets;
    for (int i = 0; i < 3; ++i) {
        tick(g);
        const auto batch = sent(g);
        ASSERT_EQ(batch.size(), 1u);
        packets.push_back(batch[0]);
    }
    // The begin marker rides on the first frame; the end waits for the audio.
    EXPECT_TRUE(packets[0].hasExtension);
    EXPECT_EQ(packets[0].extension.flags, Ext::kFlagStart);
    EXPECT_FALSE(packets[1].hasExtension);
    EXPECT_FALSE(packets[2].hasExtension);
    EXPECT_EQ(packets[2].payload.size(), 160u);

    tick(g);
    auto last = sent(g);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0].payload.empty());
    ASSERT_TRUE(last[0].hasExtension);
    EXPECT_EQ(last[0].extension.flags, Ext::kFlagEnd);
    // Only the first six bytes of the alias are compared, the length of "talker". This shows the
    // header-only packet carries the talker's forwarded extension.
    EXPECT_EQ(std::string(last[0].extension.alias, last[0].extension.alias + 6), "talker") << "the talker's own extension";
    ASSERT_NE(entry(g, 0x4444), nullptr);
    EXPECT_TRUE(entry(g, 0x4444)->finished);

    // Late audio of an ended talker without a new start bit.
    queueAudio(g, 0x4444, 3 * 160, 700);
    for (int i = 0; i < 3; ++i) {
        tick(g);
    }
    EXPECT_TRUE(sent(g).empty());

    // A start bit begins the stream again.
    queueExtension(g, 0x4444, Ext::kFlagStart);
    queueAudio(g, 0x4444, 3 * 160, 700);
    // A single tick is enough here. The three frames queued after the start flag meet the
    // threshold, and the first one goes out with the talker's own start extension.
    tick(g);
    const auto again = sent(g);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].payload.size(), 160u);
    ASSERT_TRUE(again[0].hasExtension) << "the talker's own start rides on the first frame";
    EXPECT_EQ(again[0].extension.flags, Ext::kFlagStart);
}

TEST_F(GroupBridgingTest, ForwardedExtensionsAreCappedPerEntry) {
    Group* g = makeConnected(targetConfig("ms-cap", Mode::bomMultistream));
    // 10000 extensions with flags 0 on one entry leave 64 pending. Only one warning is logged
    // however far past the cap the queue goes.
    for (int i = 0; i < 10000; ++i) {
        queueExtension(g, 0x5555, 0);
    }
    ASSERT_NE(entry(g, 0x5555), nullptr);
    EXPECT_EQ(entry(g, 0x5555)->pendingHeaderExtensions.size(), 64u);
    EXPECT_EQ(log.matching("header extensions pending for ssrc").size(), 1u) << "one warning per entry";
}

TEST_F(GroupBridgingTest, OtherEngineFormatsAreConvertedToTheBridgeFormat) {
    // 16000 Hz stereo: 10 s of talk in 100 ms blocks leave as 10 s of frames.
    host.settings.internalRate = 16000;
    host.settings.internalChannels = 2;
    Group* g = makeConnected(targetConfig("ms-16k", Mode::bomMultistream));
    size_t frames = 0;
    for (int block = 0; block < 100; ++block) {
        // 3200 values is 100 ms at 16000 Hz stereo (1600 sample pairs). After conversion to 8000
        // Hz mono that is 800 samples, five frames of 160. Five ticks per block keep pace.
        queueAudio(g, 0x6666, 3200, 3000);
        for (int i = 0; i < 5; ++i) {
            tick(g);
            for (const BridgedRtp& r : sent(g)) {
                frames += r.payload.empty() ? 0 : 1;
            }
        }
    }
    // Twenty extra ticks drain what is still queued. The 475 to 525 window allows 25 frames either
    // side of the 500 that 100 blocks would make.
    for (int i = 0; i < 20; ++i) {
        tick(g);
        for (const BridgedRtp& r : sent(g)) {
            frames += r.payload.empty() ? 0 : 1;
        }
    }
    EXPECT_GE(frames, 475u);
    EXPECT_LE(frames, 525u);
}

// ---------------------------------------------------------------------------
// Mixed stream
// ---------------------------------------------------------------------------

TEST_F(GroupBridgingTest, MixedStreamSumsWithSaturationAndHoldsADryTalker) {
    GroupConfig c = targetConfig("mix", Mode::bomMixedStream);
    c.bridgeTargetOutputDetail.mixedStreamTxParams.alias = "mixer";
    c.txAudio.extensionSendInterval = 10;
    Group* g = makeConnected(c);
    // Talker 0x10 has four frames and 0x20 has three, so the fourth tick mixes 0x10 alone. Each
    // talker gets its own entry, which makes the count 2.
    queueAudio(g, 0x10, 4 * 160, 20000);
    queueAudio(g, 0x20, 3 * 160, 20000);
    EXPECT_EQ(transmitterCount(g), 2u);

    std::vector<BridgedRtp> packets;
    for (int i = 0; i < 4; ++i) {
        tick(g);
        const auto batch = sent(g);
        ASSERT_EQ(batch.size(), 1u) << "one mixed packet per tick";
        packets.push_back(batch[0]);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i].payload.size(), 160u);
        // 20000 + 20000 = 40000 exceeds the int16 maximum. The mix must equal linearToUlaw(32767),
        // not a negative wrapped value.
        EXPECT_EQ(packets[i].payload[0], G711::linearToUlaw(32767)) << "clamped, not wrapped";
    }
    EXPECT_EQ(packets[3].payload[0], G711::linearToUlaw(20000)) << "the other talker alone";
    EXPECT_TRUE(logged("holding buffer"));
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].ssrc, packets[0].ssrc) << "one stream";
        EXPECT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[0].sequence + i));
    }
    // The mixed stream goes out under the mixing entry's SSRC rather than either talker's.
    EXPECT_EQ(packets[0].ssrc, g->getBridgingMixingTransmissionEntry().ssrc);

}

TEST_F(GroupBridgingTest, MixedExtensionEveryIntervalPlusOne) {
    GroupConfig c = targetConfig("mix-ext", Mode::bomMixedStream);
    c.bridgeTargetOutputDetail.mixedStreamTxParams.alias = "mixer";
    c.txAudio.extensionSendInterval = 10;
    Group* g = makeConnected(c);
    // Thirty frames give thirty ticks of one packet each. The extension rides on packets 1, 12 and
    // 23, eleven apart for an interval of 10.
    queueAudio(g, 0x10, 30 * 160, 100);
    std::vector<size_t> carrying;
    size_t n = 0;
    for (int i = 0; i < 30; ++i) {
        tick(g);
        for (const BridgedRtp& r : sent(g)) {
            ++n;
            if (r.hasExtension) {
                carrying.push_back(n);
            }
        }
    }
    EXPECT_EQ(n, 30u);
    EXPECT_EQ(carrying, (std::vector<size_t>{1, 12, 23}));
}

TEST_F(GroupBridgingTest, LongMixedFrameIsSentWhole) {
    Group* g = makeConnected(targetConfig("mix-300", Mode::bomMixedStream, 300));
    // 300 ms at 8 samples per millisecond is 2400 samples. The whole frame leaves in a single
    // packet.
    ASSERT_EQ(g->getBridgePcmSamplesNeededForTransmission(), 2400u);
    queueAudio(g, 0x10, 3 * 2400, 1234);
    queueAudio(g, 0x20, 3 * 2400, 1000);
    tick(g);
    const auto batch = sent(g);
    ASSERT_EQ(batch.size(), 1u);
    ASSERT_EQ(batch[0].payload.size(), 2400u);
    // The last sample, index 2399, must hold 1234 + 1000 = 2234. This shows the mix covers the
    // full 2400 samples, not only an early part.
    EXPECT_EQ(batch[0].payload[2399], G711::linearToUlaw(2234));
}

TEST_F(GroupBridgingTest, MixedStreamWaitsWhileAHigherTalkerIsHeard) {
    GroupConfig c = targetConfig("mix-prio", Mode::bomMixedStream);
    // The target's own transmit priority is 1, below the priority 5 that the injected talker's
    // extension carries.
    c.defaultAudioPriority.tx = 1;
    Group* g = makeConnected(c);
    // A talker of priority 5 on the target itself.
    TestSupport::RtpSpec s;
    s.ssrc = 0x7777;
    s.payload = TestSupport::ulawSquare(160, 1000);
    s.extensionData = TestSupport::talkerExtension(0, 5, "loud");
    inject(g, s.build());
    ASSERT_EQ(g->getHighestRxPriority(), 5);
    queueAudio(g, 0x10, 3 * 160, 100);
    // With a higher-priority talker being received, queueing bridged audio creates no transmitter
    // entry at all.
    EXPECT_EQ(transmitterCount(g), 0u);
}

TEST_F(GroupBridgingTest, OwnQueuedPacketLeavesBeforeBridgedAudio) {
    Group* g = makeConnected(targetConfig("mix-own", Mode::bomMixedStream));
    queueAudio(g, 0x10, 3 * 160, 100);
    const uint8_t own[] = {1, 2, 3};
    onMain([&] {
        IPooledPacket* p = host.getPacketAllocator()->allocatePacket(IPooledPacket::IAllocator::pkRtp);
        ASSERT_NE(p, nullptr);
        auto* rtp = static_cast<RtpPacket*>(p);
        ASSERT_TRUE(rtp->setPayload(0, own, sizeof(own)));
        // The group's own packet uses payload type 99, SSRC 0xABCD and a three-byte payload. Its
        // SSRC tells it apart from the bridged frame, whose payload is 160 bytes.
        ASSERT_TRUE(rtp->writeHeader(99, 0, 0xABCD, 1, 1, nullptr, 0, Ext::kProfile));
        g->sendOrQueue(p, true, true, true);
    });
    tick(g);
    // The socket is read directly, in arrival order: the own packet must come first and the
    // bridged frame second.
    const Bytes first = receiver.receive();
    EXPECT_EQ(readBridged(first).ssrc, 0xABCDu);
    const Bytes second = receiver.receive();
    EXPECT_EQ(readBridged(second).payload.size(), 160u);
}

// ---------------------------------------------------------------------------
// What the modes refuse, and the targets
// ---------------------------------------------------------------------------

TEST_F(GroupBridgingTest, RawTargetRefusesEveryBlockAndNoneQueuesNothing) {
    Group* raw = makeConnected(targetConfig("t-raw", Mode::bomRaw));
    Group* none = makeConnected(targetConfig("t-none", Mode::bomNone));
    queueAudio(raw, 0x10, 160, 1);
    queueAudio(raw, 0x10, 160, 1);
    queueAudio(none, 0x10, 160, 1);
    // Each of the two blocks queued on the raw target is refused and logged. No log text is
    // checked for the none target, only that it holds no entries.
    EXPECT_EQ(log.matching("queueToTransmitter 't-raw': not allowed if in bomRaw mode").size(), 2u);
    EXPECT_EQ(transmitterCount(raw), 0u);
    EXPECT_EQ(transmitterCount(none), 0u);
}

TEST_F(GroupBridgingTest, FirstTargetEndsAMixedTransmissionButNotAMultistreamOne) {
    struct Case {
        Mode::BridgingOpMode_t mode;
        bool keepsTransmitting;
    };
    for (const Case& c : {Case{Mode::bomMultistream, true}, Case{Mode::bomMixedStream, false}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        GroupConfig config = targetConfig("tx-" + std::to_string(static_cast<int>(c.mode)), c.mode);
        // An input id is set so that beginTxAdvanced has input to transmit from.
        config.audio.inputId = 1;
        Group* g = makeConnected(config);
        Group* other = makeConnected(targetConfig("other-" + std::to_string(static_cast<int>(c.mode)), c.mode));
        bool began = false;
        onMain([&] { began = g->beginTxAdvanced("{}", false); });
        ASSERT_TRUE(began);
        // Adding a bridge target to a transmitting group keeps a multistream transmission going
        // but ends a mixed one. The ended event is awaited because it arrives asynchronously.
        onMain([&] { g->addBridgeTarget(other); });
        EXPECT_EQ(g->isTransmitting(), c.keepsTransmitting);
        if (!c.keepsTransmitting) {
            EXPECT_TRUE(waitUntil([&] { return eventsFor("onGroupTxEnded", g->getId()) > 0; }));
        }
        resetGroups();
    }
}

}  // namespace
