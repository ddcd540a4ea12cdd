/*
 * Estimates the pitch period in 1/128-sample units (P = 128 * lag, kept within 2560..20480 after
 * refinement) from normalised autocorrelations around a centre pointer. estimateFinalPitch
 * low-passes and normalises the residual, then refines the given pitch within ±5 lags to a
 * fractional value. checkPitchDoubling then tests sub-multiples of that value. If the residual
 * correlates poorly, the same steps run on the unfiltered speech; averagePitch is returned when
 * the correlation stays low. updatePitchAverage keeps a three-entry history in the encoder state
 * and returns its median. Lags are compared through squared correlations held as fractions, so the
 * search needs no division.
 */
#include "codecs/melpe/MelpePitch.h"

#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Twice the sum of squares, clamped as vecEnergyShl clamps (the buffers here
// are normalised, so the clamp only guards against unexpected input).
int32_t energy2(const int16_t* x, int n) {
    // At 2^30 the doubled value would no longer fit in 32 bits, so it saturates just below
    // INT32_MAX.
    const int64_t e = vecEnergy64(x, n);
    return e >= (int64_t{1} << 30) ? 0x7FFFFFFE : static_cast<int32_t>(2 * e);
}

int32_t clamp32Pitch(int64_t v) {
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

// A normalised squared correlation as a fraction num / den, so that lags can be
// compared without a division.
struct Fraction {
    int64_t num;
    int64_t den;
};

// Both energies are normalised by their leading-bit counts na and nb. The correlation is shifted
// by their mean, and the energy product by their sum, so num / den approximates c^2 / (ea * eb).
// When na + nb is odd, the halved shift drops a bit, and the extra shift of ea in den restores it.
// A correlation of zero or below leaves num at 0.
Fraction normalizedCorrelation(int32_t c, int32_t ea, int32_t eb) {
    const int na = fxNorm16(lo16(ea >> 16));
    const int nb = fxNorm16(lo16(eb >> 16));
    Fraction f{0, 1};
    if (c > 0) {
        int64_t ch = shl64(c, (na + nb) >> 1) >> 16;
        if (ch > 32767) {
            ch = 32767;
        }
        f.num = (ch * ch) >> 15;
    }
    const int64_t den = static_cast<int64_t>(ea >> (16 - na + ((na ^ nb) & 1))) * (eb >> (16 - nb));
    // The floor of 1 keeps den positive, which better's cross-multiplication relies on.
    f.den = den < 32768 ? 1 : den >> 15;
    return f;
}

// Tests candidate.num / candidate.den > best.num / best.den by cross-multiplying. The test is
// strict and the searches run from the longest lag down, so ties keep the longer lag. A fraction
// with num 0 never wins against the initial {0, 1}.
bool better(const Fraction& candidate, const Fraction& best) {
    return candidate.den * best.num < best.den * candidate.num;
}

int clampInt(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// Each section filters the whole window before the next section runs. Only the first 180 samples
// advance mem[s]; the rest is filtered with a copy, so the next call resumes from sample 180 and
// refilters those look-ahead samples with the right history.
void pitchLowPass321(int16_t* buf, BiquadMemory* mem) {
    for (int s = 0; s < 3; ++s) {
        const int16_t* coef = kFilterSections[kPitchLowPassRow + s];
        filterBiquad(buf, coef, mem[s], 180);
        BiquadMemory look = mem[s];
        filterBiquad(buf + 180, coef, look, kPitchWindow - 180);
    }
}

// Scales the window by a power of two. fxNorm32's count on the doubled energy is halved because
// energy grows with the square of the amplitude. When the energy exceeds 2^30 - 1, it is measured
// on a copy shifted by 5, and the 5 is added back. Returns the shift that was applied.
int16_t normalizePitchBuffer(int16_t* buffer) {
    int64_t E = vecEnergy64(buffer, kPitchWindow);
    int b = 0;
    if (E > (int64_t{1} << 30) - 1) {
        int16_t shifted[kPitchWindow];
        vecShiftSatCopy16(shifted, buffer, 5, kPitchWindow);
        E = vecEnergyShl(shifted, kPitchWindow, 0);
        b = 5;
    }
    const int e = fxNorm32(static_cast<int32_t>(2 * E)) >> 1;
    const int16_t shift = static_cast<int16_t>(b - e);
    vecShiftSatCopy16(buffer, buffer, shift, kPitchWindow);
    return shift;
}

// For each lag from hi down to lo, segments a and b = a + tau, each len samples long, straddle
// centre symmetrically. If no lag gives a positive fraction, the lowest lag is returned and corr
// is the square root of 0.
int16_t searchPitchLag(const int16_t* centre, int16_t& corr, int16_t lowest, int16_t highest, int16_t length) {
    const int lo = clampInt(lowest, 1, 160);
    const int hi = clampInt(highest, lo, 160);
    const int len = clampInt(length, 1, 160);
    Fraction best{0, 1};
    int bestLag = lo;
    bool found = false;
    for (int tau = hi; tau >= lo; --tau) {
        const int16_t* a = centre - ((len + tau) >> 1);
        const int16_t* b = a + tau;
        const int32_t c = vecDotSat(a, b, static_cast<int16_t>(len));
        const Fraction f = normalizedCorrelation(c, energy2(a, len), energy2(b, len));
        if (better(f, best)) {
            best = f;
            bestLag = tau;
            found = true;
        }
    }
    if (!found) {
        bestLag = lo;
    }
    // A perfect match can give a numerator a hair above the denominator after
    // truncation: it saturates rather than reading as 0.
    const int64_t num = best.num > best.den ? best.den : best.num;
    const int16_t ratio = fxDiv16(static_cast<int16_t>(num > 32767 ? 32767 : num),
                                  static_cast<int16_t>(best.den > 32767 ? 32767 : best.den));
    corr = static_cast<int16_t>(fxSqrtByLog(ratio, 15) >> 1);
    return static_cast<int16_t>(bestLag);
}

int16_t estimateIntegerPitch(const int16_t* centre) {
    Fraction best{0, 1};
    int bestLag = 40;
    for (int tau = 160; tau >= 40; --tau) {
        const int16_t* a = centre - ((160 + tau) >> 1);
        const int16_t* b = a + tau;
        const int32_t c = vecDotSat(a, b, 160);
        const Fraction f = normalizedCorrelation(c, energy2(a, 160), energy2(b, 160));
        if (better(f, best)) {
            best = f;
            bestLag = tau;
        }
    }
    return static_cast<int16_t>(bestLag);
}

int16_t refineFractionalPitch(const int16_t* centre, int16_t& corr, int16_t pitch, int16_t range) {
    int32_t P = pitch;
    if (range > 0) {
        // Example: pitch 6400 with range 5 gives d = 50 and a search over lags 45..55. The lower
        // bound is also at least 20 and at least 3d/4, here 37.
        const int d = clampInt((P + 64) >> 7, 1, 160);
        int lower = d - range;
        lower = lower < 20 ? 20 : lower;
        const int quarter = (d >> 1) + (d >> 2);
        lower = lower < quarter ? quarter : lower;
        int upper = d + range;
        upper = upper > 160 ? 160 : upper;
        lower = lower > upper ? upper : lower;
        const int length = P > 20415 ? d : 160;
        int16_t unused = 0;
        P = 128 * searchPitchLag(centre, unused, static_cast<int16_t>(lower), static_cast<int16_t>(upper),
                                 static_cast<int16_t>(length));
    }
    // T is capped at 159 so that T + 1 is at most 160; x0 starts (T + 160) / 2 samples before
    // centre.
    const int T = P < 20416 ? clampInt((P + 64) >> 7, 1, 159) : 159;
    const int16_t* x0 = centre - ((T + 160) >> 1);
    const int16_t* xm = x0 + T - 1;  // x_{T-1}
    const int16_t* xt = x0 + T;
    const int16_t* xp = x0 + T + 1;

    const int32_t E0 = energy2(x0, 160);
    const int32_t E162 = energy2(xm, 162);
    const int na = fxNorm16(lo16(E0 >> 16));
    const int nb = fxNorm16(lo16(E162 >> 16));
    // Correlations with x0 use the mean of both norms; terms among the lagged segments use nb,
    // taken from their joint 162-sample energy. This keeps every term within 16 bits on a shared
    // scale.
    const int s0 = 16 - ((na + nb) >> 1);
    const int sk = 16 - nb;
    const int32_t c0m = lo16(vecDotSat(x0, xm, 160) >> s0);
    const int32_t c0t = lo16(vecDotSat(x0, xt, 160) >> s0);
    const int32_t c0p = lo16(vecDotSat(x0, xp, 160) >> s0);
    const int32_t cmt = lo16(vecDotSat(xm, xt, 160) >> sk);
    const int32_t ctp = lo16(vecDotSat(xt, xp, 160) >> sk);
    const int32_t Em = lo16(energy2(xm, 160) >> sk);
    const int32_t Et = lo16(energy2(xt, 160) >> sk);
    const int32_t Ep = lo16(energy2(xp, 160) >> sk);

    int Tp;
    int32_t G, H, J, L, K;
    // The peak is taken to lie toward the stronger neighbour. G and H are x0's correlations with
    // the two ends of that interval, J and L are the ends' energies, and K is their cross term.
    if (c0p < c0m) {
        Tp = T - 1;
        G = c0m;
        H = c0t;
        J = Em;
        L = Et;
        K = cmt;
    } else {
        Tp = T;
        G = c0t;
        H = c0p;
        J = Et;
        L = Ep;
        K = ctp;
    }
    // delta maximises the normalised correlation of x0 with (1 - delta) x_Tp + delta x_{Tp+1},
    // giving (H J - G K) / ((L - K) G + (J - K) H) in Q13, where 8192 is one. A zero den gives the
    // midpoint. If |num| exceeds 4 |den|, the division is skipped and -1 or 2 is taken by sign.
    const int64_t den = 2 * (((L >> 1) - (K >> 1)) * int64_t{G} + ((J >> 1) - (K >> 1)) * int64_t{H});
    const int64_t num = int64_t{H} * J - int64_t{G} * K;
    int32_t delta;  // Q13
    if (den == 0) {
        delta = 4096;
    } else {
        const int64_t aden = den < 0 ? -den : den;
        const int64_t anum4 = (num >> 2) < 0 ? -(num >> 2) : (num >> 2);
        if (aden >= anum4) {
            delta = fxDiv32(clamp32Pitch(num), clamp32Pitch(den), 2);
            delta = clampInt(delta, -8192, 16384);
        } else {
            delta = ((num < 0) != (den < 0)) ? -8192 : 16384;
        }
    }
    // delta >> 6 turns Q13 into 1/128 units. Example: Tp = 50 and delta = 4096 give P = 6464, a
    // lag of 50.5. A clamped P gets a matching delta.
    P = 128 * Tp + (delta >> 6);
    if (P > 20480 || P < 2560) {
        P = P > 20480 ? 20480 : 2560;
        delta = (P - 128 * Tp) * 64;
    }

    // U is the correlation with the interpolated segment. Ed is that segment's energy, (1-d)^2 J +
    // 2d(1-d) K + d^2 L, where t2's one-bit-smaller shift supplies the factor 2. corr is U / V
    // halved, 16384 when U reaches V, and 0 when V is 0.
    const int64_t w = delta;
    const int64_t v = 8192 - delta;
    const int64_t usum = v * G + w * H;
    const int32_t U = usum > 0 ? clamp32Pitch(usum >> 15) : 0;
    const int64_t t1 = ((w * (L * w)) >> 14) >> 1;
    const int64_t t2 = (w * (K * v)) >> 14;
    const int64_t t3 = ((v * (J * v)) >> 14) >> 1;
    const int64_t Ed = (t1 + t2 + t3) >> 1;
    const int64_t E0hat = lo16(E0 >> (16 - na + ((na ^ nb) & 1)));
    const int32_t V = fxSqrtLongByLog(clamp32Pitch((E0hat * Ed) >> 14), 0);
    if (U < V) {
        corr = static_cast<int16_t>(fxDiv16(static_cast<int16_t>(U), static_cast<int16_t>(V)) >> 1);
    } else {
        corr = static_cast<int16_t>(V > 0 ? 16384 : 0);
    }
    return static_cast<int16_t>(P);
}

// theta is factor / 128 of the refined correlation. Sub-multiples P / n are tried from n = 8 down,
// so the shortest period that beats theta wins. Below 3840 (lag 30), the correlation at the
// smallest multiple of at least 3840 also counts, and the lower of the two values is kept.
int16_t checkPitchDoubling(const int16_t* centre, int16_t& corr, int16_t pitch, int16_t factor) {
    int16_t c = 0;
    int16_t P = refineFractionalPitch(centre, c, pitch, 0);
    const int32_t theta = (static_cast<int32_t>(factor) * c) / 128;
    corr = c;
    for (int n = 8; n >= 2; --n) {
        int k = 0;
        while ((P >> k) >= n * 2048) {
            ++k;
        }
        // Computes P / n without a 32-bit division. Halving P k times keeps the Q15 quotient below
        // one, and >> (4 - k) restores the scale. Example: P = 12800 and n = 2 give k = 2, a
        // quotient of 25600, and Pn = 6400.
        const int16_t Pn =
            static_cast<int16_t>(fxDiv16(static_cast<int16_t>(P >> k), static_cast<int16_t>(n * 2048)) >> (4 - k));
        if (Pn < 2560) {
            continue;
        }
        int16_t cn = 0;
        const int16_t Qn = refineFractionalPitch(centre, cn, Pn, 0);
        if (Qn < 3840) {
            int i = 2;
            while (i * Qn < 3840) {
                ++i;
            }
            int16_t cm = 0;
            refineFractionalPitch(centre, cm, static_cast<int16_t>(i * Qn), 0);
            if (cm < cn) {
                cn = cm;
            }
        }
        if (cn > theta) {
            int16_t c2 = 0;
            P = refineFractionalPitch(centre, c2, Qn, 0);
            corr = c2;
            break;
        }
    }
    if (P < 3840 && P > 0) {
        int i = 2;
        while (i * P < 3840) {
            ++i;
        }
        int16_t cm = 0;
        refineFractionalPitch(centre, cm, static_cast<int16_t>(i * P), 0);
        if (cm < corr) {
            corr = cm;
        }
    }
    return P;
}

int16_t estimateFinalPitch(MelpeEncoderState& st, const int16_t* speechCentre, const int16_t* residualCentre,
                           int16_t pitch, int16_t averagePitch, int16_t& corr) {
    // Starts 160 samples before the residual centre, so work + 160 is the centre again.
    int16_t work[kPitchWindow];
    vecCopy16(work, residualCentre - 160, kPitchWindow);
    // Each call advances st.finalPitchLowPass by 180 samples, so the filter memory stays
    // continuous only if successive calls move the centre on by 180.
    pitchLowPass321(work, st.finalPitchLowPass);
    normalizePitchBuffer(work);
    int16_t c1 = 0;
    const int16_t P1 = refineFractionalPitch(work + 160, c1, pitch, 5);
    int16_t P2;
    int16_t c2 = 0;
    // A strong residual goes straight to the doubling check, with factor 96 for P up to 12800 (lag
    // 100) and 64 above. Otherwise the speech is refined at the given pitch without a search, and
    // larger factors are used.
    if (c1 >= 9831) {
        P2 = checkPitchDoubling(work + 160, c2, P1, static_cast<int16_t>(P1 < 12801 ? 96 : 64));
    } else {
        vecCopy16(work, speechCentre - 160, kPitchWindow);
        normalizePitchBuffer(work);
        int16_t c3 = 0;
        const int16_t P3 = refineFractionalPitch(work + 160, c3, pitch, 0);
        if (c3 < 9012) {
            corr = c3;
            return averagePitch;
        }
        P2 = checkPitchDoubling(work + 160, c2, P3, static_cast<int16_t>(P3 < 12801 ? 115 : 89));
    }
    corr = c2;
    return c2 < 9012 ? averagePitch : P2;
}

// When strength is above 13107, pitch replaces the oldest entry. Otherwise every entry decays
// toward 320 / (1 - 31129/32768), about 6398 (lag 50); for example, 12800 becomes 12479.
int16_t updatePitchAverage(MelpeEncoderState& st, int16_t pitch, int16_t strength) {
    int16_t* h = st.pitchHistory;
    if (strength > 13107) {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = pitch;
    } else {
        for (int i = 0; i < 3; ++i) {
            h[i] = lo16(((static_cast<int32_t>(h[i]) * 31129) >> 15) + 320);
        }
    }
    return median3(h[0], h[1], h[2]);
}

}  // namespace melpe
