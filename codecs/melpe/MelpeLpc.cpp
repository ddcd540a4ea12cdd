/*
 * Performs fixed-point linear prediction of order 10, along with conversions between its parameter
 * forms. computeAutocorrelation windows 200 samples and scales the lags relative to r[0].
 * levinsonDurbin turns r[0..10] into Q12 predictor coefficients and a residual-energy ratio, and
 * expandBandwidth scales those coefficients. lpcToLsf finds line spectral frequencies as roots of
 * the sum and difference polynomials on a 256-point grid, and stabilizeLsf plus lsfToLpc take them
 * back. lpcToReflection steps the coefficients down to reflection coefficients, and
 * lpcSynthesisFilter runs the all-pole filter in place. No state is kept between calls.
 */
#include "codecs/melpe/MelpeLpc.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeTables.h"

#include <algorithm>

namespace melpe {

namespace {

int64_t abs64(int64_t v) {
    return v < 0 ? -v : v;
}

int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

}  // namespace

void computeAutocorrelation(const int16_t* x, int16_t* r, int16_t p) {
    // Orders outside 0..16 are clamped; r must hold order + 1 values.
    const int order = p < 0 ? 0 : (p > 16 ? 16 : p);
    int16_t u[200];
    for (int n = 0; n < 200; ++n) {
        // A first pass on x >> 4 estimates the windowed energy with headroom, to choose the shift
        // b for the real pass.
        u[n] = lo16((static_cast<int32_t>(kHammingWindow200[n]) * (x[n] >> 4)) >> 15);
    }
    const int32_t E = vecEnergyShl(u, 200, 1);
    int b = 15;
    if (E != 0) {
        const int nu = fxNorm32(E);
        // Louder frames get a larger shift: nu of 0 or 1 gives b = 19, nu = 2 gives 18, and nu of
        // 8 or more keeps 15.
        if ((nu >> 1) < 5) {
            b = 19 - (nu >> 1);
        }
    }
    for (int n = 0; n < 200; ++n) {
        u[n] = lo16((static_cast<int32_t>(kHammingWindow200[n]) * x[n]) >> b);
    }
    const int32_t R0 = vecEnergyShl(u, 200, 1);
    // A silent window yields r[0] = 32767 with zero lags, so levinsonDurbin sees an uncorrelated
    // input.
    if (R0 <= 0) {
        r[0] = 32767;
        for (int k = 1; k <= order; ++k) {
            r[k] = 0;
        }
        return;
    }
    const int e = fxNorm32(R0);
    const int32_t N = shl32(R0, e);
    // The energy times 1 + 2^-13: a white-noise correction.
    const int32_t R0p = (N >> 14) + (N >> 1);
    const int g = fxNorm16(static_cast<int16_t>(R0p >> 16));
    const int h = e + g - 1;
    // M rounds the normalised corrected energy to 16 bits, and D is its reciprocal. Multiplying
    // the energy by D brings r[0] to about 32764. Each r[k] is scaled by the same D, so every lag
    // stays relative to r[0].
    const int16_t M = sat16(((int64_t{1} << (15 - g)) + R0p) >> (16 - g));
    const int64_t D = fxDiv16(16382, M);
    const int64_t r0 = ((((D * (shl64(R0p, g) >> 1)) >> 14) + 16384) >> 15);
    r[0] = sat16(r0);
    for (int k = 1; k <= order; ++k) {
        const int64_t Rk = vecDot32(u + k, u, 200 - k);
        const int64_t t1 = shl64(Rk, h + 1) >> 1;
        const int64_t t2 = ((D * t1) >> 13) >> 1;
        // The Q14 lag window applies to lags 1 and up only.
        const int64_t t3 = (kLpcLagWindow[k - 1] * t2) >> 14;
        r[k] = sat16((t3 + 32768) >> 16);
    }
}

int16_t levinsonDurbin(const int16_t* r, int16_t* a) {
    // Schur recursion on the correlations of the forward (P) and backward (Q)
    // prediction errors with the signal, scaled by 2^15.
    int32_t P[11];
    int32_t Q[11];
    for (int j = 0; j <= 10; ++j) {
        P[j] = static_cast<int32_t>(r[j]) * 32768;
        Q[j] = P[j];
    }
    int16_t k[10] = {0};
    int64_t A[11] = {0};  // step-up coefficients, Q15
    for (int m = 1; m <= 10; ++m) {
        // Stops when the error is non-positive or the next reflection coefficient would exceed 1
        // in magnitude, leaving the higher-order k and A at 0.
        const int32_t err = Q[m - 1];
        const int32_t num = P[m];
        if (err <= 0 || abs64(num) > err) {
            break;
        }
        const int s = fxNorm32(err);
        // Both values are shifted by the same s, which keeps their ratio and gives fxDiv16 16-bit
        // inputs with nn no larger than ee.
        const int16_t nn = lo16(shl32(static_cast<int32_t>(abs64(num)), s) >> 16);
        const int16_t ee = lo16(shl32(err, s) >> 16);
        const int16_t mag = fxDiv16(nn, ee);
        const int16_t km = static_cast<int16_t>(num > 0 ? -mag : mag);
        k[m - 1] = km;
        // Descending j lets P[j] read Q[j - 1] before that entry is updated in this pass.
        for (int j = 10; j >= m; --j) {
            const int64_t p = P[j];
            const int64_t q = Q[j - 1];
            P[j] = clamp32(p + ((km * q) >> 15));
            Q[j] = clamp32(q + ((km * p) >> 15));
        }
        // The step-up writes into a copy, so A[m - i] is read before it is overwritten.
        int64_t next[11];
        for (int i = 1; i < m; ++i) {
            next[i] = A[i] + ((km * A[m - i]) >> 15);
        }
        for (int i = 1; i < m; ++i) {
            A[i] = next[i];
        }
        A[m] = km;
    }
    for (int i = 1; i <= 10; ++i) {
        // Q15 to Q12 with rounding.
        a[i - 1] = sat16((A[i] + 4) >> 3);
    }
    // The residual energy is r[0] times the product of (1 - k^2); a stage skipped by the early
    // break keeps k = 0 and the factor 32767.
    int32_t ratio = r[0];
    for (int m = 0; m < 10; ++m) {
        const int32_t f = 32767 - ((static_cast<int32_t>(k[m]) * k[m]) >> 15);
        ratio = (ratio * f) >> 15;
    }
    return static_cast<int16_t>(ratio);
}

void expandBandwidth(const int16_t* in, int16_t* out, int16_t gamma) {
    int32_t g = gamma;
    for (int k = 0; k < 10; ++k) {
        if (k > 0) {
            // g holds gamma^(k+1) in Q15. With gamma = 16384, out[0] is in[0]/2 and out[1] is
            // in[1]/4.
            g = lo16((static_cast<int32_t>(gamma) * g) >> 15);
        }
        out[k] = lo16((g * in[k]) >> 15);
    }
}

int findLsfRoots(const int16_t* c, int16_t* roots) {
    static const int16_t kFallback[5] = {999, 2998, 4997, 6996, 8995};
    int found = 0;
    int16_t out[5];
    // c[5] enters at half weight, in Q15.
    const int32_t c5term = static_cast<int32_t>(c[5]) * 16384;
    // v at omega = 0, then at grid points 1..256.
    int32_t sum0 = 0;
    for (int j = 0; j < 5; ++j) {
        sum0 += c[j];
    }
    int32_t vPrev = addWrap(mulWrap(sum0, 32767), c5term);  // v[i-1]
    int32_t vPrev2 = vPrev;                                 // v[i-2], unused at i = 1
    bool ok = true;
    for (int i = 1; i <= 256; ++i) {
        uint32_t acc = static_cast<uint32_t>(c5term);
        for (int k = 1; k <= 5; ++k) {
            acc += static_cast<uint32_t>(static_cast<int32_t>(c[5 - k]) * kLsfRootGrid[k - 1][i - 1]);
        }
        const int32_t v = static_cast<int32_t>(acc);
        if (i >= 2) {
            const int64_t a2 = abs64(vPrev2), a1 = abs64(vPrev), a0 = abs64(v);
            // |v| decreased into grid point i - 1 and stopped decreasing at i,
            // and v changes sign across i - 1: a root near i - 1.
            const bool signChange = (vPrev2 < 0) != (v < 0);
            // A root is counted at grid point i - 1; a sixth root aborts the search.
            if (a1 < a2 && a0 >= a1 && signChange) {
                if (found == 5) {
                    ok = false;
                    break;
                }
                // Finds the vertex of the parabola through |v| at i - 2, i - 1 and i, at (a2 - a0)
                // / (2(a2 + a0 - 2 a1)) of a step from i - 1. den is positive here, and the loop
                // halves both terms alike to fit 32 bits.
                int64_t num = (a2 - a0) >> 1;
                int64_t den = a2 + a0 - 2 * a1;
                while (den > INT32_MAX || abs64(num) > INT32_MAX) {
                    den >>= 1;
                    num >>= 1;
                }
                const int32_t q = fxDiv32(static_cast<int32_t>(num), static_cast<int32_t>(den), 0);
                // One grid step is 128 units, so grid point i - 1 maps to 128(i - 1) plus the
                // scaled offset.
                out[found++] = lo16(128 * i + 2 * (q >> 9) - 128);
            }
        }
        vPrev2 = vPrev;
        vPrev = v;
    }
    // Too many or too few roots fall back to evenly spaced values. The return is 5 on success, 6
    // when more than five roots appeared, and otherwise the number found.
    if (!ok || found != 5) {
        for (int j = 0; j < 5; ++j) {
            roots[j] = kFallback[j];
        }
        return ok ? found : 6;
    }
    for (int j = 0; j < 5; ++j) {
        roots[j] = out[j];
    }
    return 5;
}

void lpcToLsf(const int16_t* a, int16_t* lsf) {
    // Sum and difference polynomials in Q26 (wrapping), each with its trivial
    // root divided out.
    auto coef = [a](int i) -> int32_t { return (i >= 1 && i <= 10) ? shl32(a[i - 1], 14) : 0; };
    int32_t p[6];
    int32_t q[6];
    p[0] = 1 << 26;
    q[0] = 1 << 26;
    // coef takes a_i from Q12 to Q26 and gives 0 outside 1..10.
    for (int i = 1; i <= 5; ++i) {
        p[i] = subWrap(addWrap(coef(i), coef(11 - i)), p[i - 1]);
        q[i] = addWrap(subWrap(coef(i), coef(11 - i)), q[i - 1]);
    }
    int16_t pc[6];
    int16_t qc[6];
    pc[0] = 1024;
    qc[0] = 1024;
    // Rounds Q26 to Q10, where 1.0 is 1024.
    for (int i = 1; i <= 5; ++i) {
        pc[i] = lo16(addWrap(p[i], 32768) >> 16);
        qc[i] = lo16(addWrap(q[i], 32768) >> 16);
    }
    int16_t pr[5];
    int16_t qr[5];
    // The root counts are ignored; a failed search leaves the fallback frequencies in place.
    findLsfRoots(pc, pr);
    findLsfRoots(qc, qr);
    // Roots of the sum polynomial fill the even positions, and roots of the difference polynomial
    // the odd ones.
    for (int j = 0; j < 5; ++j) {
        lsf[2 * j] = pr[j];
        lsf[2 * j + 1] = qr[j];
    }
}

void stabilizeLsf(int16_t* lsf, int16_t d) {
    // Bubble sort of the ten values, stopping after a pass with no swap.
    for (int pass = 0; pass < 10; ++pass) {
        bool swapped = false;
        for (int j = 0; j < 9; ++j) {
            if (lsf[j] > lsf[j + 1]) {
                const int16_t t = lsf[j];
                lsf[j] = lsf[j + 1];
                lsf[j + 1] = t;
                swapped = true;
            }
        }
        if (!swapped) {
            break;
        }
    }
    const int32_t D = d;
    // Runs up to ten sweeps, each moving a pair at most half its deficit per side. Example with d
    // = 100 and lsf[3], lsf[4] = 1000, 1040: half is 30, so with room on both sides they become
    // 970 and 1070. If lsf[2] = 900 there is no room below, so lsf[3] stays at 1000 and lsf[4]
    // reaches 1070.
    for (int sweep = 0; sweep < 10; ++sweep) {
        for (int j = 0; j <= 8; ++j) {
            const int32_t g = static_cast<int32_t>(lsf[j + 1]) - lsf[j];
            if (g >= D) {
                continue;
            }
            // Half the deficit on each side, limited by the room the
            // neighbouring gaps leave. (Taken as written, the room would replace
            // the half deficit even where it is larger: a gap just under 2d
            // would let an LSF jump by up to d/2, and reconstructions a few units
            // apart would be repaired hundreds of units apart.)
            const int32_t half = (D - g) >> 1;
            int32_t h = half;
            int32_t l = half;
            if (j > 0) {
                const int32_t b = static_cast<int32_t>(lsf[j]) - lsf[j - 1];
                if (b < D) {
                    l = 0;
                } else if (b < 2 * D) {
                    l = std::min(half, (b - D) >> 1);
                }
            } else if (lsf[0] < D) {
                l = lsf[0] >> 1;  // the lowest LSF moves down by half its value instead
            }
            if (j < 8) {
                const int32_t above = static_cast<int32_t>(lsf[j + 2]) - lsf[j + 1];
                if (above < D) {
                    h = 0;
                } else if (above < 2 * D) {
                    h = std::min(half, (above - D) >> 1);
                }
            } else if (lsf[9] > 32767 - D) {
                h = std::min(half, (32767 - static_cast<int32_t>(lsf[9])) >> 1);
            }
            lsf[j + 1] = sat16(static_cast<int32_t>(lsf[j + 1]) + h);
            lsf[j] = sat16(static_cast<int32_t>(lsf[j]) - l);
        }
    }
}

void lsfToLpc(int16_t* lsf, int16_t* a) {
    // With d = 0 only the sort acts, and it reorders the caller's array in place.
    stabilizeLsf(lsf, 0);
    // The even-indexed and odd-indexed LSFs each give a product of
    // (1 - 2 cos(w) z^-1 + z^-2), accumulated in Q25 (1.0 = 2^25 - 1).
    int32_t f[2][11];
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k <= 10; ++k) {
            f[s][k] = 0;
        }
        f[s][0] = (1 << 25) - 1;
        int degree = 0;
        for (int j = s; j < 10; j += 2) {
            const int64_t c = fxCos(lsf[j]);
            degree += 2;
            // k runs downward so that f[s][k - 1] and f[s][k - 2] still hold the previous product
            // when multiplied in.
            for (int k = degree; k >= 1; --k) {
                const int32_t twoCf = wrap32((c * f[s][k - 1]) >> 14);
                int32_t v = subWrap(f[s][k], twoCf);
                if (k >= 2) {
                    v = addWrap(v, f[s][k - 2]);
                }
                f[s][k] = v;
            }
        }
    }
    for (int k = 1; k <= 10; ++k) {
        // (1 + z^-1) times the first product plus (1 - z^-1) times the second.
        const int32_t sum = addWrap(addWrap(f[0][k], f[0][k - 1]), subWrap(f[1][k], f[1][k - 1]));
        // The sum is twice the predictor polynomial in Q25, so shifting by 14 gives Q12
        // coefficients.
        a[k - 1] = sat16(sum >> 14);
    }
}

