/*
 * Unit tests for RtpPacket covering pool reuse and footprint, each setData case, encryption
 * through a scratch buffer, header building with and without extension padding, header lengths of
 * raw datagrams, loading and decoding received packets, and the sample read position. Built
 * packets are checked byte by byte against the wire layout. Received packets are decoded with a
 * G.711 μ-law decoder and compared with a direct decode of the same bytes. Buffers adopted with
 * adoptFixed check that the in-place paths never reallocate or write past their capacity.
 */
#include "tessal/media/rtp/RtpPacket.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/crypto/Transformer.h"
#include "common/pools/ThreadsafeObjectPool.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/G711Decoder.h"
#include "tessal/media/codecs/G711Encoder.h"

namespace {

// 300 bytes of one value, more than any case copies, used where only sizes matter.
const std::vector<uint8_t> kBytes(300, 0x5A);

// One key for both the encryptor and the decryptor, so decrypt() reverses encryptInto().
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

PoolStats statsOf(IObjectPool& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats;
}

std::vector<uint8_t> payload(size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i++) {
        // i * 13 + 1 keeps neighbouring bytes different and the first byte nonzero, so misplaced
        // or zeroed bytes show up in comparisons.
        out[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return out;
}

std::vector<uint8_t> decrypt(IPooledPacket& packet) {
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, kKey, 256);
    std::vector<uint8_t> out(packet.getSize());
    // The output starts at the encrypted size and is cut to the length transform returns.
    const size_t length = decryptor->transform(packet.getData(), packet.getSize(), 0, out.data());
    out.resize(length);
    return out;
}

TEST(RtpPacketTest, ReleasedToItsPoolIsResetAndCountsItsFootprint) {
    ThreadsafeObjectPool<RtpPacket> pool;
    auto* packet = static_cast<RtpPacket*>(pool.allocate());
    int16_t area[16];
    packet->setDecodeArea(area);
    packet->setData(kBytes.data(), 200);
    const std::vector<int16_t> samples(160, 7);
    packet->samples().assign(samples.data(), samples.size());
    // 200 bytes into an empty buffer give capacity 201 and 160 samples give 161, and each sample
    // counts 2 bytes.
    const uint64_t footprint = 201 + 2 * 161 + sizeof(RtpPacket);
    EXPECT_EQ(packet->getFootprintBytes(), footprint);

    packet->release();
    // The released packet's footprint is what the pool reports as pooled bytes, so the reset freed
    // no storage.
    EXPECT_EQ(statsOf(pool).pooledBytes, footprint);

    auto* again = static_cast<RtpPacket*>(pool.allocate());
    // The pool hands back the same object, already reset.
    ASSERT_EQ(again, packet);
    EXPECT_EQ(again->getSize(), 0u);
    EXPECT_EQ(again->samples().length(), 0u);
    EXPECT_EQ(again->getDecodeArea(), nullptr);
    EXPECT_EQ(again->getDecodedCount(), 0u);
    EXPECT_EQ(again->bytes().capacity(), 201u);  // storage kept for reuse
    again->release();
}

TEST(RtpPacketTest, SetData) {
    struct Case {
        const char* name;
        const uint8_t* data;
        size_t count;
        uint64_t capacity;  // after setting into a packet of capacity 51
        size_t size;
    };
    // Each case starts from a packet holding 50 bytes, which has capacity 51.
    for (const auto& c : std::vector<Case>{
             {"bytes, count 0: empty, storage kept", kBytes.data(), 0, 51, 0},
             {"null, count 0: storage freed", nullptr, 0, 0, 0},
             {"null, count that fits: reserve only", nullptr, 40, 51, 0},
             {"null, larger count: exactly count + 1", nullptr, 80, 81, 0},
             {"bytes that do not fit: growth rule", kBytes.data(), 80, 201, 80},
         }) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        packet.setData(kBytes.data(), 50);
        packet.setData(c.data, c.count);
        EXPECT_EQ(packet.bytes().capacity(), c.capacity);
        EXPECT_EQ(packet.getSize(), c.size);
    }
}

