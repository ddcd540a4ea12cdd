/*
 * Checks the fixed-point functions in three ways: against listed exact values, against the real
 * functions within fixed tolerances over every or stepped arguments, and for every 16-bit argument
 * plus a set of extreme 32-bit, Q and shift arguments, which must run and give results in range.
 * Each failure message names the call or the argument.
 */
#include "codecs/melpe/MelpeFixedPoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace melpe;

namespace {

// One listed case: the call as text for the failure message, a closure that makes the call, and
// the exact result expected.
struct ScalarCase {
    std::string call;
    std::function<int32_t()> f;
    int32_t expected;
};

// The cases sit at the edges of each domain: -1 and -32768 for normalisation, 0 / 0 and num > den
// for division, 0 for logarithms and roots, and the quarter turns for sine and cosine.
TEST(MelpeFixedPointTest, ScalarFunctionsGiveTheirListedValues) {
    const std::vector<ScalarCase> cases = {
        {"fxNorm16(1)", [] { return fxNorm16(1); }, 14},
        {"fxNorm16(-1)", [] { return fxNorm16(-1); }, 15},
        {"fxNorm16(-32768)", [] { return fxNorm16(-32768); }, 0},
        {"fxNorm16(0)", [] { return fxNorm16(0); }, 0},
        {"fxNorm16(16384)", [] { return fxNorm16(16384); }, 0},
        {"fxNorm16(-16385)", [] { return fxNorm16(-16385); }, 0},
        {"fxNorm16(-16384)", [] { return fxNorm16(-16384); }, 1},
        {"fxNorm32(1)", [] { return fxNorm32(1); }, 30},
        {"fxNorm32(-1)", [] { return fxNorm32(-1); }, 31},
        {"fxNorm32(0)", [] { return fxNorm32(0); }, 0},
        {"fxNorm32(INT32_MIN)", [] { return fxNorm32(INT32_MIN); }, 0},
        {"fxDiv16(16384, 32767)", [] { return fxDiv16(16384, 32767); }, 16384},
        {"fxDiv16(1, 3)", [] { return fxDiv16(1, 3); }, 10922},
        {"fxDiv16(5, 5)", [] { return fxDiv16(5, 5); }, 32767},
        {"fxDiv16(0, 0)", [] { return fxDiv16(0, 0); }, 32767},
        {"fxDiv16(6, 5)", [] { return fxDiv16(6, 5); }, 0},
        {"fxDiv16(-1, 5)", [] { return fxDiv16(-1, 5); }, 0},
        {"fxDiv32(-1 << 20, 1 << 21, 0)", [] { return fxDiv32(-(1 << 20), 1 << 21, 0); }, -16384},
        {"fxDiv32(3 << 20, 1 << 22, 1)", [] { return fxDiv32(3 << 20, 1 << 22, 1); }, 12288},
        {"fxSqrt16(16384)", [] { return fxSqrt16(16384); }, 23188},
        {"fxSqrt16(8192)", [] { return fxSqrt16(8192); }, 16396},
        {"fxSqrt16(1)", [] { return fxSqrt16(1); }, 181},
        {"fxSqrt16(32767)", [] { return fxSqrt16(32767); }, 32767},
        {"fxSqrt16(0)", [] { return fxSqrt16(0); }, 0},
        {"fxLog10(16384, 15)", [] { return fxLog10(16384, 15); }, -1233},
        {"fxLog10(1, 0)", [] { return fxLog10(1, 0); }, 0},
        {"fxLog10(100, 0)", [] { return fxLog10(100, 0); }, 8091},
        {"fxLog10(0, 0)", [] { return fxLog10(0, 0); }, -32767},
        {"fxLog10Long(0, 0)", [] { return fxLog10Long(0, 0); }, -32767},
        {"fxLog10Long(1 << 19, 19)", [] { return fxLog10Long(1 << 19, 19); }, 0},
        {"fxPow10(4096, 8)", [] { return fxPow10(4096, 8); }, 2560},
        {"fxPow10(0, 15)", [] { return fxPow10(0, 15); }, 32767},
        {"fxPow10(-4096, 15)", [] { return fxPow10(-4096, 15); }, 3276},
        {"fxPow10(-8192, 15)", [] { return fxPow10(-8192, 15); }, 327},
        {"fxSqrtByLog(20480, 7)", [] { return fxSqrtByLog(20480, 7); }, 1618},
        {"fxSqrtByLog(0, 7)", [] { return fxSqrtByLog(0, 7); }, 0},
        {"fxPowLong(524288, -9830, 19, 11)", [] { return fxPowLong(524288, -9830, 19, 11); }, 2048},
        {"fxSin(16384)", [] { return fxSin(16384); }, 32767},
        {"fxSin(-16384)", [] { return fxSin(-16384); }, -32767},
        {"fxSin(0)", [] { return fxSin(0); }, 0},
        {"fxCos(0)", [] { return fxCos(0); }, 32767},
        {"fxCos(16384)", [] { return fxCos(16384); }, 0},
        {"fxCos(32767)", [] { return fxCos(32767); }, -32767},
    };
    // EXPECT_EQ does not stop the test, so every case runs even after a failure.
    for (const auto& c : cases) {
        EXPECT_EQ(c.f(), c.expected) << c.call;
    }
}

TEST(MelpeFixedPointTest, DivisionIsTheFloorOfTheQ15Quotient) {
    for (int den = 1; den <= 300; ++den) {
        for (int num = 0; num < den; ++num) {
            // Every num < den for den up to 300 must match the integer floor of 32768 * num / den
            // exactly; ASSERT stops at the first mismatch.
            ASSERT_EQ(fxDiv16(static_cast<int16_t>(num), static_cast<int16_t>(den)), (32768 * num) / den)
                << num << " / " << den;
        }
    }
}

TEST(MelpeFixedPointTest, SquareRootLogarithmAndPowerFollowTheRealFunctions) {
    for (int x = 0; x <= 32767; ++x) {
        // The reference is sqrt(x / 2^15) in Q15, that is sqrt(32768 x), and the result may differ
        // from it by up to 20.
        const double ref = std::sqrt(32768.0 * x);
        ASSERT_NEAR(fxSqrt16(static_cast<int16_t>(x)), ref, 20.0) << "sqrt " << x;
    }
    for (int x = 1; x <= 32767; ++x) {
        // With q = 0 the expected Q12 logarithm is 4096 log10 x, with a tolerance of 110.
        const double ref = 4096.0 * std::log10(static_cast<double>(x));
        ASSERT_NEAR(fxLog10(static_cast<int16_t>(x), 0), ref, 110.0) << "log10 " << x;
    }
    // The integer part of the Q12 exponent: 5 and above saturate, -5 and below vanish.
    for (int x = 5 * 4096; x <= 32767; x += 7) {
        // Every x from 20480 on has integer part 5 or more, so the result is pinned at 32767 even
        // with q = 0.
        ASSERT_EQ(fxPow10(static_cast<int16_t>(x), 0), 32767) << x;
    }
    for (int x = -32768; x < -4 * 4096; x += 7) {
        // Values of -16385 and below floor to an integer part of -5 or less.
        ASSERT_EQ(fxPow10(static_cast<int16_t>(x), 15), 0) << x;
    }
    // Within its range the power follows 10^x.
    for (int x = -4 * 4096; x < 4096; x += 61) {
        const double ref = 32768.0 * std::pow(10.0, x / 4096.0);
        // The reference is clamped to 32767 because 10^0 saturates in Q15. The tolerance grows
        // with the value: 1 plus 0.2 percent.
        ASSERT_NEAR(fxPow10(static_cast<int16_t>(x), 15), std::min(ref, 32767.0), 1.0 + ref * 0.002) << x;
    }
}

TEST(MelpeFixedPointTest, SineAndCosineFollowTheRealFunctions) {
    for (int x = -32767; x <= 32767; x += 3) {
        // A Q15 angle x stands for x / 32768 of pi. Stepping by 3 over every angle except -32768,
        // both functions must stay within 8 of the scaled real value.
        const double angle = x / 32768.0 * M_PI;
        ASSERT_NEAR(fxSin(static_cast<int16_t>(x)), 32768.0 * std::sin(angle), 8.0) << x;
        ASSERT_NEAR(fxCos(static_cast<int16_t>(x)), 32768.0 * std::cos(angle), 8.0) << x;
    }
    // -32768 counts as -32767.
    EXPECT_EQ(fxSin(-32768), fxSin(-32767));
    EXPECT_EQ(fxCos(-32768), fxCos(-32767));
}

TEST(MelpeFixedPointTest, VectorShiftsScalesAndDotProducts) {
    const int16_t in[3] = {1, -1, 0};
    int16_t out[3];
    // s = -15 takes the full-scale branch: 1 gives 32767, -1 gives -32768, and 0 stays 0.
    vecShiftSatCopy16(out, in, -15, 3);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], 0);
    const int16_t in2[2] = {-5, 5};
    // s = 20 is held at 15, so -5 gives -1 and 5 gives 0.
    vecShiftSatCopy16(out, in2, 20, 2);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 0);
    const int16_t in3[2] = {1000, -1000};
    // 1000 * 64 = 64000 saturates, in both signs.
    vecShiftSatCopy16(out, in3, -6, 2);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);

    int16_t x[3] = {-3, -32768, 7};
    // The shift floors toward minus infinity: -3 * 16384 >> 15 = -2, and 7 gives 3.
    vecScaleQ15(x, 16384, 3);
    EXPECT_EQ(x[0], -2);
    EXPECT_EQ(x[1], -16384);
    EXPECT_EQ(x[2], 3);
    int16_t y[1] = {-32768};
    vecScaleQ15(y, -32768, 1);
    EXPECT_EQ(y[0], -32768);  // 2^30 >> 15 kept to 16 bits

    const int16_t big[2] = {32767, 32767};
    // With one element, 32767^2 = 1073676289 is under 2^30 and doubles to 2147352578. Two elements
    // pass 0x3FFFFFFF and saturate.
    EXPECT_EQ(vecDotSat(big, big, 1), 2147352578);
    EXPECT_EQ(vecDotSat(big, big, 2), 0x7FFFFFFE);
    const int16_t neg[2] = {-32768, -32768};
    // Two products of 32767 * -32768 sum to -2147418112, below -2^30, so the result is INT32_MIN.
    EXPECT_EQ(vecDotSat(big, neg, 2), INT32_MIN);
    // The squares sum to 2147352578, at least 2^30, so 0x3FFFFFFF is shifted left by 1.
    EXPECT_EQ(vecEnergyShl(big, 2, 1), 0x7FFFFFFE);
    EXPECT_EQ(vecEnergy64(neg, 2), 2LL * 32768 * 32768);
    EXPECT_EQ(vecMaxAbs16(neg, 2), 32768);
    // vecSumAbsSat16 counts each -32768 as 32767, whereas vecMaxAbs16 and vecMaxAbsSum16 count it
    // as 32768.
    EXPECT_EQ(vecSumAbsSat16(neg, 2), 2 * 32767);
    int32_t sum = -1;
    EXPECT_EQ(vecMaxAbsSum16(neg, &sum, 2), 32768);
    EXPECT_EQ(sum, 65536);
    // With n = 0 the sum is written as 0, overwriting the earlier 65536.
    EXPECT_EQ(vecMaxAbsSum16(neg, &sum, 0), 0);
    EXPECT_EQ(sum, 0);
}

