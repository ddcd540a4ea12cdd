/*
 * Tests the bit cursor (field order, byte overwrite, round trip at 8, 7 and 3 bits per byte) and
 * the uniform quantiser in precise and plain modes, including a value on a threshold and an empty
 * grid.
 */
#include "codecs/melpe/MelpeBitPacking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace melpe;

namespace {

TEST(MelpeBitPackingTest, FieldsGoLeastSignificantBitFirstAndANewByteIsOverwritten) {
    // Pre-filled bytes show that packing overwrites a byte instead of OR-ing into it.
    uint8_t bytes[3] = {0xAA, 0xFF, 0xFF};
    uint8_t* p = bytes;
    int16_t pos = 0;
    EXPECT_EQ(packBits(5, p, pos, 3, 8), 3);
    // 3 + 5 bits fill byte 0 exactly, so the cursor moves to byte 1 at position 0.
    packBits(0, p, pos, 5, 8);
    EXPECT_EQ(bytes[0], 0x05);
    EXPECT_EQ(p, bytes + 1);
    EXPECT_EQ(pos, 0);
    packBits(1, p, pos, 1, 8);
    // Byte 1 held 0xFF and is replaced entirely; byte 2 is never touched.
    EXPECT_EQ(bytes[1], 0x01);  // whatever the byte held before
    EXPECT_EQ(bytes[2], 0xFF);
}

TEST(MelpeBitPackingTest, UnpackReturnsWhatWasPacked) {
    std::mt19937 rng(7);
    for (int bitsPerByte : {8, 7, 3}) {
        std::vector<std::pair<int16_t, int16_t>> fields;  // value, width
        // At most 311 bits are written (under 300 plus a last field of up to 12), 104 bytes at 3
        // bits per byte, within the 160 provided.
        std::vector<uint8_t> bytes(160, 0xEE);
        uint8_t* p = bytes.data();
        int16_t pos = 0;
        int total = 0;
        while (total < 300) {
            const int16_t width = static_cast<int16_t>(1 + rng() % 12);
            const int16_t value = static_cast<int16_t>(rng() & 0x7FFF);
            fields.push_back({value, width});
            packBits(value, p, pos, width, static_cast<int16_t>(bitsPerByte));
            total += width;
        }
        const uint8_t* q = bytes.data();
        pos = 0;
        for (const auto& [value, width] : fields) {
            int16_t out = -1;
            unpackBits(q, pos, out, width, static_cast<int16_t>(bitsPerByte));
            // Only the low width bits of each value were packed.
            ASSERT_EQ(out, value & ((1 << width) - 1)) << "width " << width << " bits/byte " << bitsPerByte;
        }
    }
}

TEST(MelpeBitPackingTest, PitchGridQuantisesToItsLevels) {
    // log10 of 20..160 samples in Q12, 98 steps, precise mode.
    struct Case {
        int16_t value, index, level;
    };
    // Out-of-range inputs clamp to index 0 or 98. The top level is 9027 because of the truncated
    // step. 5347 is still index 0 while 5348 crosses to level 5366.
    for (const Case& c : {Case{5329, 0, 5329}, Case{9028, 98, 9027}, Case{32767, 98, 9027}, Case{-32768, 0, 5329},
                          Case{5329 + 18, 0, 5329}, Case{5329 + 19, 1, 5366}}) {
        int16_t v = c.value;
        int16_t index = -1;
        quantizeUniform(v, index, 5329, 9028, 98, 25088, 1, 7);
        EXPECT_EQ(index, c.index) << c.value;
        EXPECT_EQ(v, c.level) << c.value;
    }
    // Every level dequantises to the value quantisation gives, and quantising a
    // level gives its own index back.
    for (int16_t i = 0; i <= 98; ++i) {
        int16_t level = 0;
        dequantizeUniform(i, level, 5329, 9028, 25088, 7);
        int16_t v = level;
        int16_t index = -1;
        quantizeUniform(v, index, 5329, 9028, 98, 25088, 1, 7);
        EXPECT_EQ(index, i);
        EXPECT_EQ(v, level);
    }
}

TEST(MelpeBitPackingTest, PlainGridAndEmptyGrid) {
    // The 2400 bit/s second gain: 10..77 dB in Q8, 31 steps.
    int16_t v = 19712;
    int16_t index = -1;
    // The top of the range maps to the last index, 31.
    quantizeUniform(v, index, 2560, 19712, 31, 0x7c00, 0, 5);
    EXPECT_EQ(index, 31);
    v = 2560;
    quantizeUniform(v, index, 2560, 19712, 31, 0x7c00, 0, 5);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(v, 2560);
    // A value on a threshold counts as above it.
    const int16_t f = static_cast<int16_t>(((32768 * 17152) / 0x7c00) >> 5);
    v = static_cast<int16_t>(2560 + (f >> 1));
    quantizeUniform(v, index, 2560, 19712, 31, 0x7c00, 0, 5);
    EXPECT_EQ(index, 1);
    // n = 0: index 0, value lo.
    v = 12345;
    // With n = 0 the loop never runs, so the index is 0 and the value is reset to lo.
    quantizeUniform(v, index, 100, 900, 0, 0x4000, 0, 3);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(v, 100);
}

}  // namespace
