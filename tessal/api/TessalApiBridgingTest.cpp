// Groups and bridges driven through the flat API alone, as the daemon drives
// them: events arrive through the callback table on "apiNotificationQ".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "tessal/api/TessalApi.h"
#include "tessal/api/TessalApiInternal.h"
#include "tessal/api/testing/ApiTestSupport.h"
#include "tessal/engine/testing/RawGroupJsonForTests.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/media/codecs/G711.h"

namespace {

using ApiTestSupport::inFreshProcess;
using ApiTestSupport::testPolicy;
using ApiTestSupport::waitUntil;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using TestSupport::freePort;

// A 30 s patience, as these tests have always waited.
class Socket : public TestSupport::LoopbackSocket {
public:
    Socket() : LoopbackSocket(0, 30000) {}
};

// ---- What the application's callbacks saw ----
struct Event {
    std::string name;
    std::string id;
    std::string detail;
    std::thread::id thread;
    Clock::time_point at;
};

// Callbacks are recorded on the thread that delivers notifications while the test body reads from
// its own thread, so every access to g_events goes through this lock.
std::mutex g_bridgingLock;
std::vector<Event> g_events;  // guarded by g_bridgingLock

// A null id or detail is stored as "<null>" rather than dropped, so the test can later assert that
// no callback ever received a null detail.
void record(const char* name, const char* id, const char* detail) {
    std::lock_guard<std::mutex> guard(g_bridgingLock);
    g_events.push_back({name, id != nullptr ? id : "<null>", detail != nullptr ? detail : "<null>",
                        std::this_thread::get_id(), Clock::now()});
}

// Returns a copy taken under the lock, so callers can iterate at leisure while callbacks keep
// appending to the original.
std::vector<Event> events() {
    std::lock_guard<std::mutex> guard(g_bridgingLock);
    return g_events;
}

// An empty id matches every id: countOf("onGroupDeleted") counts A, B and C together, while
// countOf("onGroupDeleted", "B") counts only B.
size_t countOf(const std::string& name, const std::string& id = "") {
    size_t n = 0;
    for (const auto& e : events()) {
        n += (e.name == name && (id.empty() || e.id == id)) ? 1 : 0;
    }
    return n;
}

// Read inside the onGroupCreated callback; it is true while A and B are created, so each is joined
// from its own creation callback, and false for C.
std::atomic<bool> g_joinOnCreate{false};

// The stringized name makes the recorded name equal the table field it fills; both macros yield
// captureless lambdas, which convert to the plain function pointers the C table holds.
#define ENGINE_EVENT(name) [](const char* detail) { record(#name, "", detail); }
#define ID_EVENT(name) [](const char* id, const char* detail) { record(#name, id, detail); }

// Any call into a reserved slot leaves a "reserved" event, and the first test expects none.
void reservedCalled() {
    record("reserved", "", "");
}

// The daemon's entries only: 0, 1, 7 to 15, 55 to 59; the reserved ones hold
// a function that must never be called.
TessalEventCallbacks bridgingDaemonTable() {
    // Value-initialised so that every entry not assigned below stays null.
    TessalEventCallbacks t{};
    t.onEngineStarted = ENGINE_EVENT(onEngineStarted);
    t.onEngineStopped = ENGINE_EVENT(onEngineStopped);
    t.onGroupCreated = [](const char* id, const char* detail) {
        record("onGroupCreated", id, detail);
        if (g_joinOnCreate.load()) {
            // As the daemon does: join from the callback itself.
            EXPECT_EQ(tessalJoinGroup(id), 0);
        }
    };
    t.onGroupCreateFailed = ID_EVENT(onGroupCreateFailed);
    t.onGroupDeleted = ID_EVENT(onGroupDeleted);
    t.onGroupConnected = ID_EVENT(onGroupConnected);
    t.onGroupConnectFailed = ID_EVENT(onGroupConnectFailed);
    t.onGroupDisconnected = ID_EVENT(onGroupDisconnected);
    t.onGroupJoined = ID_EVENT(onGroupJoined);
    t.onGroupJoinFailed = ID_EVENT(onGroupJoinFailed);
    t.onGroupLeft = ID_EVENT(onGroupLeft);
    t.onBridgeCreated = ID_EVENT(onBridgeCreated);
    t.onBridgeCreateFailed = ID_EVENT(onBridgeCreateFailed);
    t.onBridgeDeleted = ID_EVENT(onBridgeDeleted);
    // The stats text is stored where other events keep their detail, so countOf and the event list
    // see the report itself; the third argument is ignored.
    t.onGroupStatsReport = [](const char* id, const char* stats, const char* detail) {
        record("onGroupStatsReport", id, stats);
        (void)detail;
    };
    t.onGroupStatsReportFailed = ID_EVENT(onGroupStatsReportFailed);
    t.reserved35 = reservedCalled;
    t.reserved36 = reservedCalled;
    t.reserved37 = reservedCalled;
    t.reserved65 = reservedCalled;
    t.reserved66 = reservedCalled;
    t.reserved67 = reservedCalled;
    return t;
}

TEST(TessalApiBridgingTest, TwoRawGroupsBridgedThroughTheFlatApiOnly) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        // Thread names before the engine exists; the test ends by waiting for the same set,
        // proving the library stopped every thread it started.
        const auto baseline = ApiTestSupport::threadNames();
        const TessalEventCallbacks table = bridgingDaemonTable();
        // Registration comes before initialisation so that onEngineStarted is already captured and
        // can be asserted as the first event.
        ASSERT_EQ(tessalRegisterEventCallbacks(&table), 0);
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path()).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);

        Socket outA;
        Socket outB;
        Socket sender;
        const int rxA = freePort();
        g_joinOnCreate = true;
        // A receives on rxA and sends to outA; B sends to outB, so anything arriving at outB must
        // have crossed the bridge.
        ASSERT_EQ(tessalCreateGroup(EngineTestSupport::rawGroup("A", rxA, outA.port()).dump().c_str()), 0);
        ASSERT_EQ(tessalCreateGroup(EngineTestSupport::rawGroup("B", freePort(), outB.port()).dump().c_str()), 0);
        ASSERT_EQ(tessalCreateBridge(R"({"id":"AB","groups":["A","B"]})"), 0);
        // Both groups connected and the bridge created means the path A to B exists before any
        // datagram is sent.
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupConnected") == 2 && countOf("onBridgeCreated") == 1; }));
        EXPECT_EQ(countOf("onGroupJoined"), 2u);

        // An odd size and a pattern of i * 17 + 3, which wraps modulo 256 (byte 15 is 258, stored
        // as 2), so truncation or reordering would show.
        Bytes payload(513);
        for (size_t i = 0; i < payload.size(); i++) {
            payload[i] = static_cast<uint8_t>(i * 17 + 3);
        }
        ASSERT_TRUE(sender.sendTo(rxA, payload));
        EXPECT_EQ(outB.receive(), payload) << "the datagram leaves B byte-identical";

        // Both queries return 0 at once, even for an unknown group; the outcome arrives only as a
        // callback, success for A and failure for "nobody".
        ASSERT_EQ(tessalQueryGroupStats("A"), 0);
        ASSERT_EQ(tessalQueryGroupStats("nobody"), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupStatsReport", "A") == 1; }));
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupStatsReportFailed", "nobody") == 1; }));

        // A null bridge configuration is still accepted by the call; the refusal is reported
        // through onBridgeCreateFailed.
        ASSERT_EQ(tessalCreateBridge(nullptr), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onBridgeCreateFailed") == 1; }));
        for (const auto& e : events()) {
            if (e.name == "onBridgeCreateFailed") {
                // value() defaults to 0 when "status" is absent, so a missing field fails this
                // check as surely as a wrong value.
                EXPECT_EQ(nlohmann::json::parse(e.detail).value("status", 0), -1);
            }
        }

        // Deliveries off: a creation is dropped with the warning, nothing called.
        g_joinOnCreate = false;
        // With deliveries off the creation is still accepted and carried out; only the callback is
        // suppressed, which the logged warning and the unchanged count of 2 confirm.
        ASSERT_EQ(tessalEnableNotifications(0), 0);
        ASSERT_EQ(tessalCreateGroup(EngineTestSupport::rawGroup("C", freePort(), freePort()).dump().c_str()), 0);
        ASSERT_TRUE(waitUntil([&] {
            return capture.count(ILogger::Warning, "====TessalInterface====", "abort notifyConsumer(onGroupCreated)") ==
                   1;
        }));
        EXPECT_EQ(countOf("onGroupCreated"), 2u);
        // Deliveries are switched back on before the deletions so that their events can be
        // awaited.
        ASSERT_EQ(tessalEnableNotifications(1), 0);

        ASSERT_EQ(tessalDeleteBridge("AB"), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onBridgeDeleted", "AB") == 1; }));
        ASSERT_EQ(tessalDeleteGroup("B"), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onGroupDeleted", "B") == 1; }));

        // C was created while deliveries were off, yet its deletion at stop is still reported, so
        // only the creation callback was dropped.
        ASSERT_EQ(tessalStop(), 0);
        ASSERT_TRUE(waitUntil([] { return countOf("onEngineStopped") == 1; }));
        EXPECT_EQ(countOf("onGroupDeleted", "A"), 1u) << "the stop deletes what is left";
        EXPECT_EQ(countOf("onGroupDeleted", "C"), 1u);
        ASSERT_EQ(tessalShutdown(), 0);

        const auto got = events();
        EXPECT_EQ(countOf("reserved"), 0u);
        ASSERT_FALSE(got.empty());
        // The first and last events bracket the run: nothing is delivered before the engine starts
        // or after it stops.
        EXPECT_EQ(got.front().name, "onEngineStarted");
        EXPECT_EQ(got.back().name, "onEngineStopped");
        for (const auto& e : got) {
            // Every callback, whatever its kind, arrived on one thread, the thread of the first
            // event.
            EXPECT_EQ(e.thread, got.front().thread) << e.name << " on another thread";
            EXPECT_NE(e.detail, "<null>") << e.name;
        }
        // Null details from the engine (deletion, leave) arrive as "".
        for (const auto& e : got) {
            if (e.name == "onGroupDeleted" || e.name == "onBridgeDeleted") {
                EXPECT_EQ(e.detail, "") << e.name;
            }
        }
        // Compared with the baseline taken at the start, after shutdown.
        EXPECT_TRUE(waitUntil([&] { return ApiTestSupport::threadNames() == baseline; }))
            << "no thread of the library, the engine or the groups remains";
    });
}

TEST(TessalApiBridgingTest, TopologyLaneRefusesWhenFullAndSpacesTheAcceptedCalls) {
    inFreshProcess([] {
        TestSupport::LogCapture capture;
        TestSupport::ScratchDirectory dir;
        const TessalEventCallbacks table = bridgingDaemonTable();
        ASSERT_EQ(tessalRegisterEventCallbacks(&table), 0);
        // A quarter of a second: well above the clock's granularity and a
        // drain's own latency, so an unpaced second call still shows.
        constexpr int kIntervalMs = 250;
        // Only the topology lane is paced: at most two queued calls, drained one interval apart.
        const nlohmann::json pacing = {
            {"internals", {{"apiCallPacing", {{"topology", {{"intervalMs", kIntervalMs}, {"maxQueueDepth", 2}}}}}}}};
        ASSERT_EQ(tessalInitialize(testPolicy(dir.path(), pacing).c_str(), "{}", nullptr), 0);
        ASSERT_EQ(tessalStart(), 0);

        // Hold "apiCallQ" so that no drain runs before the three calls.
        std::atomic<bool> release{false};
        // The held task occupies "apiCallQ" until release is set, so the three creations pile up
        // in the lane instead of draining one by one.
        internal_getApiCallQ()->submit("hold", [&] {
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_EQ(tessalCreateGroup(EngineTestSupport::rawGroup("p1", freePort(), freePort()).dump().c_str()), 0);
        EXPECT_EQ(tessalCreateGroup(EngineTestSupport::rawGroup("p2", freePort(), freePort()).dump().c_str()), 0);
        // With p1 and p2 queued the lane is at its depth of 2, so p3 is refused at the call
        // itself.
        EXPECT_EQ(tessalCreateGroup(EngineTestSupport::rawGroup("p3", freePort(), freePort()).dump().c_str()),
                  TESSAL_RESULT_GENERAL_FAILURE);
        // A deletion of a group that was never created is still accepted while the lane is full.
        EXPECT_EQ(tessalDeleteGroup("p0"), 0) << "direct calls bypass the lane";
        // Timing starts at the release, because the drains cannot begin earlier.
        const auto released = Clock::now();
        release = true;

        ASSERT_TRUE(waitUntil([] { return countOf("onGroupCreated") == 2; }));
        Clock::time_point first{};
        Clock::time_point second{};
        for (const auto& e : events()) {
            // p3 is never created, so any onGroupCreated other than p1 is p2.
            if (e.name == "onGroupCreated") {
                (e.id == "p1" ? first : second) = e.at;
            }
        }
        // Allowing 10 ms of tolerance, p2's creation must come at least one interval after the
        // release, which shows the second accepted call was spaced.
        EXPECT_GE(second - released, std::chrono::milliseconds(kIntervalMs - 10)) << "one interval after the first";
        EXPECT_LT(first, second);
        EXPECT_EQ(countOf("onGroupCreated", "p3"), 0u);
        ASSERT_EQ(tessalShutdown(), 0);
    });
}

// ---------------------------------------------------------------------------
// Audio groups bridged as the daemon sets them up: an 8000 Hz mono engine
// without hardware audio, G.711 mu-law 20 ms groups on loopback, no input,
// the null speaker (or no output) and the target mode in every group.
// ---------------------------------------------------------------------------

nlohmann::json audioGroup(const std::string& id, int rxPort, int txPort, int outputId, int mode) {
    // Builds on the raw group's ports and sets audio fields; an outputId of -1 means no output, as
    // the constructor passes when no null speaker is requested.
    nlohmann::json g = EngineTestSupport::rawGroup(id, rxPort, txPort);
    g["type"] = 1;
    g["txAudio"]["encoder"] = 1;
    g["txAudio"]["framingMs"] = 20;
    g["audio"]["enabled"] = true;
    g["audio"]["inputId"] = -1;
    g["audio"]["outputId"] = outputId;
    g["bridgeTargetOutputDetail"]["mode"] = mode;
    return g;
}

// One mu-law RTP packet of 20 ms.
Bytes ulawPacket(uint32_t ssrc, uint16_t sequence, const Bytes& codes) {
    // RTP fixed header: 0x80 is version 2 with no padding, extension or CSRCs; the second byte
    // sets the marker on sequence 1 only, with payload type 0; then the sequence number,
    // big-endian.
    Bytes b{0x80, static_cast<uint8_t>(sequence == 1 ? 0x80 : 0x00), static_cast<uint8_t>(sequence >> 8),
            static_cast<uint8_t>(sequence)};
    // 160 samples per 20 ms packet at 8000 Hz, so sequence 3 carries timestamp 480.
    const uint32_t timestamp = static_cast<uint32_t>(sequence) * 160u;
    // Timestamp and then SSRC, each written most significant byte first.
    for (uint32_t v : {timestamp, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

struct HeardPacket {
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    Bytes payload;  // empty for a header-only marker
};

// Anything shorter than the 12-byte fixed header comes back with SSRC 0 and an empty payload,
// which callers treat as no audio.
HeardPacket readHeardPacket(const Bytes& b) {
    HeardPacket h;
    if (b.size() < 12) {
        return h;
    }
    // The low seven bits; the marker bit is masked off.
    h.payloadType = b[1] & 0x7f;
    h.ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
    // Skips the CSRC list: the low four bits of byte 0 count 4-byte entries.
    size_t at = 12 + 4 * (b[0] & 0x0f);
    // With the extension bit set, skips the 4-byte extension header and its body, whose length in
    // 32-bit words is in bytes 2 and 3; with no CSRCs and a length of 1, the payload starts at 20.
    if ((b[0] & 0x10) != 0 && b.size() >= at + 4) {
        at += 4 + 4 * ((b[at + 2] << 8) | b[at + 3]);
    }
    // A packet that ends with its header keeps an empty payload, the header-only marker.
    if (at < b.size()) {
        h.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
    }
    return h;
}

class AudioBridgeThroughTheApi {
public:
    // The engine as the daemon starts it; A receives the talkers, B sends the
    // bridged audio to outB; both play into the null speaker or have no output.
    // Another engine format than the daemon's is given as rate and channels.
    AudioBridgeThroughTheApi(const std::string& dataDir, int mode, bool toNullSpeaker, int rate = 8000,
                             int channels = 1) {
        // The G.711 tables are prepared before the engine is started.
        G711::initializeTables();
        const TessalEventCallbacks table = bridgingDaemonTable();
        EXPECT_EQ(tessalRegisterEventCallbacks(&table), 0);
        const nlohmann::json audio = {{"audio",
                                       {{"enabled", true},
                                        {"hardwareEnabled", false},
                                        {"internalRate", rate},
                                        {"internalChannels", channels}}}};
        EXPECT_EQ(tessalInitialize(testPolicy(dataDir, audio).c_str(), "{}", nullptr), 0);
        EXPECT_EQ(tessalStart(), 0);
        // The device list is queried only after the engine reports it has started.
        EXPECT_TRUE(waitUntil([] { return countOf("onEngineStarted") == 1; }));
        int speaker = -1;
        if (toNullSpeaker) {
            // The null speaker is found by name with direction 2; if several match, the last one
            // wins, and -1 stays when none does.
            const nlohmann::json devices = nlohmann::json::parse(tessalGetAudioDevices());
            for (const auto& d : devices["list"]) {
                if (d.value("name", "") == ApiTestSupport::kNullSpeakerName && d.value("direction", 0) == 2) {
                    speaker = d.value("deviceId", -1);
                }
            }
            EXPECT_GE(speaker, 0) << "the engine offers its null speaker";
        }
        rxA = freePort();
        // Both groups are joined from their creation callbacks.
        g_joinOnCreate = true;
        EXPECT_EQ(tessalCreateGroup(audioGroup("A", rxA, freePort(), speaker, mode).dump().c_str()), 0);
        EXPECT_EQ(tessalCreateGroup(audioGroup("B", freePort(), outB.port(), speaker, mode).dump().c_str()), 0);
        EXPECT_EQ(tessalCreateBridge(R"({"id":"AB","groups":["A","B"]})"), 0);
        // The bridge and both joins are in place before the constructor returns, so talk() can
        // start at once.
        EXPECT_TRUE(waitUntil([] { return countOf("onGroupJoined") == 2 && countOf("onBridgeCreated") == 1; }));
    }
    // Shutdown happens here, so callers read heard() inside the object's scope, before it is
    // destroyed.
    ~AudioBridgeThroughTheApi() { EXPECT_EQ(tessalShutdown(), 0); }

    // Talkers (SSRC and their code of each packet) into A at real-time pace,
    // one packet each every 20 ms.
    void talk(const std::vector<std::pair<uint32_t, std::vector<Bytes>>>& talkers) {
        // One socket per talker, so each talker's packets come from a distinct source.
        std::vector<std::unique_ptr<Socket>> sockets;
        // The longest talker sets the number of 20 ms ticks; shorter ones simply stop sending.
        size_t longest = 0;
        for (const auto& t : talkers) {
            sockets.push_back(std::make_unique<Socket>());
            longest = std::max(longest, t.second.size());
        }
        // sleep_until on an absolute deadline advanced by 20 ms keeps the pace from drifting with
        // the time spent sending.
        auto next = Clock::now();
        for (size_t n = 0; n < longest; n++) {
            for (size_t t = 0; t < talkers.size(); t++) {
                if (n < talkers[t].second.size()) {
                    EXPECT_TRUE(sockets[t]->sendTo(
                        rxA, ulawPacket(talkers[t].first, static_cast<uint16_t>(n + 1), talkers[t].second[n])));
                }
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    // What B sent until it stayed quiet for 3 s.
    std::vector<HeardPacket> heard() {
        // Lowers the patience so that an empty receive, which ends the loop, comes after 3 s of
        // silence.
        outB.setPatience(3000);
        std::vector<HeardPacket> out;
        for (Bytes b = outB.receive(); !b.empty(); b = outB.receive()) {
            out.push_back(readHeardPacket(b));
        }
        return out;
    }

    int rxA = 0;
    Socket outB;
};

// count packets of mu-law codes of a signal that never repeats (a linear
// congruential sequence), without the two codes of zero, which decode alike.
std::vector<Bytes> nonRepeatingCodes(size_t count, uint32_t seed) {
    // Each packet holds 160 codes, one 20 ms mu-law frame.
    std::vector<Bytes> packets(count, Bytes(160));
    uint32_t x = seed;
    for (auto& p : packets) {
        for (auto& c : p) {
            do {
                // The generator advances on every draw, rejected ones included, and only its top
                // byte is used as the code.
                x = x * 1664525u + 1013904223u;
                c = static_cast<uint8_t>(x >> 24);
            } while (c == 0x7f || c == 0xff);
        }
    }
    return packets;
}

// The audio of one stream, joined, against the talker's: past the first 10
// packets, every code equals the talker's at one constant offset.
void expectSameAudioAtAnOffset(const std::vector<HeardPacket>& heard, uint32_t ssrc, const std::vector<Bytes>& sent) {
    Bytes out;
    for (const auto& h : heard) {
        // Only packets of this SSRC with audio count, and each must carry payload type 0.
        if (h.ssrc == ssrc && !h.payload.empty()) {
            EXPECT_EQ(h.payloadType, 0);
            out.insert(out.end(), h.payload.begin(), h.payload.end());
        }
    }
    Bytes in;
    for (const auto& p : sent) {
        in.insert(in.end(), p.begin(), p.end());
    }
    // More than 3200 codes, so that the 10 skipped packets still leave audio to compare.
    ASSERT_GT(out.size(), 20u * 160u) << "at least 20 packets of audio";
    // Past the first 10 packets of 160 codes, whatever the start of the stream did.
    const size_t from = 10 * 160;
    // A 64-code probe, taken from the heard audio, is searched for in the concatenated sent audio
    // to find the delay.
    const Bytes probe(out.begin() + from, out.begin() + from + 64);
    const auto at = std::search(in.begin(), in.end(), probe.begin(), probe.end());
    ASSERT_NE(at, in.end()) << "the bridged audio is not the talker's";
    // For example, a probe found at sent index 1920 gives an offset of 1920, so heard code 1600 +
    // k must equal sent code 1920 + k.
    const size_t offset = static_cast<size_t>(at - in.begin());
    size_t compared = 0;
    size_t differing = 0;
    // The comparison stops at whichever stream ends first.
    for (size_t i = from; i < out.size() && offset + (i - from) < in.size(); i++, compared++) {
        differing += out[i] != in[offset + (i - from)] ? 1 : 0;
    }
    // At least 10 packets' worth must actually have been compared.
    EXPECT_GT(compared, 10u * 160u);
    EXPECT_EQ(differing, 0u) << "of " << compared << " samples";
}

void oneStreamPerTalker(bool toNullSpeaker) {
    TestSupport::ScratchDirectory dir;
    std::vector<HeardPacket> heard;
    // 60 packets each, 1.2 s per talker.
    const auto first = nonRepeatingCodes(60, 1);
    const auto second = nonRepeatingCodes(60, 2);
    {
        AudioBridgeThroughTheApi bridge(dir.path(), 1, toNullSpeaker);
        // The talkers speak one after the other, so their streams begin in that order.
        bridge.talk({{0x0a0a0a0a, first}});
        bridge.talk({{0x0b0b0b0b, second}});
        heard = bridge.heard();
    }
    std::set<uint32_t> ssrcs;
    for (const auto& h : heard) {
        if (!h.payload.empty()) {
            ssrcs.insert(h.ssrc);
        }
    }
    ASSERT_EQ(ssrcs.size(), 2u) << "a stream per talker";
    // Each output stream carries an SSRC of the bridge's own, not the talker's.
    EXPECT_EQ(ssrcs.count(0x0a0a0a0a) + ssrcs.count(0x0b0b0b0b), 0u) << "the bridge's own SSRCs";
    // The streams in the order they began.
    std::vector<uint32_t> order;
    for (const auto& h : heard) {
        if (!h.payload.empty() && std::find(order.begin(), order.end(), h.ssrc) == order.end()) {
            order.push_back(h.ssrc);
        }
    }
    expectSameAudioAtAnOffset(heard, order[0], first);
    expectSameAudioAtAnOffset(heard, order[1], second);
}

TEST(TessalApiAudioBridgingTest, OneStreamPerTalkerThroughTheNullSpeaker) {
    inFreshProcess([] { oneStreamPerTalker(true); });
}

// No output: the group's bridging timer polls the talkers' audio.
TEST(TessalApiAudioBridgingTest, OneStreamPerTalkerWithoutOutput) {
    inFreshProcess([] { oneStreamPerTalker(false); });
}

// An engine at 16000 Hz stereo, without outputs: the bridging timer polls
// 100 ms of that format each time, so 10 s of talk leave as 10 s of audio,
// none of it piling up and trimmed.
TEST(TessalApiAudioBridgingTest, WideEngineFormatBridgesTalkAtItsLength) {
    inFreshProcess([] {
        TestSupport::ScratchDirectory dir;
        // 500 packets of 20 ms are 10 s of talk.
        const auto talk = nonRepeatingCodes(500, 3);
        std::vector<HeardPacket> heard;
        {
            AudioBridgeThroughTheApi bridge(dir.path(), 1, false, 16000, 2);
            bridge.talk({{0x0c0c0c0c, talk}});
            heard = bridge.heard();
        }
        size_t samples = 0;
        for (const auto& h : heard) {
            // Each mu-law byte is one 8000 Hz sample, so summing payload sizes gives the length in
            // samples.
            samples += h.payload.size();  // one mu-law byte a sample at 8000 Hz
        }
        // For example, 80000 bytes are exactly 10.0 s; the check allows half a second either way.
        EXPECT_NEAR(static_cast<double>(samples) / 8000.0, 10.0, 0.5);
    });
}

// Two talkers of constant samples mixed into one stream: the sum is clamped,
// never wrapped. Past the warm-up most packets carry the sum; the others one
// talker alone (the two streams do not start on one tick, and on a loaded
// machine one talker's packets may miss a tick now and then).
void mixedStreamOf(int16_t a, int16_t b, uint8_t expected) {
    TestSupport::ScratchDirectory dir;
    const uint8_t codeA = G711::linearToUlaw(a);
    const uint8_t codeB = G711::linearToUlaw(b);
    std::vector<HeardPacket> heard;
    {
        // Mode 2 with both groups playing into the null speaker.
        AudioBridgeThroughTheApi bridge(dir.path(), 2, true);
        bridge.talk({{0x0a0a0a0a, std::vector<Bytes>(100, Bytes(160, codeA))},
                     {0x0b0b0b0b, std::vector<Bytes>(100, Bytes(160, codeB))}});
        heard = bridge.heard();
    }
    // Pointers into heard, which is not modified after this point, so they stay valid.
    std::vector<const HeardPacket*> audio;
    for (const auto& h : heard) {
        if (!h.payload.empty()) {
            audio.push_back(&h);
        }
    }
    ASSERT_GT(audio.size(), 60u);
    std::set<uint32_t> ssrcs;
    size_t sums = 0;
    size_t alone = 0;
    const auto all = [](const Bytes& p, uint8_t code) {
        return std::all_of(p.begin(), p.end(), [&](uint8_t x) { return x == code; });
    };
    // The first five audio packets are not counted.
    constexpr size_t kWarmUp = 5;
    for (size_t i = kWarmUp; i < audio.size(); i++) {
        ssrcs.insert(audio[i]->ssrc);
        const Bytes& p = audio[i]->payload;
        if (all(p, expected)) {
            sums++;
        } else if (all(p, codeA) || all(p, codeB)) {
            alone++;
        }
    }
    const size_t counted = audio.size() - kWarmUp;
    EXPECT_EQ(ssrcs.size(), 1u) << "one mixed stream";
    // More than half of the counted packets must carry the sum.
    EXPECT_GT(sums * 2, counted) << sums << " sums of " << counted;
    // Every counted packet is either the sum or one talker alone.
    EXPECT_EQ(sums + alone, counted) << "every other packet is one talker alone";
}

TEST(TessalApiMixedStreamBridgingTest, SumIsClamped) {
    inFreshProcess([] {
        // The tables must be ready before linearToUlaw is called in the argument below.
        G711::initializeTables();
        // Two samples near 20000 add to about 40000, beyond 32767, so the mixed code must be the
        // code of 32767.
        mixedStreamOf(20000, 20000, G711::linearToUlaw(32767));
    });
}

TEST(TessalApiMixedStreamBridgingTest, SumIsCarried) {
    inFreshProcess([] {
        G711::initializeTables();
        // The sum is formed from the decoded values of the encoded samples, as the bridge sees
        // them, and clamped to the 16-bit range before encoding.
        const int sum = G711::ulawToLinear(G711::linearToUlaw(20000)) + G711::ulawToLinear(G711::linearToUlaw(-5000));
        mixedStreamOf(20000, -5000, G711::linearToUlaw(static_cast<int16_t>(std::clamp(sum, -32768, 32767))));
    });
}

}  // namespace
