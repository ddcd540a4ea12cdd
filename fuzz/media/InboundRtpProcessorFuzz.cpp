// The jitter buffer of one talker (InboundRtpProcessor) fed datagrams and
// polled for audio as an audio group does it, with a small group standing in
// as its owner (payload table with the built-in map at 8 kHz mono, a real
// pool of RTP packets, a clock the input moves).
//
// Input: a byte for the jitter mode, then steps. A step byte's low bit picks
// a datagram (the clock moves by the next byte in ms, then a 2-byte length and
// the bytes; datagrams the group would refuse before the processor sees them
// are skipped, as the group skips them) or a poll (a 2-byte sample count and
// a mix flag). The byte that may switch output off also gives the lateness
// bound, so that polls shed what the queue holds past it. Every poll writes
// at most what it asks into an area of exactly that size; an extension
// reported lies inside its datagram; when the processor goes, every packet it
// took from the pool is back.

#include "common/pools/ThreadsafeObjectPool.h"
#include "fuzz/FuzzTarget.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/rtp/IInboundRtpProcessorOwner.h"
#include "tessal/media/rtp/InboundRtpProcessor.h"
#include "tessal/media/rtp/InboundTalkerRecord.h"
#include "tessal/media/rtp/RtpPacket.h"
#include "tessal/media/testing/MediaEngineForTests.h"

#include <map>
#include <memory>

namespace {

class FuzzedTalkerOwner : public IInboundRtpProcessorOwner, public IPooledPacket::IAllocator {
public:
    bool isSourceIgnored(const InboundTalkerRecord& talker) override {
        return std::string(talker.alias, 7) == "IGNORED";
    }
    int32_t translateInboundRtpPayloadType(int32_t payloadType) override {
        return payloadType == 100 ? 0 : payloadType;
    }
    void onRtpHeaderExtensionReceived(InboundRtpProcessor*, const uint8_t* data, size_t length) override {
        FUZZ_CHECK(data >= datagramStart && data + length <= datagramEnd);
    }
    void onAudioPolled(InboundRtpProcessor*, const int16_t*, size_t) override {}
    bool getRxAudioTraits(InboundRtpProcessor*, bool&, int32_t&, int32_t&, int32_t&) override { return false; }
    void getGroupRxAudioState(GroupRxAudioState& state) override { state = GroupRxAudioState(); }
    void onInboundProcessorJitterBufferHintsUpdate(const InboundRtpProcessor::_JitterBufferHints_t*) override {}
    IInboundTimelineEvent* beginTimelineEvent(int32_t) override { return nullptr; }
    const char* getGroupId() override { return "{fuzz-group}"; }
    const char* getGroupName() override { return "fuzz group"; }
    IPooledPacket::IAllocator* getPacketAllocator() override { return this; }
    RtpPayloadManager* getRtpPayloadManager() override { return engine.getRtpPayloadManager(); }
    void onInboundRtpProcessorDrained(uint32_t) override {}
    uint64_t getSystemFlags() override { return 0; }
    uint64_t steadyNowMs() override { return nowMs; }

    IPooledPacket* allocatePacket(int32_t kind) override {
        if (kind != pkRtp) {
            return nullptr;
        }
        auto* packet = static_cast<RtpPacket*>(pool.allocate());
        auto& area = areas[packet];
        if (!area) {
            area.reset(new int16_t[RtpPacket::kDecodeAreaSamples]);
        }
        packet->setDecodeArea(area.get());
        return packet;
    }

    uint64_t packetsOut() {
        PoolStats stats;
        pool.getStats(stats);
        return stats.activeObjects;
    }

    TestSupport::MediaEngineForTests engine;
    ThreadsafeObjectPool<RtpPacket> pool;
    std::map<RtpPacket*, std::unique_ptr<int16_t[]>> areas;
    uint64_t nowMs = 1000000;
    const uint8_t* datagramStart = nullptr;
    const uint8_t* datagramEnd = nullptr;
};

// What the audio group checks before it hands a datagram to a processor.
bool groupWouldProcess(const uint8_t* bytes, size_t length) {
    if (length < 12 || (bytes[0] >> 6) != 2 || (bytes[0] & 0x0F) != 0) {
        return false;
    }
    const size_t header = RtpPacket::computeHeaderLength(bytes, length);
    return header != 0 && header <= length;
}

}  // namespace

TESSAL_FUZZ_TARGET(InboundRtpProcessor) {
    static FuzzedTalkerOwner owner;
    static const bool tables = (G711::initializeTables(), true);
    (void)tables;
    FuzzSupport::FuzzInput input(data, size);
    ConfigurationObjects::RtpProfile profile;
    profile.mode = static_cast<ConfigurationObjects::RtpProfile::JitterMode_t>(input.takeByte() % 3);
    const uint64_t packetsBefore = owner.packetsOut();
    {
        // Start-up hints (either may be 0) and, now and then, no output.
        InboundRtpProcessor::_JitterBufferHints_t hints;
        hints.releaseSamples = static_cast<uint64_t>(input.takeByte()) * 16;
        hints.minSamples = static_cast<uint64_t>(input.takeByte()) * 32;
        InboundRtpProcessor processor(&owner, 0x1234ABCD, hints, profile);
        processor.setNotify(true);
        // The same byte: now and then no output, and a lateness bound as a
        // bridged source sets one (0: none), so that queues past it are shed.
        const uint8_t outputAndBound = input.takeByte();
        processor.setOutput(outputAndBound % 8 != 0);
        processor.setLatenessBoundMs(static_cast<uint64_t>(outputAndBound >> 3) * 64);
        for (int steps = 0; steps < 256 && input.remaining() > 0; ++steps) {
            if ((input.takeByte() & 1) == 0) {
                owner.nowMs += input.takeByte();
                const std::vector<uint8_t> bytes = input.takeBytes(input.takeInt<uint16_t>());
                std::unique_ptr<uint8_t[]> datagram(new uint8_t[bytes.size()]);
                std::copy(bytes.begin(), bytes.end(), datagram.get());
                if (!groupWouldProcess(datagram.get(), bytes.size())) {
                    continue;
                }
                owner.datagramStart = datagram.get();
                owner.datagramEnd = datagram.get() + bytes.size();
                bool flags[InboundRtpProcessor::kOutFlagCount];
                (void)processor.process(datagram.get(), bytes.size(), flags);
            } else {
                const size_t count = input.takeInt<uint16_t>() % 4096;
                const bool mix = input.takeBool();
                std::unique_ptr<int16_t[]> buffer(new int16_t[count]());
                FUZZ_CHECK(processor.pollSourceAudio(buffer.get(), count, mix) <= count);
            }
        }
        (void)processor.getStatistics();
        (void)processor.isReadyForRemoval(owner.nowMs);
    }
    FUZZ_CHECK(owner.packetsOut() == packetsBefore);
    return 0;
}
