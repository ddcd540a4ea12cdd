/*
 * Suppresses noise in 180-sample frames using 256-sample windows with 76 samples of overlap. It
 * works on a pseudo-float {m, e} worth m * 2^(e - 15), with |m| in [16384, 32767] unless it is
 * zero. On the first call, noisePreprocess has npInitialEstimate derive a smoothed spectrum of the
 * first input as the noise estimate lambda and seed the trackers. Each npProcessFrame then
 * transforms the window, smooths the periodogram, compensates bias, tracks minima to renew lambda,
 * forms SNRs, decides speech, computes and weights per-bin gains, and resynthesises a windowed
 * frame. noisePreprocess overlap-adds that frame; all tracking persists in NpState.
 */
#include "codecs/melpe/MelpeNoisePreprocessor.h"

#include "codecs/melpe/MelpeFft.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Exponents are clamped to ±30000, so results saturate rather than wrap the 16-bit exponent.
constexpr int kMaxExponent = 30000;

NpFloat npZero() {
    return NpFloat{0, 0};
}

// 16384 * 2^(1 - 15) = 1.0.
NpFloat npOne() {
    return NpFloat{16384, 1};
}

// value = v * 2^exponent, normalised.
NpFloat npFromInt64(int64_t v, int exponent) {
    if (v == 0) {
        return npZero();
    }
    const bool negative = v < 0;
    // Takes the magnitude without negating INT64_MIN directly.
    uint64_t a = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    // Bring a into [2^14, 2^15).
    const int bits = 64 - __builtin_clzll(a);  // a < 2^bits
    int shift = 15 - bits;                     // left shift to [2^14, 2^15)
    uint64_t m = shift >= 0 ? (a << shift) : (a >> -shift);
    // Example: v = 1 with exponent 0 gives bits 1, shift 14, m 16384 and e 1, which is npOne.
    // Right shifts truncate, so magnitudes round toward zero.
    int e = exponent - shift + 15;
    e = e > kMaxExponent ? kMaxExponent : (e < -kMaxExponent ? -kMaxExponent : e);
    const int16_t mm = static_cast<int16_t>(m > 32767 ? 32767 : m);
    return NpFloat{static_cast<int16_t>(negative ? -mm : mm), static_cast<int16_t>(e)};
}

bool isZero(NpFloat a) {
    return a.m == 0;
}

// The smallest positive value, 2^-30001.
NpFloat npSmallest() {
    return NpFloat{16384, static_cast<int16_t>(-kMaxExponent)};
}

// Returns a when the two compare equal; npMin does the same.
NpFloat npMax(NpFloat a, NpFloat b) {
    return npLess(a, b) ? b : a;
}

NpFloat npMin(NpFloat a, NpFloat b) {
    return npLess(b, a) ? b : a;
}

// log10 of a positive pseudo-float, Q12 (32-bit).
int32_t npLog10(NpFloat a) {
    if (a.m <= 0) {
        return -32767 * 16;
    }
    // log10(m / 2^15) plus e times log10 2 (1233 in Q12). Zero and negative inputs get a large
    // negative floor.
    return static_cast<int32_t>(fxLog10(a.m, 15)) + 1233 * static_cast<int32_t>(a.e);
}

// 10^x for x in Q12 (32-bit) as a Q15 value, 0 below 10^-5, 32767 from 1.0.
int16_t pow10Q15(int32_t x) {
    if (x >= 0) {
        return 32767;
    }
    if (x < -5 * 4096) {
        return 0;
    }
    return fxPow10(static_cast<int16_t>(x), 15);
}

// q / 32768 as a pseudo-float, e.g. 32768 gives 1.0.
NpFloat fromQ15(int32_t q) {
    return npFromInt64(q, -15);
}

}  // namespace

// Windows 256 samples and left-shifts them so the peak magnitude fills 16 bits. It then transforms
// them in place as a complex sequence with zero imaginary parts. The returned exponent combines
// the transform's count with that shift.
int npSpectrum(const int16_t* x, int16_t* buf) {
    int16_t s[256];
    int32_t m = 0;
    for (int n = 0; n < 256; ++n) {
        s[n] = lo16((static_cast<int32_t>(x[n]) * kNpWindow[n]) >> 15);
        const int32_t a = s[n] < 0 ? -static_cast<int32_t>(s[n]) : s[n];
        m = a > m ? a : m;
    }
    // A silent window is treated as peak 1 so the shift is defined; a windowed -32768 can reach
    // 32768, which is clamped to 32767.
    m = m == 0 ? 1 : (m > 32767 ? 32767 : m);
    const int shift = fxNorm16(static_cast<int16_t>(m));
    for (int n = 0; n < 256; ++n) {
        buf[2 * n] = sat16(static_cast<int64_t>(s[n]) << shift);
        buf[2 * n + 1] = 0;
    }
    const int count = complexFft256Ex(buf, 1);
    return count + 15 - shift;
}

