/*
 * Checks the packer's bit layout byte by byte and its dropping of writes past the array, then
 * round-trips 18-bit frames through WirelineBitUnpacker and checks the unpacker's bounds and
 * buffer reuse.
 */
#include "tessal/media/codecs/WirelineBitPacker.h"

#include <gtest/gtest.h>

#include <vector>

#include "tessal/media/codecs/WirelineBitUnpacker.h"

namespace {

TEST(WirelineBitPackerTest, FieldsFollowEachOtherMostSignificantBitFirst) {
    WirelineBitPacker packer;
    // 16 bits become 2 bytes.
    packer.allocate(16);
    EXPECT_EQ(packer.byteCount(), 2u);
    packer.putBits(0xB0, 5);  // 10110
    packer.putBits(0xFF, 8);
    packer.putBits(0xE0, 3);  // 111
    // 10110 followed by the top 3 bits of 0xFF gives 10110111; the other 5 bits of 0xFF fill the
    // second byte together with the 111.
    EXPECT_EQ(packer.data()[0], 0xB7);
    EXPECT_EQ(packer.data()[1], 0xFF);
    EXPECT_EQ(packer.position(), 2u);
    EXPECT_EQ(packer.freeBits(), 8);

    // Bits below the field's top n are not written.
    packer.reset();
    // After reset, writing starts over at the first bit of zeroed bytes.
    packer.putBits(0xFF, 1);
    packer.putBits(0x00, 1);
    packer.putBits(0x7F, 2);  // 01
    // The fields 1, 0 and 01 give 1001 0000.
    EXPECT_EQ(packer.data()[0], 0x90);
    EXPECT_EQ(packer.freeBits(), 4);

    // Nothing is written past the array.
    packer.reset();
    const uint8_t bytes[3] = {0x12, 0x34, 0x56};
    // 24 bits are asked for but only 2 bytes exist; the third byte is dropped.
    packer.putBitString(bytes, 24);
    EXPECT_EQ(packer.data()[0], 0x12);
    EXPECT_EQ(packer.data()[1], 0x34);
}

TEST(WirelineBitPackerTest, BitStringsOfOddLengthsRoundTrip) {
    // Four 18-bit frames (450 bit/s Codec2) fill 72 bits, nine bytes.
    const std::vector<std::vector<uint8_t>> frames = {
        {0xDE, 0xAD, 0xC0}, {0x12, 0x34, 0x40}, {0xFF, 0xFF, 0xC0}, {0x01, 0x80, 0x00}};
    // Each frame keeps its 18 bits in the top of three bytes, with the low 6 bits of the third
    // byte zero.
    WirelineBitPacker packer;
    packer.allocate(4 * 18);
    ASSERT_EQ(packer.byteCount(), 9u);
    for (const auto& f : frames) {
        packer.putBitString(f.data(), 18);
    }
    EXPECT_EQ(packer.data()[0], 0xDE);
    EXPECT_EQ(packer.data()[1], 0xAD);
    EXPECT_EQ(packer.data()[2], 0xC4);  // 11 then the next frame's 000100...

    WirelineBitUnpacker unpacker;
    unpacker.setData(packer.data(), packer.byteCount());
    for (const auto& f : frames) {
        // The 0xAA fill checks that the unpacker writes the whole third byte, with zeros below the
        // 2 bits it reads.
        uint8_t out[3] = {0xAA, 0xAA, 0xAA};
        ASSERT_TRUE(unpacker.getBitString(out, 18));
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), f);
    }
    // 0 bits over: nothing more to read, and the position stays.
    uint8_t out[3] = {};
    EXPECT_FALSE(unpacker.getBitString(out, 1));
    EXPECT_EQ(unpacker.consumedBits(), 72u);
}

TEST(WirelineBitPackerTest, UnpackerRefusesMoreBitsThanRemain) {
    WirelineBitUnpacker unpacker;
    const uint8_t data[2] = {0xA5, 0x0F};
    unpacker.setData(data, 2);
    // 0xA5 is 10100101; its top 3 bits are returned left-aligned, leaving 5 bits in the first
    // byte.
    EXPECT_EQ(unpacker.getBits(3), 0xA0);  // 101
    EXPECT_EQ(unpacker.bitsLeft(), 5);
    uint8_t out[2] = {};
    // Only 13 of the 16 bits remain, so 14 is refused and nothing is consumed.
    EXPECT_FALSE(unpacker.getBitString(out, 14));
    EXPECT_EQ(unpacker.consumedBits(), 3u);
    EXPECT_EQ(unpacker.position(), 0u);
    // Exactly the remaining 13 bits: 8 of them fill the first output byte and 5 fill the top of
    // the second.
    EXPECT_TRUE(unpacker.getBitString(out, 13));
    EXPECT_EQ(out[0], 0x28);  // 00101 000
    EXPECT_EQ(out[1], 0x78);  // 01111 000
    EXPECT_EQ(unpacker.remainingBits(), 0u);

    // A payload of a new length replaces the copy; reading starts again.
    const uint8_t three[3] = {1, 2, 3};
    // The length changes from 2 to 3, so the copy is reallocated and the read position returns to
    // 0.
    unpacker.setData(three, 3);
    EXPECT_EQ(unpacker.byteCount(), 3u);
    EXPECT_EQ(unpacker.getBits(8), 1);
    // Release frees the copy and clears the count of consumed bits.
    unpacker.release();
    EXPECT_EQ(unpacker.byteCount(), 0u);
    EXPECT_EQ(unpacker.consumedBits(), 0u);
}

}  // namespace