TEST(RtpPacketTest, EncryptIntoReplacesTheBytesWithTheEncryptedForm) {
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, kKey, 256);
    const auto clear = payload(100);
    RtpPacket packet;
    packet.setData(clear.data(), clear.size());
    SmartBuffer<uint8_t> scratch;
    ASSERT_TRUE(packet.encryptInto(encryptor.get(), scratch));
    EXPECT_EQ(scratch.capacity(), 133u);  // 100 + 32 + 1
    EXPECT_EQ(scratch.allocationCount(), 1u);
    // 16-byte IV, then 100 bytes padded to 112.
    EXPECT_EQ(packet.getSize(), 128u);
    EXPECT_EQ(decrypt(packet), clear);

    // The scratch area is reused when it is large enough.
    packet.setData(clear.data(), 50);
    ASSERT_TRUE(packet.encryptInto(encryptor.get(), scratch));
    EXPECT_EQ(scratch.allocationCount(), 1u);
    EXPECT_EQ(decrypt(packet), std::vector<uint8_t>(clear.begin(), clear.begin() + 50));
}

TEST(RtpPacketTest, EncryptIntoFailuresLeaveThePacketUnchanged) {
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, kKey, 256);
    Crypto::Transformer notReady(1, 99, kKey, 256);  // no cipher
    const auto clear = payload(100);
    struct Case {
        const char* name;
        Crypto::Transformer* transformer;
        uint64_t fixedScratch;  // 0: a growable scratch area
    };
    // Encrypting 100 bytes needs 132 bytes of scratch (the growable one got 133), so a fixed 131
    // fails by one byte and 64 by far.
    for (const auto& c : std::vector<Case>{
             {"no transformer", nullptr, 0},
             {"transformer fails", &notReady, 0},
             {"fixed scratch one byte short", encryptor.get(), 131},
             {"fixed scratch far too small", encryptor.get(), 64},
         }) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        packet.setData(clear.data(), clear.size());
        SmartBuffer<uint8_t> scratch;
        if (c.fixedScratch != 0) {
            // Adopted with length 0; a fixed scratch cannot grow, so encryption has to fail on its
            // size.
            scratch.adoptFixed(new uint8_t[c.fixedScratch], c.fixedScratch, 0);
        }
        EXPECT_FALSE(packet.encryptInto(c.transformer, scratch));
        // A failed encryption leaves the packet byte for byte as it was.
        EXPECT_EQ(std::vector<uint8_t>(packet.getData(), packet.getData() + packet.getSize()), clear);
    }
}

// Copies the packet's current bytes for comparison with an expected vector.
std::vector<uint8_t> bytesOf(RtpPacket& packet) {
    return std::vector<uint8_t>(packet.getData(), packet.getData() + packet.getSize());
}

TEST(RtpPacketTest, HeaderWithoutExtension) {
    const auto body = payload(5);
    struct Case {
        uint32_t payloadType;
        uint32_t marker;
        uint8_t byte1;
    };
    // Only the low 7 bits of the payload type are kept: 136 becomes 8, giving 0x88 with marker 1
    // and 0x08 with marker 0.
    for (const auto& c :
         std::vector<Case>{{0, 0, 0x00}, {8, 1, 0x88}, {136, 1, 0x88}, {136, 0, 0x08}, {127, 0, 0x7F}}) {
        // The trace joins payload type and marker, e.g. 1361 for type 136 with marker 1.
        SCOPED_TRACE(c.payloadType * 10 + c.marker);
        RtpPacket packet;
        ASSERT_TRUE(packet.setPayload(0, body.data(), body.size()));
        // 12 header bytes plus 5 payload bytes.
        ASSERT_EQ(packet.getSize(), 17u);
        // Sequence 0x1ABCD is cut to its low 16 bits and written as AB CD.
        ASSERT_TRUE(packet.writeHeader(c.payloadType, c.marker, 0x11223344, 0x1ABCD, 0xA0B0C0D0, nullptr, 0, 0x0778));
        const std::vector<uint8_t> expected{0x80, c.byte1, 0xAB, 0xCD,    0xA0,    0xB0,    0xC0,    0xD0,   0x11,
                                            0x22, 0x33,    0x44, body[0], body[1], body[2], body[3], body[4]};
        EXPECT_EQ(bytesOf(packet), expected);
        EXPECT_EQ(RtpPacket::computeHeaderLength(packet.getData(), packet.getSize()), 12u);
    }
}

