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
#include "tessal/engine/testing/RawGroupJsonForTests.h"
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

Bytes ulawPacket(uint32_t ssrc, uint32_t n, const Bytes& codes) {
    const uint16_t sequence = static_cast<uint16_t>(n + 1);
    const uint32_t timestamp = 160u * n;
    Bytes b{0x80, static_cast<uint8_t>(n == 0 ? 0x80 : 0x00), static_cast<uint8_t>(sequence >> 8),
            static_cast<uint8_t>(sequence)};
    for (uint32_t v : {timestamp, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

// A group of the bridge on free ports, its flood talkers' zombies kept 2 s.
nlohmann::json floodGroup(const std::string& id, int encoder, int outputId) {
    nlohmann::json g = EngineTestSupport::audioBridgeGroup(id, ForwardingBench::freePort(), ForwardingBench::freePort(), encoder, outputId);
    g["rtpProfile"]["zombieLifetimeMs"] = 2000;
    return g;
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
        int speaker = -1;
        std::string devices;
        _engine.getAudioDevicesJson(devices);
        const nlohmann::json list = nlohmann::json::parse(devices, nullptr, false);
        if (list.is_object() && list.contains("list")) {
            for (const auto& d : list["list"]) {
                if (d.value("name", "") == Engine::kNullSpeakerName && d.value("direction", 0) == 2) {
                    speaker = d.value("deviceId", -1);
                }
            }
        }
        using ForwardingBench::freePort;
        _engine.createGroup(floodGroup("A", 1, speaker).dump().c_str());
        _engine.createGroup(floodGroup("B", 25, speaker).dump().c_str());
        _engine.createBridge(R"({"id":"ab","groups":["A","B"]})");
        _engine.joinGroup("A");
        _engine.joinGroup("B");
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
            one.push_back(ulawPacket(ssrcBase, n, silence));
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
                flood.push_back(ulawPacket(ssrcBase + t, n, silence));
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

constexpr uint32_t kRealSsrc = 0x5EA17A1Cu;
constexpr const char* kRealAlias = "real-talker";

Bytes withExtension(Bytes packet, const Bytes& extension) {
    // Sets the X bit and puts the extension (profile, words, data) after the
    // fixed header.
    packet[0] |= 0x10;
    const size_t words = (extension.size() + 3) / 4;
    Bytes header = {static_cast<uint8_t>(GroupRtpHeaderExtension::kProfile >> 8),
                    static_cast<uint8_t>(GroupRtpHeaderExtension::kProfile & 0xFF), static_cast<uint8_t>(words >> 8),
                    static_cast<uint8_t>(words)};
    header.insert(header.end(), extension.begin(), extension.end());
    header.resize(4 + 4 * words, 0);
    packet.insert(packet.begin() + 12, header.begin(), header.end());
    return packet;
}

void sendTo(int fd, uint16_t port, const Bytes& b) {
    const sockaddr_in to = ForwardingBench::loopback(port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// What B sends: each packet's time, SSRC, whether it had audio and whether
// its extension named the real talker.
class BridgedSink {
public:
    struct Packet {
        Clock::time_point at;
        uint32_t ssrc;
        bool audio;
        bool real;
    };
    BridgedSink() : _fd(ForwardingBench::boundSocket()), _thread([this] { run(); }) {}
    ~BridgedSink() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    uint16_t port() const {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    std::vector<Packet> packets() {
        std::lock_guard<std::mutex> guard(_lock);
        return _packets;
    }

private:
    void run() {
        std::vector<uint8_t> b(65536);
        while (!_stop) {
            const ssize_t n = ::recv(_fd, b.data(), b.size(), 0);
            if (n < 12) {
                continue;
            }
            Packet p{Clock::now(), (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11],
                     false, false};
            size_t at = 12 + 4 * (b[0] & 0x0f);
            if ((b[0] & 0x10) != 0 && static_cast<size_t>(n) >= at + 4) {
                const size_t words = (b[at + 2] << 8) | b[at + 3];
                const uint8_t* data = b.data() + at + 4;
                p.real = static_cast<size_t>(n) >= at + 4 + 4 + 16 && (data[3] & GroupRtpHeaderExtension::kExtAlias) != 0 &&
                         std::memcmp(data + 4, kRealAlias, std::strlen(kRealAlias)) == 0;
                at += 4 + 4 * words;
            }
            p.audio = static_cast<size_t>(n) > at;
            std::lock_guard<std::mutex> guard(_lock);
            _packets.push_back(p);
        }
    }
    const int _fd;
    std::atomic<bool> _stop{false};
    std::mutex _lock;
    std::vector<Packet> _packets;  // guarded by _lock
    std::thread _thread;
};

// The real talker at its pace: a 1 kHz tone, its alias in every packet.
class RealTalker {
public:
    explicit RealTalker(uint16_t port) : _port(port), _fd(ForwardingBench::boundSocket()), _thread([this] { run(); }) {}
    ~RealTalker() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }

private:
    void run() {
        uint8_t alias[16];
        std::memset(alias, ' ', sizeof(alias));
        std::memcpy(alias, kRealAlias, std::strlen(kRealAlias));
        uint8_t out[GroupRtpHeaderExtension::kBufferBytes] = {};
        const size_t length =
            GroupRtpHeaderExtension::build(0, 0, GroupRtpHeaderExtension::kExtAlias, out, alias, nullptr, 0, 0);
        const Bytes extension(out, out + length);
        auto next = Clock::now();
        for (uint32_t n = 0; !_stop; ++n) {
            Bytes packet = ulawPacket(kRealSsrc, n, EngineTestSupport::ulawTone(n));
            packet[1] &= 0x7F;  // the marker on the first packet only
            if (n == 0) {
                packet[1] |= 0x80;
            }
            sendTo(_fd, _port, withExtension(packet, extension));
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }
    const uint16_t _port;
    const int _fd;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

void BM_RealTalkerThroughFlood(benchmark::State& state) {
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
        BridgedSink sink;
        Engine engine;
        engine.performInitialization();
        const nlohmann::json p = EngineTestSupport::audioPolicy("/tmp", {{"networking", {{"defaultNic", "lo"}}}, {"audio", {{"enabled", true}}}});
        if (!engine.setPolicy(p.dump().c_str()) || !engine.start()) {
            state.SkipWithError("the engine did not start");
            return;
        }
        int speaker = -1;
        std::string devices;
        engine.getAudioDevicesJson(devices);
        const nlohmann::json list = nlohmann::json::parse(devices, nullptr, false);
        for (const auto& d : list["list"]) {
            if (d.value("name", "") == Engine::kNullSpeakerName && d.value("direction", 0) == 2) {
                speaker = d.value("deviceId", -1);
            }
        }
        const uint16_t rxA = ForwardingBench::freePort();
        nlohmann::json a = EngineTestSupport::audioBridgeGroup("A", rxA, ForwardingBench::freePort(), 1, speaker);
        a["rtpProfile"]["zombieLifetimeMs"] = 2000;
        engine.createGroup(a.dump().c_str());
        engine.createGroup(
            EngineTestSupport::audioBridgeGroup("B", ForwardingBench::freePort(), sink.port(), 25, speaker).dump().c_str());
        engine.createBridge(R"({"id":"ab","groups":["A","B"]})");
        engine.joinGroup("A");
        engine.joinGroup("B");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double shareDuring = 0;
        double longestGapMs = 0;
        double shareAfter = 0;
        double latestMs = 0;
        uint64_t floodPackets = 0;
        PoolStats poolBefore;
        PoolStats poolAfter;
        uint64_t admitted = 0;
        {
            RealTalker talker(rxA);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            engine.rtpPacketPool().getStats(poolBefore);
            const uint64_t admittedBefore = RtpProcessorAdmission::allowed.load();
            const int flooder = ForwardingBench::boundSocket();
            const Bytes silence(160, 0xFF);
            const uint32_t perSlice = std::max<uint32_t>(1, flood.rate / 200);
            ssrcBase += 0x01000000;
            const auto from = Clock::now();
            auto next = from;
            uint32_t inSlice = 0;
            for (uint16_t n = 0; n < flood.packets; ++n) {
                for (uint32_t t = 0; t < flood.talkers; ++t) {
                    sendTo(flooder, rxA, ulawPacket(ssrcBase + t, n, silence));
                    if (++inSlice == perSlice) {
                        inSlice = 0;
                        next += std::chrono::milliseconds(5);
                        std::this_thread::sleep_until(next);
                    }
                }
            }
            const auto to = Clock::now();
            ::close(flooder);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            engine.rtpPacketPool().getStats(poolAfter);
            admitted = RtpProcessorAdmission::allowed.load() - admittedBefore;

            const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
            const std::vector<BridgedSink::Packet> packets = sink.packets();
            std::set<uint32_t> real;
            for (const auto& packet : packets) {
                if (packet.real) {
                    real.insert(packet.ssrc);
                }
            }
            uint64_t during = 0;
            uint64_t after = 0;
            Clock::time_point last = from;
            for (const auto& packet : packets) {
                if (real.count(packet.ssrc) == 0) {
                    if (packet.at > to) {
                        latestMs = std::max(latestMs, ms(packet.at - to));
                    }
                    floodPackets++;
                    continue;
                }
                if (!packet.audio) {
                    continue;
                }
                if (packet.at >= from && packet.at <= to) {
                    during++;
                    longestGapMs = std::max(longestGapMs, ms(packet.at - last));
                    last = packet.at;
                } else if (packet.at >= to + std::chrono::seconds(2) && packet.at < to + std::chrono::seconds(4)) {
                    after++;
                }
            }
            longestGapMs = std::max(longestGapMs, ms(to - last));
            shareDuring = static_cast<double>(during) / (ms(to - from) / 20.0);
            shareAfter = static_cast<double>(after) / 100.0;
            state.SetIterationTime(std::chrono::duration<double>(to - from).count());
        }
        engine.stop();
        engine.performCleanup();
        state.counters["shareDuring"] = shareDuring;
        state.counters["longestGapMs"] = longestGapMs;
        state.counters["shareAfter"] = shareAfter;
        state.counters["latestFloodPacketMs"] = latestMs;
        state.counters["floodPackets"] = static_cast<double>(floodPackets);
        state.counters["processorsAdmitted"] = static_cast<double>(admitted);
        state.counters["rtpPoolDenials"] = static_cast<double>(poolAfter.allocationDenials - poolBefore.allocationDenials);
        state.counters["load"] = loadAverage();
    }
}

BENCHMARK(BM_RealTalkerThroughFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FloodOfTalkers)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
