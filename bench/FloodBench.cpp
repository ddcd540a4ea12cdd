// A flood of talkers into an audio bridge as the daemon runs it (an 8000 Hz
// mono engine without hardware audio, group A of G.711 bridged one stream per
// talker to group B of Opus at 16 kbit/s, both playing into the null speaker):
// N new SSRCs of three 20 ms G.711 packets each, handed to A the way its
// connection's reader hands over what it read (batches of up to 64, waiting
// only while the engine's inbound buffers are all in use), round by round
// over the SSRCs.
//
// "absorbSeconds": from the first datagram handed over until the engine has
// run every receive task. In the same run, the baseline: the same number of
// packets from one talker through the same path ("oneTalkerSeconds");
// "ratio" is the first over the second (1: a new stream costs what a packet
// of a known one costs). "goneSeconds": until every processor, zombie and
// transmitter of the flood is gone (A's zombies live 2 s here, not 15).
// "rssBeforeMB", "rssPeakMB", "rssAfterMB": the process's resident memory
// before the flood, at its highest until the flood was gone, and 3 s after.
// "peakProcessors": the most inbound processors alive at once (zombies
// among them); "load" the one-minute load average at the end.
//
// BM_RealTalkerThroughFlood: the same bridge on the network (A's and B's UDP
// connections, B sending to a socket the benchmark reads) with one real
// talker sending a 1 kHz tone into A at its pace, 20 ms frames with its alias
// in the group header extension, from 3 s before a flood until 5 s after it.
// The floods, sent over UDP round by round over the SSRCs: 0: 10,000 SSRCs x
// 3 packets at 6,000 datagrams a second; 1: 30,000 x 3 at 20,000 a second;
// 2: 2,000 x 25 at 6,000 a second. "shareDuring": the real talker's frames
// that left B while the flood lasted, over the 20 ms frames of that time
// (the baseline, 1, is what it sends); "longestGapMs" its longest silence on
// B then; "shareAfter" its share from 2 s to 4 s after the flood;
// "latestFloodPacketMs": when the last packet of any other stream left B
// after the flood's last datagram; "floodPackets": how many did;
// "processorsAdmitted": the inbound processors made for the flood's SSRCs;
// "rtpPoolDenials": RTP packets the engine's pool refused meanwhile.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ForwardingBench.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/AudioPolicyForTests.h"
#include "tessal/engine/testing/TalkerFloodForTests.h"
#include "tessal/group/Group.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/GroupRtpHeaderExtension.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPacketsPerTalker = 3;
constexpr size_t kBatch = 64;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

using ForwardingBench::loadAverage;

double residentMb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

