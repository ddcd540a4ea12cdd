/*
 * Unit tests for the fixed-point MELPe primitives: interpolation, median and blend, mean removal,
 * the random source, the biquad and long-section filters, the high-pass chain, LPC analysis, tilt,
 * dispersion and the Q-format products. Each test feeds hand-built inputs and checks the exact
 * integer result. The expected formulas therefore spell out the rounding, truncation and
 * wrap-around each routine must keep.
 */
#include "codecs/melpe/MelpePrimitives.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/melpe/MelpeTables.h"

using namespace melpe;

namespace {

TEST(MelpePrimitivesTest, InterpolationCopiesAtTheEndsAndBlendsInBetween) {
    std::vector<int16_t> a, b;
    // Stepping by 257 from -32768 gives 256 values whose last is exactly 32767, so both ends of
    // the 16-bit range are covered. b holds the bitwise complement of a, which also stays in
    // range.
    for (int v = -32768; v <= 32767; v += 257) {
        a.push_back(static_cast<int16_t>(v));
        b.push_back(static_cast<int16_t>(-v - 1));
    }
    const int16_t n = static_cast<int16_t>(a.size());
    std::vector<int16_t> out(a.size());
    interpolateVectors(a.data(), b.data(), out.data(), 0, n);
    EXPECT_EQ(out, a);
    // A weight of 32767 has to give b exactly, so the routine treats 32767 as full weight and not
    // as 32767/32768.
    interpolateVectors(a.data(), b.data(), out.data(), 32767, n);
    EXPECT_EQ(out, b);
    interpolateVectors(a.data(), b.data(), out.data(), 16384, n);
    for (size_t i = 0; i < a.size(); ++i) {
        // At weight 16384, b's share is b*16384>>15 = b>>1 and a's weight is 32767-16384 = 16383.
        // For example, a = -32768 and b = 32767 give 16383 + (-16383) = 0.
        ASSERT_EQ(out[i], static_cast<int16_t>((b[i] >> 1) + ((a[i] * 16383) >> 15))) << i;
    }
}

TEST(MelpePrimitivesTest, MedianBlendAndMeanRemoval) {
    EXPECT_EQ(median3(1, 2, 3), 2);
    EXPECT_EQ(median3(3, 1, 2), 2);
    EXPECT_EQ(median3(2, 3, 1), 2);
    EXPECT_EQ(median3(5, 5, -1), 5);
    // blendQ15 weights its first argument by 32767 minus the weight. Here 16383*1000>>15 = 499 and
    // 3000*16384>>15 = 1500, so the expected value is 1999.
    EXPECT_EQ(blendQ15(1000, 3000, 16384), ((16383 * 1000) >> 15) + ((3000 * 16384) >> 15));

    std::vector<int16_t> x(90);
    for (int i = 0; i < 90; ++i) {
        // The samples alternate 700 and 1300, so the exact mean is 1000. The tolerance of 2 leaves
        // room for the fixed-point mean's rounding.
        x[i] = static_cast<int16_t>(1000 + (i % 2 ? 300 : -300));
    }
    std::vector<int16_t> y(90);
    removeMean(x.data(), y.data(), 90);
    for (int i = 0; i < 90; ++i) {
        EXPECT_NEAR(y[i], i % 2 ? 300 : -300, 2) << i;
    }
    removeMean(x.data(), x.data(), 90);  // in place
    EXPECT_EQ(x, y);
}

TEST(MelpePrimitivesTest, RandomSourceIsTheMinimalStandardGenerator) {
    uint32_t seed = 1;
    // With seed 1 the next seed is 16807, and the returned value is 16807>>16 = 0. The following
    // seed is 16807² = 282475249, whose top bits give 4310.
    EXPECT_EQ(randomNext(seed), 0);
    EXPECT_EQ(seed, 16807u);
    EXPECT_EQ(randomNext(seed), 4310);
    EXPECT_EQ(randomNext(seed), 24759);

    seed = 1;
    uint64_t ref = 1;
    // A million steps are checked against a 64-bit Lehmer reference modulo 2^31-1. Each output
    // must be the new seed shifted right by 16.
    for (int i = 0; i < 1000000; ++i) {
        ref = (16807 * ref) % 2147483647ull;
        const int16_t r = randomNext(seed);
        ASSERT_EQ(seed, ref) << i;
        ASSERT_EQ(r, static_cast<int16_t>(ref >> 16)) << i;
    }
}

TEST(MelpePrimitivesTest, RandomVectorWritesHalfPlusOneValuesBelowItsBound) {
    int16_t out[40];
    for (auto& v : out) {
        v = -7;
    }
    uint32_t seed = 12345;
    // A negative bound writes nothing and leaves the seed unchanged.
    randomVector(seed, out, -3);
    EXPECT_EQ(seed, 12345u);
    EXPECT_EQ(out[0], -7);

    // Bound 0 writes one value (0/2+1), which can only be 0.
    randomVector(seed, out, 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], -7);