int16_t lpcToReflection(const int16_t* a, int16_t* k) {
    int64_t b[11];
    for (int i = 1; i <= 10; ++i) {
        b[i] = a[i - 1];
    }
    int32_t ratio = 32767;
    for (int m = 10; m >= 1; --m) {
        int64_t km = b[m];
        // Clamping to ±4095, just under 1.0 in Q12, keeps den positive.
        km = km > 4095 ? 4095 : (km < -4095 ? -4095 : km);
        const int32_t k15 = static_cast<int32_t>(km) * 8;
        k[m - 1] = sat16(k15);
        // For example, km = 2048 (0.5) gives k15 = 16384 and multiplies ratio by 24575/32768,
        // about 0.75.
        ratio = (ratio * (32767 - ((k15 * k15) >> 15))) >> 15;
        if (m > 1) {
            // a_i' = (a_i - k a_(m-i)) / (1 - k^2), in Q24 then back to Q12.
            const int64_t den = int64_t{4096} * 4096 - km * km;
            int64_t next[11];
            for (int i = 1; i < m; ++i) {
                const int64_t numer = b[i] * 4096 - km * b[m - i];
                // numer and den are both Q24, so multiplying by 4096 first leaves a Q12 quotient,
                // clamped to ±2^30.
                int64_t v = (numer * 4096) / den;
                const int64_t limit = int64_t{1} << 30;
                next[i] = v > limit ? limit : (v < -limit ? -limit : v);
            }
            for (int i = 1; i < m; ++i) {
                b[i] = next[i];
            }
        }
    }
    return static_cast<int16_t>(ratio);
}

void lpcSynthesisFilter(const int16_t* a, int16_t* x, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // x[i - k] reaches back to x[-10] for the first outputs, so the ten samples before x must
        // hold the filter history. Each output overwrites its input and serves as history for
        // later samples; 2048 rounds the Q12 shift.
        uint32_t acc = static_cast<uint32_t>(4096 * static_cast<int32_t>(x[i])) + 2048u;
        for (int k = 1; k <= 10; ++k) {
            acc -= static_cast<uint32_t>(static_cast<int32_t>(a[k - 1]) * x[i - k]);
        }
        x[i] = sat16(static_cast<int32_t>(acc) >> 12);
    }
}

}  // namespace melpe
