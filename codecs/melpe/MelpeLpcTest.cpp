/*
 * Unit tests for the LPC routines, each driving the functions directly with stack arrays and
 * checking exact or tolerance-bounded results. The cases cover silence through autocorrelation and
 * Levinson, a sine's autocorrelation against a cosine, LSF sorting and spacing repair, the
 * root-search fallback, an LSF-to-LPC-to-LSF round trip over fixed and seeded random sets,
 * Levinson recovery of a known pole model, the step-down recursion on a first-order filter, and
 * bandwidth expansion with synthesis undoing analysis.
 */
#include "codecs/melpe/MelpeLpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

using namespace melpe;

namespace {

TEST(MelpeLpcTest, SilenceGivesUnitR0AndNoPrediction) {
    std::vector<int16_t> x(200, 0);
    int16_t r[17];
    for (int p : {10, 16}) {
        // Prefilling with -1 makes any lag the function leaves unwritten fail the checks below.
        for (auto& v : r) {
            v = -1;
        }
        computeAutocorrelation(x.data(), r, static_cast<int16_t>(p));
        EXPECT_EQ(r[0], 32767);
        for (int k = 1; k <= p; ++k) {
            EXPECT_EQ(r[k], 0) << k;
        }
    }
    // After the loop r holds the p = 16 result; Levinson reads only r[0..10], all zero beyond lag
    // 0, so no prediction is possible and every coefficient must come out zero.
    int16_t a[10];
    levinsonDurbin(r, a);
    for (int16_t v : a) {
        EXPECT_EQ(v, 0);
    }
}

TEST(MelpeLpcTest, AutocorrelationOfASineIsACosine) {
    std::vector<int16_t> x(200);
    for (int n = 0; n < 200; ++n) {
        // A 500 Hz sine at 8000 Hz sampling; its autocorrelation follows cos(2 pi 500 k / 8000),
        // e.g. about 0.924 at k = 1.
        x[n] = static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 500.0 * n / 8000.0)));
    }
    int16_t r[11];
    computeAutocorrelation(x.data(), r, 10);
    ASSERT_GT(r[0], 16000);
    for (int k = 1; k <= 10; ++k) {
        // Windowing and the lag window bend it slightly.
        EXPECT_NEAR(static_cast<double>(r[k]) / r[0], std::cos(2.0 * M_PI * 500.0 * k / 8000.0), 0.06) << k;
    }
}

TEST(MelpeLpcTest, StabilizeSortsAndRepairsSpacing) {
    struct Case {
        std::vector<int16_t> in, out;
        int16_t d;
    };
    // First case: 1000 and 1200 are 200 apart and become 896 and 1304, 408 apart around their
    // midpoint 1100. Second case: near the bottom the repair is not symmetric, so 300 and 500
    // become 150 and 604. Third case: d = 0 only sorts.
    const std::vector<Case> cases = {
        {{1000, 1200, 4000, 7000, 10000, 13000, 16000, 19000, 22000, 25000},
         {896, 1304, 4000, 7000, 10000, 13000, 16000, 19000, 22000, 25000},
         409},
        {{300, 500, 6000, 9000, 12000, 15000, 18000, 21000, 24000, 27000},
         {150, 604, 6000, 9000, 12000, 15000, 18000, 21000, 24000, 27000},
         409},
        {{9000, 1000, 5000, 3000, 7000, 2000, 4000, 6000, 8000, 10000},
         {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
         0},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> l = c.in;
        stabilizeLsf(l.data(), c.d);
        EXPECT_EQ(l, c.out);
    }
}

TEST(MelpeLpcTest, RootSearchFallsBackWithoutFiveSignChanges) {
    // A polynomial that is a constant 1000 never changes sign on the grid, so no root is found and
    // the fixed fallback set comes back.
    const int16_t constant[6] = {0, 0, 0, 0, 0, 1000};
    int16_t roots[5];
    EXPECT_EQ(findLsfRoots(constant, roots), 0);
    const int16_t expected[5] = {999, 2998, 4997, 6996, 8995};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(roots[i], expected[i]);
    }
}

