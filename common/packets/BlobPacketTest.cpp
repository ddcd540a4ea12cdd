/*
 * Checks BlobPacket::encryptInto through the IPooledPacket interface. On success the bytes are
 * replaced by ciphertext that a decryptor under the same key turns back into the payload, while
 * each failure case leaves the clear bytes in place. A scratch area that is big enough is reused,
 * whether growable or adopted fixed.
 */
#include "common/packets/BlobPacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/Transformer.h"

namespace {

// Shared by encryptor and decryptor so decrypt can undo encryptInto.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<uint8_t> payload(size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; i++) {
        // Wraps modulo 256, e.g. i = 20 gives 261, stored as 5, so the bytes vary.
        out[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return out;
}

std::vector<uint8_t> decrypt(IPooledPacket& packet) {
    auto decryptor = Crypto::newDecryptor(Crypto::Transformer::cmAes256Cbc, kKey, 256);
    // The clear text is shorter than the ciphertext, so the packet's size is room enough; the
    // vector is cut to the returned length below.
    std::vector<uint8_t> out(packet.getSize());
    const size_t length = decryptor->transform(packet.getData(), packet.getSize(), 0, out.data());
    out.resize(length);
    return out;
}

TEST(BlobPacketTest, EncryptIntoReplacesTheBytesWithTheEncryptedForm) {
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, kKey, 256);
    const auto clear = payload(100);
    BlobPacket blob;
    // Goes through the interface pointer so the virtual overrides are what is tested.
    for (IPooledPacket* packet : std::vector<IPooledPacket*>{&blob}) {
        packet->setData(clear.data(), clear.size());
        SmartBuffer<uint8_t> scratch;
        ASSERT_TRUE(packet->encryptInto(encryptor.get(), scratch));
        EXPECT_EQ(scratch.capacity(), 133u);  // 100 + 32 + 1
        EXPECT_EQ(scratch.allocationCount(), 1u);
        // 16-byte IV, then 100 bytes padded to 112.
        EXPECT_EQ(packet->getSize(), 128u);
        EXPECT_EQ(decrypt(*packet), clear);

        // The scratch area is reused when it is large enough.
        packet->setData(clear.data(), 50);
        // 50 + 32 = 82 bytes fit in the 133 already held, so there is no second allocation.
        ASSERT_TRUE(packet->encryptInto(encryptor.get(), scratch));
        EXPECT_EQ(scratch.allocationCount(), 1u);
        EXPECT_EQ(decrypt(*packet), std::vector<uint8_t>(clear.begin(), clear.begin() + 50));
    }
}

TEST(BlobPacketTest, EncryptIntoFailuresLeaveThePacketUnchanged) {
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
        BlobPacket blob;
        for (IPooledPacket* packet : std::vector<IPooledPacket*>{&blob}) {
            packet->setData(clear.data(), clear.size());
            SmartBuffer<uint8_t> scratch;
            if (c.fixedScratch != 0) {
                // Cases 131 and 64 fall short of the 132 (100 + 32) needed, so encryption is
                // refused before the transformer runs.
                scratch.adoptFixed(new uint8_t[c.fixedScratch], c.fixedScratch, 0);
            }
            EXPECT_FALSE(packet->encryptInto(c.transformer, scratch));
            // The packet still holds the clear bytes it was given.
            EXPECT_EQ(std::vector<uint8_t>(packet->getData(), packet->getData() + packet->getSize()), clear);
        }
    }
}

TEST(BlobPacketTest, FixedScratchThatIsLargeEnoughIsUsedInPlace) {
    auto encryptor = Crypto::newEncryptor(Crypto::Transformer::cmAes256Cbc, kKey, 256);
    const auto clear = payload(100);
    BlobPacket packet;
    packet.setData(clear.data(), clear.size());
    SmartBuffer<uint8_t> scratch;
    uint8_t* area = new uint8_t[132];
    // Exactly 132 bytes, the minimum for 100 bytes of payload: an adopted area is used as it
    // stands, not replaced, so data() stays area.
    scratch.adoptFixed(area, 132, 0);
    ASSERT_TRUE(packet.encryptInto(encryptor.get(), scratch));
    EXPECT_EQ(scratch.data(), area);
    EXPECT_EQ(decrypt(packet), clear);
}

}  // namespace
