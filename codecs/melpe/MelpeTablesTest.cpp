/*
 * Checks the vocoder's read-only tables against the rules and sample values their declarations
 * give. The first test samples the rule-defined tables (logarithm, power, cosine and sine, FFT
 * twiddles and bit-reversal pairs, noise window, 600 bit/s pitch levels, Hamming window). The
 * second checks the pitch code lists by bit count and order. The third spot-checks printed tables,
 * including how the decade scales and shifts relate.
 */
#include "codecs/melpe/MelpeTables.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

using namespace melpe;

namespace {

TEST(MelpeTablesTest, ListedEntriesOfTheRuleTables) {
    EXPECT_EQ(kLogTable[0], 0);
    // floor(8192 * log10(2)) = 2466; the last entry is floor(8192 * log10(256)) = 19728.
    EXPECT_EQ(kLogTable[1], 2466);
    EXPECT_EQ(kLogTable[2], 3908);
    EXPECT_EQ(kLogTable[254], 19714);
    EXPECT_EQ(kLogTable[255], 19728);
    EXPECT_EQ(kPowTable[0], 2048);
    EXPECT_EQ(kPowTable[1], 2066);
    EXPECT_EQ(kPowTable[2], 2085);
    EXPECT_EQ(kPowTable[3], 2104);
    EXPECT_EQ(kPowTable[255], 20296);
    // k = 256 gives 2048 * 10^1 = 20480, so the 257 entries span one full decade above POW[0].
    EXPECT_EQ(kPowTable[256], 20480);
    EXPECT_EQ(kCosTable[0], 32767);
    // cos(pi / 2) rounds to 0; COS[0] stays at 32767 because 32768 does not fit in int16_t.
    EXPECT_EQ(kCosTable[128], 0);
    for (int k = 0; k <= 128; ++k) {
        EXPECT_EQ(kSinTable[k], kCosTable[128 - k]);
    }

    struct Pair {
        int k, c, s;
    };
    // Exact pairs at the start and around the quarter turn, where k = 128 gives cosine 0 and a
    // sine saturated at 32767.
    for (const Pair& p : {Pair{0, 32767, 0}, Pair{1, 32766, 402}, Pair{2, 32758, 804}, Pair{3, 32746, 1206},
                          Pair{128, 0, 32767}, Pair{129, -405, 32765}, Pair{130, -807, 32757}}) {
        EXPECT_EQ(kFftTwiddles[p.k][0], p.c) << p.k;
        EXPECT_EQ(kFftTwiddles[p.k][1], p.s) << p.k;
    }
    for (int k = 0; k < 256; ++k) {
        // Every pair is compared with a 32767 scale; a tolerance of 4 absorbs the 32768 scale and
        // the rounding.
        EXPECT_NEAR(kFftTwiddles[k][0], 32767.0 * std::cos(2 * M_PI * k / 512), 4.0) << k;
        EXPECT_NEAR(kFftTwiddles[k][1], 32767.0 * std::sin(2 * M_PI * k / 512), 4.0) << k;
    }
    // Of the 256 eight-bit indices, 16 are their own reversal. That leaves (256 - 16) / 2 = 120
    // swap pairs, each listed once with the smaller index first and in increasing order.
    for (int j = 0; j < 120; ++j) {
        const int i = kFftBitReversal[j][0];
        const int r = kFftBitReversal[j][1];
        EXPECT_LT(i, r);
        int reversed = 0;
        for (int b = 0; b < 8; ++b) {
            reversed |= ((i >> b) & 1) << (7 - b);
        }
        EXPECT_EQ(r, reversed);
        if (j > 0) {
            EXPECT_GT(i, kFftBitReversal[j - 1][0]);
        }
    }

    const int16_t window[] = {677, 1354, 2030};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(kNpWindow[n], window[n]);
    }
    // The rising edge reaches 32767 at index 75, stays flat through 179 and falls back to 0 at
    // 255.
    EXPECT_EQ(kNpWindow[74], 32761);
    EXPECT_EQ(kNpWindow[75], 32767);
    EXPECT_EQ(kNpWindow[179], 32767);
    EXPECT_EQ(kNpWindow[180], 32761);
    EXPECT_EQ(kNpWindow[254], 677);
    EXPECT_EQ(kNpWindow[255], 0);
    // Index 180 + m lies one 180-sample frame after index m, and the squares of each such pair
    // must sum to 1 within 0.001.
    for (int m = 0; m <= 75; ++m) {
        // The overlapping halves are power complementary.
        const double sum = std::pow(kNpWindow[m] / 32768.0, 2) + std::pow(kNpWindow[180 + m] / 32768.0, 2);
        EXPECT_NEAR(sum, 1.0, 0.001) << m;
    }

