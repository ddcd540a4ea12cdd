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
//
// The real talker's latency through the bridge, from its send of a frame to
// the sink's receipt of the bridged frame: its tone changes pitch every
// 100 ms (5 frames), so the sink, decoding B's Opus, knows which block of
// frames a packet begins; one latency per block heard beginning, from the
// send of the block's first frame to the receipt of the first packet in which
// its pitch dominates. "latencyBeforeMs": the median over the blocks sent in
// the second before the flood; "latencyAfterMs" in the five seconds after it,
// "latencyFifthSecondMs" in the last of those ("latencyBlocksBefore" and
// "latencyBlocksAfter": how many blocks each median took). Where the audio
// waits, as medians of samples taken every 20 ms in the same windows
// (...Before, ...After; both queues fill and drain in 100 ms steps, so a
// sample's depth depends on its phase against the output's tick): the real
// talker's jitter buffer on A, its samples in queue ("rxQueueMs"), its
// minimum depth ("rxMinMs"), release threshold ("rxReleaseMs"), jitter
// estimate ("rxJitterMs") and underruns ("rxUnderruns"), and its PCM ring on
// B ("txRingMs").
//
// BM_RealTalkerAfterFloodOnOneCore: the same bridge and real talker through a
// flood of 2,000 x 25 with the engine's threads on one CPU, alone there and
// then with a busy thread that leaves it a half and a quarter of what it
// took alone; what the real talker gets in the ten seconds after the flood
// (see there).

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ForwardingBench.h"
#include "bench/PinnedThreads.h"
#include "common/exec/TaskExecutor.h"
#include "common/pools/ReferencedBuffer.h"
#include "tessal/engine/Engine.h"
#include "tessal/engine/testing/AudioPolicyForTests.h"
#include "tessal/engine/testing/TalkerFloodForTests.h"
#include "tessal/group/Group.h"
#include "tessal/group/TransmissionEntry.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/library/OpusCodecDecoder.h"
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

// ---- The real talker's latency and where its audio waits ----

using EngineTestSupport::FloodBridgedSink;

// Starts the engine on loopback, audio on, with the flood bridge from A to B
// and B's output to the sink: the port A receives on, 0 when it did not start.
uint16_t startFloodBridge(Engine& engine, const FloodBridgedSink& sink) {
    const nlohmann::json p = EngineTestSupport::audioPolicy(
        "/tmp", {{"networking", {{"defaultNic", "lo"}}}, {"audio", {{"enabled", true}}}});
    using ForwardingBench::freePort;
    const uint16_t rxA = freePort();
    if (!engine.setPolicy(p.dump().c_str()) || !engine.start() ||
        !EngineTestSupport::createFloodBridge(engine, rxA, freePort(), freePort(), sink.port())) {
        return 0;
    }
    return rxA;
}