    seed = 99;
    // Bound 31 writes 31/2+1 = 16 values, out[0..15], each in 0..30. out[16] keeps its sentinel.
    randomVector(seed, out, 31);
    for (int k = 0; k <= 15; ++k) {
        EXPECT_GE(out[k], 0);
        EXPECT_LT(out[k], 31);
    }
    EXPECT_EQ(out[16], -7);
}

TEST(MelpePrimitivesTest, BiquadFeedsBackTheClampedOutput) {
    // b0 = 4.0 (Q13), f1 = 0.5: an input of 16000 overflows the output, which
    // must be remembered as 32767 for the next sample's feedback.
    const int16_t coef[6] = {32767, 0, 0, -8192, 4096, 0};
    BiquadMemory mem{0, 0, 0, 0};
    int16_t x[2] = {16000, 0};
    filterBiquad(x, coef, mem, 2);
    EXPECT_EQ(x[0], 32767);
    // The second output is (4096*32767+4096)>>13 = 2^27>>13 = 16384. This holds only if the
    // clamped 32767, not the unclamped result, was stored as the previous output.
    EXPECT_EQ(x[1], (4096 * 32767 + 4096) >> 13);
    // Each memory pair holds the newest value in the "1" slot, so after two samples y2 is the
    // first output and x2 the first input.
    EXPECT_EQ(mem.y2, 32767);
    EXPECT_EQ(mem.y1, x[1]);
    EXPECT_EQ(mem.x1, 0);
    EXPECT_EQ(mem.x2, 16000);
}

TEST(MelpePrimitivesTest, LongSectionIgnoresTheLeastSignificantBit) {
    for (int16_t base : {int16_t(3), int16_t(-7), int16_t(12345)}) {
        std::vector<int16_t> a(180, base);
        // Bases 3 and -7 are odd, so clearing bit 0 changes them. 12345 is also odd, which makes
        // all three pairs differ in exactly the least significant bit.
        std::vector<int16_t> b(180, static_cast<int16_t>(base & ~1));
        SectionLongMemory ma{0, 0, 0, 0}, mb{0, 0, 0, 0};
        filterSectionLong(a.data(), kHighPassSections[0], ma);
        filterSectionLong(b.data(), kHighPassSections[0], mb);
        EXPECT_EQ(a, b);
        EXPECT_EQ(ma.x1, mb.x1);
        EXPECT_EQ(ma.x2, mb.x2);
        EXPECT_EQ(ma.y1, mb.y1);
        EXPECT_EQ(ma.y2, mb.y2);
    }
}

TEST(MelpePrimitivesTest, HighPassRemovesDc) {
    std::vector<int16_t> x(180);
    // The three sections are cascaded, and each keeps its own memory across twenty 180-sample
    // frames of constant 10000.
    SectionLongMemory mem[3] = {};
    int16_t last = 0;
    for (int frame = 0; frame < 20; ++frame) {
        for (auto& v : x) {
            v = 10000;
        }
        for (int s = 0; s < 3; ++s) {
            filterSectionLong(x.data(), kHighPassSections[s], mem[s]);
        }
        last = x[179];
    }
    // After 3600 samples of DC, the output must have settled to within 2 of zero.
    EXPECT_LE(std::abs(last), 2);
}