// The extension is raised to whole words with zero bytes; its length field
// counts words; the payload follows it.
TEST(RtpPacketTest, HeaderExtensionIsPaddedToWholeWords) {
    struct Case {
        size_t extensionLength;
        uint16_t words;
        size_t payloadOffset;
    };
    const auto extension = payload(8);
    const auto body = payload(20);
    // 5 extension bytes rise to 8 (2 words, payload at 16 + 8 = 24); 1 rises to 4 (1 word, 20); 44
    // is already whole (11 words, 60).
    for (const auto& c : std::vector<Case>{{5, 2, 24}, {8, 2, 24}, {1, 1, 20}, {44, 11, 60}}) {
        SCOPED_TRACE(c.extensionLength);
        const auto ext = payload(c.extensionLength);
        RtpPacket packet;
        ASSERT_TRUE(packet.setPayload(c.extensionLength, body.data(), body.size()));
        ASSERT_EQ(packet.getSize(), c.payloadOffset + body.size());
        ASSERT_TRUE(packet.writeHeader(96, 0, 1, 2, 3, ext.data(), ext.size(), 0x0778));
        const uint8_t* p = packet.getData();
        EXPECT_EQ(p[0], 0x90);
        EXPECT_EQ(p[12], 0x07);
        EXPECT_EQ(p[13], 0x78);
        EXPECT_EQ((p[14] << 8) | p[15], c.words);
        EXPECT_EQ(std::vector<uint8_t>(p + 16, p + 16 + c.extensionLength), ext);
        // The bytes between the extension data and the payload must be the zeros writeHeader
        // leaves.
        for (size_t i = 16 + c.extensionLength; i < c.payloadOffset; i++) {
            EXPECT_EQ(p[i], 0) << i;
        }
        EXPECT_EQ(std::vector<uint8_t>(p + c.payloadOffset, p + packet.getSize()), body);
        // Reading the header back gives the same payload offset writeHeader produced.
        EXPECT_EQ(RtpPacket::computeHeaderLength(p, packet.getSize()), c.payloadOffset);
    }
}

TEST(RtpPacketTest, HeaderOnlyAndExtensionOnlyPackets) {
    RtpPacket packet;
    ASSERT_TRUE(packet.setPayload(0, nullptr, 0));
    EXPECT_EQ(packet.getSize(), 12u);
    // A first sizing to 12 bytes allocates exactly 13.
    EXPECT_EQ(packet.bytes().capacity(), 13u);
    ASSERT_TRUE(packet.setPayload(35, nullptr, 0));
    EXPECT_EQ(packet.getSize(), 52u);  // 16 + 36
    // Growing from 13 to 52 bytes allocates exactly 53.
    EXPECT_EQ(packet.bytes().capacity(), 53u);
    ASSERT_TRUE(packet.writeHeader(0, 0, 0, 0, 0, payload(35).data(), 35, 0x0779));
    // 36 padded bytes are 9 words, the low byte of the length word.
    EXPECT_EQ(packet.getData()[15], 9);
    // Smaller sizes reuse the storage.
    ASSERT_TRUE(packet.setPayload(0, nullptr, 20));
    // 12 header bytes and a 20-byte payload area left unwritten.
    EXPECT_EQ(packet.getSize(), 32u);
    EXPECT_EQ(packet.bytes().capacity(), 53u);
}