namespace {

// Halving the end bins makes this half the 256-bin total of an even spectrum: P0/2 + P1 + ... +
// P127 + P128/2.
NpFloat weightedSum(const NpFloat* v) {
    NpFloat sum = npZero();
    for (int k = 0; k < kNpBins; ++k) {
        NpFloat t = v[k];
        if (k == 0 || k == kNpBins - 1) {
            t = npMulQ15(t, 16384);
        }
        sum = npAdd(sum, t);
    }
    return sum;
}

}  // namespace

// ---- Pseudo-float helpers ----------------------------------------------------

NpFloat npFromInt32(int32_t v, int exponent) {
    return npFromInt64(v, exponent);
}

// The product of two mantissas carries 30 fraction bits, so 30 comes off the exponent sum.
NpFloat npMul(NpFloat a, NpFloat b) {
    if (isZero(a) || isZero(b)) {
        return npZero();
    }
    return npFromInt64(static_cast<int64_t>(a.m) * b.m, a.e + b.e - 30);
}

// q15 may exceed 32767; callers pass 65536 for a factor of 2.
NpFloat npMulQ15(NpFloat a, int32_t q15) {
    if (isZero(a) || q15 == 0) {
        return npZero();
    }
    return npFromInt64(static_cast<int64_t>(a.m) * q15, a.e - 30);
}

NpFloat npAdd(NpFloat a, NpFloat b) {
    if (isZero(a)) {
        return b;
    }
    if (isZero(b)) {
        return a;
    }
    const int top = a.e > b.e ? a.e : b.e;
    const int da = top - a.e;
    const int db = top - b.e;
    // Terms more than 30 places below the larger vanish.
    const int64_t va = da > 30 ? 0 : (static_cast<int64_t>(a.m) << 30) >> da;
    const int64_t vb = db > 30 ? 0 : (static_cast<int64_t>(b.m) << 30) >> db;
    // Both terms sit 30 bits above their mantissa scale, hence top - 45. For example, 1.0 + 1.0
    // gives va + vb = 2^45 at exponent -44, which is 2.0.
    return npFromInt64(va + vb, top - 45);
}

NpFloat npSub(NpFloat a, NpFloat b) {
    return npAdd(a, NpFloat{static_cast<int16_t>(b.m == -32768 ? 32767 : -b.m), b.e});
}

NpFloat npDiv(NpFloat a, NpFloat b) {
    if (isZero(a)) {
        return npZero();
    }
    if (isZero(b)) {
        // Division by zero returns the largest magnitude with the dividend's sign.
        return NpFloat{static_cast<int16_t>(a.m < 0 ? -32767 : 32767), static_cast<int16_t>(kMaxExponent)};
    }
    // The quotient keeps 30 extra bits and truncates toward zero; the exponents subtract.
    const int64_t q = (static_cast<int64_t>(a.m) * (int64_t{1} << 30)) / b.m;
    return npFromInt64(q, a.e - b.e - 30);
}

