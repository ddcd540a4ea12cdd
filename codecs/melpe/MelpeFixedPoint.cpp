/*
 * Implements the scalar fixed-point functions and the vector helpers declared in the header.
 * Normalisation counts come from a count of leading zeros. Division reduces to a 15-bit floor
 * quotient; the 32-bit form first scales its denominator down to 15 bits. Logarithms normalise the
 * argument to an 8-bit table index plus a fraction and add one octave step per shift. Powers split
 * a Q12 exponent into a decade and a table-interpolated mantissa, and the log-based roots and
 * powers pass through both. Sine and cosine fold the angle into the first quarter turn and
 * interpolate a table.
 */
#include "codecs/melpe/MelpeFixedPoint.h"

#include "codecs/melpe/MelpeTables.h"

namespace melpe {

// Counts on the magnitude, using the one's complement for negatives, so -2^k normalises like 2^k -
// 1. 0 and -1 are answered first because both would leave m zero, where __builtin_clz is
// undefined.
int16_t fxNorm16(int16_t x) {
    if (x == 0) {
        return 0;
    }
    if (x == -1) {
        return 15;
    }
    const uint32_t m = static_cast<uint32_t>(x < 0 ? ~x : x) & 0x7FFFu;
    // m fits in 15 bits, so its 32-bit leading-zero count is at least 17. Example x = 1: 31 - 17 =
    // 14, and 1 << 14 = 16384.
    return static_cast<int16_t>(__builtin_clz(m) - 17);
}

// Same scheme over 31 magnitude bits: INT32_MIN gives ~x = INT32_MAX, clz 1, count 0.
int16_t fxNorm32(int32_t x) {
    if (x == 0) {
        return 0;
    }
    if (x == -1) {
        return 31;
    }
    const uint32_t m = static_cast<uint32_t>(x < 0 ? ~x : x);
    return static_cast<int16_t>(__builtin_clz(m) - 1);
}

// Outside 0 <= num <= den the result is 0. num == den, including 0 / 0, is answered before the
// division, so den is nonzero whenever the division runs. Example 1 / 3: 32768 / 3 = 10922.
int16_t fxDiv16(int16_t num, int16_t den) {
    if (num < 0 || den < 0 || num > den) {
        return 0;
    }
    if (num == den) {
        return 32767;
    }
    // The restoring division with 15 quotient bits is exactly this floor.
    return static_cast<int16_t>((static_cast<int32_t>(num) << 15) / den);
}

int16_t fxDiv32(int32_t num, int32_t den, int16_t s) {
    const bool negative = (num < 0) != (den < 0);
    // Negative counts are treated as 0, and shr32 clamps counts above 31. The shifted magnitude is
    // therefore at most 2^31 and fits a uint32 even for INT32_MIN.
    const int64_t shifted = shr32(num, s < 0 ? 0 : s);
    uint32_t a = static_cast<uint32_t>(shifted < 0 ? -shifted : shifted);
    // Going through int64 keeps the magnitude of INT32_MIN representable.
    uint32_t d = static_cast<uint32_t>(den < 0 ? -static_cast<int64_t>(den) : den);
    int k = 0;
    // den is halved until it fits 15 bits, and a is shifted by the same k, which keeps the ratio.
    // Example num = 3 << 20, den = 1 << 22, s = 1: a = 3 << 19, k = 8, d = 16384, a >> 8 = 6144,
    // quotient 6144 * 32768 / 16384 = 12288. A zero den gives 32767 for a zero numerator and 0
    // otherwise.
    while (d > 32767) {
        d >>= 1;
        ++k;
    }
    const int16_t q = fxDiv16(lo16(a >> k), static_cast<int16_t>(d));
    return static_cast<int16_t>(negative ? -q : q);
}

int16_t fxSqrt16(int16_t x) {
    if (x <= 0) {
        return 0;
    }
    // x is widened to 32 bits and normalised by a shift n. The root of the normalised value comes
    // from a fixed polynomial in u, the offset of y = L / 2 below 2^30. Every step wraps in 32
    // bits.
    int32_t L = static_cast<int32_t>(x) * 65536;
    const int n = fxNorm32(L);
    L = shl32(L, n);
    // A root halves the exponent, so only h = n / 2 is undone at the end. Example: x = 16384 gives
    // L = 2^30, n = 0, h = 0; x = 8192 gives n = 1, h = 0 and takes the odd correction below.
    const int h = n >> 1;
    const int32_t y = L >> 1;
    const int32_t u = subWrap(y, 1 << 30) >> 16;
    const int32_t a = mulWrap(u, u);
    const int32_t u2 = lo16(a >> 15);
    const int32_t b = mulWrap(-2, a);
    const int32_t s = b >> 16;
    const int32_t v = mulWrap(mulWrap(2, s), s) >> 16;
    const int32_t w = lo16(mulWrap(v, u) >> 15);
    int32_t t = subWrap(y, a);
    t = addWrap(t, 1 << 30);
    t = subWrap(t, mulWrap(40960, v));
    t = addWrap(t, mulWrap(57344, w));
    t = addWrap(t, mulWrap(u, u2));
    t = addWrap(t, 32768);
    // An odd n leaves half a shift that h does not undo; the Q15 factor 23170 applied to the upper
    // half of t makes it up.
    if (n & 1) {
        t = addWrap(mulWrap(mulWrap(t >> 16, 23170), 2), 32768);
    }
    // The root sits in the upper 16 bits of t, so >> 16 after >> h gives the Q15 result;
    // fxSqrt16(16384) yields 23188.
    return lo16((t >> h) >> 16);
}

int16_t fxLog10(int16_t x, int16_t q) {
    if (x <= 0) {
        return -32767;
    }
    // v is shifted left until bit 7 is set, taking one octave off d per shift. This keeps x / 2^q
    // = (v / 128) * 2^d at every step. Example fxLog10(100, 0): one shift gives v = 200, d = 6, i
    // = 1, f = 72.
    int32_t v = x;
    int32_t d = 7 - q;
    while ((v >> 7) == 0) {
        v <<= 1;
        --d;
    }
    const int32_t i = v >> 7;  // 1..255
    const int32_t f = v & 127;
    // kLogTable is read at i - 1 and i with i up to 255, so it must hold at least 256 entries. It
    // is on the Q13 scale, since lo >> 1 is the Q12 base term, and f / 128 interpolates between
    // the two entries.
    const int32_t lo = kLogTable[i - 1];
    const int32_t hi = kLogTable[i];
    // Each unit of d is one octave, 1233 in Q12, and the sum is kept to its low 16 bits. Example
    // fxLog10(1, 0): seven shifts give v = 128, d = 0, i = 1, f = 0.
    return lo16(d * 1233 + ((f * (hi - lo)) >> 8) + (lo >> 1));
}

int16_t fxLog10Long(int32_t x, int16_t q) {
    if (x <= 0) {
        return -32767;
    }
    // The same search with a 23-bit fraction: x / 2^q = (v / 2^23) * 2^d, and i = v >> 23 reaches
    // at most 255 for a positive int32.
    int32_t v = x;
    int32_t d = 23 - q;
    while ((v >> 23) == 0) {
        v <<= 1;
        --d;
    }
    const int32_t i = v >> 23;  // 1..255
    const int64_t f = v & 0x7FFFFF;
    const int32_t lo = kLogTable[i - 1];
    const int32_t hi = kLogTable[i];
    // f * 128 is the fraction on a 2^30 scale, so the product >> 32 is a quarter of that fraction
    // of the Q13 table step, matching lo >> 2 in Q11.
    const int64_t mid = (f * 128 * (hi - lo)) >> 32;
    // (d * 2466) >> 2 is d times 616.5, one octave in Q11; fxLog10Long(1 << 19, 19) gives 0.
    return lo16(((static_cast<int64_t>(d) * 2466) >> 2) + mid + (lo >> 2));
}

namespace {

// Steps 2-5 of fxPow10 for an integer part i in -4..4.
int16_t pow10Core(int16_t x, int16_t q, int32_t i) {
    // Bits 4..11 of the Q12 exponent index kPowTable, which is read at j + 1 up to 256, and the
    // low 4 bits interpolate. Only the fraction of x is used here; the decade i is passed
    // separately.
    const int32_t j = (x >> 4) & 255;
    const int32_t f = x & 15;
    const int32_t p0 = kPowTable[j];
    const int32_t p1 = kPowTable[j + 1];
    const int32_t m = lo16(p0 + ((f * (p1 - p0)) >> 4));
    // kDecadeScale and kDecadeShift are indexed by i + 4, which is 0..8 for decades -4..4. For i
    // >= 0 the result is r = v >> (12 - q); negative decades add their own extra shift.
    const int64_t v = static_cast<int64_t>(kDecadeScale[i + 4]) * m * 2;
    int32_t e = 12 - q;
    if (i < 0) {
        e += kDecadeShift[i + 4];
    }
    int64_t r;
    if (e >= 0) {
        r = shr64(v, e);
    } else {
        // Only reached with unusual Q formats; anything that does not fit
        // saturates rather than wrapping.
        r = (-e >= 31) ? INT64_MAX : v * (int64_t{1} << -e);  // v is positive
    }
    // For i >= 0, any r outside 0..32767 gives 32767. Example fxPow10(4096, 8): i = 1, j = 0, f =
    // 0, and the result 2560 is 10 in Q8; fxPow10(0, 15) saturates 1.0 to 32767.
    if (i >= 0) {
        return static_cast<int16_t>((r >= 0 && r <= 32767) ? r : 32767);
    }
    return sat16(r);
}

}  // namespace

int16_t fxPow10(int16_t x, int16_t q) {
    // i is the floored integer part of the Q12 exponent, in -8..7. Values of -5 and below give 0
    // and values of 5 and above give 32767 before pow10Core is called, because its tables cover
    // only -4..4. Example -4096 floors to -1 and gives 3276 in Q15.
    const int32_t i = x >> 12;
    if (i < -4) {
        return 0;
    }
    if (i > 4) {
        return 32767;
    }
    return pow10Core(x, q, i);
}

int16_t fxSqrtByLog(int16_t x, int16_t q) {
    if (x <= 0) {
        return 0;
    }
    // Halving the Q12 logarithm takes the root. Example fxSqrtByLog(20480, 7): 20480 / 2^7 = 160,
    // whose root 12.65 is about 1619 in Q7; the call gives 1618.
    const int16_t y = static_cast<int16_t>(fxLog10(x, q) >> 1);
    // y >> 12 always lies in -4..3, so the range test of fxPow10 is not made.
    return pow10Core(y, q, y >> 12);
}

int16_t fxSqrtLongByLog(int32_t x, int16_t q) {
    if (x <= 0) {
        return 0;
    }
    // The Q11 logarithm read as a Q12 value is half the logarithm.
    return fxPow10(fxLog10Long(x, q), q);
}

int16_t fxPowLong(int32_t x, int16_t y, int16_t qin, int16_t qout) {
    if (x <= 0) {
        return 0;
    }
    const int32_t L = fxLog10Long(x, qin);
    // A Q15 y times a Q11 L is Q26, so >> 14 yields the Q12 exponent fxPow10 expects. Example x =
    // 2^19, qin = 19: the value 1 has logarithm 0, t = 0, and 10^0 in Q11 is 2048.
    const int16_t t = lo16((static_cast<int32_t>(y) * L) >> 14);
    return fxPow10(t, qout);
}

int16_t fxSin(int16_t x) {
    // Mapping -32768 to -32767 keeps the negation in range; since sine is odd, the sign is put
    // back at the end.
    int32_t v = (x == -32768) ? -32767 : x;
    const bool negative = v < 0;
    if (negative) {
        v = -v;
    }
    // Angles above 16384 (pi / 2) fold onto the first quarter as 32767 - v.
    if (v > 16384) {
        v = 32767 - v;
    }
    const int32_t i = v >> 7;
    // v >> 7 reaches 128 only for v = 16384, where the peak is returned directly. Otherwise
    // kSinTable is read at i and i + 1, up to 128, and the low 7 bits interpolate.
    if (i == 128) {
        return static_cast<int16_t>(negative ? -32767 : 32767);
    }
    const int32_t f = v & 127;
    const int32_t r = kSinTable[i] + ((f * (kSinTable[i + 1] - kSinTable[i])) >> 7);
    return static_cast<int16_t>(negative ? -r : r);
}

int16_t fxCos(int16_t x) {
    // Cosine is even, so only |x| is used, with -32768 taken as 32767.
    int32_t v = (x == -32768) ? 32767 : (x < 0 ? -x : x);
    bool flip = false;
    // Past pi / 2 the angle folds to 32767 - v and the sign flips. fxCos(32767) therefore reads
    // kCosTable[0] and returns -32767.
    if (v > 16384) {
        v = 32767 - v;
        flip = true;
    }
    const int32_t i = v >> 7;
    // Only v = 16384 reaches i = 128, where the cosine is 0.
    if (i == 128) {
        return 0;
    }
    const int32_t f = v & 127;
    const int32_t r = kCosTable[i] + ((f * (kCosTable[i + 1] - kCosTable[i])) >> 7);
    return static_cast<int16_t>(flip ? -r : r);
}

void vecCopy16(int16_t* dst, const int16_t* src, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void vecCopy32(int32_t* dst, const int32_t* src, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

void vecZero16(int16_t* x, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x[i] = 0;
    }
}

void vecAddSat16(int16_t* x, const int16_t* y, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x[i] = sat16(static_cast<int32_t>(x[i]) + y[i]);
    }
}

void vecSubSat16(int16_t* out, const int16_t* a, const int16_t* b, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        out[i] = sat16(static_cast<int32_t>(a[i]) - b[i]);
    }
}

