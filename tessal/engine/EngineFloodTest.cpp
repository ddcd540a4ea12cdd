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
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/exec/TaskExecutor.h"
#include "common/testing/LogCaptureForTests.h"
#include "common/testing/ScratchDirectoryForTests.h"
#include "common/testing/TimingForTests.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/TalkerFloodForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/testing/FakeGroupHost.h"
#include "tessal/group/testing/LoopbackSocketForTests.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Clock = EngineTestSupport::FloodClock;
using namespace EngineTestSupport;
using TestSupport::freePort;

// The conditions below ask the engine's queue: polled every 20 ms, so that
// the asking does not crowd the flood's own work.
bool floodWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return TimingForTests::waitUntil(condition, static_cast<int>(deadline.count()), 20);
}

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
        // The watchdog as the policy has it by default: on, a task of 2 s
        // ends the process.
        nlohmann::json p = audioPolicy(scratch.path(), {{"networking", {{"defaultNic", "lo"}}}, {"audio", {{"enabled", true}}}});
        p.erase("internals");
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
        rxA = freePort();
        EXPECT_TRUE(createFloodBridge(engine, rxA, freePort(), freePort(), sink.port()));
        return events.waitFor("onGroupConnected", 2);
    }

    TestSupport::ScratchDirectory scratch;
    Engine engine;
    TestSupport::RecordingGroupNotifications events;
    FloodBridgedSink sink;
    int rxA = 0;
};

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
        // The real talker plays for three seconds of its frames before the
        // flood comes.
        const uint64_t playedBefore = bridge.sink.audioOf(kFloodRealAlias);
        ASSERT_TRUE(floodWaitUntil([&] { return bridge.sink.audioOf(kFloodRealAlias) >= playedBefore + 150; },
                                   std::chrono::seconds(120)))
            << "the real talker crosses the bridge before the flood";
        const auto from = Clock::now();
        const auto to = sendFlood(bridge.rxA, firstSsrc, f.talkers, f.packets, f.rate);
        firstSsrc += 0x01000000u;
        // Measured once the real talker's frames of five seconds after the
        // flood have crossed (the window after it, and what came late).
        ASSERT_TRUE(floodWaitUntil([&] { return bridge.sink.lastAudioAt(kFloodRealAlias) >= to + std::chrono::seconds(5); },
                                   std::chrono::seconds(120)))
            << "the real talker crosses the bridge after the flood";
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
        FloodSocket sender;
        std::vector<FloodBytes> extensions;
        for (uint32_t t = 0; t < kTalkers; ++t) {
            extensions.push_back(floodTalkerExtension("talker-" + std::to_string(t)));
        }
        const FloodBytes tone = ulawTone(0);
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
                              floodPacket(0x40000000u + t, static_cast<uint32_t>(sinceStart / 20), tone, extensions[t]));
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