TEST(MelpePrimitivesTest, AnalysisFilterWithZeroCoefficientsIsTheIdentity) {
    std::vector<int16_t> x(30);
    for (int i = 0; i < 30; ++i) {
        x[i] = static_cast<int16_t>(i * 1111 - 16000);
    }
    const int16_t a[10] = {0};
    std::vector<int16_t> out(30);
    // Offsetting by 10 gives the order-10 filter ten real samples of history before the 20-sample
    // block.
    lpcAnalysisFilter(x.data() + 10, a, out.data() + 10, 20);
    for (int i = 10; i < 30; ++i) {
        EXPECT_EQ(out[i], x[i]);
    }
    // In place, with a first-order predictor a1 = -1: the first difference.
    int16_t a1[10] = {-4096};
    // Every output equals 1111, the constant step of x. So in place the filter must use the
    // original previous samples as history and not ones it has already overwritten.
    lpcAnalysisFilter(x.data() + 10, a1, x.data() + 10, 20);
    for (int i = 10; i < 30; ++i) {
        EXPECT_EQ(x[i], 1111);
    }
}

TEST(MelpePrimitivesTest, TiltReadsTheSampleBeforeTheBlock) {
    int16_t x[4] = {1000, 2000, 3000, 4000};
    filterTilt(x + 1, 32767, -16384, 3);
    // The first output uses x[0], outside the block, as its previous sample:
    // (65534000-16384000+16384)>>15 = 1500.
    EXPECT_EQ(x[1], (32767 * 2000 - 16384 * 1000 + 16384) >> 15);
    // x[3] must use the original x[2] of 3000 and not its filtered value, so the previous input is
    // kept before each overwrite.
    EXPECT_EQ(x[3], (32767 * 4000 - 16384 * 3000 + 16384) >> 15);
}

TEST(MelpePrimitivesTest, DispersionOfAnImpulseIsTheReversedTaps) {
    // The impulse sizes include -32768 and 1 to check full-scale and single-unit rounding.
    for (int16_t v : {int16_t(10000), int16_t(-32768), int16_t(1)}) {
        std::vector<int16_t> buf(64 + 180, 0);
        const int p = 30;
        buf[64 + p] = v;
        filterDispersion(buf.data() + 64, kDispersionTaps, 180);
        for (int j = 0; j <= 64; ++j) {
            // A single impulse at position p produces the 65 taps in reverse order from p onward:
            // output p+j is tap 64-j times v, rounded in Q15.
            ASSERT_EQ(buf[64 + p + j], (kDispersionTaps[64 - j] * v + 16384) >> 15) << "offset " << j;
        }
        // Samples before the impulse must stay zero, so the 64 leading zeros serve only as
        // history.
        for (int i = 0; i < p; ++i) {
            ASSERT_EQ(buf[64 + i], 0);
        }
    }
}

TEST(MelpePrimitivesTest, WeightingAndWindowProducts) {
    const int16_t m[10] = {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192};
    const int16_t w[10] = {16384, 8192, 32767, 0, -16384, 1, 2, 3, 4, 5};
    int16_t out[10];
    weightMagnitudes(m, w, out);
    // The weights act in Q14: 8192*16384>>14 = 8192, 8192*8192>>14 = 4096 and 8192*32767>>14 =
    // 16383.
    EXPECT_EQ(out[0], 8192);
    EXPECT_EQ(out[1], 4096);
    EXPECT_EQ(out[2], 16383);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[4], -8192);
    int16_t y[3];
    const int16_t win[3] = {32767, 16384, -32768};
    const int16_t x[3] = {-32768, -3, -32768};
    multiplyVectors(win, x, y, 3);
    // multiplyVectors is a Q15 product that truncates: 32767*-32768>>15 = -32767.
    EXPECT_EQ(y[0], -32767);
    // 16384*-3 = -49152, and the arithmetic shift right by 15 floors -1.5 to -2.
    EXPECT_EQ(y[1], -2);
    EXPECT_EQ(y[2], -32768);  // 2^30 >> 15 kept to 16 bits
}

}  // namespace