// The engine once per process, as the daemon sets it up; B sends to a port
// nobody reads.
class FloodedBridge {
public:
    FloodedBridge() {
        G711::initializeTables();
        _engine.performInitialization();
        const nlohmann::json p = EngineTestSupport::audioPolicy("/tmp", {{"networking", {{"defaultNic", "lo"}}}, {"audio", {{"enabled", true}}}});
        if (!_engine.setPolicy(p.dump().c_str()) || !_engine.start()) {
            return;
        }
        using ForwardingBench::freePort;
        if (!EngineTestSupport::createFloodBridge(_engine, freePort(), freePort(), freePort(), freePort())) {
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline && !(_ready = connected())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FloodedBridge() {
        _engine.stop();
        _engine.performCleanup();
    }
    bool ready() const { return _ready; }

    void onMain(const std::function<void()>& fn) { _engine.getMainExecutor()->submitAndWait("bench", fn); }

    // The datagrams as A's reader would hand them over; returns once the
    // engine has run every receive task.
    void handOver(const std::vector<Bytes>& datagrams) {
        Group* a = nullptr;
        onMain([&] { a = _engine.findGroup("A"); });
        std::vector<ReferencedBuffer*> batch;
        for (const Bytes& d : datagrams) {
            ReferencedBuffer* buffer = _engine.allocateInboundPacketBuffer(d.data(), d.size());
            while (buffer == nullptr) {
                // Every inbound buffer is taken: what is handed over first.
                if (!batch.empty()) {
                    a->onPacketsReceived(Group::kPrimaryConnectionId, batch.data(), batch.size());
                    batch.clear();
                }
                onMain([] {});
                buffer = _engine.allocateInboundPacketBuffer(d.data(), d.size());
            }
            batch.push_back(buffer);
            if (batch.size() == kBatch) {
                a->onPacketsReceived(Group::kPrimaryConnectionId, batch.data(), batch.size());
                batch.clear();
            }
        }
        if (!batch.empty()) {
            a->onPacketsReceived(Group::kPrimaryConnectionId, batch.data(), batch.size());
        }
        onMain([] {});
    }

    // Processors (zombies too) of A and transmitters of B.
    void talkerObjects(size_t& processors, size_t& transmitters) {
        onMain([&] {
            Group* a = _engine.findGroup("A");
            Group* b = _engine.findGroup("B");
            processors = a != nullptr ? a->getInboundCount() + a->getZombieCount() : 0;
            transmitters = b != nullptr ? b->getTransmitterCount() : 0;
        });
    }

private:
    bool connected() {
        bool both = false;
        onMain([&] {
            Group* a = _engine.findGroup("A");
            Group* b = _engine.findGroup("B");
            both = a != nullptr && b != nullptr && a->isActiveTransportConnected() && b->isActiveTransportConnected();
        });
        return both;
    }

    Engine _engine;
    bool _ready = false;
};

void BM_FloodOfTalkers(benchmark::State& state) {
    static FloodedBridge bridge;
    static uint32_t ssrcBase = 0x10000000;
    if (!bridge.ready()) {
        state.SkipWithError("the groups did not join");
        return;
    }
    const uint32_t talkers = static_cast<uint32_t>(state.range(0));
    const Bytes silence(160, 0xFF);
    for (auto _ : state) {
        // The baseline: as many packets from one new talker.
        ssrcBase += 0x01000000;
        std::vector<Bytes> one;
        for (uint32_t n = 0; n < kPacketsPerTalker * talkers; ++n) {
            one.push_back(EngineTestSupport::floodPacket(ssrcBase, n, silence));
        }
        auto start = Clock::now();
        bridge.handOver(one);
        const double oneTalker = seconds(start);
        // Its processor (and stream on B) goes before the flood comes.
        size_t processors = 0;
        size_t transmitters = 0;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bridge.talkerObjects(processors, transmitters);
        } while ((processors > 0 || transmitters > 0) && Clock::now() < deadline);

        ssrcBase += 0x01000000;
        std::vector<Bytes> flood;
        for (uint16_t n = 0; n < kPacketsPerTalker; ++n) {
            for (uint32_t t = 0; t < talkers; ++t) {
                flood.push_back(EngineTestSupport::floodPacket(ssrcBase + t, n, silence));
            }
        }
        const double before = residentMb();
        std::atomic<bool> sampling{true};
        std::atomic<double> peak{before};
        std::atomic<size_t> peakProcessors{0};
        std::thread sampler([&] {
            while (sampling) {
                const double now = residentMb();
                if (now > peak) {
                    peak = now;
                }
                peakProcessors = std::max<size_t>(peakProcessors, static_cast<size_t>(InboundRtpProcessor::getLiveCount()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        start = Clock::now();
        bridge.handOver(flood);
        const double absorb = seconds(start);
        deadline = Clock::now() + std::chrono::seconds(900);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            bridge.talkerObjects(processors, transmitters);
        } while ((processors > 0 || transmitters > 0) && Clock::now() < deadline);
        const double gone = seconds(start);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        sampling = false;
        sampler.join();

        state.SetIterationTime(absorb);
        state.counters["absorbSeconds"] = absorb;
        state.counters["oneTalkerSeconds"] = oneTalker;
        state.counters["ratio"] = absorb / oneTalker;
        state.counters["goneSeconds"] = processors == 0 && transmitters == 0 ? gone : -1;
        state.counters["rssBeforeMB"] = before;
        state.counters["rssPeakMB"] = peak.load();
        state.counters["rssAfterMB"] = residentMb();
        state.counters["peakProcessors"] = static_cast<double>(peakProcessors.load());
        state.counters["load"] = loadAverage();
    }
}

}  // namespace

// ---- A real talker through a flood, on the network ----

void BM_RealTalkerThroughFlood(benchmark::State& state) {
    using namespace EngineTestSupport;
    struct Flood {
        uint32_t talkers;
        uint16_t packets;
        uint32_t rate;
    };
    static const Flood kFloods[] = {{10000, 3, 6000}, {30000, 3, 20000}, {2000, 25, 6000}};
    const Flood flood = kFloods[state.range(0)];
    static uint32_t ssrcBase = 0x60000000;
    for (auto _ : state) {
        G711::initializeTables();
        FloodBridgedSink sink;
        Engine engine;
        engine.performInitialization();
        const nlohmann::json p = audioPolicy("/tmp", {{"networking", {{"defaultNic", "lo"}}}, {"audio", {{"enabled", true}}}});
        using ForwardingBench::freePort;
        const uint16_t rxA = freePort();
        if (!engine.setPolicy(p.dump().c_str()) || !engine.start() ||
            !createFloodBridge(engine, rxA, freePort(), freePort(), sink.port())) {
            state.SkipWithError("the engine did not start");
            return;
        }
        FloodOutcome outcome;
        PoolStats poolBefore;
        PoolStats poolAfter;
        uint64_t admitted = 0;
        {
            FloodRealTalker talker(rxA);
            // The real talker plays for three seconds of its frames first.
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (sink.audioOf(kFloodRealAlias) < 150 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            engine.rtpPacketPool().getStats(poolBefore);
            const uint64_t admittedBefore = RtpProcessorAdmission::allowed.load();
            ssrcBase += 0x01000000;
            const auto from = Clock::now();
            const auto to = sendFlood(rxA, ssrcBase, flood.talkers, flood.packets, flood.rate);
            while (sink.lastAudioAt(kFloodRealAlias) < to + std::chrono::seconds(5) &&
                   Clock::now() < to + std::chrono::seconds(60)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            engine.rtpPacketPool().getStats(poolAfter);
            admitted = RtpProcessorAdmission::allowed.load() - admittedBefore;
            outcome = measureFlood(sink.packets(), from, to);
            state.SetIterationTime(std::chrono::duration<double>(to - from).count());
        }
        engine.stop();
        engine.performCleanup();
        state.counters["shareDuring"] = outcome.shareDuring;
        state.counters["longestGapMs"] = outcome.longestGapMs;
        state.counters["shareAfter"] = outcome.shareAfter;
        state.counters["latestFloodPacketMs"] = outcome.latestOtherMs;
        state.counters["floodPackets"] = static_cast<double>(outcome.otherPackets);
        state.counters["processorsAdmitted"] = static_cast<double>(admitted);
        state.counters["rtpPoolDenials"] = static_cast<double>(poolAfter.allocationDenials - poolBefore.allocationDenials);
        state.counters["load"] = loadAverage();
    }
}

BENCHMARK(BM_RealTalkerThroughFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FloodOfTalkers)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
