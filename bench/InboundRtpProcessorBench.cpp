// The jitter buffer on the packet path: 200 G.711 talkers, each receiving one
// 20 ms packet and being polled for 20 ms of audio per round, against decoding
// the same packets with G711Decoder alone in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "common/base/UtilsTime.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/G711Decoder.h"
#include "tessal/media/codecs/G711Encoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"
#include "tessal/media/rtp/RtpPacket.h"

namespace {

// Each talker t is identified by SSRC 1000 + t, both in its datagram header and in the processor
// built for it, so the 200 processors never see each other's packets.
constexpr size_t kTalkers = 200;
// 20 ms at 8000 Hz. One u-law byte carries one sample, so this is also the payload length in bytes
// and the RTP timestamp step per packet.
constexpr size_t kFrameSamples = 160;

// The least of a group: no ignored sources, no translations, no timeline.
class BenchGroup : public IInboundRtpProcessorOwner, public IPooledPacket::IAllocator {
public:
    // The engine format is set to 8000 Hz mono, as the talkers send. The processors reach the RTP
    // map installed here through getRtpPayloadManager.
    BenchGroup() {
        _payloads.setEngineFormat(8000, 1);
        _payloads.setRtpMap(RtpPayloadManager::defaultRtpMap());
    }
    // The remaining hooks answer as an idle group would: no source is ignored, payload types pass
    // through unchanged, there are no audio traits and no timeline events, and the system flags
    // are 0.
    bool isSourceIgnored(const InboundTalkerRecord&) override { return false; }
    int32_t translateInboundRtpPayloadType(int32_t pt) override { return pt; }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor*, const uint8_t*, size_t) override {}
    void onAudioPolled(InboundRtpProcessor*, const int16_t*, size_t) override {}
    bool getRxAudioTraits(InboundRtpProcessor*, bool&, int32_t&, int32_t&, int32_t&) override { return false; }
    void getGroupRxAudioState(GroupRxAudioState&) override {}
    void onInboundProcessorJitterBufferHintsUpdate(const InboundRtpProcessor::_JitterBufferHints_t*) override {}
    IInboundTimelineEvent* beginTimelineEvent(int32_t) override { return nullptr; }
    const char* getGroupId() override { return "bench"; }
    const char* getGroupName() override { return "bench"; }
    IPooledPacket::IAllocator* getPacketAllocator() override { return this; }
    RtpPayloadManager* getRtpPayloadManager() override { return &_payloads; }
    void onInboundRtpProcessorDrained(uint32_t) override {}
    uint64_t getSystemFlags() override { return 0; }
    // The jitter buffer is given the real steady clock, so its timing follows the benchmark's wall
    // time.
    uint64_t steadyNowMs() override { return static_cast<uint64_t>(Utils::steadyNowMs()); }

    // As the engine's allocator: a pooled packet with a decode area of its own.
    IPooledPacket* allocatePacket(int32_t kind) override {
        // Only RTP packets are served; any other kind gets null.
        if (kind != pkRtp) {
            return nullptr;
        }
        // The pool may hand back a packet it handed out before. Keying the decode areas by packet
        // address means a reused packet gets its old area back, and a new array is allocated only
        // the first time an address is seen.
        auto* packet = static_cast<RtpPacket*>(_pool.allocate());
        auto& area = _areas[packet];
        if (!area) {
            area.reset(new int16_t[RtpPacket::kDecodeAreaSamples]);
        }
        packet->setDecodeArea(area.get());
        return packet;
    }

private:
    RtpPayloadManager _payloads;
    ThreadsafeObjectPool<RtpPacket> _pool;
    // The group owns every decode area it has attached. Each one lives until the group is
    // destroyed, even while its packet sits back in the pool.
    std::map<RtpPacket*, std::unique_ptr<int16_t[]>> _areas;
};

// One datagram per talker, its sequence number and timestamp moved on every
// round.
struct Talker {
    // A 12-byte RTP header followed by the 160-byte u-law payload.
    std::vector<uint8_t> datagram;
    uint16_t sequence = 1;
    uint32_t timestamp = kFrameSamples;