void vecHalve16(int16_t* x, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x[i] = static_cast<int16_t>(x[i] >> 1);
    }
}

void vecQuarter16(int16_t* x, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x[i] = static_cast<int16_t>(x[i] >> 2);
    }
}

void vecShrCopy16(int16_t* out, const int16_t* in, int32_t s, int32_t n) {
    const int sh = s < 0 ? 0 : (s > 31 ? 31 : s);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = static_cast<int16_t>(static_cast<int32_t>(in[i]) >> sh);
    }
}

void vecShlSatCopy16(int16_t* out, const int16_t* in, int32_t s, int32_t n) {
    const int sh = s < 0 ? 0 : (s > 16 ? 16 : s);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = sat16(static_cast<int64_t>(in[i]) * (int64_t{1} << sh));
    }
}

void vecShiftSatCopy16(int16_t* out, const int16_t* in, int16_t s, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t v = in[i];
        // From s = 15 on, the shift is held at 15, leaving only the sign, 0 or -1. Down to s = -14
        // the left shift saturates in 64 bits. Below that, any nonzero input already reaches full
        // scale.
        if (s >= 15) {
            out[i] = static_cast<int16_t>(v >> 15);
        } else if (s >= 0) {
            out[i] = static_cast<int16_t>(v >> s);
        } else if (s >= -14) {
            out[i] = sat16(static_cast<int64_t>(v) * (int64_t{1} << -s));
        } else {
            out[i] = static_cast<int16_t>(v > 0 ? 32767 : (v < 0 ? -32768 : 0));
        }
    }
}

