/*
 * Turns band voicing into a cut-off and builds one pitch period of excitation from harmonic
 * magnitudes. generateMixedExcitation reads the cut-off from computeVoicedCutoff, rewrites the
 * magnitudes and sets a phase for each harmonic using the caller's random seed, then passes both
 * to magnitudesToPulse for the inverse DFT. The magnitude array is changed in place at both steps.
 */
#include "codecs/melpe/MelpeExcitation.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpePrimitives.h"

namespace melpe {

namespace {

constexpr int kMaxPeriod = 160;

// Cut-off in Hz by the voiced pattern of bands 2-5 (8 b2 + 4 b3 + 2 b4 + b5).
constexpr int16_t kCutoffHz[16] = {500,  500,  500,  500,  500,  500,  500,  4000,
                                   1000, 1000, 1000, 4000, 2000, 3000, 3000, 4000};

}  // namespace

// Band 1 at 8191 or below gives cut-off 0. Otherwise bands 2-5 form a 4-bit pattern with band 2 as
// the top bit; for example, bands 2 and 3 voiced gives pattern 12, 2000 Hz, cut-off 16000.
void computeVoicedCutoff(int16_t* strengths, int16_t& cutoff) {
    if (strengths[0] <= 8191) {
        cutoff = 0;
        return;
    }
    strengths[0] = 16384;
    int pattern = 0;
    for (int b = 1; b < 5; ++b) {
        strengths[b] = static_cast<int16_t>(strengths[b] > 8192 ? 16384 : 0);
        pattern = (pattern << 1) | (strengths[b] != 0 ? 1 : 0);
    }
    cutoff = static_cast<int16_t>(8 * kCutoffHz[pattern]);
}

void generateMixedExcitation(uint32_t& seed, int16_t* mag, int16_t* out, int16_t cutoff, int16_t n) {
    const int N = n < 20 ? 20 : (n > kMaxPeriod ? kMaxPeriod : n);
    const int half = N / 2;
    int16_t R[kMaxPeriod / 2 + 1];
    randomVector(seed, R, static_cast<int16_t>(N));

    // Each range sets g, the gain above the blend band, and the band edges lo and hi; a cut-off of
    // 8000 gives g 29491, lo 3800 and hi 4199.
    const int32_t c = cutoff < 0 ? 0 : cutoff;
    int32_t g, lo, hi;
    if (c <= 4000) {
        g = 32767;
        lo = (c * 13926) >> 15;
        hi = (c * 17203) >> 15;
    } else if (c <= 8000) {
        g = 29491;
        lo = (c * 15565) >> 15;
        hi = (c * 17203) >> 15;
    } else if (c <= 16000) {
        g = 26214;
        lo = (c * 16056) >> 15;
        hi = (c * 16712) >> 15;
    } else if (c <= 24000) {
        g = 24576;
        lo = (c * 15565) >> 15;
        hi = (c * 17203) >> 15;
    } else {
        g = 22938;
        lo = (c * 15073) >> 15;
        hi = (c + 1) >> 1;
    }
    int kLo = (fxDiv16(static_cast<int16_t>(lo), 32000) * N) >> 15;
    int kHi = (fxDiv16(static_cast<int16_t>(hi), 32000) * N) >> 15;
    kLo = kLo > half ? half : kLo;
    kHi = kHi > half ? half : kHi;

    int16_t phase[kMaxPeriod / 2 + 1];
    // A single pulse at sample N/2 has phase 0 for even harmonics and N/2 for odd ones, in units
    // of 2 pi/N.
    auto pulsePhase = [N](int k) { return static_cast<int16_t>((k & 1) ? (N >> 1) : 0); };
    for (int k = 0; k <= half; ++k) {
        phase[k] = pulsePhase(k);
    }
    int r = 0;  // next random value
    if (kHi > kLo) {
        const int width = kHi - kLo;
        for (int i = 1; i <= width; ++i) {
            const int k = kLo + i;
            // Across the blend band the weight w rises to 1, so the magnitude goes from about 1
            // toward g and the phase drifts from the pulse's by w times a random value.
            const int32_t w = fxDiv16(static_cast<int16_t>(i), static_cast<int16_t>(width));
            mag[k] = lo16((static_cast<int32_t>(mag[k]) * (((w * g) >> 15) - w + 32767)) >> 15);
            int32_t p = pulsePhase(k) - ((w * R[r++]) >> 15);
            if (p < 0) {
                p += N;
            }
            phase[k] = static_cast<int16_t>(p);
        }
    }
    // Above the blend band, harmonics get gain g and a random phase, each taking the next random
    // value.
    for (int k = kHi + 1; k <= half; ++k) {
        mag[k] = lo16((g * mag[k]) >> 15);
        const int16_t v = R[r++];
        phase[k] = static_cast<int16_t>(v == 0 ? 0 : N - v);
    }
    magnitudesToPulse(mag, phase, out, static_cast<int16_t>(N));
}

void magnitudesToPulse(int16_t* mag, const int16_t* phase, int16_t* out, int16_t n) {
    const int N = n < 16 ? 16 : (n > kMaxPeriod ? kMaxPeriod : n);
    const int32_t c = fxDiv16(16, static_cast<int16_t>(N));
    int16_t cosTable[2 * kMaxPeriod];
    int32_t e = 0;
    for (int i = 0; i < N; ++i) {
        int16_t arg;
        if (e < 262144) {
            arg = static_cast<int16_t>(e >> 3);
        } else if (e == 262144) {
            arg = 32767;
        } else {
            arg = static_cast<int16_t>((524288 - e) >> 3);
        }
        // The table is stored twice so that (k*i)%N plus a phase below N needs no second wrap.
        cosTable[i] = cosTable[N + i] = fxCos(arg);
        e += c;
    }
    const int half = N / 2;
    // c>>2 turns a Q13 magnitude m into m/N in Q15 for DC and the even-N middle harmonic; c>>1
    // gives 2m/N to the others, folding in their negative-frequency twins.
    mag[0] = lo16((static_cast<int32_t>(mag[0]) * (c >> 2)) >> 15);
    for (int k = 1; k <= half; ++k) {
        const int32_t scale = (k == half && (N % 2) == 0) ? (c >> 2) : (c >> 1);
        mag[k] = lo16((static_cast<int32_t>(mag[k]) * scale) >> 15);
    }
    constexpr int64_t kTop = (int64_t{1} << 30) - 1;
    constexpr int64_t kBottom = -(int64_t{1} << 30);
    for (int i = 0; i < N; ++i) {
        int64_t acc = static_cast<int64_t>(mag[0]) * 32768;
        for (int k = 1; k <= half; ++k) {
            const int idx = (k * i) % N + phase[k];
            acc += static_cast<int64_t>(mag[k]) * cosTable[idx];
            acc = acc > kTop ? kTop : (acc < kBottom ? kBottom : acc);
        }
        out[i] = static_cast<int16_t>(acc >= kTop + 1 - 16384 ? 32767 : (acc + 16384) >> 15);
    }
}

}  // namespace melpe
