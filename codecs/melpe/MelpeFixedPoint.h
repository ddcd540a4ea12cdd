#pragma once

#include <cstdint>

// Fixed-point arithmetic of the MELPe vocoder: 16-bit values in Qn (value / 2^n),
// 32-bit accumulators, the scalar functions (normalisation, division, roots,
// logarithms, powers, sine and cosine) and the vector functions the vocoder's
// routines share. Everything here is a pure function of its arguments.
//
// Every function is total: a decoder meets arbitrary values from the network, so
// arguments outside a function's domain give a defined result and never an
// index outside a table. Negative arguments of logarithms, roots and powers count
// as 0, the angle -32768 counts as -32767 and shift counts are clamped to the
// stated ranges. "32-bit wrapping" steps go through unsigned arithmetic, because
// signed overflow is undefined.
namespace melpe {

// ---- Elementary helpers, written out at the call sites of the routines -----

// sat16(v): v clamped to [-32768, 32767].
inline int16_t sat16(int64_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// 16-bit (v): the low 16 bits of v as a signed value.
inline int16_t lo16(int64_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v)));
}

// The low 32 bits of v as a signed value (32-bit wrapping).
inline int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

inline int32_t addWrap(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t subWrap(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t mulWrap(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Arithmetic right shift of a 32-bit value; counts of 31 and more give the sign
// (0 or -1), a negative count shifts left.
int32_t shr32(int32_t v, int n);

// Wrapping left shift of a 32-bit value; counts of 32 and more give 0, a
// negative count shifts right.
inline int32_t shl32(int32_t v, int n) {
    if (n < 0) {
        return shr32(v, n <= -31 ? 31 : -n);
    }
    if (n >= 32) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}

inline int32_t shr32(int32_t v, int n) {
    if (n < 0) {
        return shl32(v, n <= -32 ? 32 : -n);
    }
    return v >> (n > 31 ? 31 : n);
}

// Arithmetic right shift of a 64-bit value, counts clamped to 0..63.
inline int64_t shr64(int64_t v, int n) {
    return v >> (n < 0 ? 0 : (n > 63 ? 63 : n));
}

// Wrapping left shift of a 64-bit value; counts of 64 and more give 0.
inline int64_t shl64(int64_t v, int n) {
    if (n <= 0) {
        return v;
    }
    if (n >= 64) {
        return 0;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(v) << n);
}

// |v| of a 16-bit value with |-32768| taken as 32767.
inline int16_t abs16Sat(int16_t v) {
    return static_cast<int16_t>(v == -32768 ? 32767 : (v < 0 ? -v : v));
}

// ---- Scalar functions ------------------------------------------------------

// Normalisation count: the left shift that brings x into [16384, 32767] or
// [-32768, -16385]; 0 for 0 and -32768, 15 for -1.
int16_t fxNorm16(int16_t x);

// The same for 32 bits: 0 for 0, 31 for -1.
int16_t fxNorm32(int32_t x);

// Q15 quotient floor(32768 * num / den) for 0 <= num < den; 32767 for num = den
// (0 / 0 included); 0 for num < 0, den < 0 or num > den.
int16_t fxDiv16(int16_t num, int16_t den);

// Q15 quotient (num >> s) / den, signed; meaningful when |num >> s| <= |den|.
int16_t fxDiv32(int32_t num, int32_t den, int16_t s);

// Square root of a Q15 value, Q15.
int16_t fxSqrt16(int16_t x);

// log10(x / 2^q) in Q12; -32767 for x <= 0.
int16_t fxLog10(int16_t x, int16_t q);

// log10(x / 2^q) of a 32-bit x in Q11; -32767 for x <= 0.
int16_t fxLog10Long(int32_t x, int16_t q);

// 10^x for x in Q12, result in Qq, saturated at 32767.
int16_t fxPow10(int16_t x, int16_t q);

// Square root of x / 2^q in Qq, through the logarithm.
int16_t fxSqrtByLog(int16_t x, int16_t q);

// Square root of a 32-bit x / 2^q in Qq.
int16_t fxSqrtLongByLog(int32_t x, int16_t q);

// (x / 2^qin)^y in Qqout, y a Q15 exponent.
int16_t fxPowLong(int32_t x, int16_t y, int16_t qin, int16_t qout);

// Sine and cosine of the angle x * pi (x in Q15), Q15.
int16_t fxSin(int16_t x);
int16_t fxCos(int16_t x);

// ---- Vector functions ------------------------------------------------------
// n is the element count; nothing is done (or 0 returned) for n <= 0.

// dst[i] = src[i] in increasing i, one element after the other, so an
// overlapping copy towards higher addresses repeats the source pattern.
void vecCopy16(int16_t* dst, const int16_t* src, int16_t n);
void vecCopy32(int32_t* dst, const int32_t* src, int16_t n);
void vecZero16(int16_t* x, int16_t n);
// x[i] = sat16(x[i] + y[i])
void vecAddSat16(int16_t* x, const int16_t* y, int16_t n);
// out[i] = sat16(a[i] - b[i])
void vecSubSat16(int16_t* out, const int16_t* a, const int16_t* b, int16_t n);
// x[i] >>= 1, x[i] >>= 2
void vecHalve16(int16_t* x, int32_t n);
void vecQuarter16(int16_t* x, int32_t n);
// out[i] = in[i] >> s, s clamped to 0..31
void vecShrCopy16(int16_t* out, const int16_t* in, int32_t s, int32_t n);
// out[i] = sat16(in[i] * 2^s), s clamped to 0..16
void vecShlSatCopy16(int16_t* out, const int16_t* in, int32_t s, int32_t n);
// Right shift for s >= 0 (0 or -1 from s = 15 on), saturating left shift for
// s < 0 (full scale with the input's sign from s = -15 on).
void vecShiftSatCopy16(int16_t* out, const int16_t* in, int16_t s, int16_t n);
// x[i] = 16-bit ((g * x[i]) >> 15): no rounding, no saturation.
void vecScaleQ15(int16_t* x, int16_t g, int16_t n);
// x[i] = sat16((g * x[i]) >> 13)
void vecScaleQ13Sat(int16_t* x, int16_t g, int16_t n);
// Sum of a[i] * b[i] in 32 bits, wrapping, not doubled.
int32_t vecDot32(const int16_t* a, const int16_t* b, int32_t n);
// Twice the wrapping 32-bit dot product, saturated: 0x7FFFFFFE above
// 0x3FFFFFFF before doubling, -2^31 below -2^30.
int32_t vecDotSat(const int16_t* a, const int16_t* b, int16_t n);
// Sum of x[i]^2 in 64 bits.
int64_t vecEnergy64(const int16_t* x, int32_t n);
// Wrapping 32-bit sum of squares, 0x3FFFFFFF when at or above 2^30 (or wrapped
// negative), shifted left by s (wrapping, s clamped to 0..31).
int32_t vecEnergyShl(const int16_t* x, int16_t n, int32_t s);
// Largest absolute value (|-32768| = 32768).
int32_t vecMaxAbs16(const int16_t* x, int32_t n);
// Largest absolute value, and the sum of the absolute values into *sum.
int32_t vecMaxAbsSum16(const int16_t* x, int32_t* sum, int32_t n);
// Sum of the absolute values, -32768 counting as 32767.
int32_t vecSumAbsSat16(const int16_t* x, int32_t n);

}  // namespace melpe