void vecScaleQ15(int16_t* x, int16_t g, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // The product is floored by >> 15, so -3 * 16384 gives -2. -32768 * -32768 >> 15 = 32768,
        // which wraps to -32768.
        x[i] = lo16((static_cast<int32_t>(g) * x[i]) >> 15);
    }
}

void vecScaleQ13Sat(int16_t* x, int16_t g, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        x[i] = sat16((static_cast<int32_t>(g) * x[i]) >> 13);
    }
}

int32_t vecDot32(const int16_t* a, const int16_t* b, int32_t n) {
    // Accumulating in uint32 wraps in 32 bits without signed overflow.
    uint32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        sum += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
    }
    return static_cast<int32_t>(sum);
}

int32_t vecDotSat(const int16_t* a, const int16_t* b, int16_t n) {
    const int32_t e = vecDot32(a, b, n);
    // Above 0x3FFFFFFF the doubling would pass INT32_MAX. 32767^2 = 1073676289 still doubles to
    // 2147352578.
    if (e > 0x3FFFFFFF) {
        return 0x7FFFFFFE;
    }
    if (e < -(1 << 30)) {
        return INT32_MIN;
    }
    return 2 * e;
}

int64_t vecEnergy64(const int16_t* x, int32_t n) {
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Each square is at most 2^30, so it fits an int32 before joining the 64-bit sum.
        sum += static_cast<int32_t>(x[i]) * x[i];
    }
    return sum;
}