    // P[k] = round(2560 * 8^(k / (n - 1))) runs from 2560 (20 samples in Q7) to 20480 (160
    // samples) for both n. F = 8000 * 64 * 128 / P gives 25600 (400 Hz in Q6) and 3200 (50 Hz).
    EXPECT_EQ(kPitchPeriods64[0], 2560);
    EXPECT_EQ(kPitchPeriods64[63], 20480);
    EXPECT_EQ(kPitchPeriods32[0], 2560);
    EXPECT_EQ(kPitchPeriods32[31], 20480);
    EXPECT_EQ(kPitchFrequencies64[0], 25600);
    EXPECT_EQ(kPitchFrequencies64[63], 3200);
    EXPECT_EQ(kPitchFrequencies32[0], 25600);
    EXPECT_EQ(kPitchFrequencies32[31], 3200);

    // Both ends are floor(32768 * 0.08) = 2621. The cosine term at n equals the one at 199 - n, so
    // the middle pair 99 and 100 match.
    EXPECT_EQ(kHammingWindow200[0], 2621);
    EXPECT_EQ(kHammingWindow200[199], 2621);
    EXPECT_EQ(kHammingWindow200[99], kHammingWindow200[100]);
}

TEST(MelpeTablesTest, PitchCodeLists) {
    // 7, 11 and 13 are 0b0000111, 0b0001011 and 0b0001101. The 7-bit values with at least three
    // bits set number 35 + 35 + 21 + 7 + 1 = 99, so the last is 127.
    EXPECT_EQ(kPitchCodes2400[0], 7);
    EXPECT_EQ(kPitchCodes2400[1], 11);
    EXPECT_EQ(kPitchCodes2400[2], 13);
    EXPECT_EQ(kPitchCodes2400[98], 127);
    for (int q = 0; q < 99; ++q) {
        EXPECT_GE(std::popcount(static_cast<unsigned>(kPitchCodes2400[q])), 3);
        EXPECT_EQ(std::popcount(static_cast<unsigned>(kPitchCodes1200[0][q])), 5);
        EXPECT_EQ(std::popcount(static_cast<unsigned>(kPitchCodes1200[1][q])), 4);
        // Frame 3 has only C(9, 6) = 84 six-bit codes, so indices 84..98 take seven-bit ones.
        EXPECT_EQ(std::popcount(static_cast<unsigned>(kPitchCodes1200[2][q])), q < 84 ? 6 : 7);
        if (q > 0) {
            EXPECT_GT(kPitchCodes2400[q], kPitchCodes2400[q - 1]);
            EXPECT_GT(kPitchCodes1200[0][q], kPitchCodes1200[0][q - 1]);
            EXPECT_GT(kPitchCodes1200[1][q], kPitchCodes1200[1][q - 1]);
        }
    }
    EXPECT_EQ(kPitchCodes1200[2][84], 127);  // the smallest with seven bits set
}

TEST(MelpeTablesTest, PrintedTables) {
    EXPECT_EQ(kDecadeScale[0], 26844);
    EXPECT_EQ(kDecadeScale[8], 10000);
    EXPECT_EQ(kDecadeShift[0], 28);
    EXPECT_EQ(kDecadeShift[3], 18);
    // 10^i = DEC[i] / 2^DSH[i] for the negative integer parts.
    for (int i = -4; i <= -1; ++i) {
        // For i = -4, 26844 / 2^28 is about 1.00002e-4; the tolerance is one part in a thousand of
        // 10^i.
        EXPECT_NEAR(kDecadeScale[i + 4] / std::pow(2.0, kDecadeShift[i + 4]), std::pow(10.0, i),
                    std::pow(10.0, i) * 1e-3);
    }
    EXPECT_EQ(kLpcLagWindow[0], 32756);
    EXPECT_EQ(kLpcLagWindow[15], 29914);
    EXPECT_EQ(kDispersionTaps[0], 710);
    EXPECT_EQ(kDispersionTaps[31], -12755);
    EXPECT_EQ(kDispersionTaps[41], 27150);
    EXPECT_EQ(kDispersionTaps[59], 0);
    EXPECT_EQ(kDispersionTaps[64], -5670);
    EXPECT_EQ(kHighPassSections[2][0], 7353);
    EXPECT_EQ(kHighPassSections[2][5], -7353);
    EXPECT_EQ(kFilterSections[15][0], 0);
    EXPECT_EQ(kFilterSections[kPitchLowPassRow][4], 6884);
    EXPECT_EQ(kFilterSections[18][5], -5657);
    // Column 3 holds the unread -8192 in every row except the unused row 15, which holds 0.
    for (int row = 0; row < 19; ++row) {
        EXPECT_EQ(kFilterSections[row][3], row == 15 ? 0 : -8192) << row;
    }
    EXPECT_EQ(kNpLagWindow[0], 32767);
    EXPECT_EQ(kNpLagWindow[4], 30080);
    EXPECT_EQ(kNpLagWindow[31], 2);
}

}  // namespace
