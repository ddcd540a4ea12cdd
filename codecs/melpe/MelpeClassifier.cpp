/*
 * Classifies a 90-sample half frame as silence, unvoiced or voiced. Each call builds a 220-sample
 * low band of s-65..s+154 through three biquad sections whose state and last 130 filtered samples
 * persist in st.classifier. The features are energy, zero-crossing rate and peakiness of the half
 * frame, two band log energies computed from the autocorrelation r, and the best low-band
 * correlation near record->lag. They are compared with the previous record (record[-1]) and with
 * thresholds blended between levels.speech and levels.noise. The stored tail lines up only when
 * successive calls advance s by 90 samples.
 */
#include "codecs/melpe/MelpeClassifier.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// A non-negative 64-bit energy as a 32-bit mantissa M and an exponent x with
// M >> x (a left shift for negative x) equal to the value.
struct Mantissa {
    int64_t m;
    int x;
};

Mantissa normalize(int64_t v, int extra) {
    // Non-positive energies become 1, so the mantissa and exponent are always defined.
    if (v <= 0) {
        v = 1;
    }
    int z = 0;
    // Halves the value until it fits 31 bits, counting the shifts in z, then fxNorm32 left-aligns
    // it; the exponent n - z + extra rebuilds the original value.
    while (v > INT32_MAX) {
        v >>= 1;
        ++z;
    }
    const int n = fxNorm32(static_cast<int32_t>(v));
    return {v << n, n - z + extra};
}

int64_t value(const Mantissa& e) {
    return e.x >= 0 ? (e.m >> e.x) : shl64(e.m, -e.x);
}

int16_t correlation(int64_t dot, Mantissa& e1, Mantissa& e2) {
    // Makes the exponent sum even, so the square root of the energies' product keeps an integer
    // exponent s.
    if ((e1.x + e2.x) & 1) {
        e1.m >>= 1;
        e1.x -= 1;
    }
    const int s = (e1.x + e2.x) >> 1;
    // Scales the dot product by the same exponent as the mantissas; a negative correlation is
    // clamped to 0 and treated as unvoiced.
    const int64_t scaled = s >= 0 ? shl64(dot, s) : shr64(dot, -s);
    int64_t num = scaled >> 15;
    num = num > 32767 ? 32767 : num;
    if (num < 0) {
        num = 0;
    }
    const int64_t prod = ((e1.m >> 16) * (e2.m >> 16)) >> 15;
    const int16_t den = fxSqrt16(lo16(prod));
    // A perfect correlation can come out a hair above the energies' product
    // after their truncation; it saturates rather than reading as 0.
    if (num >= den) {
        // Zero energy on either side gives 0 instead of dividing by zero.
        return static_cast<int16_t>(den > 0 ? 32767 : 0);
    }
    return fxDiv16(static_cast<int16_t>(num), den);
}

constexpr int16_t kLowBand[17] = {6764, 4336, -274, -2536, -1491, 0,   -228, -1370, -1502,
                                  -480, 383,  390,  57,    -18,   104, 132,  51};
constexpr int16_t kHighBand[17] = {7783, -5211, 439, 1707, -483, -978, 564, 630, -861,
                                   214,  205,   -86, -82,  43,   26,   -18, 0};

int16_t bandLogEnergy(const int16_t* r, const int16_t* c, bool low) {
    // Band energy is the filter's coefficient sequence dotted with the autocorrelation: c[0]r[0] +
    // 2·Σ c[k]r[k].
    int32_t V = (static_cast<int32_t>(c[0]) * r[0]) >> 15;
    int32_t sum = 0;
    for (int k = 1; k <= 16; ++k) {
        int32_t t;
        // These two terms use their own fixed shifts instead of the table entries, which are 0 at
        // those positions.
        if (low && k == 5) {
            t = (3 * static_cast<int32_t>(r[5])) >> 12;
        } else if (!low && k == 16) {
            t = r[16] >> 14;
        } else {
            t = (static_cast<int32_t>(c[k]) * r[k]) >> 15;
        }
        sum += t;
    }
    V += 2 * sum;
    // Energies below 16384 give 0 instead of a logarithm.
    if (V > 16383) {
        return fxLog10(sat16(V >> 4), 10);
    }
    return 0;
}

