// The engine under a flood of talkers, as a sender without any key can make
// one: 10,000 SSRCs of three valid G.711 packets each, sent as fast as the
// socket takes them, into an audio group bridged one stream per talker
// (mode 1) to an Opus group, both playing into the null speaker as the daemon
// sets them up, with the watchdog at its defaults (a hang ends the process,
// and with it this test), while a real talker keeps talking.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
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

// The real talker's details: its alias, priority 0, no flags.
Bytes floodRealTalkerExtension() {
    uint8_t alias[16];
    std::memset(alias, ' ', sizeof(alias));
    std::memcpy(alias, kFloodRealAlias, std::strlen(kFloodRealAlias));
    uint8_t out[GroupRtpHeaderExtension::kBufferBytes] = {};
    const size_t n = GroupRtpHeaderExtension::build(0, 0, GroupRtpHeaderExtension::kExtAlias, out, alias, nullptr, 0, 0);
    return Bytes(out, out + n);
}

// What the bridged group sends, as the test hears it: the streams that carry
// the real talker's alias, and their packets with audio.
class FloodBridgedSink {
public:
    FloodBridgedSink() : _thread([this] { run(); }) {}
    ~FloodBridgedSink() {
        _stop = true;
        _thread.join();
    }
    int port() const { return _socket.port(); }
    uint64_t realPackets() const { return _real.load(); }

private:
    void run() {
        _socket.setPatience(100);
        std::vector<uint8_t> b(65536);
        while (!_stop) {
            const ssize_t n = _socket.receive(b.data(), b.size());
            if (n < 12) {
                continue;
            }
            const uint32_t ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
            size_t at = 12 + 4 * (b[0] & 0x0f);
            if ((b[0] & 0x10) != 0 && static_cast<size_t>(n) >= at + 4) {
                const size_t words = (b[at + 2] << 8) | b[at + 3];
                const uint8_t* data = b.data() + at + 4;
                // Flags (2), priority, content flags, then the alias.
                if (static_cast<size_t>(n) >= at + 4 + 4 + 16 && (data[3] & GroupRtpHeaderExtension::kExtAlias) != 0 &&
                    std::memcmp(data + 4, kFloodRealAlias, std::strlen(kFloodRealAlias)) == 0) {
                    _realStreams.insert(ssrc);
                }
                at += 4 + 4 * words;
            }
            if (static_cast<size_t>(n) > at && _realStreams.count(ssrc) != 0) {
                _real++;
            }
        }
    }

    Socket _socket;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _real{0};
    std::set<uint32_t> _realStreams;  // the sink thread's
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
        const Bytes extension = floodRealTalkerExtension();
        auto next = Clock::now();
        for (uint16_t n = 0; !_stop; ++n) {
            Bytes codes(160);
            for (size_t i = 0; i < codes.size(); ++i) {
                const double t = static_cast<double>(160u * n + i) / 8000.0;
                codes[i] = G711::linearToUlaw(static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * t)));
            }
            _socket.sendTo(_port, floodPacket(kFloodRealSsrc, n, codes, extension));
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