// LSF sets spread over 1000..31000 as speech spectra spread them: one LSF in
// each 3000-wide slot, at least 409 apart, plus formant-like close pairs.
// (Sets that crowd several LSFs below about 700 Hz make the sum and difference
// polynomials too flat near 0 Hz for their Q10 coefficients; such sets do not
// round-trip, whatever the root search.)
TEST(MelpeLpcTest, LsfsSurviveTheRoundTripThroughLpc) {
    // A fixed seed keeps the 2000 random sets the same on every run.
    std::mt19937 rng(3);
    std::vector<std::vector<int16_t>> sets = {
        {2000, 2409, 6000, 6500, 11000, 11409, 17000, 20000, 24000, 28000},
        {1200, 3000, 3409, 8000, 12000, 15000, 15409, 22000, 26000, 30000},
        {2600, 5200, 7900, 10500, 13100, 15700, 18300, 21000, 23600, 26200},
        {1000, 4000, 4409, 9000, 9409, 16000, 16409, 25000, 30591, 31000},
    };
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<int16_t> lsf(10);
        for (int i = 0; i < 10; ++i) {
            // Slot i holds 1000 + 3000 i plus 0..2591, so slot 0 ends at most at 3591 and slot 1
            // starts at 4000: neighbours are always at least 409 apart, as the assertion below
            // demands.
            lsf[i] = static_cast<int16_t>(1000 + 3000 * i + static_cast<int>(rng() % 2592));
        }
        sets.push_back(lsf);
    }
    for (size_t t = 0; t < sets.size(); ++t) {
        const std::vector<int16_t>& lsf = sets[t];
        for (int i = 1; i < 10; ++i) {
            ASSERT_GE(lsf[i] - lsf[i - 1], 409);
        }
        // lsfToLpc sorts its input in place, so it gets a copy and the original stays the
        // reference.
        std::vector<int16_t> copy = lsf;
        int16_t a[10];
        lsfToLpc(copy.data(), a);
        int16_t back[10];
        lpcToLsf(a, back);
        for (int i = 0; i < 10; ++i) {
            // 64 in Q15 units of 4000 Hz is about 7.8 Hz.
            ASSERT_NEAR(back[i], lsf[i], 64) << "set " << t << " lsf " << i;
        }
    }
}

// A stable order-10 model with five pole pairs of radius <= 0.9.
std::vector<double> modelCoefficients(const std::vector<std::pair<double, double>>& poles) {
    // Multiplies out the product of (1 - p z^-1) over each pole and its conjugate; the result
    // starts as the polynomial 1.
    std::vector<std::complex<double>> poly = {1.0};
    for (auto [radius, angle] : poles) {
        for (int sign : {1, -1}) {
            const std::complex<double> p = std::polar(radius, sign * angle);
            std::vector<std::complex<double>> next(poly.size() + 1, 0.0);
            for (size_t i = 0; i < poly.size(); ++i) {
                next[i] += poly[i];
                // One multiplication by (1 - p z^-1): each coefficient also feeds the next power,
                // scaled by -p.
                next[i + 1] -= p * poly[i];
            }
            poly = next;
        }
    }
    std::vector<double> a;
    for (size_t i = 1; i < poly.size(); ++i) {
        // Conjugate pairs cancel the imaginary parts; the leading 1 is skipped so a[0] is a1.
        a.push_back(poly[i].real());
    }
    return a;
}