// The dot product of two windows of the low band in 64 bits: a 32-bit sum
// wraps for a loud low band (200 samples of +-8000 already exceed 2^32).
int64_t dot64(const int16_t* a, const int16_t* b, int n) {
    int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<int32_t>(a[i]) * b[i];
    }
    return sum;
}

}  // namespace

int16_t maxPitchCorrelation(const int16_t* L, int16_t lag) {
    // Searches lag ± 5 clamped to 20..147; the window length w = 220 - u keeps the lagged window
    // inside L (for lag 100: lags 95..105, w = 115).
    const int u = lag + 5 < 147 ? lag + 5 : 147;
    const int l = lag - 5 > 20 ? lag - 5 : 20;
    const int w = 220 - u;
    int i1 = 0;
    int i2 = u;
    // The extra -1 makes each stored value twice the window's energy, which is why the updates
    // below add and remove twice the squares.
    Mantissa e1 = normalize(vecEnergy64(L + i1, w), -1);
    Mantissa e2 = normalize(vecEnergy64(L + i2, w), -1);
    int16_t best = correlation(dot64(L + i1, L + i2, w), e1, e2);
    // Odd lags move the second window down and even lags move the first one up, so the lag drops
    // by one each step while the pair stays centred; the energies are updated incrementally.
    for (int tau = u - 1; tau >= l; --tau) {
        if (tau & 1) {
            --i2;
            const int64_t enter = L[i2];
            const int64_t leave = L[i2 + w];
            e2 = normalize(value(e2) + 2 * enter * enter - 2 * leave * leave, 0);
        } else {
            ++i1;
            const int64_t leave = L[i1 - 1];
            const int64_t enter = L[i1 + w - 1];
            e1 = normalize(value(e1) + 2 * enter * enter - 2 * leave * leave, 0);
        }
        const int16_t c = correlation(dot64(L + i1, L + i2, w), e1, e2);
        best = c > best ? c : best;
    }
    return best;
}

