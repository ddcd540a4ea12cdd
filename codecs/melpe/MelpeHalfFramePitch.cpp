/*
 * Finds pitch-lag candidates for each 90-sample half frame. Each call advances two 220-sample
 * buffers by 90 samples. lowPassHalfFrame filters the new input into buf.lowPassed.
 * whitenHalfFrame fits a second-order predictor to that whole buffer and inverse-filters the new
 * part into buf.whitened. findCandidates then scores every lag from 20 to 147 by the normalised
 * correlation of two 73-sample windows. It lists the K strongest local peaks in rising lag order,
 * then weakens entries lying near a multiple of an earlier lag. The 1200 and 600 bit/s paths
 * differ only in K and in which encoder-state buffers they advance, and those buffers carry
 * history from call to call.
 */
#include "codecs/melpe/MelpeHalfFramePitch.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpePrimitives.h"

namespace melpe {

namespace {

constexpr int kMinLag = 20;
constexpr int kMaxLag = 147;
constexpr int kWindow = 73;

// The earlier and later window starts of lag tau: the earlier window moves one
// sample later, then the later one sample earlier, alternately, from (0, 147).
int earlierStart(int tau) {
    // For example, lag 147 gives windows at 0 and 147 (ending at 220, the buffer's end), lag 146
    // at 1 and 147, lag 145 at 1 and 146, and lag 20 at 64 and 84.
    return (kMaxLag - tau + 1) >> 1;
}

void lowPassHalfFrame(int16_t* y, const int16_t* x) {
    // Keeps the last 130 filtered samples ahead of the 90 new ones, so at n = 0 the recursion
    // reads y[126..129] from the previous call.
    vecCopy16(y, y + 90, 130);
    for (int n = 0; n < 90; ++n) {
        // Fourth-order recursive filter with the input weighted 4096/32768; the 16384 rounds the
        // shift by 15.
        const int32_t acc = 4096 * static_cast<int32_t>(x[n]) + 20113 * y[129 + n] - 20113 * y[128 + n] +
                            9437 * y[127 + n] - 1720 * y[126 + n] + 16384;
        y[130 + n] = sat16(acc >> 15);
    }
}

int16_t upper16Rounded(int64_t v) {
    // Rounds to the upper 16 bits; for example, 0x18000 gives 2.
    const int64_t r = (v + 32768) >> 16;
    return sat16(r);
}

// Normalised 64-bit energy as mantissa and exponent (value = m >> x).
struct HalfPitchMantissa {
    int64_t m;
    int x;
};

HalfPitchMantissa normalize(int64_t v) {
    // A zero or negative energy is taken as 1, so the mantissa is never zero before the square
    // root and division.
    if (v <= 0) {
        v = 1;
    }
    int z = 0;
    // Halves the value until it fits fxNorm32's 32-bit input; the count z offsets the exponent.
    while (v > INT32_MAX) {
        v >>= 1;
        ++z;
    }
    const int n = fxNorm32(static_cast<int32_t>(v));
    return {v << n, n - z};
}

template <int K>
void findCandidates(const int16_t* whitened, int16_t* list, HalfFrameRecord& record) {
    // 3. Normalised correlations of lags 147 .. 20 on the mean-removed signal.
    int16_t z[220];
    removeMean(whitened, z, 220);
    int64_t cross[128] = {0};
    correlateLags128(z, cross);
    int16_t rho[kMaxLag + 2] = {0};
    for (int tau = kMaxLag; tau >= kMinLag; --tau) {
        const int a = earlierStart(tau);
        const int b = a + tau;
        HalfPitchMantissa ea = normalize(2 * vecEnergy64(z + a, kWindow));
        const HalfPitchMantissa eb = normalize(2 * vecEnergy64(z + b, kWindow));
        // Lag 147 too is summed in 64 bits: a 32-bit sum wraps on a loud half frame.
        int64_t dot = 0;
        if (tau < kMaxLag) {
            // cross holds lags 146 down to 20 at indices 0..126.
            dot = cross[146 - tau];
        } else {
            for (int n = 0; n < kWindow; ++n) {
                dot += static_cast<int64_t>(z[a + n]) * z[b + n];
            }
        }
        // The energies' product needs a square root, so the exponent sum must be even. An odd sum
        // moves one bit of ea's exponent into its mantissa.
        if ((ea.x + eb.x) & 1) {
            ea.m >>= 1;
            ea.x -= 1;
        }
        const int s = (ea.x + eb.x) >> 1;
        // Shifting the dot product by half the exponent sum puts it on the scale of den, the
        // square root of the mantissa product.
        const int32_t scaled = wrap32(s >= 0 ? shl64(dot, s) : shr64(dot, -s));
        // A negative correlation gives 0. A perfect one can come out a hair
        // above the energies' product after their truncation, where a test of
        // bit 30 and fxDiv16 would both give 0: it saturates instead.
        const int16_t den = fxSqrt16(lo16(((ea.m >> 16) * (eb.m >> 16)) >> 15));
        const int32_t num = scaled < 0 ? 0 : (scaled >> 15);
        rho[tau] = num >= den ? static_cast<int16_t>(den > 0 ? 32767 : 0) : fxDiv16(static_cast<int16_t>(num), den);
    }
    // 4. Strict local maxima.
    int16_t peak[kMaxLag + 1] = {0};
    for (int tau = kMinLag; tau <= kMaxLag; ++tau) {
        // At lags 20 and 147 only the inner neighbour is compared. An equal neighbour disqualifies
        // both entries of a plateau.
        const bool left = tau == kMinLag || rho[tau - 1] < rho[tau];
        const bool right = tau == kMaxLag || rho[tau + 1] < rho[tau];
        peak[tau] = (left && right) ? rho[tau] : 0;
    }
    // 5. K selections from lag 147 down (ties keep the larger lag).
    int16_t selected[kMaxLag + 1];
    // -1 marks lags not chosen, since a chosen lag can carry strength 0.
    for (auto& v : selected) {
        v = -1;
    }
    // Each pass takes the largest remaining peak and zeroes it. Once every peak is zero the scan
    // falls back to lag 147, so fewer than K distinct lags may be marked.
    for (int k = 0; k < K; ++k) {
        int bestLag = kMaxLag;
        int16_t best = peak[kMaxLag];
        for (int tau = kMaxLag - 1; tau >= kMinLag; --tau) {
            if (peak[tau] > best) {
                best = peak[tau];
                bestLag = tau;
            }
        }
        selected[bestLag] = best;
        peak[bestLag] = 0;
        // The first pick is the strongest peak, kept in record as the half frame's lag and
        // correlation.
        if (k == 0) {
            record.corr = best;
            record.lag = static_cast<int16_t>(bestLag);
        }
    }
    int16_t* lags = list;
    int16_t* strengths = list + K;
    int count = 0;
    // Scanning upward lists the chosen lags shortest first, which lets penalizeMultipleLags
    // compare each lag with the shorter ones before it.
    for (int tau = kMinLag; tau <= kMaxLag; ++tau) {
        if (selected[tau] >= 0 && count < K) {
            lags[count] = static_cast<int16_t>(tau);
            strengths[count] = selected[tau];
            ++count;
        }
    }
    // Missing entries become lag 100 with strength 0.
    for (; count < K; ++count) {
        lags[count] = 100;
        strengths[count] = 0;
    }
    // 6. Penalty for lags near a multiple of a shorter candidate.
    penalizeMultipleLags(lags, strengths, K);
}

template <int K>
void analyzeHalfFrame(HalfFramePitchBuffers& buf, const int16_t* x, int16_t* list, HalfFrameRecord& record) {
    // Order matters: whitening reads the low-passed buffer already advanced by this call.
    lowPassHalfFrame(buf.lowPassed, x);
    whitenHalfFrame(buf.whitened, buf.lowPassed);
    findCandidates<K>(buf.whitened, list, record);
}

}  // namespace

void penalizeMultipleLags(const int16_t* lags, int16_t* strengths, int count) {
    // Entry i's strength may itself have been reduced by an earlier pair, so penalties compound
    // along the list.
    for (int i = 0; i < count - 1; ++i) {
        for (int j = i + 1; j < count; ++j) {
            const int32_t a = lags[i];
            const int32_t b = lags[j];
            if (a <= 0 || b <= 0) {
                continue;
            }
            // c becomes the smallest multiple of a at or above b, and m is whichever of c and c -
            // a lies nearer b. Example: a = 40 and b = 118 give c = 120, m = 120 and diff 2, far
            // under the 2620 threshold. A strength of 20000 at i then removes 4000 from j.
            int32_t c = a;
            while (c < b) {
                c += a;
            }
            const int32_t m = (c - (a >> 1) < b) ? c : c - a;
            const int32_t diff = b - m < 0 ? m - b : b - m;
            if (fxDiv16(lo16(diff), static_cast<int16_t>(b)) <= 2620) {
                const int32_t reduced = strengths[j] - ((static_cast<int32_t>(strengths[i]) * 6554) >> 15);
                strengths[j] = static_cast<int16_t>(reduced < 0 ? 0 : reduced);
            }
        }
    }
}

void autocorrLags12(const int16_t* y, int16_t& r1, int16_t& r2, int leftShift, int rightShift) {
    int64_t s1 = 0;
    int64_t s2 = 0;
    // Sums over the whole 220-sample buffer in 64 bits. The shifts passed in are the ones that
    // normalised r0 in whitenHalfFrame, which keeps r1 and r2 on r0's scale.
    for (int n = 1; n < 220; ++n) {
        s1 += static_cast<int64_t>(y[n]) * y[n - 1];
    }
    for (int n = 2; n < 220; ++n) {
        s2 += static_cast<int64_t>(y[n]) * y[n - 2];
    }
    r1 = upper16Rounded(shr64(shl64(s1, leftShift), rightShift));
    r2 = upper16Rounded(shr64(shl64(s2, leftShift), rightShift));
}

void whitenHalfFrame(int16_t* w, const int16_t* y) {
    vecCopy16(w, w + 90, 130);
    // The energy is halved h times to fit 31 bits, then normalised by s; r0 is its rounded upper
    // half.
    int64_t R0 = vecEnergy64(y, 220);
    int h = 0;
    while (R0 > INT32_MAX) {
        R0 >>= 1;
        ++h;
    }
    const int s = fxNorm32(static_cast<int32_t>(R0));
    const int16_t r0 = upper16Rounded(R0 << s);
    int32_t d = 0;  // Q12
    int32_t e = 0;  // Q12
    // A silent buffer leaves d and e at 0, so the new samples pass through unchanged (4096/4096).
    if (r0 != 0) {
        int16_t r1 = 0;
        int16_t r2 = 0;
        autocorrLags12(y, r1, r2, s, h);
        // Order-2 recursion in 16 bits: k is r1/r0, and d is (r2 - k r1)/(r0 - k r1), taken from
        // Q15 to Q12 by the >> 3.
        const int32_t k = fxDiv16(r1, r0);
        const int32_t g = (r1 * k) >> 15;
        const int32_t num = lo16(r2 - g);
        const int32_t den = lo16(r0 - g);
        const int32_t anum = num < 0 ? -num : num;
        // When |num| exceeds den, d is set to -4096 (-1 in Q12) without dividing.
        if (anum > den) {
            d = -4096;
        } else {
            const int32_t q = fxDiv16(lo16(anum), lo16(den)) >> 3;
            d = num < 0 ? -q : q;
        }
        e = (k * d) >> 15;
    }
    for (int n = 0; n < 90; ++n) {
        // Q12 inverse filter; the 2048 rounds the shift by 12.
        const int32_t acc = 4096 * static_cast<int32_t>(y[130 + n]) - e * y[129 + n] - d * y[128 + n] + 2048;
        w[130 + n] = sat16(acc >> 12);
    }
}

void correlateLags128(const int16_t* z, int64_t* out) {
    // Lag 147 is left to the caller, and out[127] is never written.
    for (int tau = kMaxLag - 1; tau >= kMinLag; --tau) {
        const int a = earlierStart(tau);
        const int b = a + tau;
        int64_t sum = 0;
        for (int n = 0; n < kWindow; ++n) {
            sum += static_cast<int64_t>(z[a + n]) * z[b + n];
        }
        out[146 - tau] = sum;
    }
}

void findPitchCandidates8(const int16_t* whitened, int16_t* list, HalfFrameRecord& record) {
    findCandidates<8>(whitened, list, record);
}

void findPitchCandidates10(const int16_t* whitened, int16_t* list, HalfFrameRecord& record) {
    findCandidates<10>(whitened, list, record);
}

void analyzeHalfFramePitch1200(MelpeEncoderState& st, const int16_t* x, int16_t* list, HalfFrameRecord& record) {
    analyzeHalfFrame<8>(st.pitchBuffers1200, x, list, record);
}

void analyzeHalfFramePitch600(MelpeEncoderState& st, const int16_t* x, int16_t* list, HalfFrameRecord& record) {
    analyzeHalfFrame<10>(st.pitchBuffers600, x, list, record);
}

}  // namespace melpe