NpFloat npSqrt(NpFloat a) {
    if (a.m <= 0) {
        return npZero();
    }
    // value = m * 2^(e - 15): make the power of two even.
    int64_t m = a.m;
    int p = a.e - 15;
    if (p & 1) {
        m *= 2;
        p -= 1;
    }
    // Integer square root of m * 2^16, digit by digit.
    const uint64_t target = static_cast<uint64_t>(m) << 16;
    uint64_t r = 0;
    uint64_t rem = target;
    // The start bit 2^40 is an even power above any target, and targets stay below 2^32 after the
    // doubling.
    uint64_t bit = uint64_t{1} << 40;
    while (bit > rem) {
        bit >>= 2;
    }
    while (bit != 0) {
        if (rem >= r + bit) {
            rem -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    // r is sqrt(m) * 2^8, so exponent p/2 - 8 gives sqrt(m * 2^p). For example, 1.0 has m 16384
    // and p -14, so the target is 2^30, r is 2^15, and the result is 1.0.
    return npFromInt64(static_cast<int64_t>(r), p / 2 - 8);
}

bool npLess(NpFloat a, NpFloat b) {
    const NpFloat d = npSub(b, a);
    return d.m > 0;
}

int16_t npToQ15(NpFloat a) {
    if (a.m <= 0) {
        return 0;
    }
    // value * 32768 = m * 2^e
    if (a.e >= 1) {
        return 32767;
    }
    if (a.e < -16) {
        return 0;
    }
    const int32_t v = a.m >> (-a.e);
    return static_cast<int16_t>(v > 32767 ? 32767 : v);
}

int32_t npToInt(NpFloat a, int fractionBits) {
    if (a.m == 0) {
        return 0;
    }
    const int shift = a.e - 15 + fractionBits;  // value * 2^fractionBits = m * 2^shift
    // From shift 16 up the result is pinned to INT32_MAX or INT32_MIN; from -16 down it is the
    // floor, -1 or 0.
    if (shift >= 16) {
        return a.m > 0 ? INT32_MAX : INT32_MIN;
    }
    if (shift <= -16) {
        return a.m < 0 ? -1 : 0;
    }
    const int64_t v = shift >= 0 ? (static_cast<int64_t>(a.m) << shift) : (static_cast<int64_t>(a.m) >> -shift);
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

// ---- Tracking and gains ------------------------------------------------------

void npSmoothingParameter(NpState& st, NpFloat totalPower) {
    // 1. The smoothing correction from the ratio of the smoothed to the current
    // total power, and the lower bound from the long-term SNR.
    const NpFloat smoothedTotal = weightedSum(st.smoothed);
    // 1/(1 + (r - 1)^2) is 1.0 when the smoothed and current totals match and falls as they
    // diverge. It is held at 0.7 (22938) or above, then averaged into alphaC with weights 0.7 and
    // 0.3.
    const NpFloat r = npDiv(smoothedTotal, totalPower);
    const NpFloat d = npSub(r, npOne());
    const int32_t alphaTilde = npToQ15(npDiv(npOne(), npAdd(npOne(), npMul(d, d))));
    const int32_t bounded = alphaTilde > 22938 ? alphaTilde : 22938;
    st.alphaC = static_cast<int16_t>((22938 * static_cast<int32_t>(st.alphaC) + 9830 * bounded) >> 15);
    int32_t snr = npToInt(st.longTermSnr, 0);
    snr = snr < 32 ? 32 : (snr > 16384 ? 16384 : snr);
    const int32_t logSnr = fxLog10Long(snr, 0);  // Q11
    // alphaMin is snr^-0.625, because the Q11 log times -1.25 is read as Q12. For snr 32 this
    // gives about 0.115 (3756). For 16384 it gives about 0.0023, which is raised to the 0.05
    // (1638) floor; the cap is 0.3 (9830).
    int32_t alphaMin = pow10Q15((logSnr * -10240) >> 13);
    alphaMin = alphaMin < 1638 ? 1638 : (alphaMin > 9830 ? 9830 : alphaMin);

    // 2. Per-bin smoothing parameter and the smoothed periodogram.
    const int32_t scaled = (30802 * static_cast<int32_t>(st.alphaC)) >> 15;
    for (int k = 0; k < kNpBins; ++k) {
        const NpFloat ratio = npSub(npDiv(st.smoothed[k], st.sigma2[k]), npOne());
        const NpFloat den = npAdd(npOne(), npMul(ratio, ratio));
        int32_t alpha = npToQ15(npMulQ15(npDiv(npOne(), den), scaled));
        alpha = alpha < alphaMin ? alphaMin : alpha;
        st.alpha[k] = static_cast<int16_t>(alpha);
        NpFloat p = npAdd(npMulQ15(st.smoothed[k], alpha), npMulQ15(st.periodogram[k], 32768 - alpha));
        // A non-positive smoothed power is replaced by the smallest positive value, because the
        // minima and the noise estimate are built from it.
        if (p.m <= 0) {
            p = npSmallest();
        }
        st.smoothed[k] = p;
    }
}

void npBiasCompensation(NpState& st, NpFloat* full, NpFloat* sub) {
    int32_t sum = 0;
    for (int k = 0; k < kNpBins; ++k) {
        // beta = alpha^2, at most 0.8, drives recursive first and second moments of the smoothed
        // power. Their variance over 2 sigma^4 (65536 is the 2) gives qInv, which is 0 for a
        // non-positive variance and capped at 0.5.
        int32_t beta = (static_cast<int32_t>(st.alpha[k]) * st.alpha[k]) >> 15;
        beta = beta > 26214 ? 26214 : beta;
        const NpFloat p = st.smoothed[k];
        st.moment1[k] = npAdd(npMulQ15(st.moment1[k], beta), npMulQ15(p, 32768 - beta));
        st.moment2[k] = npAdd(npMulQ15(st.moment2[k], beta), npMulQ15(npMul(p, p), 32768 - beta));
        const NpFloat variance = npSub(st.moment2[k], npMul(st.moment1[k], st.moment1[k]));
        const NpFloat sigma4 = npMul(st.sigma2[k], st.sigma2[k]);
        int32_t qinv = variance.m <= 0 ? 0 : npToQ15(npDiv(variance, npMulQ15(sigma4, 65536)));
        qinv = qinv > 16384 ? 16384 : qinv;
        st.qInv[k] = static_cast<int16_t>(qinv);
        sum += 2 * qinv;
    }
    // Doubling every bin and removing one copy of each end bin gives the 256-bin total of an even
    // spectrum, so the shift by 8 averages qInv over the full circle.
    sum -= st.qInv[0] + st.qInv[kNpBins - 1];
    int32_t bar = sum >> 8;
    bar = bar < 0 ? 0 : (bar > 32767 ? 32767 : bar);
    st.qInvBar = static_cast<int16_t>(bar);
    const int32_t bc = 8192 + ((static_cast<int32_t>(fxSqrt16(static_cast<int16_t>(bar))) * 3) >> 3);  // Q13
    for (int k = 0; k < kNpBins; ++k) {
        const int32_t q = st.qInv[k];
        // 1 + 11.478 q + 9.622 q^2 + 8.067 q^3 and 1 + 3.308 q + 1.940 q^2 + 1.138 q^3, Q15.
        const int32_t inner1 = 19543 + (q >> 1);
        const int32_t mid1 = 2 * 11656 + ((q * inner1) >> 15);
        const int32_t term1 = (16521 * mid1) >> 10;
        const int64_t poly1 = 32768 + ((static_cast<int64_t>(q) * term1) >> 15);
        const int32_t inner2 = 13968 + (q >> 2);
        const int32_t mid2 = 2 * 11909 + ((q * inner2) >> 15);
        const int32_t term2 = (18643 * mid2) >> 12;
        const int64_t poly2 = 32768 + ((static_cast<int64_t>(q) * term2) >> 15);
        // bc (Q13) times a Q15 polynomial is Q28, hence exponent -28. full feeds the running
        // minimum actmin and sub its companion actminSub.
        full[k] = npMul(st.smoothed[k], npFromInt64(bc * poly1, -28));
        sub[k] = npMul(st.smoothed[k], npFromInt64(bc * poly2, -28));
    }
}

// subwindowCount runs 0, 1, ..., 8 and back to 0, a nine-frame cycle. At 1 the running minimum
// restarts from this frame; at 2 to 8 it is kept and pmin, sigma2 and lambda are updated. At 0 the
// subwindow closes into the eight-entry store.
void npMinimumSearch(NpState& st, const NpFloat* full, const NpFloat* sub) {
    const int c = st.subwindowCount;
    if (c == 1) {
        for (int k = 0; k < kNpBins; ++k) {
            st.actmin[k] = full[k];
            st.actminSub[k] = sub[k];
        }
    } else if (c >= 2) {
        for (int k = 0; k < kNpBins; ++k) {
            if (npLess(full[k], st.actmin[k])) {
                st.actmin[k] = full[k];
                st.actminSub[k] = sub[k];
                // flag marks a bin whose minimum fell during the subwindow; the closing frame
                // clears every flag after using them.
                st.flag[k] = 1;
            }
            st.pmin[k] = npMin(st.pmin[k], st.actminSub[k]);
            st.sigma2[k] = st.pmin[k];
            st.lambda[k] = npMulQ15(st.sigma2[k], 46341);  // sqrt(2)
        }
    } else {
        for (int k = 0; k < kNpBins; ++k) {
            if (npLess(full[k], st.actmin[k])) {
                st.actmin[k] = full[k];
                st.actminSub[k] = sub[k];
                st.flag[k] = 0;
            }
            // pmin becomes the least of the ring of eight subwindow minima.
            st.store[st.subwindowIndex][k] = st.actmin[k];
            NpFloat m = st.store[0][k];
            for (int i = 1; i < 8; ++i) {
                m = npMin(m, st.store[i][k]);
            }
            st.pmin[k] = m;
        }
        // Noise slope limit (Q11).
        int32_t slope;
        // Thresholds are Q15 (5899 ≈ 0.18, 983 ≈ 0.03, 1638 = 0.05, 1966 = 0.06) and slopes Q11
        // (2703 ≈ 1.32, 18022 ≈ 8.8, 9011 ≈ 4.4, 4506 ≈ 2.2). The first test wins, so a high
        // qInvBar gets 1.32 even within the first 50 frames.
        if (st.qInvBar >= 5899) {
            slope = 2703;
        } else if (st.qInvBar < 983 || st.frameCounter < 50) {
            slope = 18022;
        } else if (st.qInvBar < 1638) {
            slope = 9011;
        } else if (st.qInvBar < 1966) {
            slope = 4506;
        } else {
            slope = 2703;
        }
        for (int k = 0; k < kNpBins; ++k) {
            const NpFloat limit = npFromInt64(static_cast<int64_t>(st.pmin[k].m) * slope, st.pmin[k].e - 15 - 11);
            // If a new minimum appeared this subwindow and lies above pmin but below pmin times
            // the slope, pmin and the whole store jump up to it.
            if (st.flag[k] != 0 && npLess(st.pmin[k], st.actminSub[k]) && npLess(st.actminSub[k], limit)) {
                st.pmin[k] = st.actminSub[k];
                for (int i = 0; i < 8; ++i) {
                    st.store[i][k] = st.actminSub[k];
                }
            }
            st.flag[k] = 0;
        }
        st.subwindowIndex = static_cast<int16_t>((st.subwindowIndex + 1) & 7);
    }
    st.subwindowCount = static_cast<int16_t>(c == 8 ? 0 : c + 1);
}

// Noise-only frames and a non-positive R + 0.5 return floor; {16384, 0} is 0.5.
int16_t npPrioriSnrFloorTarget(int16_t noiseOnly, int16_t floor, int16_t snrMantissa, int16_t snrExponent) {
    if (noiseOnly != 0) {
        return floor;
    }
    // t = 0.65 log2(R + 0.5) - 7.2135 in Q16; f = 0.12 * 2^t, at most 0.25.
    const NpFloat r = npAdd(NpFloat{snrMantissa, snrExponent}, NpFloat{16384, 0});
    if (r.m <= 0) {
        return floor;
    }
    // 8844/256 ≈ 34.55 turns a Q12 log10 into 0.65 log2 in Q16. 42598 is 0.65 per unit of r's
    // exponent, and 472742 is 7.2135 in Q16.
    const int64_t t = ((static_cast<int64_t>(fxLog10(r.m, 15)) * 8844) >> 8) + 42598LL * r.e - 472742;
    // 2^t * 0.12 = 10^(t log10(2) + log10(0.12)), Q12.
    const int64_t x = ((t * 1233) >> 16) - 3772;
    int32_t f = pow10Q15(static_cast<int32_t>(x < INT32_MIN ? INT32_MIN : (x > 0 ? 0 : x)));
    return static_cast<int16_t>(f > 8192 ? 8192 : f);
}

void npComputeGains(NpState& st, const int16_t* q, int16_t* gain, const NpFloat* gamma) {
    for (int k = 0; k < kNpBins; ++k) {
        const NpFloat xi = st.xi[k];
        // Example: xi 1.0 and q 0.5 give 1 / 1.5 ≈ 0.667.
        const int32_t ratio = npToQ15(npDiv(xi, npAdd(xi, fromQ15(32768 - q[k]))));  // eta / (1 + eta)
        NpFloat v = npMulQ15(gamma[k], ratio);
        // v is floored at about 2^-37 (32767 * 2^-52) so its log stays finite.
        const NpFloat tiny = npFromInt64(32767, -52);
        if (v.m <= 0 || npLess(v, tiny)) {
            v = tiny;
        }
        int32_t e1;  // Q12
        const int32_t logv = npLog10(v);
        // Piecewise E1(v) in Q12, from log10 v taken before any clamp. Above 200 it is 0 and v is
        // clamped to 200. Below 0.1 it is -2.31 log10 v - 0.6; up to 1 it is -1.544 log10 v +
        // 0.166; above 1 it is 10^(-0.52 v - 0.26), or 0 when that is tiny.
        if (npLess(npFromInt64(200, 0), v)) {
            v = npFromInt64(200, 0);
            e1 = 0;
        } else if (logv < -4096) {
            e1 = ((-18923 * static_cast<int64_t>(logv)) >> 13) - 2458;
        } else if (logv <= 0) {
            e1 = ((-25297 * static_cast<int64_t>(logv)) >> 14) + 680;
        } else {
            const int32_t v8 = npToInt(v, 8);
            const int32_t x = ((-34078 * static_cast<int64_t>(v8)) >> 12) - 1065;
            e1 = x < -5 * 4096 ? 0 : fxPow10(static_cast<int16_t>(x), 12);
        }
        st.presenceV[k] = v;  // kept for the presence weighting
        // A non-positive ratio gives gain 0 without taking its log.
        if (ratio <= 0) {
            gain[k] = 0;
            continue;
        }
        // G = min(1, ratio * exp(E1 / 2)): log10 e / 2 = 0.21715 (7115 in Q15).
        const int64_t logGain = fxLog10(static_cast<int16_t>(ratio), 15) + ((static_cast<int64_t>(e1) * 7115) >> 15);
        gain[k] = pow10Q15(static_cast<int32_t>(logGain < -1000000 ? -1000000 : logGain));
    }
}

void npWeightGainsByPresence(NpState& st, const int16_t* q, int16_t* gain) {
    for (int k = 0; k < kNpBins; ++k) {
        // Scales each gain by (1-q)^2 / ((1-q)^2 + q(1 - q + xi) e^-v), floored at 0.12 (3932).
        const int32_t absent = 32768 - q[k];  // 1 - q, Q15
        const NpFloat a2 = npFromInt64(static_cast<int64_t>(absent) * absent, -30);
        const NpFloat t = npMulQ15(npAdd(fromQ15(absent), st.xi[k]), q[k]);
        // exp(-v) = 10^(-0.4343 v).
        const int32_t v12 = npToInt(st.presenceV[k], 12);
        const int64_t x = -((static_cast<int64_t>(v12) * 14231) >> 15);
        const NpFloat e = fromQ15(pow10Q15(static_cast<int32_t>(x < -1000000 ? -1000000 : x)));
        const NpFloat den = npAdd(a2, npMul(t, e));
        int32_t p = npToQ15(npDiv(a2, den));
        p = p < 3932 ? 3932 : p;
        gain[k] = static_cast<int16_t>((static_cast<int32_t>(gain[k]) * p) >> 15);
    }
}

// ---- Framing -----------------------------------------------------------------

void npInitState(NpState& st) {
    // Must run after lambda is set. Every tracker starts at lambda / sqrt 2 (23170), which the
    // minimum search maps back to lambda through its sqrt 2 factor. moment2 starts at 2 s^2 and
    // alphaC at 0.9.
    for (int k = 0; k < kNpBins; ++k) {
        const NpFloat s = npMulQ15(st.lambda[k], 23170);
        st.smoothed[k] = s;
        st.sigma2[k] = s;
        st.actmin[k] = s;
        st.actminSub[k] = s;
        st.pmin[k] = s;
        for (int i = 0; i < 8; ++i) {
            st.store[i][k] = s;
        }
        st.moment1[k] = npMulQ15(s, 40132);  // 1.2247
        st.moment2[k] = npMulQ15(npMul(s, s), 65536);
        st.flag[k] = 0;
    }
    st.alphaC = 29491;
}

void npInitialEstimate(NpState& st, const int16_t* x) {
    // Power spectrum, inverse transform to an autocorrelation, lag window, then a forward
    // transform back to a smoothed spectrum; each step's exponent is added into the final one.
    int16_t buf[512];
    const int e1 = npSpectrum(x, buf);
    // Power spectrum as a real, even spectrum, normalised to 16 bits.
    int32_t power[kNpBins];
    int32_t top = 0;
    for (int k = 0; k < kNpBins; ++k) {
        const int64_t p =
            static_cast<int64_t>(buf[2 * k]) * buf[2 * k] + static_cast<int64_t>(buf[2 * k + 1]) * buf[2 * k + 1];
        // re^2 + im^2 can reach 2^31, so it is clamped to 32 bits.
        power[k] = static_cast<int32_t>(p > INT32_MAX ? INT32_MAX : p);
        top = power[k] > top ? power[k] : top;
    }
    const int n2 = top == 0 ? 0 : fxNorm32(top);
    for (int k = 0; k < 256; ++k) {
        // Bins above 128 mirror bins 128 down to 1, making the sequence even so its transform is
        // real.
        const int src = k <= 128 ? k : 256 - k;
        buf[2 * k] = lo16((static_cast<int64_t>(power[src]) << n2) >> 16);
        buf[2 * k + 1] = 0;
    }
    const int c2 = complexFft256Ex(buf, -1);
    // Autocorrelation, normalised and lag-windowed.
    int32_t peak = 0;
    for (int k = 0; k < 256; ++k) {
        const int32_t a = buf[2 * k] < 0 ? -static_cast<int32_t>(buf[2 * k]) : buf[2 * k];
        peak = a > peak ? a : peak;
    }
    peak = peak == 0 ? 1 : (peak > 32767 ? 32767 : peak);
    const int n3 = fxNorm16(static_cast<int16_t>(peak));
    for (int k = 0; k < 256; ++k) {
        int32_t v = sat16(static_cast<int64_t>(buf[2 * k]) << n3);
        // Lags 1-31 and their mirrors 225-255 are tapered, lags 32-224 are zeroed, and lag 0 is
        // kept.
        if (k >= 1 && k <= 31) {
            v = (v * kNpLagWindow[k]) >> 15;
        } else if (k >= 225) {
            v = (v * kNpLagWindow[256 - k]) >> 15;
        } else if (k >= 32) {
            v = 0;
        }
        buf[2 * k] = static_cast<int16_t>(v);
        buf[2 * k + 1] = 0;
    }
    const int c3 = complexFft256Ex(buf, 1);
    const int exponent = 2 * e1 + c2 + c3 - n2 - n3 - 45;
    for (int k = 0; k < kNpBins; ++k) {
        // Negative values are clipped; the factor 46336 (about sqrt 2 in Q15) plus 2 leaves every
        // lambda strictly positive.
        const int32_t s = buf[2 * k] < 0 ? 0 : buf[2 * k];
        st.lambda[k] = npFromInt64(static_cast<int64_t>(s) * 46336 + 2, exponent);
    }
    st.totalNoise = weightedSum(st.lambda);
    const NpFloat total = st.totalNoise;
    st.longTermSnr = npFromInt64(fxDiv16(14648, total.m), 22 - total.e - 15);
    // longTermSnrBackup holds the last SNR the speech update accepted.
    st.longTermSnrBackup = st.longTermSnr;
    // The trackers are reseeded from the new lambda.
    npInitState(st);
}

// Applies the gains to bins 0-128 of a spectrum from npSpectrum with exponent e, and rebuilds bins
// 129-255 as conjugates so the inverse transform is real. The result is windowed into 256 samples.
void npModifyAndSynthesize(int16_t* buf, int e, const int16_t* gain, int16_t* out) {
    // The 129 bins times their gains, normalised together.
    int64_t products[2 * kNpBins];
    int64_t top = 0;
    for (int k = 0; k < kNpBins; ++k) {
        products[2 * k] = static_cast<int64_t>(buf[2 * k]) * gain[k];
        products[2 * k + 1] = static_cast<int64_t>(buf[2 * k + 1]) * gain[k];
        for (int j = 0; j < 2; ++j) {
            const int64_t a = products[2 * k + j] < 0 ? -products[2 * k + j] : products[2 * k + j];
            top = a > top ? a : top;
        }
    }
    const int64_t twice = 2 * top;
    // n normalises twice the peak product to 32 bits; above 32 bits n is 0 and sat16 bounds the
    // shifted values.
    const int n = twice == 0 ? 0 : (twice > INT32_MAX ? 0 : fxNorm32(static_cast<int32_t>(twice)));
    for (int k = 0; k < kNpBins; ++k) {
        buf[2 * k] = sat16((products[2 * k] << n) >> 16);
        buf[2 * k + 1] = sat16((products[2 * k + 1] << n) >> 16);
    }
    for (int k = 129; k < 256; ++k) {
        const int src = 256 - k;
        buf[2 * k] = buf[2 * src];
        // Negating -32768 would overflow, so it becomes 32767.
        buf[2 * k + 1] = buf[2 * src + 1] == -32768 ? 32767 : static_cast<int16_t>(-buf[2 * src + 1]);
    }
    // The products above are not doubled, so the combined exponent is one above
    // the design's formula: the output is re * w * 2^(J - 30).
    const int c2 = complexFft256Ex(buf, -1);
    const int J = c2 + e - n - 7;
    for (int k = 0; k < 256; ++k) {
        const int64_t re = buf[2 * k];
        int64_t v;
        // Above J 15 the windowed product is shifted, left by at most 20. Otherwise re is shifted
        // first, leaving only its sign beyond 31 places.
        if (J > 15) {
            const int shift = 30 - J;
            v = shift >= 0 ? (re * kNpWindow[k]) >> shift : (re * kNpWindow[k]) << (-shift > 20 ? 20 : -shift);
        } else {
            const int shift = 15 - J;
            v = ((shift > 31 ? (re < 0 ? -1 : 0) : (re >> shift)) * kNpWindow[k]) >> 15;
        }
        out[k] = sat16(v);
    }
}

// buf from npSpectrum must stay untouched until synthesis, because it holds this frame's spectrum.
void npProcessFrame(NpState& st, const int16_t* x, int16_t* out) {
    // 1.
    if (st.firstFrame != 0) {
        for (int k = 0; k < kNpBins; ++k) {
            // First frame: uniform gain and xi of 0.12 (3932), and q near 1 (32735).
            st.gain[k] = 3932;
            st.q[k] = 32735;
            st.xi[k] = fromQ15(3932);
            st.amplitude[k] = npZero();
        }
        st.speechPower = npZero();
        st.firstFrame = 0;
    }
    // frameCounter stops at 50; the slope choice and the first-amplitude branch read it.
    if (st.frameCounter < 50) {
        ++st.frameCounter;
    }

    // 2-3. Spectrum, periodogram, magnitudes and the total frame power.
    int16_t buf[512];
    const int e = npSpectrum(x, buf);
    for (int k = 0; k < kNpBins; ++k) {
        const int64_t re = buf[2 * k];
        const int64_t im = buf[2 * k + 1];
        // The periodogram is 2|X|^2, floored at 1 so no bin is zero; the magnitude is |X| with the
        // matching exponent.
        int64_t p = 2 * (re * re + im * im);
        p = p < 1 ? 1 : p;
        st.periodogram[k] = npFromInt64(p, 2 * e - 39);
        st.magnitude[k] = npSqrt(npFromInt64(re * re + im * im, 2 * e - 30));
    }
    const NpFloat totalPower = weightedSum(st.periodogram);

    // 4. Noise tracking.
    npSmoothingParameter(st, totalPower);
    NpFloat full[kNpBins];
    NpFloat sub[kNpBins];
    npBiasCompensation(st, full, sub);
    npMinimumSearch(st, full, sub);

    // 5. A posteriori SNRs.
    NpFloat gammaSum = npZero();
    NpFloat gammaMax = npZero();
    NpFloat gamma[kNpBins];
    for (int k = 0; k < kNpBins; ++k) {
        gamma[k] = npDiv(st.periodogram[k], st.lambda[k]);
        gammaSum = npAdd(gammaSum, gamma[k]);
        if (npLess(gammaMax, gamma[k])) {
            gammaMax = gamma[k];
        }
    }
    // Lowering the exponent by 7 divides the sum by 128.
    const NpFloat gammaMean = gammaSum.m == 0 ? gammaSum : NpFloat{gammaSum.m, static_cast<int16_t>(gammaSum.e - 7)};

    // 6. Noise-only decision.
    bool speech = !npLess(gammaMax, NpFloat{18102, 6}) || !npLess(gammaMean, NpFloat{23170, 1});
    if (!speech) {
        const NpFloat quarter =
            totalPower.m == 0 ? totalPower : NpFloat{totalPower.m, static_cast<int16_t>(totalPower.e - 2)};
        speech = npLess(npMulQ15(st.totalNoise, 23170), quarter);
    }

    if (st.frameCounter == 1) {
        // 7. The first processed frame only starts the amplitude estimate.
        for (int k = 0; k < kNpBins; ++k) {
            // The gains keep their first-frame 0.12; the amplitude starts at 0.24 (7864) of the
            // magnitude.
            st.amplitude[k] = npMulQ15(st.magnitude[k], 7864);
        }
    } else {
        // 7. A priori SNRs and their floor.
        const int16_t target =
            npPrioriSnrFloorTarget(static_cast<int16_t>(speech ? 0 : 1), 3932, st.longTermSnr.m, st.longTermSnr.e);
        // xiMin moves 0.1 of the way toward the target each frame (29491 + 3277 = 32768).
        st.xiMin = static_cast<int16_t>((29491 * static_cast<int32_t>(st.xiMin) + 3277 * target) >> 15);
        const NpFloat floorXi = fromQ15(st.xiMin);
        for (int k = 0; k < kNpBins; ++k) {
            // The amplitude is last frame's magnitude times gain. xi is its square over 256, times
            // 0.93 (30474), over lambda, plus 0.07 of gamma's excess over 0.7071 ({23170, 0}),
            // then floored at xiMin.
            NpFloat a2 = npMul(st.amplitude[k], st.amplitude[k]);
            a2 = a2.m == 0 ? a2 : NpFloat{a2.m, static_cast<int16_t>(a2.e - 8)};
            NpFloat xi = npMulQ15(npDiv(a2, st.lambda[k]), 30474);
            if (npLess(NpFloat{23170, 0}, gamma[k])) {
                xi = npAdd(xi, npMulQ15(npSub(gamma[k], NpFloat{23170, 0}), 2294));  // 0.07
            }
            st.xi[k] = npMax(xi, floorXi);
        }
        // 8. Speech absence.
        for (int k = 0; k < kNpBins; ++k) {
            // q defaults to about 0.999 in every bin, which noise-only frames keep.
            st.q[k] = 32735;
        }
        if (speech) {
            // The speech power and long-term SNR update only when mean gamma exceeds 1.414, with
            // weights 0.977 (32023) and 0.0455 (1490). If the speech power does not exceed the
            // noise, the last accepted SNR returns.
            if (npLess(NpFloat{23170, 1}, gammaMean)) {
                st.speechPower = npAdd(npMulQ15(st.speechPower, 32023), npMulQ15(totalPower, 1490));
                if (npLess(st.totalNoise, st.speechPower)) {
                    st.longTermSnr = npSub(npDiv(st.speechPower, st.totalNoise), npOne());
                    st.longTermSnrBackup = st.longTermSnr;
                } else {
                    st.longTermSnr = st.longTermSnrBackup;
                }
            }
            for (int k = 0; k < kNpBins; ++k) {
                // absence decays by 0.934 (30597) and gains 0.066 (2171) in bins whose gamma is
                // below about 0.588 ({19273, 0}); q is it clamped to [33, 32735].
                int32_t K = (30597 * static_cast<int32_t>(st.absence[k])) >> 15;
                if (npLess(gamma[k], NpFloat{19273, 0})) {
                    K += 2171;
                }
                st.absence[k] = static_cast<int16_t>(K);
                st.q[k] = static_cast<int16_t>(K < 33 ? 33 : (K > 32735 ? 32735 : K));
            }
        }
        // 9-11. Gains and the amplitude estimate of the next frame.
        npComputeGains(st, st.q, st.gain, gamma);
        npWeightGainsByPresence(st, st.q, st.gain);
        for (int k = 0; k < kNpBins; ++k) {
            st.amplitude[k] = npMulQ15(st.magnitude[k], st.gain[k]);
        }
    }

    // 5-6. Modification and synthesis.
    npModifyAndSynthesize(buf, e, st.gain, out);

    // 7. Total noise power for the next frame.
    st.totalNoise = weightedSum(st.lambda);
}

// Takes 180 new samples per call and writes 180. The first call builds the noise estimate from 256
// input samples at rate 1200, so in must then hold 256, or otherwise from 76 zeros plus 180
// samples. It also resets all counters.
void noisePreprocess(NpState& st, const int16_t* in, int16_t* out, int16_t rate) {
    if (st.firstCall != 0) {
        int16_t initial[256];
        if (rate == 1200) {
            vecCopy16(initial, in, 256);
        } else {
            vecZero16(initial, 76);
            vecCopy16(initial + 76, in, 180);
        }
        npInitialEstimate(st, initial);
        vecZero16(st.inputWindow, 256);
        vecZero16(st.outputOverlap, 76);
        for (int k = 0; k < kNpBins; ++k) {
            // absence starts at 0.5 and xiMin at 0.12.
            st.absence[k] = 16384;
        }
        st.xiMin = 3932;
        st.subwindowCount = 0;
        st.subwindowIndex = 0;
        st.frameCounter = 0;
        st.firstFrame = 1;
        st.firstCall = 0;
    }
    // The window keeps its last 76 samples at the front and takes the new 180 behind them; source
    // and destination ranges are disjoint.
    vecCopy16(st.inputWindow, st.inputWindow + 180, 76);
    vecCopy16(st.inputWindow + 76, in, 180);
    int16_t o[256];
    npProcessFrame(st, st.inputWindow, o);
    // The first 76 outputs are overlap-added with the previous window's tail, which is saved after
    // the 180 outputs.
    for (int n = 0; n < 76; ++n) {
        o[n] = sat16(static_cast<int32_t>(o[n]) + st.outputOverlap[n]);
    }
    vecCopy16(out, o, 180);
    vecCopy16(st.outputOverlap, o + 180, 76);
}

}  // namespace melpe
