/*
 * Tests the inbound RTP processor against a fake group that supplies a payload table, a manual
 * clock and a pool of RTP packets. Helpers build the fixed RTP header, the group header extension,
 * u-law bytes and one Opus packet. Each test makes a processor through the fixture, drives it with
 * feed and poll, and then checks its statistics, output flags, talker record, log lines and the
 * callbacks the group received. The processor reads its environment switches when it is built, so
 * a ScopedEnv must be in scope before make is called. Many tests end by checking that no pooled
 * packet is still out; the last test covers Attacher ownership.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/pools/ThreadsafeObjectPool.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/library/OpusCodecEncoder.h"
#include "tessal/media/processing/Vad.h"
#include "tessal/media/rtp/Attacher.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/media/rtp/IInboundTimeline.h"
#include "tessal/media/rtp/IInboundTimelineEvent.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"
#include "tessal/media/rtp/RtpPacket.h"
#include "tessal/media/testing/CodecTestingForTests.h"
#include "tessal/media/testing/MediaEngineForTests.h"

namespace {

using Profile = ConfigurationObjects::RtpProfile;
using IRP = InboundRtpProcessor;

// Default SSRC for datagram and make; the CSV test passes its own SSRCs so that each talker writes
// to its own file.
constexpr uint32_t kSsrc = 0x1234ABCD;
// Payload type 0, the static u-law type of the RTP audio profile, which the engine double's table
// decodes at 8000 Hz mono.
constexpr int kUlaw = 0;
// A dynamic payload type used for Opus; the Opus tests expect rcQueued, so the engine double's
// table must map it to an Opus decoder.
constexpr int kOpus = 118;

// Sets an environment variable for one scope; the processor reads its
// switches when it is constructed.
class ScopedEnv {
public:
    // Any earlier value is kept before the overwrite so that the destructor can restore it; the
    // third argument of setenv forces the overwrite.
    ScopedEnv(const char* name, const char* value) : _name(name) {
        // The pointer from getenv may not survive the later setenv, so the value is copied into
        // _old at once.
        const char* old = getenv(name);
        _had = old != nullptr;
        if (_had) {
            _old = old;
        }
        setenv(name, value, 1);
    }
    // Restores the earlier value, or removes the variable if it had none, so one test's switch
    // never reaches the next.
    ~ScopedEnv() {
        if (_had) {
            setenv(_name.c_str(), _old.c_str(), 1);
        } else {
            unsetenv(_name.c_str());
        }
    }

private:
    std::string _name;
    std::string _old;
    // True only when the variable existed on entry; this decides between restoring and unsetting.
    bool _had = false;
};

// A receive event that records what it was told.
class FakeTimelineEvent : public IInboundTimelineEvent {
public:
    // Stores the id and the name under fixed keys so that tests can read them back from fields.
    void setGroup(const char* id, const char* name) override {
        fields["groupId"] = id;
        fields["groupName"] = name;
    }
    void setRxTxFlags(uint16_t flags) override { fields["rxTxFlags"] = std::to_string(flags); }
    void setRxTxPriority(uint8_t priority) override { fields["rxTxPriority"] = std::to_string(priority); }
    void setTxId(uint32_t txId) override { fields["txId"] = std::to_string(txId); }
    void setAlias(const char* alias) override { fields["alias"] = alias; }
    // Counts a node id change as a modification, like markModified, so modified counts both kinds
    // of call.
    void setNodeId(const char* nodeId) override {
        fields["nodeId"] = nodeId;
        modified++;
    }
    void markModified() override { modified++; }
    bool carriesAudio() override { return true; }
    void setRecordingFormat(int32_t rate, int32_t channels) override {
        fields["format"] = std::to_string(rate) + "/" + std::to_string(channels);
    }
    void setRecordingFixedSizeMs(int32_t ms) override { fields["fixedMs"] = std::to_string(ms); }
    // Counts samples and discards their content; tests compare the count with packets times 160.
    void appendAudio(const int16_t*, size_t count) override { audioSamples += count; }
    // Puts only the alias into the JSON, which lets a test compare the whole update string
    // exactly.
    std::string toJsonString() override { return "{\"alias\":\"" + fields["alias"] + "\"}"; }
    void end() override { ended = true; }
    // Ending and releasing are recorded separately, so the zombie test can check that both
    // happened.
    void releaseReference() override { released = true; }

    // One entry per setter, keyed by the names the tests look up; a later call to the same setter
    // overwrites the value.
    std::map<std::string, std::string> fields;
    int modified = 0;
    size_t audioSamples = 0;
    bool ended = false;
    bool released = false;
};

// Records every change notification in order, with its kind and JSON, so tests can count starts
// and updates.
class FakeTimeline : public IInboundTimeline {
public:
    // emplace_back keeps each kind and JSON pair, including repeats, in the order they were sent.
    void notifyEventChange(int32_t kind, const std::string& json) override { changes.emplace_back(kind, json); }
    std::vector<std::pair<int32_t, std::string>> changes;
};

// The group as an inbound processor sees it, on A3's engine double (payload
// table with the built-in map at 8000 Hz mono, manual clock) and a real pool
// of RTP packets.
class FakeGroup : public IInboundRtpProcessorOwner, public IPooledPacket::IAllocator {
public:
    // Starts the manual clock at 1,000,000 ms; tests read it back through steadyNowMs and move it
    // with advanceMs or setNowMs.
    FakeGroup() { engine.setNowMs(1000000); }

    // ---- IInboundRtpProcessorOwner ----
    bool isSourceIgnored(const InboundTalkerRecord& talker) override {
        // A prefix match on the full 16-byte alias field: "BLOCKED" matches "BLOCKED" followed by
        // nine spaces. An empty ignoredAlias ignores nobody.
        return !ignoredAlias.empty() && std::string(talker.alias, 16).rfind(ignoredAlias, 0) == 0;
    }
    // A type with no entry in translations passes through unchanged, so only the types a test maps
    // are rewritten.
    int32_t translateInboundRtpPayloadType(int32_t pt) override {
        auto it = translations.find(pt);
        return it == translations.end() ? pt : it->second;
    }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor*, const uint8_t*, size_t length) override {
        // Records only the length of each extension it is handed; the header extension test
        // expects a single length of 24.
        extensionLengths.push_back(length);
    }
    void onAudioPolled(InboundRtpProcessor*, const int16_t*, size_t count) override { polledSamples += count; }
    // Returning false tells the processor that no rule applies, so it must use the group state;
    // when a rule applies it fills in muted and the fixed levels 10, 20 and 30.
    bool getRxAudioTraits(InboundRtpProcessor*, bool& muted, int32_t& l, int32_t& r, int32_t& g) override {
        if (!ruleApplies) {
            return false;
        }
        muted = true;
        l = 10;
        r = 20;
        g = 30;
        return true;
    }
    // Copies whatever the test has put into groupState, so changes made between calls take effect
    // on the next call.
    void getGroupRxAudioState(GroupRxAudioState& state) override { state = groupState; }
    void onInboundProcessorJitterBufferHintsUpdate(const InboundRtpProcessor::_JitterBufferHints_t* hints) override {
        // Copies the hints, because the pointer is only known to be valid for the length of the
        // call.
        reportedHints.push_back(*hints);
    }
    // The direction is recorded for checking; each event lives in a unique_ptr, so the pointer
    // returned stays valid while the vector grows.
    IInboundTimelineEvent* beginTimelineEvent(int32_t direction) override {
        eventDirections.push_back(direction);
        events.push_back(std::make_unique<FakeTimelineEvent>());
        return events.back().get();
    }
    const char* getGroupId() override { return "{group-id}"; }
    const char* getGroupName() override { return "group name"; }
    // The group is its own packet allocator, so every packet comes from the pool that packetsOut
    // inspects.
    IPooledPacket::IAllocator* getPacketAllocator() override { return this; }
    RtpPayloadManager* getRtpPayloadManager() override { return engine.getRtpPayloadManager(); }
    // Each drain notification is appended, so a repeated drain would show as a second entry.
    void onInboundRtpProcessorDrained(uint32_t ssrc) override { drained.push_back(ssrc); }
    uint64_t getSystemFlags() override { return systemFlags; }
    uint64_t steadyNowMs() override { return static_cast<uint64_t>(engine.steadyNowMs()); }

    // ---- IPooledPacket::IAllocator ----
    IPooledPacket* allocatePacket(int32_t kind) override {
        // Only RTP packets are served; refusePackets makes the allocator fail so that a test sees
        // rcNoPacket.
        if (kind != pkRtp || refusePackets) {
            return nullptr;
        }
        auto* packet = static_cast<RtpPacket*>(pool.allocate());
        // The decode area is keyed by the packet's address; it is made the first time and reused
        // whenever the pool hands out the same object again, and the map keeps it alive while the
        // packet sits in the pool.
        auto& area = areas[packet];
        if (!area) {
            area.reset(new int16_t[RtpPacket::kDecodeAreaSamples]);
        }
        packet->setDecodeArea(area.get());
        return packet;
    }

    // Active objects are packets taken from the pool and not yet returned; tests treat 0 as proof
    // that the processor gave back every packet.
    uint64_t packetsOut() {
        PoolStats stats;
        pool.getStats(stats);
        return stats.activeObjects;
    }

    TestSupport::MediaEngineForTests engine;
    ThreadsafeObjectPool<RtpPacket> pool;
    // Owns one decode buffer per pooled packet address; it is freed only with the group.
    std::map<RtpPacket*, std::unique_ptr<int16_t[]>> areas;
    // An alias prefix that makes isSourceIgnored report a match; an empty value ignores nobody.
    std::string ignoredAlias;
    // Inbound payload type to the type the processor should use instead.
    std::map<int32_t, int32_t> translations;
    std::vector<size_t> extensionLengths;
    size_t polledSamples = 0;
    // Switches getRxAudioTraits between no rule and the fixed 10, 20 and 30 values.
    bool ruleApplies = false;
    GroupRxAudioState groupState;
    std::vector<int32_t> eventDirections;
    // Owns every event handed out by beginTimelineEvent, in the order they were begun.
    std::vector<std::unique_ptr<FakeTimelineEvent>> events;
    std::vector<uint32_t> drained;
    // Returned as the group's system flags; the live count test sets it to 1 along with the
    // detailed-log switch.
    uint64_t systemFlags = 0;
    bool refusePackets = false;
    // Every set of hints the processor reported, in order, so tests can check when reports happen
    // and what they carry.
    std::vector<InboundRtpProcessor::_JitterBufferHints_t> reportedHints;
};

// The data of a group header extension (after its 4-byte header).
std::vector<uint8_t> extension(uint16_t flags, uint8_t priority, const char* alias = nullptr, uint32_t txId = 0) {
    // Zeroed so that any bytes build does not write are zero.
    uint8_t out[GroupRtpHeaderExtension::kBufferBytes] = {};
    uint8_t field[16];
    // The alias field is 16 bytes padded with spaces and has no terminator.
    std::memset(field, ' ', sizeof(field));
    uint8_t content = 0;
    if (alias != nullptr) {
        // A longer alias is cut to 16 bytes; passing an alias also sets the content flag that
        // announces it.
        std::memcpy(field, alias, std::min<size_t>(16, std::strlen(alias)));
        content |= GroupRtpHeaderExtension::kExtAlias;
    }
    // A txId is announced only when it is non-zero, so a txId of 0 can never be sent this way.
    if (txId != 0) {
        content |= GroupRtpHeaderExtension::kExtTxId;
    }
    // build writes into out and returns the number of bytes it used; only those bytes are
    // returned.
    const size_t n = GroupRtpHeaderExtension::build(flags, priority, content, out, field, nullptr, 0, txId);
    return std::vector<uint8_t>(out, out + n);
}

// A datagram: fixed header, an optional 0x0778 extension (data padded to
// words), the payload.
std::vector<uint8_t> datagram(uint16_t seq, uint32_t ts, int pt, const std::vector<uint8_t>& payload,
                              bool marker = false, const std::vector<uint8_t>& ext = {}, uint32_t ssrc = kSsrc) {
    // The 12-byte fixed header: first byte, marker and type, sequence number, timestamp, SSRC.
    std::vector<uint8_t> out(12);
    // 0x80 is RTP version 2; 0x10 is the extension bit, set only when extension data follows.
    out[0] = static_cast<uint8_t>(0x80 | (ext.empty() ? 0 : 0x10));
    // The marker is the top bit of the second byte; the payload type keeps its low 7 bits, so 126
    // stays 126 but 128 would become 0.
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    // The sequence number is written big-endian, high byte first.
    out[2] = static_cast<uint8_t>(seq >> 8);
    out[3] = static_cast<uint8_t>(seq);
    // The timestamp and SSRC are written big-endian: at i = 0 the shift is 24, which gives the top
    // byte.
    for (int i = 0; i < 4; i++) {
        out[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        out[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    if (!ext.empty()) {
        // The data is rounded up to whole 32-bit words: 22 bytes become 6 words, followed by 2
        // zero bytes of padding.
        const size_t words = (ext.size() + 3) / 4;
        // The extension header is the profile bytes followed by the length in words, high byte
        // first.
        out.insert(out.end(), {0x07, 0x78, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
        out.insert(out.end(), ext.begin(), ext.end());
        // Zero padding up to the word boundary, so that the payload starts where the announced
        // length ends.
        out.resize(out.size() + (words * 4 - ext.size()), 0);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// n bytes of u-law, each a distinct-ish code so that order shows in the output.
std::vector<uint8_t> ulaw(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) {
        // The codes step by 7 and wrap at 256, so neighbouring samples differ and a shift or
        // reorder shows up in the decoded output.
        p[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return p;
}

// One 20 ms Opus packet at 8000 Hz mono.
std::vector<uint8_t> opusPayload() {
    OpusCodecEncoder encoder(16000);
    // The encoder runs at the engine's 8000 Hz mono format, so one 20 ms frame is 160 samples.
    TestSupport::setEngineFormat(encoder, 8000, 1);
    // The framing is set to 20 ms so that a single encode call yields one packet carrying 160
    // samples.
    encoder.setFramingMs(20);
    EXPECT_TRUE(encoder.start());
    // 20 ms of steady test tone at 8000 Hz, the input for exactly one frame.
    const auto pcm = TestSupport::steadyVowel(8000, 150.0, 0.02);
    encoder.addSamples(pcm.data(), pcm.size(), true);
    std::vector<uint8_t> packet(4096);
    uint64_t samples = 0;
    // encode returns the number of bytes written, and the buffer is cut to that size; the sample
    // count it reports is not used.
    packet.resize(encoder.encode(packet.data(), packet.size(), &samples));
    return packet;
}

// Takes the mode as a raw number and casts it to the enum; every other profile field keeps its
// default.
Profile profileWith(uint32_t mode) {
    Profile p;
    p.mode = static_cast<Profile::JitterMode_t>(mode);
    return p;
}

class InboundRtpProcessorTest : public ::testing::Test {
protected:
    // The G711 tables must be ready before any u-law encode or decode. Removing the switches stops
    // the caller's environment from turning on concealment, detailed logging or CSV output in
    // tests that expect them off.
    void SetUp() override {
        G711::initializeTables();
        unsetenv("TESSAL_PLC");
        unsetenv("TESSAL_JB_LOG_DETAILED");
        unsetenv("TESSAL_RTP_CSV_LOG_BASE_NAME");
    }

    // The default mode is jmReleaseOnTxEnd and the default start hints are all zero, which several
    // tests rely on.
    std::unique_ptr<IRP> make(const Profile& profile = profileWith(Profile::jmReleaseOnTxEnd), uint32_t ssrc = kSsrc,
                              const IRP::_JitterBufferHints_t& hints = {}) {
        // The group is the owner; the processor reads the environment switches here, at
        // construction.
        return std::make_unique<IRP>(&group, ssrc, hints, profile);
    }

    int32_t feed(IRP& p, const std::vector<uint8_t>& d, bool* flags = nullptr) {
        // flags may be null; when given, it must hold kOutFlagCount entries.
        return p.process(d.data(), d.size(), flags);
    }

    size_t poll(IRP& p, size_t n, std::vector<int16_t>* out = nullptr) {
        // The buffer starts at zero and is polled with mixing off, so unfilled samples stay 0 and
        // the return value says how many were delivered.
        std::vector<int16_t> buffer(n, 0);
        const size_t got = p.pollSourceAudio(buffer.data(), n, false);
        if (out != nullptr) {
            *out = buffer;
        }
        return got;
    }

    // Captures the processor's log lines so tests can count them by level, tag and text.
    TestSupport::LogCapture log;
    FakeGroup group;
};

// ---------------------------------------------------------------------------
// Intake
// ---------------------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, OpusGapsOfUpToTenPacketsAreConcealedLongerOnesAreNot) {
    // An encoded 20 ms frame shared by every case; the decoder gives 160 samples per packet.
    const auto payload = opusPayload();
    ASSERT_FALSE(payload.empty());
    struct Case {
        uint16_t first;
        uint16_t second;
        uint64_t concealed;
    };
    // Each case is first, second and concealed. A gap of 11 leaves 10 packets missing, and all 10
    // are concealed. A gap of 12 leaves 11 missing, more than the limit, so none are. The third
    // case wraps: 65531 minus 65520 is still 11.
    for (const Case& c : std::vector<Case>{{100, 111, 10}, {100, 112, 0}, {65520, 65531, 10}}) {
        SCOPED_TRACE(c.second);
        auto p = make();
        // A first packet is never preceded by concealment, whatever its number.
        ASSERT_EQ(feed(*p, datagram(c.first, 8000, kOpus, payload)), IRP::rcQueued);
        EXPECT_EQ(p->getStatistics().samplesInQueue, 160u);
        // The gap is taken modulo 65536, the same way the processor sees it across a wrap.
        const uint16_t gap = static_cast<uint16_t>(c.second - c.first);
        // The timestamp advances 160 per sequence step, so the second packet's timing matches its
        // sequence gap.
        ASSERT_EQ(feed(*p, datagram(c.second, 8000 + 160u * gap, kOpus, payload)), IRP::rcQueued);
        const auto s = p->getStatistics();
        EXPECT_EQ(s.packetsLost, c.concealed);
        // The two real packets plus one 160-sample frame for each concealed one: 160 times 12 is
        // 1920 in the concealed cases, and 320 otherwise.
        EXPECT_EQ(s.samplesInQueue, 160u * (2 + c.concealed));
    }
    // Only the two concealed cases log a complete fill of 10 frames of 160, that is 1600 samples.
    EXPECT_EQ(log.countContaining(ILogger::Debug, "filled=10/10 samples=1600"), 2u);
    // All processors are gone by now, so every pooled packet, concealment ones included, must be
    // back in the pool.
    EXPECT_EQ(group.packetsOut(), 0u);
}

TEST_F(InboundRtpProcessorTest, OutOfOrderPacketIsInsertedOrMeetsItsConcealmentPacket) {
    // Detailed logging must be on for the per-packet order line checked below.
    ScopedEnv detailed("TESSAL_JB_LOG_DETAILED", "Y");
    const auto payload = opusPayload();
    {
        // With concealment off, the gap at packet 3 stays open, so the late packet 2 can be placed
        // between 1 and 3.
        ScopedEnv plcOff("TESSAL_PLC", "N");
        auto p = make();
        EXPECT_EQ(feed(*p, datagram(1, 160, kOpus, payload)), IRP::rcQueued);
        EXPECT_EQ(feed(*p, datagram(3, 480, kOpus, payload)), IRP::rcQueued);
        EXPECT_EQ(feed(*p, datagram(2, 320, kOpus, payload)), IRP::rcQueued);
        EXPECT_EQ(log.matching("seq=2 ts=320 order=out_of_order").size(), 1u);
        // Three real packets of 160 samples are queued.
        EXPECT_EQ(p->getStatistics().samplesInQueue, 480u);
    }
    // With concealment on, which SetUp left as the default, the gap is filled when packet 3
    // arrives.
    auto p = make();
    EXPECT_EQ(feed(*p, datagram(1, 160, kOpus, payload)), IRP::rcQueued);
    EXPECT_EQ(feed(*p, datagram(3, 480, kOpus, payload)), IRP::rcQueued);
    EXPECT_EQ(p->getStatistics().packetsLost, 1u);
    // Packet 2 finds a concealment frame already in its place, so it is counted as a duplicate and
    // discarded rather than swapped in.
    EXPECT_EQ(feed(*p, datagram(2, 320, kOpus, payload)), IRP::rcDuplicate);
    EXPECT_EQ(p->getStatistics().packetsDiscarded, 1u);
    // 480 samples: packet 1, the concealment frame and packet 3.
    EXPECT_EQ(p->getStatistics().samplesInQueue, 480u);
}

TEST_F(InboundRtpProcessorTest, IntakeTable) {
    // An equal sequence number.
    {
        auto p = make();
        // Each packet is counted as received, so repeating number 7 is a duplicate even though 8
        // came after it.
        EXPECT_EQ(feed(*p, datagram(7, 800, kUlaw, ulaw(160))), IRP::rcQueued);
        EXPECT_EQ(feed(*p, datagram(8, 960, kUlaw, ulaw(160))), IRP::rcQueued);
        EXPECT_EQ(feed(*p, datagram(7, 800, kUlaw, ulaw(160))), IRP::rcDuplicate);
        EXPECT_EQ(p->getStatistics().packetsDiscarded, 1u);
    }
    // A timestamp below the last played one.
    {
        auto p = make();
        // 800 samples reach the release level of the default profile, so the next poll plays them
        // all.
        EXPECT_EQ(feed(*p, datagram(10, 8000, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(poll(*p, 800), 800u);
        // The timestamp 7000 is below the 8000 already played, so the packet is late whatever its
        // sequence number.
        EXPECT_EQ(feed(*p, datagram(11, 7000, kUlaw, ulaw(800))), IRP::rcLate);
        const auto s = p->getStatistics();
        // The test expects the poll that emptied the queue to have counted one underrun by now.
        EXPECT_EQ(s.underruns, 1u);
        EXPECT_EQ(s.packetsDiscarded, 1u);
    }
    // A marker on every packet: a spurt on the first four only.
    {
        auto p = make();
        // Every packet carries the marker and is 160 samples, stepping its timestamp by 160.
        for (uint16_t seq = 1; seq <= 7; seq++) {
            EXPECT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160), true)), IRP::rcQueued);
        }
        // Only the first four markers start a spurt. The queue of 640 matches the fourth spurt
        // keeping packets 4 to 7.
        EXPECT_EQ(log.count(ILogger::Debug, p->getTag(), "new talk spurt based on marker bit"), 4u);
        EXPECT_EQ(p->getStatistics().samplesInQueue, 4u * 160);
    }
    // 0 after 65535: a new spurt, and the queue is reset.
    {
        auto p = make();
        // Two packets of 800 samples each; the polls below play both, so the queue is empty when 0
        // arrives.
        EXPECT_EQ(feed(*p, datagram(65534, 80000, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(feed(*p, datagram(65535, 80800, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(poll(*p, 800), 800u);
        EXPECT_EQ(poll(*p, 800), 800u);
        // The step from 65535 to 0 is taken as a range difference, not as the next packet, and a
        // new spurt starts.
        EXPECT_EQ(feed(*p, datagram(0, 81600, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(log.countContaining(ILogger::Debug, "new talk spurt based on range difference"), 1u);
        // Only the new packet is left in the queue.
        EXPECT_EQ(p->getStatistics().samplesInQueue, 800u);
    }
    {
        auto p = make();
        // The same numbers, but only one poll, so packet 65535 is still queued when 0 arrives.
        EXPECT_EQ(feed(*p, datagram(65534, 80000, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(feed(*p, datagram(65535, 80800, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(poll(*p, 800), 800u);
        EXPECT_EQ(feed(*p, datagram(0, 81600, kUlaw, ulaw(800))), IRP::rcQueued);
        // 65535 was dropped with the old spurt.
        EXPECT_EQ(p->getStatistics().samplesInQueue, 800u);
    }
    // Every processor has been destroyed, so no packets may still be out.
    EXPECT_EQ(group.packetsOut(), 0u);
}

TEST_F(InboundRtpProcessorTest, AnIgnoredTalkerStaysIgnored) {
    // Set before the processor sees any alias; the first packet has no extension, so it is not
    // ignored.
    group.ignoredAlias = "BLOCKED";
    auto p = make();
    EXPECT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    // The extension names the blocked alias, so this packet and the talker are refused.
    EXPECT_EQ(feed(*p, datagram(2, 320, kUlaw, ulaw(160), false, extension(0, 1, "BLOCKED"))), IRP::rcIgnored);
    // A packet with no alias is still refused: the decision sticks to the talker.
    EXPECT_EQ(feed(*p, datagram(3, 480, kUlaw, ulaw(160))), IRP::rcIgnored);
    group.ignoredAlias.clear();
    // Clearing the group's list does not undo the decision either.
    EXPECT_EQ(feed(*p, datagram(4, 640, kUlaw, ulaw(160))), IRP::rcIgnored);
    // Packet 1 stays in the pool because the processor still holds it in its queue.
    EXPECT_EQ(group.packetsOut(), 1u);  // the first packet, still queued
}

TEST_F(InboundRtpProcessorTest, AliasMadeFromTheSsrcOnceThenTakenAsTheTalkers) {
    auto p = make();
    // The alias is made from the SSRC for the first packet only, as the checks below show.
    p->setAliasMode(IRP::amFromSsrc);
    bool flags[IRP::kOutFlagCount];
    EXPECT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160)), flags), IRP::rcQueued);
    auto talker = p->getTalker();
    // "SSRC" followed by the eight hex digits of the SSRC fills exactly 16 bytes.
    EXPECT_EQ(std::string(talker.alias, 16), "SSRC00001234ABCD");
    EXPECT_EQ(talker.aliasSource, InboundTalkerRecord::asSsrc);
    EXPECT_TRUE(flags[IRP::ofAliasChanged]);
    EXPECT_TRUE(flags[IRP::ofQueued]);

    // A sender whose extension carries no alias changes nothing either.
    for (const auto& ext : {std::vector<uint8_t>{}, extension(0, 0)}) {
        // The sequence number is the number received so far plus one, giving packet 2 at timestamp
        // 320 and then packet 3 at 480, so neither is a duplicate.
        EXPECT_EQ(feed(*p,
                       datagram(p->getStatistics().packetsReceived + 1, 160u * (p->getStatistics().packetsReceived + 1),
                                kUlaw, ulaw(160), false, ext),
                       flags),
                  IRP::rcQueued);
        talker = p->getTalker();
        EXPECT_EQ(std::string(talker.alias, 16), "SSRC00001234ABCD");
        // From here on, the alias counts as the talker's own, coming from the packets, yet no
        // change is flagged.
        EXPECT_EQ(talker.aliasSource, InboundTalkerRecord::asPackets);
        EXPECT_FALSE(flags[IRP::ofAliasChanged]);
    }
}

TEST_F(InboundRtpProcessorTest, DefaultAliasAndCname) {
    auto p = make();
    // A default alias is used when nothing better is known, padded with spaces to 16 bytes.
    p->setDefaultAlias("fallback");
    bool flags[IRP::kOutFlagCount];
    EXPECT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160)), flags), IRP::rcQueued);
    EXPECT_EQ(std::string(p->getTalker().alias, 16), "fallback        ");
    EXPECT_EQ(p->getTalker().aliasSource, InboundTalkerRecord::asDefaultAlias);
    EXPECT_TRUE(flags[IRP::ofAliasChanged]);

    // Once set, the CNAME replaces the default alias and is cut to its first 16 bytes.
    p->setCname("a-very-long-cname-text");
    EXPECT_EQ(feed(*p, datagram(2, 320, kUlaw, ulaw(160)), flags), IRP::rcQueued);
    EXPECT_EQ(std::string(p->getTalker().alias, 16), "a-very-long-cnam");
    EXPECT_TRUE(flags[IRP::ofAliasChanged]);
    // The same CNAME on the next packet changes nothing, so no change is flagged.
    EXPECT_EQ(feed(*p, datagram(3, 480, kUlaw, ulaw(160)), flags), IRP::rcQueued);
    EXPECT_FALSE(flags[IRP::ofAliasChanged]);
}

TEST_F(InboundRtpProcessorTest, HeaderExtensionChangesAreFlagged) {
    auto p = make();
    // The expectations below assume notification is on.
    p->setNotify(true);
    bool flags[IRP::kOutFlagCount];
    EXPECT_EQ(
        feed(*p,
             datagram(1, 160, kUlaw, ulaw(160), false, extension(GroupRtpHeaderExtension::kFlagStart, 3, "alice", 77)),
             flags),
        IRP::rcQueued);
    EXPECT_TRUE(flags[IRP::ofTxFlagsChanged]);
    EXPECT_TRUE(flags[IRP::ofPriorityChanged]);
    EXPECT_TRUE(flags[IRP::ofAliasChanged]);
    EXPECT_TRUE(flags[IRP::ofTxIdChanged]);
    EXPECT_FALSE(flags[IRP::ofEndOfTransmission]);
    EXPECT_FALSE(flags[IRP::ofVoiceActivityChanged]);
    EXPECT_TRUE(p->hasSeenHeaderExtension());
    // The group is handed each extension it must see; after this first packet it holds a single
    // length of 24.
    EXPECT_EQ(group.extensionLengths, std::vector<size_t>({24}));
    auto talker = p->getTalker();
    EXPECT_EQ(talker.kind, InboundTalkerRecord::tkHeaderExtension);
    EXPECT_EQ(std::string(talker.alias, 16), "alice           ");
    EXPECT_EQ(talker.priority, 3);
    EXPECT_EQ(talker.txId, 77u);

    // The same again: nothing changed.
    EXPECT_EQ(
        feed(*p,
             datagram(2, 320, kUlaw, ulaw(160), false, extension(GroupRtpHeaderExtension::kFlagStart, 3, "alice", 77)),
             flags),
        IRP::rcQueued);
    // Every flag from index 1 on must be clear; index 0 is left out of the check.
    for (size_t i = 1; i < IRP::kOutFlagCount; i++) {
        EXPECT_FALSE(flags[i]) << i;
    }

    // End of transmission, then a restart.
    EXPECT_EQ(
        feed(*p,
             datagram(3, 480, kUlaw, ulaw(160), false, extension(GroupRtpHeaderExtension::kFlagEnd, 3, "alice", 77)),
             flags),
        IRP::rcQueued);
    EXPECT_TRUE(flags[IRP::ofEndOfTransmission]);
    EXPECT_TRUE(p->isEndOfTransmission());
    // A packet after the end that carries no end flag restarts reception and brings a new talker,
    // so the alias, priority and txId all change.
    EXPECT_EQ(feed(*p, datagram(4, 640, kUlaw, ulaw(160), false, extension(0, 5, "bob", 78)), flags), IRP::rcQueued);
    EXPECT_FALSE(flags[IRP::ofEndOfTransmission]);
    EXPECT_TRUE(flags[IRP::ofRxRestarted]);
    EXPECT_TRUE(flags[IRP::ofAliasChanged]);
    EXPECT_TRUE(flags[IRP::ofPriorityChanged]);
    EXPECT_TRUE(flags[IRP::ofTxIdChanged]);
    EXPECT_FALSE(p->isEndOfTransmission());
    EXPECT_EQ(std::string(p->getTalker().alias, 16), "bob             ");

    // A forced priority wins.
    p->setForcedPriority(9);
    EXPECT_EQ(feed(*p, datagram(5, 800, kUlaw, ulaw(160), false, extension(0, 5, "bob", 78)), flags), IRP::rcQueued);
    EXPECT_EQ(p->getTalker().priority, 9);
}

TEST_F(InboundRtpProcessorTest, RefusalsAndTheirResults) {
    auto p = make();
    // Sub-tag other than the expected one.
    {
        uint8_t out[GroupRtpHeaderExtension::kBufferBytes] = {};
        uint8_t alias[16];
        std::memset(alias, ' ', 16);
        // An extension carrying sub-tag 42, built with the same helper the extension function
        // uses.
        const size_t n =
            GroupRtpHeaderExtension::build(0, 0, GroupRtpHeaderExtension::kExtSubTag, out, alias, nullptr, 42, 0);
        const std::vector<uint8_t> ext(out, out + n);
        // The processor expects sub-tag 0 here, so 42 is refused.
        EXPECT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160), false, ext)), IRP::rcSubTagMismatch);
        p->setExpectedSubTag(42);
        // The same datagram, sequence 1, is now queued: the refused copy was not counted as a
        // received packet, so this one is not a duplicate.
        EXPECT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160), false, ext)), IRP::rcQueued);
        // Set back to 0 so the remaining packets, which carry no sub-tag, are not refused.
        p->setExpectedSubTag(0);
    }
    // A header with nothing after it has no payload.
    EXPECT_EQ(feed(*p, datagram(2, 320, kUlaw, {})), IRP::rcNoPayload);
    // 126 is neither in the payload table nor in translations.
    EXPECT_EQ(feed(*p, datagram(2, 320, 126, ulaw(160))), IRP::rcNoDecoder);
    // The allocator returns null, so the packet cannot be stored.
    group.refusePackets = true;
    EXPECT_EQ(feed(*p, datagram(2, 320, kUlaw, ulaw(160))), IRP::rcNoPacket);
    group.refusePackets = false;
    // A translated payload type picks the decoder.
    group.translations[96] = kUlaw;
    EXPECT_EQ(feed(*p, datagram(2, 320, 96, ulaw(160))), IRP::rcQueued);
    EXPECT_EQ(p->getStatistics().samplesInQueue, 160u);
    // A single pooled packet is still held, matching the 160 samples in the queue.
    EXPECT_EQ(group.packetsOut(), 1u);
}

TEST_F(InboundRtpProcessorTest, ACodecSwitchMakesANewDecoderAndResetsTheQueue) {
    auto p = make();
    EXPECT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    // The payload type changes mid-stream, so the processor warns, makes a new decoder and resets
    // the queue.
    EXPECT_EQ(feed(*p, datagram(2, 320, 8, ulaw(160))), IRP::rcQueued);
    EXPECT_EQ(log.count(ILogger::Warning, p->getTag(),
                        "transmitter has switched codecs, compensating (1 since the last report)"),
              1u);
    // Only the new packet is left: the u-law packet was dropped and returned to the pool.
    EXPECT_EQ(p->getStatistics().samplesInQueue, 160u);
    EXPECT_EQ(group.packetsOut(), 1u);
}

// ---------------------------------------------------------------------------
// Playout
// ---------------------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, SteadyPollsSetTheLevels) {
    Profile profile;
    // A default profile, whose levels adapt to the polls.
    auto p = make(profile);
    for (int i = 0; i < 10; i++) {
        // Ten polls of 800 samples each, 100 ms apart, all on an empty queue; they still shape the
        // levels.
        group.engine.advanceMs(100);
        EXPECT_EQ(poll(*p, 800), 0u);
    }
    EXPECT_EQ(feed(*p, datagram(1, 800, kUlaw, ulaw(160))), IRP::rcQueued);
    const auto s = p->getStatistics();
    // The optimal level of 1600 is twice the poll size, as in the trim test, where polls of 40
    // give 80.
    EXPECT_EQ(s.optimalSamples, 1600u);
    EXPECT_EQ(s.minSamples, 1600u);
    // 12800 is eight times the minimum, just as the trim test's factor of 8 turns a minimum of 160
    // into 1280.
    EXPECT_EQ(s.maxSamples, 12800u);
    EXPECT_EQ(s.releaseSamples, 800u);
}

// A talker's packets 20 ms apart at the reader, each processed some time
// after the reader handed it over. The jitter estimate, and the minimum depth
// it feeds, measure how unevenly the packets are processed: a constant wait
// changes nothing, whichever path records a packet, and a wait that grows by
// 2 ms a packet shows as 2 ms. What plays still carries the reader's time.
TEST_F(InboundRtpProcessorTest, TheJitterEstimateComparesProcessingTimesOnly) {
    Profile profile;
    // jitterMinMs is kept low so the measured jitter, not the floor, decides the minimum.
    profile.jitterMinMs = 20;          // the floor stays below the jitter term
    profile.jitterForceTrimAtMs = 40;  // opt before any poll: 320 samples
    // Nothing trimmed, so that the first packet is still the queue's head.
    profile.jitterTrimPercentage = 0;
    // Clipping is off, so nothing is removed from the 150 queued packets.
    profile.jitterMaxExceededClipPerc = 0;
    // 150 packets of 160 samples, one every 20 ms of reader time.
    constexpr uint16_t kPackets = 150;
    constexpr uint64_t kPacketSamples = 160;

    struct Case {
        const char* name;
        uint64_t (*waitMs)(uint16_t seq);
        bool everyOtherUnplayed;  // even packets arrive while the talker has no output
    };
    struct Outcome {
        double jitterMs = 0;
        uint64_t minSamples = 0;
    };
    // Runs a single case: it feeds all packets, takes the jitter and the minimum, then plays one
    // packet to see which reader time it carries.
    const auto run = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Outcome out;
        auto p = make(profile);
        // The reader times start a second after the current clock, so the clock never has to go
        // back.
        const uint64_t start = group.steadyNowMs() + 1000;
        for (uint16_t seq = 1; seq <= kPackets; ++seq) {
            // Reader time for packet seq: 20 ms per packet after start, so packet 1 is at start
            // plus 20.
            const uint64_t readerMs = start + 20u * seq;
            // The engine clock is the reader time plus this case's processing delay; the processor
            // gets the reader time as the fourth argument of process.
            group.engine.setNowMs(static_cast<int64_t>(readerMs + c.waitMs(seq)));
            // In case (d), even packets arrive while output is off and odd ones while it is on, so
            // both intake paths record packets.
            p->setOutput(!(c.everyOtherUnplayed && seq % 2 == 0));
            const auto d = datagram(seq, seq * 160u, kUlaw, ulaw(160));
            EXPECT_EQ(p->process(d.data(), d.size(), nullptr, readerMs), IRP::rcQueued) << seq;
        }
        const auto s = p->getStatistics();
        out.jitterMs = s.jitterMs;
        out.minSamples = s.minSamples;
        p->setOutput(true);
        EXPECT_EQ(poll(*p, 160), 160u);
        // The first packet played carries its reader time, not the later processing time.
        EXPECT_EQ(p->getPlayingArrivalMs(), start + 20) << "the first packet plays with its reader's time";
        return out;
    };

    const Outcome atOnce = run({"(a) at once", [](uint16_t) -> uint64_t { return 0; }, false});
    // No delay at all means no jitter.
    EXPECT_NEAR(atOnce.jitterMs, 0.0, 0.01);
    // The minimum is then 320 samples, the 40 ms force-trim level at 8 samples per ms.
    EXPECT_EQ(atOnce.minSamples, 320u);
    for (const Case& c : std::vector<Case>{
             {"(b) 80 ms later", [](uint16_t) -> uint64_t { return 80; }, false},
             {"(d) 80 ms later, every other packet unplayed", [](uint16_t) -> uint64_t { return 80; }, true},
         }) {
        const Outcome o = run(c);
        // A constant 80 ms delay, on either path, leaves the jitter estimate within 1 ms of the
        // undelayed run.
        EXPECT_NEAR(o.jitterMs, atOnce.jitterMs, 1.0) << c.name;
        // The two checks allow the minimum to differ from the undelayed case by at most one
        // packet, 160 samples.
        EXPECT_LE(o.minSamples, atOnce.minSamples + kPacketSamples) << c.name;
        EXPECT_GE(o.minSamples + kPacketSamples, atOnce.minSamples) << c.name;
    }
    const Outcome growing = run({"(c) 2 ms later each", [](uint16_t seq) -> uint64_t { return 2u * seq; }, false});
    // A delay that grows by 2 ms a packet makes consecutive packets 2 ms uneven, so the estimate
    // is 2 ms.
    EXPECT_NEAR(growing.jitterMs, 2.0, 0.1);
}

TEST_F(InboundRtpProcessorTest, AQueueBuffersUntilReleasedAndRunsDryOnce) {
    auto p = make();
    // Release threshold: the 100 ms floor of a reset profile, 800 samples.
    for (uint16_t seq = 1; seq <= 5; seq++) {
        // The clock moves 20 ms per packet; with all five in, the queue reaches 800 samples.
        group.engine.advanceMs(20);
        ASSERT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
        // Polls return nothing until the fifth packet makes the queue 800 samples; from then on
        // they play.
        EXPECT_EQ(poll(*p, 160), seq < 5 ? 0u : 160u) << seq;
    }
    EXPECT_TRUE(p->getStatistics().queueReleased);
    // The remaining 640 samples empty the queue exactly, and that is not yet an underrun.
    EXPECT_EQ(poll(*p, 640), 640u);
    EXPECT_EQ(p->getStatistics().underruns, 0u);
    // Dry: one underrun, then buffering again.
    EXPECT_EQ(poll(*p, 160), 0u);
    EXPECT_EQ(p->getStatistics().underruns, 1u);
    EXPECT_FALSE(p->getStatistics().queueReleased);
    EXPECT_EQ(poll(*p, 160), 0u);
    EXPECT_EQ(poll(*p, 160), 0u);
    // Further dry polls while buffering again add no underruns.
    EXPECT_EQ(p->getStatistics().underruns, 1u);
    EXPECT_EQ(group.packetsOut(), 0u);
}

TEST_F(InboundRtpProcessorTest, LossIsCountedWhenPacketsArePlayed) {
    // Detailed logging must be on for the missing-packet line.
    ScopedEnv detailed("TESSAL_JB_LOG_DETAILED", "Y");
    struct Case {
        uint16_t first;
        uint16_t second;
        uint64_t lost;
    };
    // Each case is first, second and lost. The jump from 10 to 13 loses 11 and 12. From 10 to 11
    // nothing is lost. From 65535 to 2, once 65535 has played, the expected 0 matches the wrap
    // test below, where a number past the wrap starts a new spurt.
    for (const Case& c : std::vector<Case>{{10, 13, 2}, {10, 11, 0}, {65535, 2, 0}}) {
        SCOPED_TRACE(c.second);
        auto p = make();
        // 800-sample packets reach the release level, so each packet plays in the poll that
        // follows it.
        ASSERT_EQ(feed(*p, datagram(c.first, 8000, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(poll(*p, 800), 800u);
        ASSERT_EQ(feed(*p, datagram(c.second, 8800, kUlaw, ulaw(800))), IRP::rcQueued);
        EXPECT_EQ(poll(*p, 800), 800u);
        // Loss is counted as the packets are played, since u-law gaps get no concealment here.
        EXPECT_EQ(p->getStatistics().packetsLost, c.lost);
    }
    // Only the first case logs its missing packets, so each line appears once.
    EXPECT_EQ(log.matching("last_seq=10 current_seq=13 missing=2").size(), 1u);
    EXPECT_EQ(log.countContaining(ILogger::Warning, "#JB# missing_packets"), 1u);
}

TEST_F(InboundRtpProcessorTest, TheLastReportedStatisticsStayAsMarked) {
    auto p = make();
    ASSERT_EQ(feed(*p, datagram(10, 8000, kUlaw, ulaw(800))), IRP::rcQueued);
    // Until a report is marked, the last reported statistics are all zero.
    EXPECT_EQ(p->getLastReportedStatistics().packetsReceived, 0u) << "nothing reported yet";
    // Takes a snapshot now: one packet received and 800 samples queued.
    p->markStatisticsReported();
    ASSERT_EQ(feed(*p, datagram(11, 8800, kUlaw, ulaw(800))), IRP::rcQueued);
    const auto reported = p->getLastReportedStatistics();
    // The snapshot stays as taken; the later packet shows only in the live statistics.
    EXPECT_EQ(reported.packetsReceived, 1u);
    EXPECT_EQ(reported.samplesInQueue, 800u);
    EXPECT_EQ(p->getStatistics().packetsReceived, 2u);
}

TEST_F(InboundRtpProcessorTest, PlayoutCopiesMixesMutesAndSilences) {
    const auto payload = ulaw(800, 3);
    std::vector<int16_t> decoded(800);
    // A reference decode of the same bytes, to compare against what the processor delivers.
    G711::decodeUlaw(800, payload.data(), decoded.data());

    auto p = make();
    p->setNotify(true);
    ASSERT_EQ(feed(*p, datagram(1, 800, kUlaw, payload)), IRP::rcQueued);
    std::vector<int16_t> out;
    // The first 300 samples are copied unchanged.
    EXPECT_EQ(poll(*p, 300, &out), 300u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), decoded.begin()));

    // Mixed on top of what the buffer holds.
    std::vector<int16_t> mixed(100, 1);
    // With mixing on, samples 300 to 399 are added onto the 1s already there and clamped to the
    // 16-bit range.
    EXPECT_EQ(p->pollSourceAudio(mixed.data(), 100, true), 100u);
    for (size_t i = 0; i < 100; i++) {
        EXPECT_EQ(mixed[i], std::clamp(decoded[300 + i] + 1, -32768, 32767));
    }

    // Muted by a specializer: zeros written, nothing added.
    p->setMutedBySpecializer(true);
    std::vector<int16_t> zeros(100, 5);
    // Muted while not mixing: zeros are written and the 100 samples, 400 to 499, are counted as
    // delivered.
    EXPECT_EQ(p->pollSourceAudio(zeros.data(), 100, false), 100u);
    EXPECT_EQ(zeros, std::vector<int16_t>(100, 0));
    std::vector<int16_t> untouched(100, 5);
    // Muted while mixing: the buffer is left alone, but samples 500 to 599 are still consumed.
    EXPECT_EQ(p->pollSourceAudio(untouched.data(), 100, true), 100u);
    EXPECT_EQ(untouched, std::vector<int16_t>(100, 5));
    p->setMutedBySpecializer(false);

    // Silenced: the samples go, nothing is delivered.
    p->setSilenced(true);
    std::vector<int16_t> silent(100, 5);
    // Silenced: samples 600 to 699 are consumed, nothing is written, and 0 is returned.
    EXPECT_EQ(p->pollSourceAudio(silent.data(), 100, false), 0u);
    EXPECT_EQ(silent, std::vector<int16_t>(100, 5));
    p->setSilenced(false);
    // Only the last 100 samples, 700 to 799, remain.
    EXPECT_EQ(poll(*p, 200, &out), 100u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, decoded.begin() + 700));
    // The calls consumed 300, 100, 100, 100, 100 and 100 samples, 800 in all, which matches the
    // group being told of every consumed sample, muted and silenced ones included.
    EXPECT_EQ(group.polledSamples, 800u);
}

TEST_F(InboundRtpProcessorTest, MixParametersComeFromARuleOrTheGroup) {
    auto p = make();
    bool muted = false;
    int32_t l = 0, r = 0, g = 0;
    // With no rule in force, the levels come from the group state.
    group.groupState.leftPercent = 50;
    group.groupState.rightPercent = 60;
    group.groupState.gainPercent = 7;
    group.groupState.transmitting = true;
    // The group is transmitting and is not full duplex, so the source is muted.
    p->getSourceMixParameters(muted, l, r, g);
    EXPECT_TRUE(muted);
    EXPECT_EQ(l, 50);
    EXPECT_EQ(r, 60);
    EXPECT_EQ(g, 7);
    group.groupState.fullDuplex = true;
    // Full duplex lets the source be heard while the group transmits.
    p->getSourceMixParameters(muted, l, r, g);
    EXPECT_FALSE(muted);
    group.groupState.rxMuted = true;
    // A muted group receive overrides full duplex.
    p->getSourceMixParameters(muted, l, r, g);
    EXPECT_TRUE(muted);
    group.ruleApplies = true;
    // A rule, once it applies, replaces the group's levels with its own.
    p->getSourceMixParameters(muted, l, r, g);
    EXPECT_EQ(l, 10);
    EXPECT_EQ(r, 20);
    EXPECT_EQ(g, 30);
}

// ---------------------------------------------------------------------------
// Trim, release and removal
// ---------------------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, AQueueOneSampleOverTheHardLimitLosesItsOldestSample) {
    Profile profile;
    // 100 ms is 800 samples at 8000 Hz.
    profile.jitterMaxMs = 100;  // hard limit 800 samples
    auto p = make(profile);
    const auto first = ulaw(400, 1);
    std::vector<int16_t> decoded(400);
    G711::decodeUlaw(400, first.data(), decoded.data());
    // The first packet fills 400 samples, so the hard limit is not reached.
    ASSERT_EQ(feed(*p, datagram(1, 400, kUlaw, first)), IRP::rcQueued);
    EXPECT_EQ(p->getStatistics().samplesTrimmed, 0u);
    // A 401-sample packet makes 801 samples, one over the limit.
    ASSERT_EQ(feed(*p, datagram(2, 801, kUlaw, ulaw(401, 2))), IRP::rcQueued);
    const auto s = p->getStatistics();
    // Exactly one sample, the oldest, is dropped, and the queue is released at once.
    EXPECT_EQ(s.samplesTrimmed, 1u);
    EXPECT_EQ(s.samplesInQueue, 800u);
    EXPECT_TRUE(s.queueReleased);
    EXPECT_EQ(log.count(ILogger::Warning, p->getTag(),
                        "jitter buffer overflow detected - forcing trim & release (1 since the last report)"),
              1u);
    std::vector<int16_t> out;
    EXPECT_EQ(poll(*p, 399, &out), 399u);
    // Playback starts at sample 1 of the first packet, because sample 0 was trimmed.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), decoded.begin() + 1));
}

// A group's profile takes any 32-bit value: negative depths count as 0 (the
// queue is released at once) and a minimum above the maximum wins. Either way
// the levels stay in order and the audio plays out.
TEST_F(InboundRtpProcessorTest, NegativeOrCrossedJitterSettingsStillPlayOut) {
    Profile negative;
    // Every jitter setting is set to -1.
    for (int32_t* setting :
         {&negative.jitterMaxMs, &negative.jitterMinMs, &negative.jitterMaxFactor, &negative.jitterTrimPercentage,
          &negative.jitterUnderrunReductionThresholdMs, &negative.jitterUnderrunReductionAger,
          &negative.jitterForceTrimAtMs, &negative.jitterMaxTrimMs, &negative.jitterMaxExceededClipPerc,
          &negative.jitterMaxExceededClipHangMs}) {
        *setting = -1;
    }
    Profile crossed;
    // A 400 ms minimum with a 100 ms maximum; the minimum wins.
    crossed.jitterMinMs = 400;
    crossed.jitterMaxMs = 100;
    struct Case {
        const char* name;
        const Profile& profile;
        uint64_t release;  // samples before the first playout
    };
    for (const Case& c :
         std::vector<Case>{{"every jitter setting -1", negative, 0}, {"min above max", crossed, 3200}}) {
        SCOPED_TRACE(c.name);
        auto p = make(c.profile);
        EXPECT_EQ(p->getStatistics().releaseSamples, c.release);
        size_t played = 0;
        for (uint16_t seq = 1; seq <= 40; seq++) {
            group.engine.advanceMs(20);
            // Forty 160-sample packets, 20 ms apart, each with a different seed.
            ASSERT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160, static_cast<uint8_t>(seq)))), IRP::rcQueued);
            played += poll(*p, 160);
            const auto s = p->getStatistics();
            // Whatever the settings, the release level never goes above the minimum.
            EXPECT_LE(s.releaseSamples, s.minSamples) << seq;
        }
        EXPECT_GT(played, 0u);
        // Destroying the processor must return every queued packet to the pool.
        p.reset();
        EXPECT_EQ(group.packetsOut(), 0u);
    }
}

TEST_F(InboundRtpProcessorTest, PercentageTrimAimsAtTheModesTarget) {
    // Polls of 40 samples give opt = 80; with a 20 ms floor min = 160 and
    // max = 1280. Packets of 160 samples arrive every 20 ms (no jitter).
    // With a maximum factor of 0 the maximum is below the minimum, and the
    // standard mode aims at the minimum.
    struct Case {
        uint32_t mode;
        int32_t maxFactor;
        uint16_t packets;
        uint64_t trimmed;  // by the last packet only
    };
    // Each case is mode, maximum factor, packet count and samples trimmed. Low latency trims 24 of
    // 320 samples at the second packet. Standard with factor 8 trims 72 of 800 at the fifth.
    // Standard with factor 0 trims 16 of 320 at the second.
    for (const Case& c : std::vector<Case>{
             {Profile::jmLowLatency, 8, 2, 24}, {Profile::jmStandard, 8, 5, 72}, {Profile::jmStandard, 0, 2, 16}}) {
        SCOPED_TRACE(testing::Message() << c.mode << " factor " << c.maxFactor);
        Profile profile = profileWith(c.mode);
        profile.jitterMinMs = 20;
        profile.jitterMaxFactor = c.maxFactor;
        // Clipping is off, so percentage trimming alone removes samples.
        profile.jitterMaxExceededClipPerc = 0;
        auto p = make(profile);
        // Ten dry polls of 40 samples set the optimal level to 80 before any packet arrives.
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(poll(*p, 40), 0u);
        }
        for (uint16_t seq = 1; seq <= c.packets; seq++) {
            group.engine.advanceMs(20);
            ASSERT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
            // Trimming happens only at the last packet of each case, never before it.
            if (seq < c.packets) {
                EXPECT_EQ(p->getStatistics().samplesTrimmed, 0u) << seq;
            }
        }
        const auto s = p->getStatistics();
        EXPECT_EQ(s.optimalSamples, 80u);
        EXPECT_EQ(s.minSamples, 160u);
        EXPECT_EQ(s.samplesTrimmed, c.trimmed);
        // Nothing has been played, so the queue holds what arrived minus what was trimmed.
        EXPECT_EQ(s.samplesInQueue, 160u * c.packets - c.trimmed);
    }
}

// A talker's packets that reached the group 20 ms apart over the backlog's
// time and were all processed at its end (the engine's queue was behind), then
// polled. With a lateness bound (a bridged talker's), in every mode, a poll
// that finds the oldest packet past the bound first sheds every packet past
// it and the older ones beyond the release threshold: what plays is within
// the bound. Shed samples count as trimmed, not as lost. Without a bound, or
// with the backlog within it, the queue stays whole.
TEST_F(InboundRtpProcessorTest, APollCutsAQueuePastItsLatenessBoundBack) {
    struct Case {
        const char* what;
        uint32_t mode;
        uint64_t boundMs;  // 0: none
        uint16_t packets;  // 20 ms each
        bool shed;
    };
    // Each case is description, mode, bound in ms, packet count and whether samples are shed. 125
    // packets at 20 ms make 2500 ms of backlog and 75 make 1500 ms; the bound is 2000 ms, or none.
    for (const Case& c : std::vector<Case>{
             {"release on tx end, 2.5 s behind a 2 s bound", Profile::jmReleaseOnTxEnd, 2000, 125, true},
             {"standard, 2.5 s behind a 2 s bound", Profile::jmStandard, 2000, 125, true},
             {"low latency, 2.5 s behind a 2 s bound", Profile::jmLowLatency, 2000, 125, true},
             {"release on tx end, 2.5 s behind, no bound", Profile::jmReleaseOnTxEnd, 0, 125, false},
             {"release on tx end, 1.5 s behind a 2 s bound", Profile::jmReleaseOnTxEnd, 2000, 75, false},
         }) {
        SCOPED_TRACE(c.what);
        Profile profile = profileWith(c.mode);
        profile.jitterMinMs = 20;
        // The queue's own trimming stays out of it.
        profile.jitterTrimPercentage = 0;
        profile.jitterMaxExceededClipPerc = 0;
        auto p = make(profile);
        // Zero means no bound.
        p->setLatenessBoundMs(c.boundMs);
        const uint64_t start = group.steadyNowMs();
        // The clock is set to the end of the backlog before any packet is processed, so all of
        // them are processed late.
        group.engine.setNowMs(static_cast<int64_t>(start + 20u * c.packets));
        for (uint16_t seq = 1; seq <= c.packets; ++seq) {
            const auto d = datagram(seq, seq * 160u, kUlaw, ulaw(160));
            // Packet seq reached the group at start plus 20 times (seq minus 1), so packet 1
            // carries start itself.
            ASSERT_EQ(p->process(d.data(), d.size(), nullptr, start + 20u * (seq - 1)), IRP::rcQueued) << seq;
        }
        ASSERT_EQ(p->getStatistics().samplesInQueue, 160u * c.packets);
        // The poll is where shedding happens.
        EXPECT_GT(poll(*p, 160), 0u);
        const auto s = p->getStatistics();
        const uint64_t playing = p->getPlayingArrivalMs();
        if (c.shed) {
            // The packet now playing arrived no more than the bound before now.
            EXPECT_LE(group.steadyNowMs() - playing, c.boundMs) << "what plays is within the bound";
            // The release threshold here: 80 ms (a jitter of 20 ms and the
            // 60 ms of a poll period not yet known).
            EXPECT_LT(s.samplesInQueue, 640u) << "cut back to the release threshold";
            // Every sample is accounted for: trimmed, still queued, or the 160 just played.
            EXPECT_EQ(s.samplesTrimmed + s.samplesInQueue + 160, 160u * c.packets);
        } else {
            // No shedding: the first packet plays and the rest stay queued.
            EXPECT_EQ(playing, start) << "the first packet plays";
            EXPECT_EQ(s.samplesTrimmed, 0u);
            EXPECT_EQ(s.samplesInQueue, 160u * (c.packets - 1));
        }
        // Shedding counts as trimming, so the jump to the packet that plays is not counted as
        // loss.
        EXPECT_EQ(s.packetsLost, 0u) << "the packet played follows the last one shed";
        EXPECT_EQ(s.underruns, 0u);
        p.reset();
        EXPECT_EQ(group.packetsOut(), 0u);
    }
    // At least one case logs that the 2000 ms bound was passed.
    EXPECT_GE(log.countContaining(ILogger::Warning, "jitter buffer held audio past its lateness bound of 2000 ms"), 1u);
}

TEST_F(InboundRtpProcessorTest, AQueueLongAboveItsClipLevelIsClipped) {
    Profile profile;
    profile.jitterMinMs = 20;
    profile.jitterTrimPercentage = 0;
    // The hang means the queue must stay above the clip level for 100 ms before it is cut.
    profile.jitterMaxExceededClipPerc = 10;  // clip level 1408 with max 1280
    profile.jitterMaxExceededClipHangMs = 100;
    auto p = make(profile);
    // Dry polls of 40 samples give an optimal level of 80; with the 20 ms floor, the minimum is
    // 160 and the maximum 1280.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(poll(*p, 40), 0u);
    }
    // After packet 9, the queue holds 1440 samples, above 1408; packets 10 to 13 bring it to 2080,
    // 80 ms later.
    for (uint16_t seq = 1; seq <= 13; seq++) {
        group.engine.advanceMs(20);
        ASSERT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
    }
    // Above the level since packet 9, 80 ms ago.
    EXPECT_EQ(p->getStatistics().samplesTrimmed, 0u);
    group.engine.advanceMs(20);
    // Packet 14 makes 2240 samples after 100 ms above the level, and the clip happens now.
    ASSERT_EQ(feed(*p, datagram(14, 14 * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
    const auto s = p->getStatistics();
    EXPECT_EQ(s.maxSamples, 1280u);
    EXPECT_EQ(s.samplesTrimmed, 1520u);
    // 2240 minus the 1520 clipped leaves 720.
    EXPECT_EQ(s.samplesInQueue, 720u);
    EXPECT_EQ(log.count(ILogger::Warning, p->getTag(),
                        "samples in queue of 2240 significantly exceeds max of 1280, should clip 1520 samples "
                        "(1 since the last report)"),
              1u);
}

TEST_F(InboundRtpProcessorTest, ContinuousPlayoutForgivesUnderruns) {
    Profile profile = profileWith(Profile::jmReleaseOnTxEnd);
    // 40 ms of continuous playout lowers the countdown by one; an ager of 2 means two steps
    // forgive one underrun.
    profile.jitterUnderrunReductionThresholdMs = 40;
    profile.jitterUnderrunReductionAger = 2;
    auto p = make(profile);
    uint16_t seq = 1;
    auto feedPackets = [&](int n) {
        for (int i = 0; i < n; i++, seq++) {
            ASSERT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
        }
    };
    // Five packets reach the 800-sample release level and are all played; the next poll runs dry.
    feedPackets(5);
    EXPECT_EQ(poll(*p, 800), 800u);
    EXPECT_EQ(poll(*p, 160), 0u);
    EXPECT_EQ(p->getStatistics().underruns, 1u);
    // Ten packets, 1600 samples, give steady playout from here on.
    feedPackets(10);
    // 20 ms, then 40 ms of playout (the threshold: the countdown drops to 1),
    // then 60 ms (it reaches 0: one underrun forgiven).
    EXPECT_EQ(poll(*p, 160), 160u);
    EXPECT_EQ(poll(*p, 160), 160u);
    EXPECT_EQ(p->getStatistics().underruns, 1u);
    EXPECT_EQ(poll(*p, 160), 160u);
    // After 60 ms of playout, the countdown reaches 0 and the underrun is taken back.
    EXPECT_EQ(p->getStatistics().underruns, 0u);
}

TEST_F(InboundRtpProcessorTest, EndOfTransmissionReleasesAtOnceAndDrains) {
    auto p = make();
    // 160 samples are well below the 800 release level.
    ASSERT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    EXPECT_FALSE(p->getStatistics().queueReleased);
    bool flags[IRP::kOutFlagCount];
    ASSERT_EQ(
        feed(*p, datagram(2, 320, kUlaw, ulaw(160), false, extension(GroupRtpHeaderExtension::kFlagEnd, 0)), flags),
        IRP::rcQueued);
    EXPECT_TRUE(flags[IRP::ofEndOfTransmission]);
    EXPECT_TRUE(p->getStatistics().queueReleased);
    // 320 samples are queued, so the first poll of 200 is filled in full.
    EXPECT_EQ(poll(*p, 200), 200u);
    EXPECT_TRUE(group.drained.empty());
    // The remaining 120 samples empty the queue, and this drain is reported once with this SSRC.
    EXPECT_EQ(poll(*p, 200), 120u);
    EXPECT_EQ(group.drained, std::vector<uint32_t>({kSsrc}));
    EXPECT_EQ(poll(*p, 200), 0u);
    // A further empty poll does not report the drain again.
    EXPECT_EQ(group.drained.size(), 1u);
}

TEST_F(InboundRtpProcessorTest, ASilentReleaseOnTxEndQueuePlaysOutBeforeRemoval) {
    auto p = make();
    // Only a processor a speaker polls is held back for playout.
    p->setRegisteredWithSpeaker(true);
    ASSERT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    const uint64_t now = group.steadyNowMs();
    // 100 ms after the last packet, it is neither removable nor released.
    EXPECT_FALSE(p->isReadyForRemoval(now + 100));
    EXPECT_FALSE(p->getStatistics().queueReleased);
    // Past 500 ms this call releases the queued audio, but still refuses removal because audio
    // remains.
    EXPECT_FALSE(p->isReadyForRemoval(now + 501));
    EXPECT_TRUE(p->getStatistics().queueReleased);
    EXPECT_EQ(poll(*p, 160), 160u);
    // Once the queue has played out, the processor may be removed.
    EXPECT_TRUE(p->isReadyForRemoval(now + 502));

    // Other modes, or a processor no speaker polls, go at once.
    auto standard = make(Profile());
    standard->setRegisteredWithSpeaker(true);
    ASSERT_EQ(feed(*standard, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    // The default profile is not jmReleaseOnTxEnd, so it is removable at once.
    EXPECT_TRUE(standard->isReadyForRemoval(now + 501));
    auto unregistered = make();
    ASSERT_EQ(feed(*unregistered, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    // Not registered with a speaker, so nobody would play its audio; it is removable at once.
    EXPECT_TRUE(unregistered->isReadyForRemoval(now + 501));
}

TEST_F(InboundRtpProcessorTest, InactivityLimitsDependOnTheHeaderExtension) {
    auto plain = make();
    ASSERT_EQ(feed(*plain, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    const uint64_t now = group.steadyNowMs();
    // 500 ms of silence is not yet beyond the limit; 501 ms is.
    EXPECT_FALSE(plain->isInactiveBeyond(now + 500, 1));
    EXPECT_TRUE(plain->isInactiveBeyond(now + 501, 1));
    // With 2 as the second argument, 1000 ms is not yet beyond; the limit scales by 2.
    EXPECT_FALSE(plain->isInactiveBeyond(now + 1000, 2));

    Profile profile = profileWith(Profile::jmReleaseOnTxEnd);
    // Talkers that carry the header extension get this longer limit.
    profile.signalledInboundProcessorInactivityMs = 2000;
    auto signalled = make(profile);
    // Only this packet carries the extension; it is what makes the 2000 ms limit apply.
    ASSERT_EQ(feed(*signalled, datagram(1, 160, kUlaw, ulaw(160), false, extension(0, 0, "x"))), IRP::rcQueued);
    EXPECT_FALSE(signalled->isInactiveBeyond(now + 2000, 1));
    // The limit is 2000 ms, exactly as for the plain talker's 500.
    EXPECT_TRUE(signalled->isInactiveBeyond(now + 2001, 1));
}

// ---------------------------------------------------------------------------
// Mended faults
// ---------------------------------------------------------------------------

TEST_F(InboundRtpProcessorTest, ExtensionFieldsAreReadOnlyInsideTheAnnouncedLength) {
    auto p = make();
    // One word whose content flags announce every field, nothing behind it:
    // an exact-size heap copy lets the address sanitizer see an overread.
    std::vector<uint8_t> ext = {0x00, 0x00, 0x01, 0x0F};
    // No payload follows the extension, so the datagram ends where the extension's one announced
    // word ends.
    const auto d = datagram(1, 160, kUlaw, {}, false, ext);
    // The copy has exactly the datagram's size, so any read past the end leaves the allocation.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    std::memcpy(exact.get(), d.data(), d.size());
    // The packet is refused for having no payload, and the alias stays blank.
    EXPECT_EQ(p->process(exact.get(), d.size(), nullptr), IRP::rcNoPayload);
    EXPECT_TRUE(p->getTalker().isAliasBlank());

    // With a payload behind it the payload is not taken for an alias.
    EXPECT_EQ(feed(*p, datagram(2, 320, kUlaw, std::vector<uint8_t>(16, 'A'), false, ext)), IRP::rcQueued);
    // The 16 payload bytes must not be read as an alias, since they lie beyond the announced
    // length.
    EXPECT_TRUE(p->getTalker().isAliasBlank());
    // The test expects the talker's priority to be 1 after this packet.
    EXPECT_EQ(p->getTalker().priority, 1);
}

TEST_F(InboundRtpProcessorTest, EachTalkerWritesItsOwnPacketLog) {
    TestSupport::ScratchDirectory dir;
    ASSERT_FALSE(dir.path().empty());
    // The base path; each talker adds a dash and its SSRC in decimal.
    const std::string base = dir.file("rtp");
    // Must be in scope before make, because the processor reads it at construction.
    ScopedEnv csv("TESSAL_RTP_CSV_LOG_BASE_NAME", base.c_str());
    {
        auto a = make(profileWith(Profile::jmReleaseOnTxEnd), 1111);
        auto b = make(profileWith(Profile::jmReleaseOnTxEnd), 2222);
        for (uint16_t i = 0; i < 3; i++) {
            // Talker a's packets carry no marker; b's first packet carries one, so the files tell
            // them apart.
            ASSERT_EQ(feed(*a, datagram(10 + i, 160u * (i + 1), kUlaw, ulaw(160), false, {}, 1111)), IRP::rcQueued);
            ASSERT_EQ(feed(*b, datagram(20 + i, 160u * (i + 1), kUlaw, ulaw(160), i == 0, {}, 2222)), IRP::rcQueued);
        }
    }
    // Reads a log file: it checks the header, then collects the marker and sequence columns of
    // each row as "marker:seq", or the whole line if a row is malformed.
    auto sequences = [](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "wallclock,wallclock_delta,jitter,marker,seq,ts");
        std::vector<std::string> seqs;
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::stringstream ss(line);
            std::string cell;
            while (std::getline(ss, cell, ',')) {
                cells.push_back(cell);
            }
            EXPECT_EQ(cells.size(), 6u);
            // Columns 3 and 4 are the marker and the sequence number.
            seqs.push_back(cells.size() == 6 ? cells[3] + ":" + cells[4] : line);
        }
        return seqs;
    };
    EXPECT_EQ(sequences(base + "-1111"), std::vector<std::string>({"0:10", "0:11", "0:12"}));
    EXPECT_EQ(sequences(base + "-2222"), std::vector<std::string>({"1:20", "0:21", "0:22"}));
    // One info line per processor names its file.
    EXPECT_EQ(log.countContaining(ILogger::Info, "logging rtp packets to csv file ["), 2u);
}

TEST_F(InboundRtpProcessorTest, ARepeatOfTheLastPlayedPacketIsADuplicate) {
    auto p = make();
    // 800 samples, so a single poll plays the whole packet.
    const auto d = datagram(5, 4000, kUlaw, ulaw(800));
    ASSERT_EQ(feed(*p, d), IRP::rcQueued);
    EXPECT_EQ(poll(*p, 800), 800u);
    // Played, the packet is still known: an exact repeat is a duplicate, not late.
    EXPECT_EQ(feed(*p, d), IRP::rcDuplicate);
    EXPECT_EQ(p->getStatistics().packetsDiscarded, 1u);
    EXPECT_EQ(p->getStatistics().samplesInQueue, 0u);
    // Nothing was queued from the repeat.
    EXPECT_EQ(poll(*p, 800), 0u);
}

// ---------------------------------------------------------------------------
// Timeline, zombies, live count, attacher
// ---------------------------------------------------------------------------

// Packets numbered across the wrap from 65535 to 0 while the queue fills play
// in the order they were sent, whatever order they arrive in; once playing, a
// jump back across the wrap starts a new talk spurt.
TEST_F(InboundRtpProcessorTest, SequenceNumbersWrappingWhileTheQueueFillsKeepTheirOrder) {
    // With concealment off, early packets leave gaps that the late ones fill, instead of meeting
    // concealment frames.
    ScopedEnv plcOff("TESSAL_PLC", "N");
    struct Case {
        const char* name;
        std::vector<uint16_t> arrival;
    };
    // The sending order crosses the wrap: 65533, 65534, 65535, 0, 1.
    const std::vector<uint16_t> sent = {65533, 65534, 65535, 0, 1};
    for (const Case& c : std::vector<Case>{{"in order", {65533, 65534, 65535, 0, 1}},
                                           {"zero early", {65533, 0, 65534, 65535, 1}},
                                           {"reversed", {1, 0, 65535, 65534, 65533}}}) {
        SCOPED_TRACE(c.name);
        // The default profile releases at 800 samples, which is all five packets.
        auto p = make(Profile());
        for (uint16_t seq : c.arrival) {
            // Each packet's samples carry its place in the sending order.
            const size_t place = static_cast<size_t>(std::find(sent.begin(), sent.end(), seq) - sent.begin());
            const uint32_t ts = 1000u + 160u * static_cast<uint32_t>(place);
            // Place 0 is encoded at 1000, place 4 at 5000, one constant value per packet.
            std::vector<uint8_t> payload(160, G711::linearToUlaw(static_cast<int16_t>(1000 * (place + 1))));
            ASSERT_EQ(feed(*p, datagram(seq, ts, kUlaw, payload)), IRP::rcQueued) << seq;
        }
        std::vector<int16_t> out;
        // The five packets, 800 samples in all, play in a single poll.
        ASSERT_EQ(poll(*p, 800, &out), 800u);
        for (size_t place = 0; place < sent.size(); ++place) {
            const int expected = 1000 * static_cast<int>(place + 1);
            // The middle sample of each 160-sample block avoids the block edges; a tolerance of an
            // eighth absorbs u-law's coarse steps.
            EXPECT_NEAR(out[place * 160 + 80], expected, expected / 8) << "packet " << sent[place];
        }
    }

    // Played up to 65535: packet 1 comes after the wrap and starts afresh.
    auto p = make(Profile());
    // The loop runs until seq wraps to 0, so it feeds 65531 to 65535: five packets, 800 samples.
    for (uint16_t seq = 65531; seq != 0; ++seq) {
        ASSERT_EQ(feed(*p, datagram(seq, 1000u + 160u * (seq - 65531u), kUlaw, ulaw(160))), IRP::rcQueued);
    }
    // All five are played, so the last played number is 65535.
    ASSERT_EQ(poll(*p, 800), 800u);
    // The timestamp 1960 is 1000 plus 160 times 6, continuing the timeline, yet the number 1 after
    // 65535 starts a new spurt.
    ASSERT_EQ(feed(*p, datagram(1, 1960, kUlaw, ulaw(160))), IRP::rcQueued);
    EXPECT_GE(log.countContaining(ILogger::Debug, "new talk spurt based on range difference"), 1u);
    // Only the new packet is queued.
    EXPECT_EQ(p->getStatistics().samplesInQueue, 160u);
}

// A playout that ran a while without running dry reports the levels it
// settled on, once, and again only when they changed and a second passed;
// until then it reports nothing.
TEST_F(InboundRtpProcessorTest, ASettledPlayoutReportsItsLevels) {
    Profile profile;
    // A low floor lets the levels follow the polls and underruns rather than the floor.
    profile.jitterMinMs = 20;  // the levels follow the polls and the underruns
    auto p = make(profile);
    uint16_t seq = 0;
    // One step moves the clock 20 ms, feeds the next packet if asked, and polls 160 samples.
    auto step = [&](bool withPacket) {
        group.engine.advanceMs(20);
        ++seq;
        if (withPacket) {
            EXPECT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
        }
        return poll(*p, 160);
    };
    size_t fullPolls = 0;
    // Stops one full poll short of kPollsToSettle.
    while (fullPolls + 1 < IRP::kPollsToSettle) {
        fullPolls += step(true) == 160u ? 1 : 0;
        ASSERT_LT(seq, 1000u);
    }
    // Nothing is reported before the playout has settled.
    EXPECT_TRUE(group.reportedHints.empty()) << "not settled yet";
    // The next full poll settles the playout, and exactly one report follows.
    ASSERT_EQ(step(true), 160u);
    ASSERT_EQ(group.reportedHints.size(), 1u);
    const auto s = p->getStatistics();
    // The report carries the levels the statistics show at that moment.
    EXPECT_EQ(group.reportedHints[0].releaseSamples, s.releaseSamples);
    EXPECT_EQ(group.reportedHints[0].minSamples, s.minSamples);
    EXPECT_GT(s.releaseSamples, 0u);

    // A hundred more steady steps leave the levels unchanged, so no new report is sent.
    for (int i = 0; i < 100; ++i) {
        step(true);
    }
    EXPECT_EQ(group.reportedHints.size(), 1u) << "steady levels are not reported again";
    // Running dry raises the levels: reported at once, a second after the last.
    while (p->getStatistics().underruns == 0) {
        step(false);
        ASSERT_LT(seq, 2000u);
    }
    // Twenty full steps are 400 ms of clock time; per the expectation, they are enough for the
    // second report.
    for (int i = 0; i < 20; ++i) {
        step(true);
    }
    ASSERT_EQ(group.reportedHints.size(), 2u);
    EXPECT_GT(group.reportedHints[1].minSamples, group.reportedHints[0].minSamples);
}

// A processor started from a group's hints buffers to the reported release
// threshold and keeps at least the reported minimum until its own playout has
// settled; started from (0, 0) it starts from the built-in levels.
TEST_F(InboundRtpProcessorTest, StartHintsHoldUntilThePlayoutSettles) {
    // The release level first, then the minimum, as the checks below read them.
    const IRP::_JitterBufferHints_t hints{1200, 6400};
    auto seeded = make(Profile(), kSsrc, hints);
    // kSsrc + 1 keeps the two processors' SSRCs apart; plain starts from the all-zero hints.
    auto plain = make(Profile(), kSsrc + 1);
    // The processor hands back the hints it was built with.
    EXPECT_EQ(seeded->getStartHints(), hints);
    ASSERT_EQ(feed(*seeded, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    ASSERT_EQ(feed(*plain, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    EXPECT_EQ(seeded->getStatistics().releaseSamples, 1200u);
    EXPECT_EQ(seeded->getStatistics().minSamples, 6400u);
    EXPECT_EQ(plain->getStatistics().releaseSamples, 800u);
    // Without hints the built-in levels apply: 800 to release, 4800 minimum.
    EXPECT_EQ(plain->getStatistics().minSamples, 4800u);

    // Buffered to 1200 samples before the first sample plays.
    uint16_t seq = 1;
    size_t buffered = 160;
    // Each failed poll adds one packet; playback starts once the queue holds at least 1200
    // samples.
    while (poll(*seeded, 160) == 0) {
        group.engine.advanceMs(20);
        ++seq;
        ASSERT_EQ(feed(*seeded, datagram(seq, seq * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
        buffered += 160;
        ASSERT_LT(seq, 100u);
    }
    // 1280 is the first multiple of 160 not below 1200: eight packets.
    EXPECT_EQ(buffered, 1280u);

    // Settled, its own levels count.
    for (uint32_t i = 0; i < IRP::kPollsToSettle + 5; ++i) {
        group.engine.advanceMs(20);
        ++seq;
        ASSERT_EQ(feed(*seeded, datagram(seq, seq * 160u, kUlaw, ulaw(160))), IRP::rcQueued);
        ASSERT_EQ(poll(*seeded, 160), 160u);
    }
    // Once settled, its own levels replace the hints: release returns to 800 and the minimum drops
    // below 6400.
    EXPECT_EQ(seeded->getStatistics().releaseSamples, 800u);
    EXPECT_LT(seeded->getStatistics().minSamples, 6400u);
}

// Without output the processor decodes and queues nothing, yet tracks its
// talker, flags accepted audio and stays removable; a timeline still gets
// the decoded audio.
TEST_F(InboundRtpProcessorTest, WithoutOutputNothingIsQueuedButTheTalkerIsTracked) {
    FakeTimeline timeline;
    // Runs without a timeline first and then with one, since only the second needs decoding.
    for (bool withTimeline : {false, true}) {
        SCOPED_TRACE(withTimeline);
        auto p = make();
        p->setOutput(false);
        p->setRegisteredWithSpeaker(true);
        if (withTimeline) {
            // 0 is passed as the second argument here.
            p->setTimeline(&timeline, 0);
        }
        for (uint16_t seq = 1; seq <= 3; ++seq) {
            bool flags[IRP::kOutFlagCount];
            ASSERT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160), false, extension(0, 4, "frank")), flags),
                      IRP::rcQueued);
            // Accepted audio is still flagged as queued, though nothing is held.
            EXPECT_TRUE(flags[IRP::ofQueued]);
            // The priority from the extension changes only on the first packet.
            EXPECT_EQ(flags[IRP::ofPriorityChanged], seq == 1);
        }
        const auto s = p->getStatistics();
        EXPECT_EQ(s.packetsReceived, 3u);
        // Nothing is decoded into the queue while output is off.
        EXPECT_EQ(s.samplesInQueue, 0u);
        EXPECT_EQ(poll(*p, 160), 0u);
        EXPECT_EQ(p->getTalker().priority, 4);
        EXPECT_EQ(group.packetsOut(), 0u);
        // Far in the future, yet removable, since it holds nothing to play.
        EXPECT_TRUE(p->isReadyForRemoval(group.steadyNowMs() + 600000));
        if (withTimeline) {
            ASSERT_FALSE(group.events.empty());
            // The timeline gets the three packets' decoded audio, 160 samples each.
            EXPECT_EQ(group.events.back()->audioSamples, 480u);
        }
    }
}

// A processor given a voice-activity detector flags when its talker's voice
// comes and, after the detector's hang, goes.
TEST_F(InboundRtpProcessorTest, AVoiceActivityDetectorFlagsVoiceComingAndGoing) {
    // A detector backend whose answer follows a bool the test flips.
    class Scripted : public AudioUtils::IVoiceDetectorBackend {
    public:
        explicit Scripted(const bool& voiced) : _voiced(voiced) {}
        int setMode(int) override { return 0; }
        int setSampleRate(int) override { return 0; }
        int process(const int16_t*, size_t) override { return _voiced ? 1 : 0; }

    private:
        // A reference, so the test's later changes to voiced show up on the next call.
        const bool& _voiced;
    };
    bool voiced = true;
    int64_t nowNs = 1;
    // The Vad uses the test's clock in nanoseconds, so the hang can be passed without waiting.
    auto* vad = new AudioUtils::Vad(std::make_unique<Scripted>(voiced), [&nowNs] { return nowNs; });
    // The test keeps its own reference, so the Vad outlives the processors that share it.
    vad->addRef();
    for (bool output : {true, false}) {
        SCOPED_TRACE(output);
        // Reset for each pass; the same Vad left the previous pass with voice off.
        voiced = true;
        auto p = make();
        p->setOutput(output);
        // The processor is expected to take its own reference.
        p->setVad(vad);
        EXPECT_EQ(p->getVad(), vad);
        std::vector<bool> changes;
        for (uint16_t seq = 1; seq <= 4; ++seq) {
            // From packet 2 on the backend reports no voice, but the hang keeps the voice on.
            if (seq == 2) {
                voiced = false;
            }
            if (seq == 4) {
                nowNs += 16000000000LL;  // past the 15 s hang
            }
            bool flags[IRP::kOutFlagCount];
            ASSERT_EQ(feed(*p, datagram(seq, seq * 160u, kUlaw, ulaw(160)), flags), IRP::rcQueued);
            changes.push_back(flags[IRP::ofVoiceActivityChanged]);
        }
        // Voice is flagged on at packet 1 and off at packet 4, once 16 s have passed, beyond the
        // hang.
        EXPECT_EQ(changes, (std::vector<bool>{true, false, false, true})) << "voice on at once, off after the hang";
        EXPECT_FALSE(vad->isVoice());
    }
    auto p = make();
    p->setVad(vad);
    p.reset();
    // After the processor is gone, only the test's reference is left.
    EXPECT_EQ(vad->getReferenceCount(), 1) << "the processor lets its reference go";
    vad->release();
}

TEST_F(InboundRtpProcessorTest, TheReceiveEventFollowsTheTalker) {
    FakeTimeline timeline;
    auto p = make();
    // 5000 reaches the event as its fixed recording size.
    p->setTimeline(&timeline, 5000);
    // The alias is sent with spaces around it.
    ASSERT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160), false, extension(0, 2, "  carol  ", 9))), IRP::rcQueued);
    ASSERT_EQ(group.events.size(), 1u);
    FakeTimelineEvent& event = *group.events[0];
    // Direction 1 is what the processor passes for a receive event.
    EXPECT_EQ(group.eventDirections, std::vector<int32_t>({1}));
    EXPECT_EQ(event.fields["groupId"], "{group-id}");
    // The spaces around the alias are trimmed before the event gets it.
    EXPECT_EQ(event.fields["alias"], "carol");
    EXPECT_EQ(event.fields["txId"], "9");
    // The engine's format: 8000 Hz, one channel.
    EXPECT_EQ(event.fields["format"], "8000/1");
    EXPECT_EQ(event.fields["fixedMs"], "5000");
    EXPECT_EQ(event.fields["nodeId"], "{00000000-0000-0000-0000-000000000000}");
    ASSERT_EQ(timeline.changes.size(), 1u);
    // Starting the event sends one notification of kind ecStarted.
    EXPECT_EQ(timeline.changes[0].first, IInboundTimeline::ecStarted);

    ASSERT_EQ(feed(*p, datagram(2, 320, kUlaw, ulaw(160), false, extension(0, 2, "  carol  ", 9))), IRP::rcQueued);
    // An identical extension changes nothing, so nothing is sent.
    EXPECT_EQ(timeline.changes.size(), 1u);
    // A new alias and priority update the event, and one ecUpdated notification carries the new
    // JSON.
    ASSERT_EQ(feed(*p, datagram(3, 480, kUlaw, ulaw(160), false, extension(0, 4, "dave", 9))), IRP::rcQueued);
    ASSERT_EQ(timeline.changes.size(), 2u);
    EXPECT_EQ(timeline.changes[1].first, IInboundTimeline::ecUpdated);
    EXPECT_EQ(timeline.changes[1].second, "{\"alias\":\"dave\"}");
    EXPECT_EQ(event.fields["rxTxPriority"], "4");
    // The event received all three packets' audio, 160 samples each.
    EXPECT_EQ(event.audioSamples, 480u);

    // Moving to the zombie state ends the event and gives up its reference.
    p->onTransitionedToZombieState();
    EXPECT_TRUE(event.ended);
    EXPECT_TRUE(event.released);
}

TEST_F(InboundRtpProcessorTest, ARevivedZombieStartsAFreshTalker) {
    auto p = make();
    // 800 samples are played by one poll; the next poll runs dry.
    ASSERT_EQ(feed(*p, datagram(1, 8000, kUlaw, ulaw(800), false, extension(0, 3, "erin"))), IRP::rcQueued);
    EXPECT_EQ(poll(*p, 800), 800u);
    EXPECT_EQ(poll(*p, 800), 0u);
    EXPECT_EQ(p->getStatistics().underruns, 1u);
    p->setSilenced(true);
    // The zombie time set is returned as it was stored.
    p->setZombieUntilMs(5);
    EXPECT_EQ(p->getZombieUntilMs(), 5u);
    // Resetting clears the underruns, the talker's alias and the last played timestamp, so the
    // revived processor starts fresh.
    p->resetTalkerState();
    EXPECT_EQ(p->getStatistics().underruns, 0u);
    EXPECT_TRUE(p->getTalker().isAliasBlank());
    // Last played cleared: an older timestamp is no longer late.
    EXPECT_EQ(feed(*p, datagram(2, 100, kUlaw, ulaw(800))), IRP::rcQueued);
}

TEST_F(InboundRtpProcessorTest, LiveCountAndStatisticsLines) {
    ScopedEnv detailed("TESSAL_JB_LOG_DETAILED", "Y");
    // Together with the detailed switch, this flag makes the processor write the settings, state
    // and packet lines checked below.
    group.systemFlags = 1;
    // The count is compared against its earlier value, as other processors may exist.
    const int32_t before = IRP::getLiveCount();
    {
        auto p = make();
        // Building a processor raises the count by one.
        EXPECT_EQ(IRP::getLiveCount(), before + 1);
        ASSERT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
        // Writes the statistics line checked below.
        p->logStats();
        EXPECT_EQ(log.countContaining(ILogger::Debug, "#JB# settings start ssrc=0x1234ABCD mode=jmReleaseOnTxEnd"), 1u);
        EXPECT_EQ(log.countContaining(ILogger::Debug, "#JBSI#: process -"), 1u);
        EXPECT_EQ(log.countContaining(ILogger::Debug, "logStats: pktsRx=1, pktsLost=0 (0.0000%)"), 1u);
        EXPECT_EQ(log.countContaining(ILogger::Debug, "seq=1 ts=160 order=first marker=0 siq=160"), 1u);
    }
    // Destroying the processor lowers the count again.
    EXPECT_EQ(IRP::getLiveCount(), before);
    EXPECT_EQ(group.packetsOut(), 0u);
}

TEST_F(InboundRtpProcessorTest, StateLinesNeedTheirSwitches) {
    // No switches and no system flags: the same calls as the previous test write none of those
    // lines.
    auto p = make();
    ASSERT_EQ(feed(*p, datagram(1, 160, kUlaw, ulaw(160))), IRP::rcQueued);
    p->logStats();
    EXPECT_EQ(log.countContaining(ILogger::Debug, "#JBSI#"), 0u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "#JB#"), 0u);
    EXPECT_EQ(log.countContaining(ILogger::Debug, "logStats:"), 0u);
}

// Counts its own destructions through the int reference, so the test can see exactly when Attacher
// deletes it.
class Counted : public Attacher::Object {
public:
    explicit Counted(int& deleted) : _deleted(deleted) {}
    ~Counted() override { _deleted++; }

private:
    int& _deleted;
};

TEST(AttacherTest, OwnsWhatIsAttachedOnce) {
    int deleted = 0;
    {
        // The attacher owns what it holds and deletes it on detach or destruction.
        Attacher attacher;
        auto* a = new Counted(deleted);
        auto* b = new Counted(deleted);
        attacher.attach(a);
        // A second attach of the same object adds nothing, and a null pointer is not stored, so
        // two entries remain.
        attacher.attach(a);
        attacher.attach(b);
        attacher.attach(nullptr);
        EXPECT_EQ(attacher.getAttached().size(), 2u);
        // Detaching deletes the object and returns true.
        EXPECT_TRUE(attacher.detach(a));
        EXPECT_EQ(deleted, 1);
        // The object is no longer attached, so a second detach returns false and deletes nothing.
        EXPECT_FALSE(attacher.detach(a));
        EXPECT_EQ(attacher.getAttached(), std::vector<Attacher::Object*>({b}));
    }
    // The attacher's destruction deletes b, the object it still held.
    EXPECT_EQ(deleted, 2);
}

}  // namespace