    // Writes the sequence number into bytes 2-3 and the timestamp into bytes 4-7, both big-endian.
    // For example, one step from sequence 1 and timestamp 160 gives sequence 2 and timestamp 320,
    // written as 00 02 and 00 00 01 40. The 16-bit sequence wraps to 0 after 65535.
    void advance() {
        sequence++;
        timestamp += kFrameSamples;
        datagram[2] = static_cast<uint8_t>(sequence >> 8);
        datagram[3] = static_cast<uint8_t>(sequence);
        for (int i = 0; i < 4; i++) {
            datagram[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        }
    }
};

std::vector<Talker> makeTalkers() {
    // The G.711 tables are initialized before the first encode.
    G711::initializeTables();
    std::vector<int16_t> pcm(kFrameSamples);
    for (size_t i = 0; i < pcm.size(); i++) {
        // A sawtooth from -8000 to 7600 in steps of 400 that repeats every 40 samples. It is
        // encoded once, and every talker shares the result.
        pcm[i] = static_cast<int16_t>((i % 40) * 400 - 8000);
    }
    std::vector<uint8_t> payload(kFrameSamples);
    G711::encodeUlaw(static_cast<int32_t>(kFrameSamples), pcm.data(), payload.data());

    std::vector<Talker> talkers(kTalkers);
    for (size_t t = 0; t < kTalkers; t++) {
        auto& d = talkers[t].datagram;
        d.assign(12, 0);
        // 0x80 is RTP version 2 with no padding, extension or CSRCs. Byte 1 holds marker 0 and
        // payload type 0.
        d[0] = 0x80;
        d[1] = 0;  // u-law
        const uint32_t ssrc = static_cast<uint32_t>(1000 + t);
        for (int i = 0; i < 4; i++) {
            d[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        }
        d.insert(d.end(), payload.begin(), payload.end());
        // This first step means the first datagram sent carries sequence 2 and timestamp 320.
        talkers[t].advance();
    }
    return talkers;
}

void BM_InboundProcessAndPoll200Talkers(benchmark::State& state) {
    BenchGroup group;
    ConfigurationObjects::RtpProfile profile;
    profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;  // as groups set it
    auto talkers = makeTalkers();
    std::vector<std::unique_ptr<InboundRtpProcessor>> processors;
    for (size_t t = 0; t < kTalkers; t++) {
        processors.push_back(std::make_unique<InboundRtpProcessor>(
            &group, static_cast<uint32_t>(1000 + t), InboundRtpProcessor::_JitterBufferHints_t(), profile));
    }
    std::vector<int16_t> out(kFrameSamples);
    // Filled in by process; the benchmark never reads the flags.
    bool flags[InboundRtpProcessor::kOutFlagCount];
    // Warm up: the queues fill to their release level and the pool holds
    // every packet they need, so the loop measures the steady state.
    for (int round = 0; round < 20; round++) {
        for (size_t t = 0; t < kTalkers; t++) {
            processors[t]->process(talkers[t].datagram.data(), talkers[t].datagram.size(), flags);
            // Polling 160 samples, one packet's worth, after each packet keeps every queue at a
            // steady level.
            processors[t]->pollSourceAudio(out.data(), out.size(), true);
            talkers[t].advance();
        }
    }
    for (auto _ : state) {
        for (size_t t = 0; t < kTalkers; t++) {
            Talker& talker = talkers[t];
            benchmark::DoNotOptimize(processors[t]->process(talker.datagram.data(), talker.datagram.size(), flags));
            benchmark::DoNotOptimize(processors[t]->pollSourceAudio(out.data(), out.size(), true));
            talker.advance();
        }
        // ClobberMemory keeps the writes to out and to the datagrams from being optimized away
        // across iterations.
        benchmark::ClobberMemory();
    }
    // One item is one packet processed and polled, so each iteration counts 200.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTalkers));
    uint64_t queued = 0;
    for (auto& p : processors) {
        queued += p->getStatistics().samplesInQueue;
    }
    // Samples one talker's queue holds at the end: steady, not growing.
    state.counters["queuedPerTalker"] = static_cast<double>(queued) / kTalkers;
}
BENCHMARK(BM_InboundProcessAndPoll200Talkers);

// Baseline: the same packets decoded by one G711Decoder per talker.
void BM_G711DecodeAlone200Talkers(benchmark::State& state) {
    auto talkers = makeTalkers();
    std::vector<std::unique_ptr<G711Decoder>> decoders;
    for (size_t t = 0; t < kTalkers; t++) {
        auto decoder = std::make_unique<G711Decoder>(G711Encoder::lawUlaw);
        decoder->setSamplingRate(8000);
        decoder->setChannels(1);
        // The source side and the engine side are both set to 8000 Hz mono, matching the group's
        // engine format.
        decoder->setEngineSamplingRate(8000);
        decoder->setEngineChannels(1);
        decoder->start();
        decoders.push_back(std::move(decoder));
    }
    // The output buffer is as large as the decode area a pooled packet gets.
    std::vector<int16_t> out(RtpPacket::kDecodeAreaSamples);
    for (auto _ : state) {
        for (size_t t = 0; t < kTalkers; t++) {
            Talker& talker = talkers[t];
            benchmark::DoNotOptimize(
                decoders[t]->decode(talker.datagram.data() + 12, talker.datagram.size() - 12, out.data(), out.size()));
            // The header is still rewritten here, so this baseline does the same per-packet
            // bookkeeping as the processor benchmark.
            talker.advance();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTalkers));
}
BENCHMARK(BM_G711DecodeAlone200Talkers);

}  // namespace
