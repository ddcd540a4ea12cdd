// The engine under floods of talkers, as a sender without any key can make
// them: valid G.711 packets from many SSRCs (10,000 SSRCs of three packets
// at 6,000 datagrams a second, 30,000 of three at 20,000 a second, 2,000 of
// twenty-five at 6,000 a second) into an audio group bridged one stream per
// talker (mode 1) to an Opus group, both playing into the null speaker as the
// daemon sets them up, with the watchdog at its defaults (a hang ends the
// process, and with it this test), while a real talker keeps talking; and two
// hundred real talkers that start within one second.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/AudioPolicyForTests.h"
#include "tessal/engine/testing/RawGroupJsonForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using TestSupport::freePort;
using Socket = TestSupport::LoopbackSocket;

constexpr uint32_t kFloodTalkers = 10000;
constexpr uint16_t kFloodPackets = 3;
constexpr uint32_t kFloodRealSsrc = 0x5EA17A1Cu;
constexpr const char* kFloodRealAlias = "real-talker";

// The conditions below ask the engine's queue: polled every 20 ms, so that
// the asking does not crowd the flood's own work.
bool floodWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return TimingForTests::waitUntil(condition, static_cast<int>(deadline.count()), 20);
}

// Packet n (from 0) of 20 ms G.711 mu-law, with the group header extension
// when extension is given.
Bytes floodPacket(uint32_t ssrc, uint16_t n, const Bytes& codes, const Bytes& extension = {}) {
    Bytes b{static_cast<uint8_t>(extension.empty() ? 0x80 : 0x90), static_cast<uint8_t>(n == 0 ? 0x80 : 0x00),
            static_cast<uint8_t>((n + 1) >> 8), static_cast<uint8_t>(n + 1)};
    for (uint32_t v : {160u * n, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    if (!extension.empty()) {
        const size_t words = (extension.size() + 3) / 4;
        for (uint16_t v : {GroupRtpHeaderExtension::kProfile, static_cast<uint16_t>(words)}) {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        }
        b.insert(b.end(), extension.begin(), extension.end());
        b.resize(b.size() + (4 * words - extension.size()), 0);
    }
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

// A talker's details: its alias (at most 16 characters), priority 0, no flags.
Bytes floodTalkerExtension(const std::string& text) {
    uint8_t alias[16];
    std::memset(alias, ' ', sizeof(alias));
    std::memcpy(alias, text.data(), std::min(text.size(), sizeof(alias)));
    uint8_t out[GroupRtpHeaderExtension::kBufferBytes] = {};
    const size_t n = GroupRtpHeaderExtension::build(0, 0, GroupRtpHeaderExtension::kExtAlias, out, alias, nullptr, 0, 0);
    return Bytes(out, out + n);
}

// What the bridged group sends, as the test hears it: every packet's SSRC,
// the time it came, whether it carried audio and the alias of its header
// extension (when it had one with an alias).
class FloodBridgedSink {
public:
    struct Packet {
        Clock::time_point at;
        uint32_t ssrc = 0;
        bool audio = false;
        std::string alias;
    };

    FloodBridgedSink() : _thread([this] { run(); }) {}
    ~FloodBridgedSink() {
        _stop = true;
        _thread.join();
    }
    int port() const { return _socket.port(); }
    std::vector<Packet> packets() {
        std::lock_guard<std::mutex> guard(_lock);
        return _packets;
    }
    // Audio packets of the streams that carried that alias so far.
    uint64_t audioOf(const std::string& alias) {
        std::lock_guard<std::mutex> guard(_lock);
        const std::set<uint32_t>& streams = _streamsOf[alias];
        uint64_t n = 0;
        for (const Packet& p : _packets) {
            n += p.audio && streams.count(p.ssrc) != 0 ? 1 : 0;
        }
        return n;
    }
    size_t aliasesWithAudio(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(_lock);
        std::set<uint32_t> withAudio;
        for (const Packet& p : _packets) {
            if (p.audio) {
                withAudio.insert(p.ssrc);
            }
        }
        size_t n = 0;
        for (const auto& [alias, streams] : _streamsOf) {
            bool heard = false;
            for (uint32_t ssrc : streams) {
                heard = heard || withAudio.count(ssrc) != 0;
            }
            n += heard && alias.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

private:
    void run() {
        _socket.setPatience(100);
        std::vector<uint8_t> b(65536);
        while (!_stop) {
            const ssize_t n = _socket.receive(b.data(), b.size());
            if (n < 12) {
                continue;
            }
            Packet p;
            p.at = Clock::now();
            p.ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
            size_t at = 12 + 4 * (b[0] & 0x0f);
            if ((b[0] & 0x10) != 0 && static_cast<size_t>(n) >= at + 4) {
                const size_t words = (b[at + 2] << 8) | b[at + 3];
                const uint8_t* data = b.data() + at + 4;
                // Flags (2), priority, content flags, then the alias.
                if (static_cast<size_t>(n) >= at + 4 + 4 + 16 && (data[3] & GroupRtpHeaderExtension::kExtAlias) != 0) {
                    std::string alias(reinterpret_cast<const char*>(data + 4), 16);
                    alias = alias.substr(0, alias.find_first_of(std::string(" \0", 2)));
                    p.alias = alias;
                }
                at += 4 + 4 * words;
            }
            p.audio = static_cast<size_t>(n) > at;
            std::lock_guard<std::mutex> guard(_lock);
            if (!p.alias.empty()) {
                _streamsOf[p.alias].insert(p.ssrc);
            }
            _packets.push_back(std::move(p));
        }
    }

    Socket _socket;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::vector<Packet> _packets;                          // guarded by _lock
    std::map<std::string, std::set<uint32_t>> _streamsOf;  // guarded by _lock
    std::thread _thread;
};

// One talker at real-time pace: a 1 kHz tone with its details in every packet.
class FloodRealTalker {
public:
    explicit FloodRealTalker(int port) : _port(port), _thread([this] { run(); }) {}
    ~FloodRealTalker() {
        _stop = true;
        _thread.join();
    }

private:
    void run() {
        G711::initializeTables();
        const Bytes extension = floodTalkerExtension(kFloodRealAlias);
        auto next = Clock::now();
        for (uint16_t n = 0; !_stop; ++n) {
            _socket.sendTo(_port, floodPacket(kFloodRealSsrc, n, EngineTestSupport::ulawTone(n), extension));
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    Socket _socket;
    const int _port;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The largest number of processors one expiry task of the group cleaned up,
// from its log lines (each task's lines stand together: it runs alone).
size_t largestExpirySlice(const std::vector<TestSupport::LogCapture::Line>& lines, const std::string& groupId) {
    size_t largest = 0;
    size_t current = 0;
    bool inSlice = false;
    for (const auto& l : lines) {
        if (l.text.find(" " + groupId + " cleanup starting") != std::string::npos) {
            inSlice = true;
            current = 0;
        } else if (l.text.find(" " + groupId + " cleanup ended") != std::string::npos) {
            inSlice = false;
            largest = std::max(largest, current);
        } else if (inSlice && l.text.find("zombified inbound processor for") != std::string::npos) {
            current++;
        }
    }
    return largest;
}

// The engine of the daemon with groups A (G.711) and B (Opus, sending to the
// sink) bridged in mode 1, both playing into the null speaker.
class FloodBridge {
public:
    FloodBridge() {
        G711::initializeTables();
        engine.performInitialization();
        nlohmann::json p;
        p["dataDirectory"] = scratch.path();
        p["security"]["certificate"]["certificate"] = "cert-text";
        p["security"]["certificate"]["key"] = "key-text";
        p["timelines"]["enabled"] = false;
        p["networking"]["defaultNic"] = "lo";
        p["audio"] = {{"enabled", true}, {"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}};
        // The watchdog as the policy has it by default: on, a task of 2 s
        // ends the process.
        EXPECT_TRUE(engine.setPolicy(p.dump().c_str()));
        engine.setGroupNotificationSubscriber(&events);
        EXPECT_TRUE(engine.start());
    }
    ~FloodBridge() {
        engine.deleteBridge("AB");
        engine.deleteGroup("A");
        engine.deleteGroup("B");
        engine.stop();
        engine.performCleanup();
    }

    void onMain(const std::function<void()>& fn) { engine.getMainExecutor()->submitAndWait("test", fn); }

    // The groups and the bridge; false when they did not connect.
    bool bridge() {
        int speaker = -1;
        std::string devices;
        engine.getAudioDevicesJson(devices);
        const nlohmann::json deviceList = nlohmann::json::parse(devices);
        for (const auto& d : deviceList["list"]) {
            if (d.value("name", "") == Engine::kNullSpeakerName && d.value("direction", 0) == 2) {
                speaker = d.value("deviceId", -1);
            }
        }
        EXPECT_GE(speaker, 0);
        rxA = freePort();
        nlohmann::json a = EngineTestSupport::audioBridgeGroup("A", rxA, freePort(), 1, speaker);
        // The flood's zombies go after 2 s instead of 15.
        a["rtpProfile"]["zombieLifetimeMs"] = 2000;
        engine.createGroup(a.dump().c_str());
        engine.createGroup(EngineTestSupport::audioBridgeGroup("B", freePort(), sink.port(), 25, speaker).dump().c_str());
        engine.createBridge(R"({"id":"AB","groups":["A","B"]})");
        engine.joinGroup("A");
        engine.joinGroup("B");
        return events.waitFor("onGroupConnected", 2);
    }

    TestSupport::ScratchDirectory scratch;
    Engine engine;
    TestSupport::RecordingGroupNotifications events;
    FloodBridgedSink sink;
    int rxA = 0;
};

// One flood: talkers SSRCs of packets G.711 packets each, round by round over
// the SSRCs, at rate datagrams a second (in slices every 5 ms). Returns when
// its last datagram went.
Clock::time_point sendFlood(int port, uint32_t firstSsrc, uint32_t talkers, uint16_t packets, uint32_t rate) {
    Socket flooder;
    const Bytes silence(160, 0xFF);
    const uint32_t perSlice = std::max<uint32_t>(1, rate / 200);
    auto next = Clock::now();
    uint32_t inSlice = 0;
    for (uint16_t n = 0; n < packets; ++n) {
        for (uint32_t i = 0; i < talkers; ++i) {
            flooder.sendTo(port, floodPacket(firstSsrc + i, n, silence));
            if (++inSlice == perSlice) {
                inSlice = 0;
                next += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(next);
            }
        }
    }
    return Clock::now();
}

// What the sink heard of one flood: the real talker's share of its 20 ms
// frames while the flood lasted and its longest gap then, its share in the
// two seconds from 2 s after the flood on, and when the last packet of any
// other stream came after the flood's last datagram.
struct FloodOutcome {
    double shareDuring = 0;
    double longestGapMs = 0;
    double shareAfter = 0;
    double latestOtherMs = 0;
};

FloodOutcome measureFlood(const std::vector<FloodBridgedSink::Packet>& packets, Clock::time_point from,
                          Clock::time_point to) {
    std::set<uint32_t> real;
    for (const auto& p : packets) {
        if (p.alias == kFloodRealAlias) {
            real.insert(p.ssrc);
        }
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    FloodOutcome out;
    uint64_t during = 0;
    uint64_t after = 0;
    Clock::time_point last = from;
    for (const auto& p : packets) {
        if (real.count(p.ssrc) == 0) {
            if (p.at > to) {
                out.latestOtherMs = std::max(out.latestOtherMs, ms(p.at - to));
            }
            continue;
        }
        if (!p.audio) {
            continue;
        }
        if (p.at >= from && p.at <= to) {
            during++;
            out.longestGapMs = std::max(out.longestGapMs, ms(p.at - last));
            last = p.at;
        } else if (p.at >= to + std::chrono::seconds(2) && p.at < to + std::chrono::seconds(4)) {
            after++;
        }
    }
    if (last <= to) {
        out.longestGapMs = std::max(out.longestGapMs, ms(to - last));
    }
    out.shareDuring = static_cast<double>(during) / std::max(1.0, ms(to - from) / 20.0);
    out.shareAfter = static_cast<double>(after) / 100.0;
    return out;
}

TEST(EngineFloodTest, ARealTalkerCrossesAMultistreamBridgeThroughFloodsOfTalkers) {
    TestSupport::LogCapture capture;
    FloodBridge bridge;
    ASSERT_TRUE(bridge.bridge());
    const int32_t processorsBefore = InboundRtpProcessor::getLiveCount();
    const uint64_t admittedBefore = RtpProcessorAdmission::allowed.load();

    FloodRealTalker talker(bridge.rxA);
    ASSERT_TRUE(floodWaitUntil([&] { return bridge.sink.audioOf(kFloodRealAlias) >= 20; }, std::chrono::seconds(60)))
        << "the real talker crosses the bridge";

    struct Flood {
        const char* name;
        uint32_t talkers;
        uint16_t packets;
        uint32_t rate;
    };
    const Flood floods[] = {
        {"10000x3", 10000, 3, 6000},
        {"30000x3", 30000, 3, 20000},
        {"2000x25", 2000, 25, 6000},
    };
    uint32_t firstSsrc = 0x70000000u;
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto from = Clock::now();
        const auto to = sendFlood(bridge.rxA, firstSsrc, f.talkers, f.packets, f.rate);
        firstSsrc += 0x01000000u;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const FloodOutcome o = measureFlood(bridge.sink.packets(), from, to);
        // Generous: sanitizer builds on two cores. The release shares are
        // the benchmark's (bench/FloodBench).
        EXPECT_GT(o.shareDuring, 0.25) << "the real talker keeps crossing during the flood";
        EXPECT_GT(o.shareAfter, 0.8) << "and all of it from 2 s after the flood";
        EXPECT_LT(o.latestOtherMs, static_cast<double>(Group::kBridgedLatenessBoundMs) + 1000.0)
            << "no flood stream sends past the lateness bound";
        RecordProperty(std::string(f.name) + "ShareDuring", std::to_string(o.shareDuring));
        RecordProperty(std::string(f.name) + "LongestGapMs", std::to_string(o.longestGapMs));
        RecordProperty(std::string(f.name) + "ShareAfter", std::to_string(o.shareAfter));
        RecordProperty(std::string(f.name) + "LatestOtherMs", std::to_string(o.latestOtherMs));
    }

    // Every processor and transmitter of the floods goes: what stays is the
    // real talker's processor and its stream on B.
    const auto onlyTheRealTalkerLeft = [&] {
        bool left = false;
        bridge.onMain([&] {
            Group* ga = bridge.engine.findGroup("A");
            Group* gb = bridge.engine.findGroup("B");
            left = ga != nullptr && gb != nullptr && ga->getInboundCount() == 1 && ga->getZombieCount() == 0 &&
                   gb->getTransmitterCount() == 1 && gb->getInboundCount() == 0 &&
                   ga->findInboundRtpProcessor(kFloodRealSsrc, false) != nullptr &&
                   InboundRtpProcessor::getLiveCount() == processorsBefore + 1;
        });
        return left;
    };
    EXPECT_GE(RtpProcessorAdmission::allowed.load() - admittedBefore, Group::kNewTalkerBurst) << "the floods came in";
    EXPECT_TRUE(floodWaitUntil(onlyTheRealTalkerLeft, std::chrono::seconds(600)));
    EXPECT_LE(largestExpirySlice(capture.lines(), "A"), Group::kExpirySlice);
    RecordProperty("floodProcessors", std::to_string(RtpProcessorAdmission::allowed.load() - admittedBefore));
}

// Two hundred talkers that start within one second, each talking for a
// second: every one of them leaves B.
TEST(EngineFloodTest, TwoHundredTalkersStartingWithinASecondAllCrossTheBridge) {
    FloodBridge bridge;
    ASSERT_TRUE(bridge.bridge());
    constexpr uint32_t kTalkers = 200;
    {
        Socket sender;
        std::vector<Bytes> extensions;
        for (uint32_t t = 0; t < kTalkers; ++t) {
            extensions.push_back(floodTalkerExtension("talker-" + std::to_string(t)));
        }
        const Bytes tone = EngineTestSupport::ulawTone(0);
        // Talker t starts at t x 5 ms and sends 50 frames, one per 20 ms.
        const auto start = Clock::now();
        for (uint32_t slot = 0;; ++slot) {
            const auto now = start + std::chrono::milliseconds(5 * slot);
            std::this_thread::sleep_until(now);
            bool any = false;
            for (uint32_t t = 0; t < kTalkers; ++t) {
                const int64_t sinceStart = 5 * static_cast<int64_t>(slot) - 5 * static_cast<int64_t>(t);
                if (sinceStart < 0 || sinceStart % 20 != 0 || sinceStart / 20 >= 50) {
                    any = any || sinceStart < 0 || sinceStart / 20 < 50;
                    continue;
                }
                any = true;
                sender.sendTo(bridge.rxA,
                              floodPacket(0x40000000u + t, static_cast<uint16_t>(sinceStart / 20), tone, extensions[t]));
            }
            if (!any) {
                break;
            }
        }
    }
    EXPECT_TRUE(floodWaitUntil([&] { return bridge.sink.aliasesWithAudio("talker-") == kTalkers; },
                               std::chrono::seconds(60)))
        << bridge.sink.aliasesWithAudio("talker-") << " of " << kTalkers << " crossed";
}

}  // namespace