TEST(RtpPacketTest, HeaderIsNotWrittenPastTheBuffer) {
    // A header with an extension asked of a packet sized without one.
    RtpPacket packet;
    ASSERT_TRUE(packet.setPayload(0, nullptr, 0));
    // The packet is 12 bytes long, but an 8-byte extension needs a 24-byte header, so nothing is
    // written.
    EXPECT_FALSE(packet.writeHeader(0, 0, 0, 0, 0, payload(8).data(), 8, 0x0778));
    RtpPacket empty;
    // A packet with no storage has null data and is refused.
    EXPECT_FALSE(empty.writeHeader(0, 0, 0, 0, 0, nullptr, 0, 0));

    // A fixed buffer is written in place and refuses what does not fit.
    RtpPacket fixed;
    uint8_t* area = new uint8_t[20];
    fixed.bytes().adoptFixed(area, 20, 20);
    // 12 + 9 = 21 bytes exceed capacity 20; 12 + 8 fills it exactly.
    EXPECT_FALSE(fixed.setPayload(0, payload(9).data(), 9));
    EXPECT_TRUE(fixed.setPayload(0, payload(8).data(), 8));
    EXPECT_TRUE(fixed.writeHeader(0, 1, 0, 0, 0, nullptr, 0, 0));
    // The header went into the adopted array, not into new storage.
    EXPECT_EQ(fixed.getData(), area);
    // Marker 1 with payload type 0 makes byte 1 0x80.
    EXPECT_EQ(area[1], 0x80);
}

// The group receive path reads the header length of a raw datagram before a
// packet exists; a datagram too short for the bytes it reads gives 0.
TEST(RtpPacketTest, HeaderLengthOfRawDatagrams) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t expected;
    };
    std::vector<uint8_t> csrc2(20, 0);
    // 0x82 is version 2 with CC 2 and no X, so 12 + 8 = 20.
    csrc2[0] = 0x82;
    std::vector<uint8_t> ext3(28, 0);
    // 0x90 sets X; byte 15 is the low byte of the length word after the 12-byte fixed header.
    ext3[0] = 0x90;
    ext3[15] = 3;
    std::vector<uint8_t> csrcExt(24, 0);
    // 0x91 is CC 1 with X; the length word then sits at bytes 18 and 19.
    csrcExt[0] = 0x91;
    csrcExt[19] = 1;
    // Cut at 15 bytes the length word is incomplete and gives 0, but 16 bytes give 28 even though
    // the extension data is missing.
    for (const auto& c : std::vector<Case>{
             {"CC 2, no extension", csrc2, 20},
             {"X, length word 3", ext3, 28},
             {"CC 1 and X, length word 1", csrcExt, 24},
             {"X, extension header cut", std::vector<uint8_t>(ext3.begin(), ext3.begin() + 15), 0},
             {"X, only the fixed header", std::vector<uint8_t>(ext3.begin(), ext3.begin() + 12), 0},
             {"X, extension data missing: the caller compares", std::vector<uint8_t>(ext3.begin(), ext3.begin() + 16),
              28},
             {"CC 15 beyond a 12-byte datagram: the caller compares", {0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 72},
             {"empty", {}, 0},
         }) {
        SCOPED_TRACE(c.name);
        // Exactly the datagram's bytes on the heap, so a read past them is caught.
        auto copy = std::make_unique<uint8_t[]>(c.bytes.size() + 1);
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        // The empty case passes null, which returns 0 at once.
        EXPECT_EQ(RtpPacket::computeHeaderLength(c.bytes.empty() ? nullptr : copy.get(), c.bytes.size()), c.expected);
    }
}

TEST(RtpPacketTest, SetFromRawTakesWholeHeadersOnly) {
    RtpPacket packet;
    // 11 bytes are one short of the fixed header.
    EXPECT_FALSE(packet.setFromRaw(kBytes.data(), 11));
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_TRUE(packet.setFromRaw(kBytes.data(), 12));
    EXPECT_EQ(packet.getSize(), 12u);
    EXPECT_FALSE(packet.setFromRaw(kBytes.data(), 5));
    EXPECT_EQ(packet.getSize(), 12u);  // a refusal changes nothing

    EXPECT_TRUE(packet.setFromRaw(nullptr, 100));  // reserves only
    EXPECT_EQ(packet.getSize(), 0u);
    // Grows to exactly 101, since the earlier storage held fewer than 100 bytes.
    EXPECT_EQ(packet.bytes().capacity(), 101u);

    RtpPacket fixed;
    fixed.bytes().adoptFixed(new uint8_t[16]{}, 16, 16);
    // setFromRaw reports success, but the fixed buffer keeps its adopted 16 zero bytes and length
    // 16.
    EXPECT_TRUE(fixed.setFromRaw(kBytes.data(), 40));
    EXPECT_EQ(fixed.getSize(), 16u);
    EXPECT_EQ(fixed.getData()[0], 0);
}

