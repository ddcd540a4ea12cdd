/*
 * Checks the synthesis against exact numbers. It covers the period chain across frames, where a
 * frame starts writing, the choice between position and gain interpolation, the noise estimate,
 * attenuation and enhancement strength, and the gain ramp. Further tests cover the voiced cutoff,
 * the mixed excitation, the pulse builder and the postfilter. Each stateful test builds a fresh
 * decoder state, so nothing carries between tests.
 */
#include "codecs/melpe/MelpeSynthesis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeExcitation.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpePostfilter.h"
#include "codecs/melpe/MelpePrimitives.h"

using namespace melpe;

namespace {

// Queries the state size, initialises the state in a byte buffer and views that buffer as the
// state. The vector owns the memory, so st is valid only while the object lives.
struct SynthesisDecoder {
    std::vector<uint8_t> memory;
    MelpeDecoderState* st;
    SynthesisDecoder() {
        int32_t size = 0;
        melpeGetDecoderStateSize(&size);
        memory.resize(static_cast<size_t>(size));
        melpeInitDecoder(memory.data());
        st = reinterpret_cast<MelpeDecoderState*>(memory.data());
    }
};

// Evenly spaced LSFs, equal gains, fully voiced bands, flat magnitudes and no jitter, so every
// period has the same length.
MelpeFrameParams voiced(int16_t pitch) {
    MelpeFrameParams p{};
    p.pitch = pitch;
    for (int k = 0; k < 10; ++k) {
        p.lsf[k] = static_cast<int16_t>(2979 * (k + 1));
    }
    p.gain[0] = p.gain[1] = 12000;
    p.jitter = 0;
    for (auto& b : p.bandVoicing) {
        b = 16384;
    }
    p.unvoiced = 0;
    for (auto& m : p.fourierMagnitudes) {
        m = 8192;
    }
    return p;
}

TEST(MelpeSynthesisTest, PeriodsFollowThePitch) {
    struct Case {
        int16_t pitch;
        int period;
    };
    // Pitch 12800 gives periods of 100 samples, while 2000 and 21000 hit the limits of 20 and 160.
    for (const Case& c : {Case{12800, 100}, Case{2000, 20}, Case{21000, 160}}) {
        SynthesisDecoder d;
        d.st->previous = voiced(c.pitch);  // no glide from the initial 50 samples
        int16_t out[180];
        int16_t start = 0;
        for (int frame = 0; frame < 8; ++frame) {
            MelpeFrameParams p = voiced(c.pitch);
            // The postfilter is bypassed, and rate 2400 applies no fix-ups.
            synthesizeFrame(*d.st, p, out, 1, 2400);
            // Whole periods from the previous start until past 180.
            const int expected = (start + ((180 - start + c.period - 1) / c.period) * c.period) - 180;
            EXPECT_EQ(d.st->periodStart, expected) << "pitch " << c.pitch << " frame " << frame;
            start = d.st->periodStart;
        }
    }
}

TEST(MelpeSynthesisTest, FrameWritesFromItsPeriodStart) {
    SynthesisDecoder d;
    d.st->previous = voiced(12800);
    // A surplus of 20 samples: synthesis must not touch out[0..19], which the caller fills from
    // leftover.
    d.st->periodStart = 20;
    int16_t out[180];
    for (auto& v : out) {
        v = 12345;
    }
    MelpeFrameParams p = voiced(12800);
    synthesizeFrame(*d.st, p, out, 1, 2400);
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(out[n], 12345) << n;
    }
    int changed = 0;
    for (int n = 20; n < 180; ++n) {
        changed += out[n] != 12345;
    }
    // Most of the remaining 160 samples are written, allowing for a few that may equal the marker
    // value.
    EXPECT_GT(changed, 150);
    EXPECT_EQ(d.st->periodStart, 40);  // 20 + 2 * 100 - 180
}