int32_t vecEnergyShl(const int16_t* x, int16_t n, int32_t s) {
    int32_t e = vecDot32(x, x, n);
    // A sum that wrapped negative is capped as well, so the shift always starts from a value below
    // 2^30.
    if (e >= (1 << 30) || e < 0) {
        e = 0x3FFFFFFF;
    }
    return shl32(e, s < 0 ? 0 : (s > 31 ? 31 : s));
}

int32_t vecMaxAbs16(const int16_t* x, int32_t n) {
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Taken in int32, |-32768| is 32768.
        const int32_t a = x[i] < 0 ? -static_cast<int32_t>(x[i]) : x[i];
        if (a > m) {
            m = a;
        }
    }
    return m;
}

int32_t vecMaxAbsSum16(const int16_t* x, int32_t* sum, int32_t n) {
    int32_t m = 0;
    // The sum runs in uint32 and wraps. For n <= 0, *sum is set to 0 and 0 is returned.
    uint32_t s = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t a = x[i] < 0 ? -static_cast<int32_t>(x[i]) : x[i];
        s += static_cast<uint32_t>(a);
        if (a > m) {
            m = a;
        }
    }
    *sum = static_cast<int32_t>(s);
    return m;
}

int32_t vecSumAbsSat16(const int16_t* x, int32_t n) {
    uint32_t s = 0;
    for (int32_t i = 0; i < n; ++i) {
        // abs16Sat counts -32768 as 32767, so two samples of -32768 sum to 65534.
        s += static_cast<uint32_t>(abs16Sat(x[i]));
    }
    return static_cast<int32_t>(s);
}

}  // namespace melpe