// Decoders meet arbitrary values from the network: every argument, in or out
// of a function's domain, must run without a sanitizer report and give a value
// in range.
TEST(MelpeFixedPointTest, EveryArgumentIsAccepted) {
    // The Q values include both int16 extremes and negative formats. Together they reach the
    // left-shift and INT64_MAX branches of pow10Core and very large octave counts in the
    // logarithms.
    const int16_t qs[] = {-32768, -100, -16, -1, 0, 5, 7, 11, 13, 15, 16, 30, 100, 32767};
    for (int x = -32768; x <= 32767; ++x) {
        const int16_t v = static_cast<int16_t>(x);
        fxNorm16(v);
        fxSqrt16(v);
        fxSin(v);
        fxCos(v);
        for (int16_t q : qs) {
            const int16_t l = fxLog10(v, q);
            const int16_t p = fxPow10(v, q);
            const int16_t s = fxSqrtByLog(v, q);
            // Only powers and roots have a checked range, and neither may be negative; the
            // logarithm is only called.
            EXPECT_GE(p, 0);
            EXPECT_GE(s, 0);
            (void)l;
        }
        // x ^ 0x5555 pairs each value with a scrambled partner, so numerators fall above and below
        // the denominator with mixed signs, in both argument orders.
        fxDiv16(v, static_cast<int16_t>(x ^ 0x5555));
        fxDiv16(static_cast<int16_t>(x ^ 0x5555), v);
    }
    const int32_t longs[] = {INT32_MIN, -70000, -1, 0, 1, 77, 65535, 1 << 23, 1 << 30, INT32_MAX};
    for (int32_t a : longs) {
        fxNorm32(a);
        for (int32_t b : longs) {
            // The shift counts include negatives, 31 and 32767, which exercise the clamping in
            // shr32 and shl32.
            for (int16_t s : {int16_t(-40), int16_t(-1), int16_t(0), int16_t(3), int16_t(31), int16_t(32767)}) {
                fxDiv32(a, b, s);
            }
        }
        for (int16_t q : qs) {
            fxLog10Long(a, q);
            fxSqrtLongByLog(a, q);
            for (int16_t y : {int16_t(-32768), int16_t(-9830), int16_t(0), int16_t(32767)}) {
                fxPowLong(a, y, q, q);
            }
        }
    }
    int16_t buf[4] = {-32768, 32767, -1, 1};
    int16_t out[4];
    // Shifts from -40 to 40 run past every clamp of the vector shifts.
    for (int s = -40; s <= 40; ++s) {
        vecShiftSatCopy16(out, buf, static_cast<int16_t>(s), 4);
        vecShrCopy16(out, buf, s, 4);
        vecShlSatCopy16(out, buf, s, 4);
        vecEnergyShl(buf, 4, s);
    }
    vecShiftSatCopy16(out, buf, -32768, 4);
    vecShiftSatCopy16(out, buf, 32767, 4);
    vecScaleQ13Sat(buf, -32768, 4);
    vecAddSat16(buf, out, 4);
    vecSubSat16(out, buf, out, 4);
    // A negative count must do nothing.
    vecCopy16(out, buf, -5);
}

}  // namespace