void classifyHalfFrame(MelpeEncoderState& st, const int16_t* s, HalfFrameRecord* record, const int16_t* r,
                       BackgroundLevels& levels) {
    ClassifierState& cs = st.classifier;
    // 1. The low band, 220 samples.
    int16_t L[220];
    if (cs.firstCall) {
        // On the first call the filter starts from zero memory over all 220 samples.
        vecCopy16(L, s - 65, 220);
        for (int k = 0; k < 3; ++k) {
            cs.sections[k] = BiquadMemory{0, 0, 0, 0};
            filterBiquad(L, kFilterSections[k], cs.sections[k], 220);
        }
        cs.firstCall = 0;
    } else {
        // Later calls reuse the 130 filtered samples saved last time, which cover s-65..s+64 when
        // s advanced by 90, and filter only the 90 new ones.
        vecCopy16(L, cs.history, 130);
        vecCopy16(L + 130, s + 65, 90);
        for (int k = 0; k < 3; ++k) {
            filterBiquad(L + 130, kFilterSections[k], cs.sections[k], 90);
        }
    }
    vecCopy16(cs.history, L + 90, 130);

    // 2. Energy.
    int32_t A = 0;
    // The maximum decides the scaling; A, the sum used below, is the denominator of peakiness.
    const int32_t m = vecMaxAbsSum16(s, &A, 90);
    int16_t energy;
    int32_t c = 0;
    int b = 0;
    if (m == 0) {
        energy = -20480;
    } else {
        int16_t scaled[90];
        const int16_t* sig = s;
        // Loud half frames are shifted by 3 before squaring, and b counts the 6 energy bits
        // removed; the loop keeps c within 16 bits, and 617·b adds those bits back in the log
        // domain.
        if (m > 4884) {
            vecShiftSatCopy16(scaled, s, 3, 90);
            sig = scaled;
            b = 6;
        }
        c = vecEnergyShl(sig, 90, 0);
        while (c > 32767) {
            c >>= 2;
            b += 2;
        }
        energy = c == 0 ? static_cast<int16_t>(-20480) : lo16(617 * b + (fxLog10(static_cast<int16_t>(c), 0) >> 1));
    }

    // 3. Zero-crossing rate of the mean-removed half frame.
    int16_t centred[90];
    removeMean(s, centred, 90);
    int16_t crossings = 0;
    for (int k = 1; k < 90; ++k) {
        const bool neg = centred[k] < 0;
        const bool prevNeg = centred[k - 1] < 0;
        if (neg != prevNeg) {
            ++crossings;
        }
    }
    // At most 89 crossings divided by 90 give a Q15 rate.
    const int16_t zcr = fxDiv16(crossings, 90);

    // 4. Peakiness.
    int16_t peakiness = 2048;
    // An all-zero half frame keeps the default peakiness of 2048.
    if (A != 0) {
        const int16_t q = static_cast<int16_t>(fxSqrt16(static_cast<int16_t>(c >> 1)) >> 7);
        const int e = ((b + 16) >> 1) - 8;
        // Brings A to the same scale as the root of c, using the shift count b.
        const int16_t divisor = lo16(e >= 0 ? (A >> e) : shl32(A, -e));
        peakiness = lo16((static_cast<int32_t>(fxDiv16(q, divisor)) * 19429) >> 15);
    }
    record->energy = energy;
    record->zcr = zcr;
    record->peakiness = peakiness;

    // 5. Band energies from the autocorrelation.
    const int16_t F = bandLogEnergy(r, kLowBand, true);
    const int16_t N = bandLogEnergy(r, kHighBand, false);

    // 6. Low-band pitch correlation and the background levels.
    const int16_t X = maxPitchCorrelation(L, record->lag);
    const int16_t O = levels.speech;
    // Keeps the noise level at least 3072 below the speech level before it is used as P.
    if (levels.noise >= O - 3071) {
        levels.noise = lo16(O - 3072);
    }
    const int16_t P = levels.noise;

    // 7. Decision.
    const int32_t E = energy;
    const int32_t Z = zcr;
    const int32_t K = peakiness;
    const int32_t Y = record->corr;
    // Relies on record[-1] holding the previous half frame's features.
    const int32_t dE = E - record[-1].energy;
    const int32_t dZ = Z - record[-1].zcr;
    const int32_t D = lo16(static_cast<int32_t>(F) - N);
    // Thresholds are blended between the speech and noise levels with a Q15 weight.
    auto T = [O, P](int16_t w) -> int32_t { return blendQ15(O, P, w); };
    int16_t cls;
    // Below 6143 is always silence; below the low blended threshold, strong zero crossings with
    // weak correlation settle on unvoiced first.
    if (E <= 6143) {
        cls = kClassSilence;
    } else if (E < T(21299)) {
        bool decided = false;
        cls = kClassUnvoiced;
        if (Z > 19661 && (Y <= 13106 || X <= 16383)) {
            decided = true;
        }
        if (!decided) {
            if (X > 22938 || (X > 13107 && Y > 22938) || dE > 4096 || dZ > 9830 || K > 3277) {
                cls = kClassVoiced;
            } else if (Z > 18022) {
                cls = kClassUnvoiced;
            } else if (D > 2047) {
                cls = kClassSilence;
            } else {
                cls = Z <= 13107 ? kClassSilence : kClassUnvoiced;
            }
        }
    } else if (dE > 4096 || dZ > 6554 || K > 3277) {
        cls = kClassVoiced;
    } else if (Z <= 6553) {
        cls = (X > 16384 || (X > 9830 && Y > 19661) || E > T(9830)) ? kClassVoiced : kClassSilence;
    } else if (Z <= 16383) {
        if (X > 18022 || (X > 9830 && Y > 21299)) {
            cls = kClassVoiced;
        } else if (E < T(19661) && D > 4096) {
            cls = kClassSilence;
        } else {
            cls = K <= 2867 ? kClassUnvoiced : kClassVoiced;
        }
    } else if (Z <= 22937) {
        const int16_t byPeak = K <= 3072 ? kClassUnvoiced : kClassVoiced;
        if (X > 19661) {
            cls = Y > 9830 ? kClassVoiced : byPeak;
        } else if (X > 13107) {
            cls = Y > 22938 ? kClassVoiced : byPeak;
        } else {
            cls = byPeak;
        }
    } else {
        if (X > 21299) {
            cls = Y <= 9830 ? kClassUnvoiced : kClassVoiced;
        } else if (X > 14746) {
            cls = Y <= 22938 ? kClassUnvoiced : kClassVoiced;
        } else {
            cls = kClassUnvoiced;
        }
    }
    record->cls = cls;
}

}  // namespace melpe
