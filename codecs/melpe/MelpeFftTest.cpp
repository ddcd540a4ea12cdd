/*
 * Checks the FFT routines on inputs with known answers: an impulse, a complex exponential, a
 * forward-inverse round trip, a real cosine, and harmonic analysis of noise, silence and a pulse
 * train.
 */
#include "codecs/melpe/MelpeFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codecs/melpe/MelpeTables.h"

using namespace melpe;

namespace {

TEST(MelpeFftTest, ImpulseSpreadsEvenlyAfterTwoHalvings) {
    std::vector<int16_t> x(512, 0);
    x[0] = 16384;
    // 16384 triggers one halving before stage 1. Once stages 1 and 2 spread 8192 over four
    // elements, a second halving comes at span 4, and later stages keep the flat 4096.
    EXPECT_EQ(complexFft256(x.data()), 2);
    for (int k = 0; k < 256; ++k) {
        ASSERT_EQ(x[2 * k], 4096) << k;
        ASSERT_EQ(x[2 * k + 1], 0) << k;
    }
}

TEST(MelpeFftTest, ComplexExponentialLandsInItsBin) {
    std::vector<int16_t> x(512);
    for (int n = 0; n < 256; ++n) {
        x[2 * n] = static_cast<int16_t>(std::lround(16000 * std::cos(2 * M_PI * 5 * n / 256)));
        x[2 * n + 1] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 5 * n / 256)));
    }
    // The bin sums 256 values of 16000, a growth of 2^8, so eight halvings bring it back to about
    // 16000.
    EXPECT_EQ(complexFft256(x.data()), 8);
    const double mag5 = std::hypot(x[10], x[11]);
    EXPECT_NEAR(mag5, 16000, 160);
    for (int k = 0; k < 256; ++k) {
        if (k != 5) {
            EXPECT_LT(std::hypot(x[2 * k], x[2 * k + 1]), 16.0) << k;
        }
    }
}

TEST(MelpeFftTest, InverseDirectionUndoesTheForwardTransform) {
    std::vector<int16_t> x(512), orig(512);
    for (int n = 0; n < 512; ++n) {
        // Values spread over -1000..1000.
        orig[n] = x[n] = static_cast<int16_t>((n * 7919) % 2001 - 1000);
    }
    const int c1 = complexFft256Ex(x.data(), 1);
    const int c2 = complexFft256Ex(x.data(), -1);
    // Forward then inverse is 256 times the input, scaled down by 2^(c1 + c2).
    const double scale = 256.0 / std::pow(2.0, c1 + c2);
    for (int n = 0; n < 512; ++n) {
        // The tolerance allows 4 units of rounding plus 2 percent.
        ASSERT_NEAR(x[n], orig[n] * scale, 4.0 + std::fabs(orig[n] * scale) * 0.02) << n;
    }
}

TEST(MelpeFftTest, RealTransformOfACosineHasOneBin) {
    std::vector<int16_t> x(512);
    for (int n = 0; n < 512; ++n) {
        x[n] = static_cast<int16_t>(std::lround(8000 * std::cos(2 * M_PI * 40 * n / 512)));
    }
    realFft512(x.data());
    // 40 cycles in 512 samples fall in bin 40, which is elements 80 and 81.
    const double peak = std::hypot(x[80], x[81]);
    EXPECT_GT(peak, 1000);
    for (int k = 0; k < 256; ++k) {
        if (k != 40) {
            EXPECT_LT(std::hypot(x[2 * k], x[2 * k + 1]), peak * 0.01) << k;
        }
    }
    EXPECT_EQ(x[1], 0);
}

TEST(MelpeFftTest, HarmonicCountsAndDegenerateInputs) {
    std::vector<int16_t> noise(200);
    for (int n = 0; n < 200; ++n) {
        noise[n] = static_cast<int16_t>((n * 7919) % 4001 - 2000);
    }
    int16_t mag[10];
    // Pitch 511 is under 512, so no harmonic is measured.
    computeHarmonicMagnitudes(noise.data(), mag, 511, 10);
    for (int16_t m : mag) {
        EXPECT_EQ(m, 8192);
    }
    computeHarmonicMagnitudes(noise.data(), mag, 2560, 10);  // 20 samples: five harmonics
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(mag[i], 8192);
    }
    double sum = 0;
    for (int i = 0; i < 5; ++i) {
        sum += std::pow(mag[i] / 8192.0, 2);
    }
    EXPECT_NEAR(sum / 5, 1.0, 0.05);  // RMS 1.0 over the computed harmonics

    std::vector<int16_t> zero(200, 0);
    // With silence, the five measured magnitudes come out 0.
    computeHarmonicMagnitudes(zero.data(), mag, 2560, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(mag[i], i < 5 ? 0 : 8192);
    }
    computeHarmonicMagnitudes(zero.data(), mag, 20480, 10);  // 160 samples: all ten
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(mag[i], 0);
    }
}

TEST(MelpeFftTest, WindowedPulseTrainHasFlatHarmonics) {
    std::vector<int16_t> x(200, 0);
    // Pulses at 20 and 120 give a period of 100 samples, which is pitch 12800 in Q7, so harmonics
    // 1-10 have equal power, checked to within 10 percent.
    for (int n = 20; n < 200; n += 100) {
        x[n] = 20000;
    }
    for (int n = 0; n < 200; ++n) {
        x[n] = static_cast<int16_t>((static_cast<int32_t>(x[n]) * kHammingWindow200[n]) >> 15);
    }
    int16_t mag[10];
    computeHarmonicMagnitudes(x.data(), mag, 12800, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NEAR(mag[i], 8192, 820) << i;
    }
}

}  // namespace