TEST(EngineFloodTest, ARealTalkerCrossesAMultistreamBridgeThroughAFloodOfTalkers) {
    TestSupport::LogCapture capture;
    TestSupport::ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    G711::initializeTables();

    Engine engine;
    engine.performInitialization();
    nlohmann::json p;
    p["dataDirectory"] = scratch.path();
    p["security"]["certificate"]["certificate"] = "cert-text";
    p["security"]["certificate"]["key"] = "key-text";
    p["timelines"]["enabled"] = false;
    p["networking"]["defaultNic"] = "lo";
    p["audio"] = {{"enabled", true}, {"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}};
    // The watchdog as the policy has it by default: on, a task of 2 s ends
    // the process.
    ASSERT_TRUE(engine.setPolicy(p.dump().c_str()));
    TestSupport::RecordingGroupNotifications events;
    engine.setGroupNotificationSubscriber(&events);
    ASSERT_TRUE(engine.start());
    const auto onMain = [&](const std::function<void()>& fn) { engine.getMainExecutor()->submitAndWait("test", fn); };
    const int32_t processorsBefore = InboundRtpProcessor::getLiveCount();
    const uint64_t admittedBefore = RtpProcessorAdmission::allowed.load();

    int speaker = -1;
    std::string devices;
    engine.getAudioDevicesJson(devices);
    const nlohmann::json deviceList = nlohmann::json::parse(devices);
    for (const auto& d : deviceList["list"]) {
        if (d.value("name", "") == Engine::kNullSpeakerName && d.value("direction", 0) == 2) {
            speaker = d.value("deviceId", -1);
        }
    }
    ASSERT_GE(speaker, 0);

    FloodBridgedSink sink;
    const int rxA = freePort();
    nlohmann::json a = EngineTestSupport::audioBridgeGroup("A", rxA, freePort(), 1, speaker);
    // The flood's zombies go after 2 s instead of 15.
    a["rtpProfile"]["zombieLifetimeMs"] = 2000;
    engine.createGroup(a.dump().c_str());
    engine.createGroup(EngineTestSupport::audioBridgeGroup("B", freePort(), sink.port(), 25, speaker).dump().c_str());
    engine.createBridge(R"({"id":"AB","groups":["A","B"]})");
    engine.joinGroup("A");
    engine.joinGroup("B");
    ASSERT_TRUE(events.waitFor("onGroupConnected", 2));

    FloodRealTalker talker(rxA);
    ASSERT_TRUE(floodWaitUntil([&] { return sink.realPackets() >= 20; }, std::chrono::seconds(60)))
        << "the real talker crosses the bridge";

    // The flood, round by round over every SSRC, as fast as sendto goes.
    const uint64_t realBefore = sink.realPackets();
    {
        Socket flooder;
        const Bytes silence(160, 0xFF);
        for (uint16_t n = 0; n < kFloodPackets; ++n) {
            for (uint32_t i = 0; i < kFloodTalkers; ++i) {
                flooder.sendTo(rxA, floodPacket(0x70000000u + i, n, silence));
            }
        }
    }

    // Every processor and transmitter of the flood goes: what stays is the
    // real talker's processor and its stream on B.
    const auto onlyTheRealTalkerLeft = [&] {
        bool left = false;
        onMain([&] {
            Group* ga = engine.findGroup("A");
            Group* gb = engine.findGroup("B");
            left = ga != nullptr && gb != nullptr && ga->getInboundCount() == 1 && ga->getZombieCount() == 0 &&
                   gb->getTransmitterCount() == 1 && gb->getInboundCount() == 0 &&
                   ga->findInboundRtpProcessor(kFloodRealSsrc, false) != nullptr &&
                   InboundRtpProcessor::getLiveCount() == processorsBefore + 1;
        });
        return left;
    };
    // Long enough for the flood to be seen and cleaned up.
    ASSERT_TRUE(floodWaitUntil([&] { return RtpProcessorAdmission::allowed.load() - admittedBefore >= 1000; },
                          std::chrono::seconds(120)))
        << "the flood reached the engine";
    EXPECT_TRUE(floodWaitUntil(onlyTheRealTalkerLeft, std::chrono::seconds(600)));
    const uint64_t realDuringFlood = sink.realPackets() - realBefore;
    EXPECT_GT(realDuringFlood, 0u) << "the real talker kept crossing while the flood was there";
    const uint64_t realAfterFlood = sink.realPackets();
    EXPECT_TRUE(floodWaitUntil([&] { return sink.realPackets() >= realAfterFlood + 20; }, std::chrono::seconds(60)))
        << "and crosses after it";

    EXPECT_LE(largestExpirySlice(capture.lines(), "A"), Group::kExpirySlice);
    RecordProperty("floodProcessors", std::to_string(RtpProcessorAdmission::allowed.load() - admittedBefore));
    RecordProperty("realPacketsDuringFlood", std::to_string(realDuringFlood));

    engine.deleteBridge("AB");
    engine.deleteGroup("A");
    engine.deleteGroup("B");
    engine.stop();
    engine.performCleanup();
}

}  // namespace