// A packet built with an 8-byte extension reads back, as the receive path
// sees it, with the payload behind the extension.
TEST(RtpPacketTest, BuiltPacketDecodesAfterItsExtension) {
    G711::initializeTables();
    std::vector<int16_t> pcm(160);
    for (size_t i = 0; i < pcm.size(); i++) {
        // A ramp in steps of 100 from -8000, so the samples differ.
        pcm[i] = static_cast<int16_t>(i * 100 - 8000);
    }
    std::vector<uint8_t> encoded(160);
    G711::encodeUlaw(160, pcm.data(), encoded.data());
    const auto extension = payload(8);

    RtpPacket sent;
    ASSERT_TRUE(sent.setPayload(extension.size(), encoded.data(), encoded.size()));
    // Marker 1, SSRC 7, sequence 8, timestamp 9; the 8-byte extension fills 2 words with no
    // padding.
    ASSERT_TRUE(sent.writeHeader(0, 1, 7, 8, 9, extension.data(), extension.size(), 0x0778));
    EXPECT_EQ(sent.getData()[14], 0);
    EXPECT_EQ(sent.getData()[15], 2);  // 2 words, no padding

    RtpPacket received;
    // The built bytes go through the receive path as a raw datagram.
    ASSERT_TRUE(received.setFromRaw(sent.getData(), sent.getSize()));
    // 16 bytes of fixed and extension header plus the 8 extension bytes.
    EXPECT_EQ(RtpPacket::computeHeaderLength(received.getData(), received.getSize()), 24u);
    EXPECT_EQ(std::vector<uint8_t>(received.getData() + 16, received.getData() + 24), extension);

    G711Decoder decoder(G711Encoder::lawUlaw);
    decoder.setEngineSamplingRate(8000);
    decoder.setEngineChannels(1);
    ASSERT_TRUE(decoder.start());
    auto area = std::make_unique<int16_t[]>(RtpPacket::kDecodeAreaSamples);
    received.setDecodeArea(area.get());
    // 160 encoded bytes decode to 160 samples, kept with the read position at the first.
    EXPECT_EQ(received.decode(&decoder), 160u);
    EXPECT_EQ(received.getDecodedCount(), 160u);
    EXPECT_EQ(received.getRemainingSamples(), 160u);
    std::vector<int16_t> expected(160);
    // The expected samples come from decoding the same bytes directly, so a wrong payload start
    // would show.
    G711::decodeUlaw(160, encoded.data(), expected.data());
    EXPECT_EQ(std::vector<int16_t>(received.getReadPosition(), received.getReadPosition() + 160), expected);
}

// A decoder whose decode always returns -1 and records the failed status.
class FailingDecoder : public IDecoder {
public:
    bool start() override { return IDecoder::start(); }
    void stop() override {}
    int32_t decode(const uint8_t*, size_t, int16_t*, size_t) override {
        _lastStatus = dsFailedOrCut;
        return -1;
    }
    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
};