// Which of the real talker's pitches decoded 8 kHz audio holds (-1: none
// clearly): the one whose Goertzel power is at least four times any other's,
// in audio well above silence. A packet that holds the end of one block and
// the start of the next is often neither.
int dominantPitch(const int16_t* samples, size_t n) {
    double energy = 0;
    for (size_t i = 0; i < n; ++i) {
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    if (n == 0 || energy / static_cast<double>(n) < 1e5) {
        return -1;
    }
    double best = 0;
    double second = 0;
    int bestPitch = -1;
    for (uint32_t k = 0; k < EngineTestSupport::kFloodTonePitches; ++k) {
        const double coefficient = 2.0 * std::cos(2.0 * M_PI * EngineTestSupport::floodTonePitchHz(k) / 8000.0);
        double s1 = 0;
        double s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s0 = samples[i] + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        if (power > best) {
            second = best;
            best = power;
            bestPitch = static_cast<int>(k);
        } else if (power > second) {
            second = power;
        }
    }
    return best >= 4.0 * second ? bestPitch : -1;
}

struct BlockLatency {
    Clock::time_point sentAt;  // the block's first frame
    double ms = 0;
};

// One latency per block of the real talker's tone that the sink heard begin:
// each of the talker's streams on B decoded in order, a packet whose pitch
// differs from the stream's last one begins a block, and the block is the
// latest one of that pitch whose first frame went before the packet came. A
// stream's first pitch begins nothing (the stream may start inside a block).
std::vector<BlockLatency> realTalkerLatencies(const std::vector<FloodBridgedSink::Packet>& packets,
                                              const std::vector<Clock::time_point>& sent) {
    using EngineTestSupport::kFloodToneBlockFrames;
    using EngineTestSupport::kFloodTonePitches;
    std::set<uint32_t> real;
    for (const auto& p : packets) {
        if (p.alias == EngineTestSupport::kFloodRealAlias) {
            real.insert(p.ssrc);
        }
    }
    std::vector<Clock::time_point> blockStarts;
    for (size_t n = 0; n < sent.size(); n += kFloodToneBlockFrames) {
        blockStarts.push_back(sent[n]);
    }
    struct Stream {
        std::unique_ptr<OpusCodecDecoder> decoder;
        int pitch = -1;
    };
    std::map<uint32_t, Stream> streams;
    std::vector<int16_t> pcm(5760);
    std::vector<BlockLatency> out;
    for (const auto& p : packets) {
        if (!p.audio || real.count(p.ssrc) == 0) {
            continue;
        }
        Stream& stream = streams[p.ssrc];
        if (!stream.decoder) {
            stream.decoder = std::make_unique<OpusCodecDecoder>();
            stream.decoder->setSamplingRate(8000);
            stream.decoder->setChannels(1);
            stream.decoder->setEngineSamplingRate(8000);
            stream.decoder->setEngineChannels(1);
            stream.decoder->start();
        }
        const int32_t n = stream.decoder->decode(p.payload.data(), p.payload.size(), pcm.data(), pcm.size());
        const int pitch = dominantPitch(pcm.data(), static_cast<size_t>(std::max(0, n)));
        if (pitch < 0 || pitch == stream.pitch) {
            continue;
        }
        const bool begins = stream.pitch >= 0;
        stream.pitch = pitch;
        // The latest block that went before the packet came, then back to
        // the latest of the packet's pitch.
        const auto after = std::upper_bound(blockStarts.begin(), blockStarts.end(), p.at);
        if (!begins || after == blockStarts.begin()) {
            continue;
        }
        const int64_t latest = (after - blockStarts.begin()) - 1;
        const int64_t block = latest - ((latest - pitch) % kFloodTonePitches + kFloodTonePitches) % kFloodTonePitches;
        if (block >= 0) {
            const Clock::time_point at = blockStarts[static_cast<size_t>(block)];
            out.push_back({at, std::chrono::duration<double, std::milli>(p.at - at).count()});
        }
    }
    return out;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

std::vector<double> latenciesSent(const std::vector<BlockLatency>& latencies, Clock::time_point from,
                                  Clock::time_point to) {
    std::vector<double> in;
    for (const auto& l : latencies) {
        if (l.sentAt >= from && l.sentAt < to) {
            in.push_back(l.ms);
        }
    }
    return in;
}

// The real talker's queues, sampled every 20 ms on the engine's queue until
// stopped: its jitter buffer on A and its PCM ring on B.
class RealTalkerQueues {
public:
    struct Sample {
        Clock::time_point at;
        InboundRtpProcessor::Statistics rx;
        size_t txRing = 0;
    };

    explicit RealTalkerQueues(Engine& engine) : _engine(engine), _thread([this] { run(); }) {}
    ~RealTalkerQueues() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    // Medians of the samples taken from `from` until `to`.
    void report(benchmark::State& state, const char* suffix, Clock::time_point from, Clock::time_point to) const {
        std::vector<double> queue, minimum, release, jitter, underruns, ring;
        for (const Sample& s : _samples) {
            if (s.at >= from && s.at < to) {
                queue.push_back(static_cast<double>(s.rx.samplesInQueue) / 8.0);
                minimum.push_back(static_cast<double>(s.rx.minSamples) / 8.0);
                release.push_back(static_cast<double>(s.rx.releaseSamples) / 8.0);
                jitter.push_back(s.rx.jitterMs);
                underruns.push_back(static_cast<double>(s.rx.underruns));
                ring.push_back(static_cast<double>(s.txRing) / 8.0);
            }
        }
        const std::string tail(suffix);
        state.counters["rxQueueMs" + tail] = median(queue);
        state.counters["rxMinMs" + tail] = median(minimum);
        state.counters["rxReleaseMs" + tail] = median(release);
        state.counters["rxJitterMs" + tail] = median(jitter);
        state.counters["rxUnderruns" + tail] = median(underruns);
        state.counters["txRingMs" + tail] = median(ring);
    }

private:
    void run() {
        while (!_stop) {
            Sample s;
            bool found = false;
            _engine.getMainExecutor()->submitAndWait("bench", [&] {
                Group* a = _engine.findGroup("A");
                Group* b = _engine.findGroup("B");
                InboundRtpProcessor* p =
                    a != nullptr ? a->findInboundRtpProcessor(EngineTestSupport::kFloodRealSsrc, false) : nullptr;
                const TransmissionEntry* t =
                    b != nullptr ? b->findTransmitter(EngineTestSupport::kFloodRealSsrc) : nullptr;
                if (p != nullptr) {
                    s.rx = p->getStatistics();
                    s.txRing = t != nullptr && t->pcm ? t->pcm->count() : 0;
                    found = true;
                }
            });
            s.at = Clock::now();
            if (found) {
                _samples.push_back(s);  // read only after stop()
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Engine& _engine;
    std::atomic<bool> _stop{false};
    std::vector<Sample> _samples;  // the sampling thread's until stop()
    std::thread _thread;
};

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
        const uint16_t rxA = startFloodBridge(engine, sink);
        if (rxA == 0) {
            state.SkipWithError("the engine did not start");
            return;
        }
        FloodOutcome outcome;
        PoolStats poolBefore;
        PoolStats poolAfter;
        uint64_t admitted = 0;
        std::vector<BlockLatency> latencies;
        Clock::time_point from;
        Clock::time_point to;
        RealTalkerQueues queues(engine);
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
            from = Clock::now();
            to = sendFlood(rxA, ssrcBase, flood.talkers, flood.packets, flood.rate);
            // Until the frames sent in the five seconds after the flood were
            // heard, however late within the lateness bound.
            while (sink.lastAudioAt(kFloodRealAlias) < to + std::chrono::milliseconds(7500) &&
                   Clock::now() < to + std::chrono::seconds(60)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            engine.rtpPacketPool().getStats(poolAfter);
            admitted = RtpProcessorAdmission::allowed.load() - admittedBefore;
            const auto packets = sink.packets();
            outcome = measureFlood(packets, from, to);
            latencies = realTalkerLatencies(packets, talker.sendTimes());
            state.SetIterationTime(std::chrono::duration<double>(to - from).count());
        }
        queues.stop();
        engine.stop();
        engine.performCleanup();
        state.counters["shareDuring"] = outcome.shareDuring;
        state.counters["longestGapMs"] = outcome.longestGapMs;
        state.counters["shareAfter"] = outcome.shareAfter;
        state.counters["latestFloodPacketMs"] = outcome.latestOtherMs;
        state.counters["floodPackets"] = static_cast<double>(outcome.otherPackets);
        state.counters["processorsAdmitted"] = static_cast<double>(admitted);
        state.counters["rtpPoolDenials"] = static_cast<double>(poolAfter.allocationDenials - poolBefore.allocationDenials);
        const auto second = std::chrono::seconds(1);
        const auto before = latenciesSent(latencies, from - second, from);
        const auto after = latenciesSent(latencies, to, to + 5 * second);
        state.counters["latencyBeforeMs"] = median(before);
        state.counters["latencyAfterMs"] = median(after);
        state.counters["latencyFifthSecondMs"] = median(latenciesSent(latencies, to + 4 * second, to + 5 * second));
        state.counters["latencyBlocksBefore"] = static_cast<double>(before.size());
        state.counters["latencyBlocksAfter"] = static_cast<double>(after.size());
        queues.report(state, "Before", from - second, from);
        queues.report(state, "After", to, to + 5 * second);
        state.counters["load"] = loadAverage();
    }
}

BENCHMARK(BM_RealTalkerThroughFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FloodOfTalkers)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- The real talker after a flood, the engine short of CPU ----

namespace {

using PinnedThreads::allowedCpus;
using PinnedThreads::pinThread;
using PinnedThreads::pinThreadsMadeSince;
using PinnedThreads::threadIds;
using PinnedThreads::threadsCpuNanos;

// A thread on the given CPU that leaves the other threads there only `share`
// of it: at real-time priority (SCHED_FIFO, ahead of every ordinary thread)
// it spins for 1 - share of every 10 ms and sleeps for the rest. The system
// keeps 5 % of each second for ordinary threads whatever the share
// (kernel.sched_rt_runtime_us). started() is false when the priority was
// refused (it needs CAP_SYS_NICE).
class BusyThread {
public:
    BusyThread(int cpu, double share) : _share(std::clamp(share, 0.0, 1.0)) {
        _thread = std::thread([this] { run(); });
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(_thread.native_handle(), sizeof(set), &set);
        sched_param priority{};
        priority.sched_priority = 1;
        _started = ::pthread_setschedparam(_thread.native_handle(), SCHED_FIFO, &priority) == 0;
        _go = true;
    }
    ~BusyThread() {
        _stop = true;
        _go = true;
        _thread.join();
    }
    bool started() const { return _started; }

private:
    void run() {
        while (!_go.load()) {
            std::this_thread::yield();
        }
        // Its sleeps end on time, not up to the default 50 us later.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        constexpr auto kPeriod = std::chrono::milliseconds(10);
        const auto spin = std::chrono::duration_cast<Clock::duration>(kPeriod * (1.0 - _share));
        for (auto period = Clock::now(); !_stop.load(std::memory_order_relaxed); period += kPeriod) {
            while (Clock::now() < period + spin) {
            }
            std::this_thread::sleep_until(period + kPeriod);
        }
    }
    const double _share;
    bool _started = false;
    std::atomic<bool> _go{false};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The real talker's silences between `to` and `until` (heard: when its
// frames left B, in order): the longest, and when it came back from the last
// of 500 ms or more (from `to`; 0: none such; -1: silent at `until`), in ms.
struct Silences {
    double longestMs = 0;
    double backMs = 0;
};
Silences silencesAfter(const std::vector<Clock::time_point>& heard, Clock::time_point to, Clock::time_point until) {
    constexpr auto kSilence = std::chrono::milliseconds(500);
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    Silences out;
    Clock::time_point previous = to;
    for (auto at = std::lower_bound(heard.begin(), heard.end(), to); at != heard.end() && *at < until; ++at) {
        out.longestMs = std::max(out.longestMs, ms(*at - previous));
        if (*at - previous >= kSilence) {
            out.backMs = ms(*at - to);
        }
        previous = *at;
    }
    out.longestMs = std::max(out.longestMs, ms(until - previous));
    if (until - previous >= kSilence) {
        out.backMs = -1;
    }
    return out;
}

// The share of the real talker's 20 ms frames that left B from `from` until `to`.
double shareBetween(const std::vector<Clock::time_point>& heard, Clock::time_point from, Clock::time_point to) {
    if (to <= from) {
        return 0;
    }
    const auto first = std::lower_bound(heard.begin(), heard.end(), from);
    const auto last = std::lower_bound(heard.begin(), heard.end(), to);
    return static_cast<double>(last - first) / (std::chrono::duration<double, std::milli>(to - from).count() / 20.0);
}

}  // namespace

// BM_RealTalkerAfterFloodOnOneCore: the bridge of BM_RealTalkerThroughFlood
// with every thread of the engine (its queues, timers and the groups'
// connections) pinned to one CPU, the last the process may use (taskset -c
// 6,7: CPU 7); the real talker, the flood and the sink run on the others. The
// flood: 2,000 SSRCs x 25 packets at 6,000 datagrams a second. Arg 0, the
// baseline: the engine has that CPU to itself, and what it takes of it while
// the flood lasts is what it needs ("engineCpuFlood": its threads' CPU time
// over the flood's time, 1 the whole CPU). Arg n above 0: a busy thread on
// that CPU leaves the engine 1/n of what the baseline needed (BusyThread,
// which needs root; the system's reserve for ordinary threads makes that at
// least 5 % of the CPU): 2, half; 4, a quarter. "shareAfter": the real talker's share of its frames in the five
// seconds after the flood; "backMs": from the flood's end until its frames
// come out again (the end of its last silence of 500 ms or more in the ten
// seconds after the flood; 0: none; -1: silent at their end);
// "shareFromBack": its share from then until ten seconds after the flood;
// "longestSilenceMs": its longest silence in those ten seconds. "lagMaxMs", "lagEndMs":
// how long a task posted to "engineMainQ" waited before it ran, sampled every
// 100 ms from the flood's start (the most, and the last sample, ten seconds
// after the flood), and "queueMax" the most tasks that queue held.
void BM_RealTalkerAfterFloodOnOneCore(benchmark::State& state) {
    using namespace EngineTestSupport;
    // 0: the baseline; n: the busy thread leaves the engine 1/n of its need.
    const int64_t fraction = state.range(0);
    const bool busy = fraction != 0;
    // The CPUs as the process started (the cases pin the benchmark's thread),
    // and what the engine took of its CPU in the baseline.
    static const std::vector<int> cpus = allowedCpus();
    static double needed = 0;
    if (cpus.size() < 2) {
        state.SkipWithError("needs two CPUs (taskset -c 6,7)");
        return;
    }
    if (busy && needed <= 0) {
        state.SkipWithError("needs the baseline (arg 0) first");
        return;
    }
    const int engineCpu = cpus.back();
    const std::vector<int> drivers(cpus.begin(), cpus.end() - 1);
    static uint32_t ssrcBase = 0x50000000;
    for (auto _ : state) {
        G711::initializeTables();
        pinThread(0, drivers);
        std::unique_ptr<BusyThread> spinner = busy ? std::make_unique<BusyThread>(engineCpu, needed / static_cast<double>(fraction)) : nullptr;
        if (spinner && !spinner->started()) {
            state.SkipWithError("the busy thread needs real-time priority (root)");
            return;
        }
        FloodBridgedSink sink;
        const std::set<pid_t> before = threadIds();
        Engine engine;
        engine.performInitialization();
        const uint16_t rxA = startFloodBridge(engine, sink);
        if (rxA == 0) {
            state.SkipWithError("the engine did not start");
            return;
        }
        bool connected = false;
        for (auto deadline = Clock::now() + std::chrono::seconds(30); !connected && Clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            engine.getMainExecutor()->submitAndWait("bench", [&] {
                Group* a = engine.findGroup("A");
                Group* b = engine.findGroup("B");
                connected = a != nullptr && b != nullptr && a->isActiveTransportConnected() &&
                            b->isActiveTransportConnected();
            });
        }
        // Every thread the engine made (those it makes later are made by
        // these and stay with them).
        const std::set<pid_t> engineThreads = pinThreadsMadeSince(before, {engineCpu});
        TaskExecutor* mainQ = engine.getMainExecutor();
        std::vector<Clock::time_point> heard;
        double cpuShare = 0;
        double lagMaxMs = 0;
        double lagEndMs = 0;
        size_t queueMax = 0;
        Clock::time_point to;
        {
            FloodRealTalker talker(rxA);
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (sink.audioOf(kFloodRealAlias) < 150 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::atomic<bool> sampling{true};
            std::thread sampler([&] {
                while (sampling) {
                    queueMax = std::max(queueMax, mainQ->getNormalQueueSize());
                    const auto posted = Clock::now();
                    mainQ->submitAndWait("bench", [] {});
                    lagEndMs = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
                    lagMaxMs = std::max(lagMaxMs, lagEndMs);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            ssrcBase += 0x01000000;
            const uint64_t cpuBefore = threadsCpuNanos(engineThreads);
            const auto from = Clock::now();
            to = sendFlood(rxA, ssrcBase, 2000, 25, 6000);
            cpuShare = static_cast<double>(threadsCpuNanos(engineThreads) - cpuBefore) /
                       static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
            std::this_thread::sleep_until(to + std::chrono::seconds(10));
            sampling = false;
            sampler.join();
            const auto packets = sink.packets();
            std::set<uint32_t> real;
            for (const auto& packet : packets) {
                if (packet.alias == kFloodRealAlias) {
                    real.insert(packet.ssrc);
                }
            }
            for (const auto& packet : packets) {
                if (packet.audio && real.count(packet.ssrc) != 0) {
                    heard.push_back(packet.at);
                }
            }
            state.SetIterationTime(std::chrono::duration<double>(to - from).count());
        }
        spinner.reset();
        engine.stop();
        engine.performCleanup();
        pinThread(0, cpus);
        if (!busy) {
            needed = cpuShare;
        }
        const auto until = to + std::chrono::seconds(10);
        const Silences silences = silencesAfter(heard, to, until);
        const double back = silences.backMs;
        state.counters["shareAfter"] = shareBetween(heard, to, to + std::chrono::seconds(5));
        state.counters["backMs"] = back;
        state.counters["shareFromBack"] =
            back < 0 ? 0 : shareBetween(heard, to + std::chrono::milliseconds(static_cast<int64_t>(back)), until);
        state.counters["longestSilenceMs"] = silences.longestMs;
        state.counters["engineCpuFlood"] = cpuShare;
        state.counters["lagMaxMs"] = lagMaxMs;
        state.counters["lagEndMs"] = lagEndMs;
        state.counters["queueMax"] = static_cast<double>(queueMax);
    }
}
BENCHMARK(BM_RealTalkerAfterFloodOnOneCore)->Arg(0)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
