/*
 * Exercises RtpPacket with gtest. The tests cover release to a ThreadsafeObjectPool and reuse from
 * it, with footprint accounting; the setData cases as a table; and encryptInto success and failure
 * with AES-256-CBC, checked by decrypting the result with the same key.
 */
#include "tessal/media/RtpPacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/Transformer.h"
#include "common/pools/ThreadsafeObjectPool.h"

namespace {

const std::vector<uint8_t> kBytes(300, 0x5A);

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

PoolStats statsOf(IObjectPool& pool) {
    PoolStats stats;
    pool.getStats(stats);
    return stats;
}

// Bytes follow i * 13 + 1 modulo 256, so they vary from position to position and a misplaced byte
// shows in the comparison.
std::vector<uint8_t> payload(size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i++) {
        out[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return out;
}

// The output is sized to the encrypted length and then cut to the length the decryptor reports,
// dropping the padding.
std::vector<uint8_t> decrypt(IPooledPacket& packet) {
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, kKey, 256);
    std::vector<uint8_t> out(packet.getSize());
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
    // 200 bytes leave a byte capacity of 201 and 160 samples leave 161, so the footprint is 201 +
    // 322 + sizeof(RtpPacket).
    const uint64_t footprint = 201 + 2 * 161 + sizeof(RtpPacket);
    EXPECT_EQ(packet->getFootprintBytes(), footprint);

    packet->release();
    // Releasing the packet returns it to its pool, and the pool's pooled bytes then equal that
    // packet's footprint.
    EXPECT_EQ(statsOf(pool).pooledBytes, footprint);

    auto* again = static_cast<RtpPacket*>(pool.allocate());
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
        // Each case first stores 50 bytes, which gives a capacity of 51 before the call under
        // test.
        uint64_t capacity;  // after setting into a packet of capacity 51
        size_t size;
    };
    for (const auto& c : std::vector<Case>{
             {"bytes, count 0: empty, storage kept", kBytes.data(), 0, 51, 0},
             {"null, count 0: storage freed", nullptr, 0, 0, 0},
             {"null, count that fits: reserve only", nullptr, 40, 51, 0},
             {"null, larger count: exactly count + 1", nullptr, 80, 81, 0},
             {"bytes that do not fit: growth rule", kBytes.data(), 80, 201, 80},
         }) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        // A fresh packet per case keeps the capacity left by one case from affecting the next.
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
            scratch.adoptFixed(new uint8_t[c.fixedScratch], c.fixedScratch, 0);
        }
        EXPECT_FALSE(packet.encryptInto(c.transformer, scratch));
        // Every failing case must leave the clear bytes exactly as set.
        EXPECT_EQ(std::vector<uint8_t>(packet.getData(), packet.getData() + packet.getSize()), clear);
    }
}

}  // namespace