TEST(RtpPacketTest, FailedOrImpossibleDecodesStoreNoSamples) {
    auto area = std::make_unique<int16_t[]>(RtpPacket::kDecodeAreaSamples);
    // Byte 0 of 0x80 sets no CC and no X, so the header is 12 bytes and the payload is 28 bytes of
    // 0xFF.
    std::vector<uint8_t> datagram(40, 0xFF);
    datagram[0] = 0x80;
    G711Decoder g711(G711Encoder::lawUlaw);
    g711.setEngineSamplingRate(8000);
    g711.setEngineChannels(1);
    FailingDecoder failing;

    RtpPacket packet;
    ASSERT_TRUE(packet.setFromRaw(datagram.data(), datagram.size()));
    packet.setDecodeArea(area.get());
    // 28 payload bytes decode to 28 samples.
    EXPECT_EQ(packet.decode(&g711), 28u);
    // The -1 from the failing decoder clears the 28 samples of the previous decode.
    EXPECT_EQ(packet.decode(&failing), 0u);
    EXPECT_EQ(packet.getDecodedCount(), 0u);
    EXPECT_EQ(packet.takeSamples(10), 0u);

    // A null decoder, then a null decode area, both give 0 before any decoding.
    EXPECT_EQ(packet.decode(nullptr), 0u);
    packet.setDecodeArea(nullptr);
    EXPECT_EQ(packet.decode(&g711), 0u);

    // A header that claims more than the datagram holds.
    datagram[0] = 0x90;
    // X is now set and the length word is 200: 12 + 4 + 800 = 816 bytes against a 40-byte
    // datagram.
    datagram[15] = 200;
    ASSERT_TRUE(packet.setFromRaw(datagram.data(), datagram.size()));
    packet.setDecodeArea(area.get());
    EXPECT_EQ(packet.decode(&g711), 0u);
}

TEST(RtpPacketTest, TakeSamplesMovesTheReadPosition) {
    RtpPacket packet;
    std::vector<int16_t> samples(100);
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] = static_cast<int16_t>(i);
    }
    packet.setDecodedSamples(samples.data(), samples.size());
    // 30 of 100 taken; the read position is at the sample whose value is 30.
    EXPECT_EQ(packet.takeSamples(30), 30u);
    EXPECT_EQ(*packet.getReadPosition(), 30);
    EXPECT_EQ(packet.getRemainingSamples(), 70u);
    // Only 70 remain, so asking for 500 takes 70.
    EXPECT_EQ(packet.takeSamples(500), 70u);
    EXPECT_EQ(packet.getRemainingSamples(), 0u);
    EXPECT_EQ(packet.takeSamples(1), 0u);
    // Taking samples never changes the decoded count.
    EXPECT_EQ(packet.getDecodedCount(), 100u);

    // Count 0 clears even with a non-null array.
    packet.setDecodedSamples(samples.data(), 0);
    EXPECT_EQ(packet.getDecodedCount(), 0u);
    EXPECT_EQ(packet.getReadPosition(), nullptr);
    EXPECT_EQ(packet.samples().length(), 0u);

    // Adopted samples stay and bound what is offered.
    RtpPacket fixed;
    // 10 adopted samples; the 50 offered are not copied.
    fixed.samples().adoptFixed(new int16_t[10]{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 10);
    fixed.setDecodedSamples(samples.data(), 50);
    EXPECT_EQ(fixed.getRemainingSamples(), 10u);
    // The read position is the adopted first sample, 1, not the offered 0.
    EXPECT_EQ(*fixed.getReadPosition(), 1);
}

TEST(RtpPacketTest, ResetForReuseKeepsTheStorage) {
    RtpPacket packet;
    // Extension 8 gives a 24-byte header, so 160 payload bytes make 184 and capacity 185.
    ASSERT_TRUE(packet.setPayload(8, kBytes.data(), 160));
    // 320 samples allocate 321.
    packet.setDecodedSamples(std::vector<int16_t>(320, 1).data(), 320);
    const uint64_t footprint = packet.getFootprintBytes();
    EXPECT_EQ(footprint, 185u + 2 * 321 + sizeof(RtpPacket));
    packet.resetForReuse();
    EXPECT_EQ(packet.getSize(), 0u);
    EXPECT_EQ(packet.getRemainingSamples(), 0u);
    // Reset empties both buffers but keeps their capacities, so the footprint is unchanged.
    EXPECT_EQ(packet.getFootprintBytes(), footprint);
}

}  // namespace