TEST(MelpeSynthesisTest, InterpolationByPositionOrByGain) {
    int16_t J, G, F;
    // A step of exactly 6 dB interpolates by position.
    const int16_t step1536[2] = {10000 + 1536, 10000 + 1536};
    // s = 45 gives J = 8192, and a step of exactly 1536 stays with position interpolation.
    synthesisInterpolation(45, step1536, 10000, J, G, F);
    EXPECT_EQ(F, J);
    EXPECT_EQ(J, 8192);
    // One more and the gain decides.
    const int16_t step1537[2] = {10000 + 1537, 10000 + 1537};
    synthesisInterpolation(45, step1537, 10000, J, G, F);
    EXPECT_NE(F, J);
    // G lands near 10768, so F is that rise of about 768 over the 1537 step.
    EXPECT_EQ(F, fxDiv16(static_cast<int16_t>(G - 10000), 1537));
    // A gain moving against the step does not move the parameters.
    const int16_t against[2] = {5000, 15000};
    // gains[0] pulls G towards about 7500 while the step is +5000, so e and D have opposite signs.
    synthesisInterpolation(45, against, 10000, J, G, F);
    EXPECT_LT(G, 10000);
    EXPECT_EQ(F, 0);
}

TEST(MelpeSynthesisTest, NoiseEstimateAttenuationAndEnhancementStrength) {
    struct Case {
        int16_t gain, estimate, expected;
    };
    // 5000 on 4000 is capped at +9 and 3000 at -35, while 4004 passes unchanged. 0 on 2000 falls
    // to 1965 and then to the floor of 2560, and 30000 on 20475 is cut to 20480.
    for (const Case& c : {Case{5000, 4000, 4009}, Case{3000, 4000, 3965}, Case{4004, 4000, 4004}, Case{0, 2000, 2560},
                          Case{30000, 20475, 20480}}) {
        EXPECT_EQ(updateNoiseEstimate(c.gain, c.estimate), c.expected) << c.gain << " " << c.estimate;
    }
    // At or below the noise plus 768 + 0 the gain drops 6 dB; far above it barely.
    EXPECT_EQ(attenuateGain(3000, 2560), 3000 - 1536);
    EXPECT_GE(attenuateGain(15000, 2560), 15000 - 2);
    EXPECT_LT(attenuateGain(4200, 2560), 4200);
    // No enhancement up to 12 dB above the noise.
    const int16_t noise = 4000;
    // Exactly at noise + 3072 the strength is 0; just 28 above it, it is already positive.
    EXPECT_EQ(piecewiseLinear(noise + 3072, noise + 3072, noise + 7680, 0, 32767), 0);
    EXPECT_GT(piecewiseLinear(noise + 3100, noise + 3072, noise + 7680, 0, 32767), 0);
    EXPECT_EQ(piecewiseLinear(noise + 7680, noise + 3072, noise + 7680, 0, 32767), 32767);
}

TEST(MelpeSynthesisTest, FirstFrameRampsFromGainScaleZero) {
    SynthesisDecoder d;
    // A fresh state has scale 0, so the first nine samples ramp up from about a tenth of g.
    EXPECT_EQ(d.st->previousGainScale, 0);
    std::vector<int16_t> x(100, 1000);
    scaleToGain(*d.st, x.data(), 8000, 100);
    for (int i = 1; i < 9; ++i) {
        EXPECT_GT(x[i], x[i - 1]) << i;
    }
    // x[0] carries 3276/32767 of g, about a tenth, so it stays below a fifth of x[20].
    EXPECT_LT(x[0], x[20] / 5);
    EXPECT_EQ(x[20], x[99]);
    // The second call starts from where the first ended.
    std::vector<int16_t> y(100, 1000);
    scaleToGain(*d.st, y.data(), 8000, 100);
    // The previous scale now equals g, so the ramp is flat to within rounding.
    EXPECT_NEAR(y[0], y[50], 2);
}

TEST(MelpeExcitationTest, CutOffOfTheBandVoicing) {
    struct Case {
        int16_t bands[5];
        int16_t cutoff;
    };
    // A first band below 8192 gives 0 whatever follows. The fourth case shows that a voiced band
    // after an unvoiced one does not raise the cutoff.
    for (const Case& c : {Case{{8191, 16384, 16384, 16384, 16384}, 0}, Case{{8192, 0, 0, 0, 0}, 4000},
                          Case{{16384, 16384, 16384, 16384, 16384}, 32000}, Case{{16384, 16384, 0, 16384, 0}, 8000}}) {
        int16_t b[5];
        for (int i = 0; i < 5; ++i) {
            b[i] = c.bands[i];
        }
        int16_t cutoff = -1;
        computeVoicedCutoff(b, cutoff);
        EXPECT_EQ(cutoff, c.cutoff);
    }
}