TEST(MelpeLpcTest, LevinsonRecoversAModelFromItsAutocorrelation) {
    const std::vector<std::vector<std::pair<double, double>>> models = {
        {{0.9, 0.35}, {0.85, 0.9}, {0.8, 1.5}, {0.75, 2.1}, {0.7, 2.7}},
        {{0.9, 0.2}, {0.9, 0.7}, {0.6, 1.6}, {0.5, 2.3}, {0.4, 2.9}},
        {{0.5, 0.5}, {0.5, 1.0}, {0.5, 1.5}, {0.5, 2.0}, {0.5, 2.5}},
    };
    for (const auto& poles : models) {
        const std::vector<double> a = modelCoefficients(poles);
        // Autocorrelation of the impulse response of 1 / A(z).
        std::vector<double> h(4000, 0.0);
        for (size_t n = 0; n < h.size(); ++n) {
            double v = n == 0 ? 1.0 : 0.0;
            for (size_t k = 1; k <= 10 && k <= n; ++k) {
                v -= a[k - 1] * h[n - k];
            }
            h[n] = v;
        }
        double rr[11];
        for (int k = 0; k <= 10; ++k) {
            rr[k] = 0;
            for (size_t n = k; n < h.size(); ++n) {
                rr[k] += h[n] * h[n - k];
            }
        }
        int16_t r[11];
        for (int k = 0; k <= 10; ++k) {
            // Scaled to r[0] = 32767, the normalisation computeAutocorrelation produces.
            r[k] = static_cast<int16_t>(std::lround(32767.0 * rr[k] / rr[0]));
        }
        int16_t out[10];
        levinsonDurbin(r, out);
        for (int k = 0; k < 10; ++k) {
            // 16 in Q12 is about 0.004 of a coefficient.
            EXPECT_NEAR(out[k], 4096.0 * a[k], 16.0) << "coefficient " << k + 1;
        }
    }
}

TEST(MelpeLpcTest, ReflectionCoefficientsOfAFirstOrderFilter) {
    int16_t a[10] = {-2048};  // 1 - 0.5 z^-1
    int16_t k[10];
    const int16_t ratio = lpcToReflection(a, k);
    // For one nonzero coefficient the only reflection coefficient is a1 itself: -0.5 in Q12
    // becomes -0.5, i.e. -16384, in Q15.
    EXPECT_EQ(k[0], -16384);
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(k[i], 0);
    }
    EXPECT_NEAR(ratio, 0.75 * 32768, 16);  // ten factors of 32767/32768
}

TEST(MelpeLpcTest, BandwidthExpansionAndSynthesis) {
    const int16_t a[10] = {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};
    int16_t out[10];
    // gamma = 0 makes every power zero, so every coefficient vanishes.
    expandBandwidth(a, out, 0);
    for (int16_t v : out) {
        EXPECT_EQ(v, 0);
    }
    // gamma = 0.5 halves each successive power: 4096 becomes 2048, then 1024, and 4096 / 1024 = 4
    // at k = 10.
    expandBandwidth(a, out, 16384);
    EXPECT_EQ(out[0], 2048);
    EXPECT_EQ(out[1], 1024);
    EXPECT_EQ(out[9], 4);

    // Synthesis undoes analysis.
    const int16_t c[10] = {-3000, 1500, -200, 100, 0, 0, 0, 0, 0, 0};
    // The first ten entries of each buffer are the zero filter history that lpcSynthesisFilter
    // reads just before its start.
    std::vector<int16_t> x(110, 0), y(110, 0);
    for (int i = 10; i < 110; ++i) {
        // Deterministic test input spread over -2000..2000.
        x[i] = static_cast<int16_t>((i * 7919) % 4001 - 2000);
    }
    y = x;
    lpcSynthesisFilter(c, y.data() + 10, 100);
    for (int i = 10; i < 110; ++i) {
        // Re-applying A(z) to the filtered output should give back the input; the tolerance of 2
        // covers the filter's rounding and any saturation.
        int64_t acc = 4096 * static_cast<int64_t>(y[i]) + 2048;
        for (int k = 1; k <= 10; ++k) {
            acc += static_cast<int64_t>(c[k - 1]) * y[i - k];
        }
        EXPECT_NEAR(acc >> 12, x[i], 2) << i;
    }
}

}  // namespace