TEST(MelpeExcitationTest, NoiseBandTakesTheRandomValuesFromTheFirst) {
    const int N = 50;
    std::vector<int16_t> mags(N, 8192);
    mags[0] = 0;
    std::vector<int16_t> out(N);
    uint32_t seed = 777;
    generateMixedExcitation(seed, mags.data(), out.data(), 0, N);  // K_hi = K_lo = 0
    // The same period built by hand: every harmonic noise, phase N - R[k-1].
    uint32_t s2 = 777;
    int16_t R[26];
    randomVector(s2, R, N);
    std::vector<int16_t> m2(N, 8192);
    m2[0] = 0;
    std::vector<int16_t> phase(N / 2 + 1, 0);
    for (int k = 1; k <= N / 2; ++k) {
        phase[k] = static_cast<int16_t>(R[k - 1] == 0 ? 0 : N - R[k - 1]);
    }
    std::vector<int16_t> expected(N);
    magnitudesToPulse(m2.data(), phase.data(), expected.data(), N);
    // The matching seed shows the excitation drew the same number of random values as the
    // hand-built sequence.
    EXPECT_EQ(out, expected);
    EXPECT_EQ(seed, s2);
}

TEST(MelpeExcitationTest, SilentAndSingleHarmonicPeriods) {
    std::vector<int16_t> zero(100, 0), out(100, 7);
    std::vector<int16_t> phase(51, 0);
    // All-zero magnitudes give an all-zero period.
    magnitudesToPulse(zero.data(), phase.data(), out.data(), 100);
    for (int16_t v : out) {
        EXPECT_EQ(v, 0);
    }
    std::vector<int16_t> one(100, 0);
    one[1] = 8192;
    magnitudesToPulse(one.data(), phase.data(), out.data(), 100);
    EXPECT_EQ(one[1], 655);  // 2/N in Q15
    // A single harmonic over period 100 is a cosine: its peak is at 0, its trough at 50 and its
    // zero crossing at 25.
    EXPECT_NEAR(out[0], 655, 1);
    EXPECT_NEAR(out[50], -655, 1);
    EXPECT_NEAR(out[25], 0, 1);
}

TEST(MelpePostfilterTest, PeakinessOfFlatSpectrumAndSilence) {
    const int16_t k[10] = {0};
    // All-zero reflection coefficients, a flat spectrum, give a peakiness of 32757.
    EXPECT_EQ(postFilterPeakiness(k), 32757);
    SynthesisDecoder d;
    int16_t lsf[10];
    for (int i = 0; i < 10; ++i) {
        lsf[i] = static_cast<int16_t>(2979 * (i + 1));
    }
    int16_t x[180] = {0};
    // Silence through the postfilter stays silent and leaves the gain at 16384.
    postFilter(*d.st, x, lsf, lsf, 2400);
    for (int16_t v : x) {
        EXPECT_EQ(v, 0);
    }
    EXPECT_EQ(d.st->postGain, 16384);
}

TEST(MelpePostfilterTest, FirstRateFixesTheFactors) {
    SynthesisDecoder d;
    const int16_t lsf[10] = {2000, 2409, 6000, 6500, 11000, 11409, 17000, 20000, 24000, 28000};
    int16_t x[180];
    for (int n = 0; n < 180; ++n) {
        x[n] = static_cast<int16_t>((n * 37) % 2000 - 1000);
    }
    // After a frame at 600 and then one at 2400, the factors are checked against fixed values, and
    // the gain must have moved away from 16384.
    postFilter(*d.st, x, lsf, lsf, 600);
    postFilter(*d.st, x, lsf, lsf, 2400);
    EXPECT_EQ(d.st->postNumerator, 11468);
    EXPECT_EQ(d.st->postDenominator, 26214);
    EXPECT_EQ(d.st->postTiltFactor, 16384);
    EXPECT_NE(d.st->postGain, 16384);  // the first frame ramped away from unity
}

}  // namespace
