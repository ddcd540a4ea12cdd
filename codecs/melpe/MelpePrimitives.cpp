/*
 * Implements the shared fixed-point helpers: element-wise loops over int16 vectors, the
 * Park–Miller generator and the filters, whose memories are passed in and written back after each
 * call. The order-10, two-tap and 65-tap filters run from the last sample down, so they can work
 * in place over history the caller puts before the pointer.
 */
#include "codecs/melpe/MelpePrimitives.h"

#include "codecs/melpe/MelpeFixedPoint.h"

namespace melpe {

void fillVector(int16_t* v, int16_t value, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        v[i] = value;
    }
}

void interpolateVectors(const int16_t* a, const int16_t* b, int16_t* out, int16_t w, int16_t n) {
    // The end weights copy their vector exactly; the blend of the products
    // below would take one unit off every positive element.
    if (w == 0 || w == 32767) {
        vecCopy16(out, w == 0 ? a : b, n);
        return;
    }
    const int32_t wa = 32767 - static_cast<int32_t>(w);
    for (int32_t i = 0; i < n; ++i) {
        // Both products fit in 32 bits (|wa| <= 65535, |a| <= 32768).
        out[i] = lo16(((static_cast<int32_t>(w) * b[i]) >> 15) + ((a[i] * wa) >> 15));
    }
}

void multiplyVectors(const int16_t* w, const int16_t* x, int16_t* out, int16_t n) {
    for (int32_t i = 0; i < n; ++i) {
        out[i] = lo16((static_cast<int32_t>(x[i]) * w[i]) >> 15);
    }
}

// The weights are Q14, so 16384 leaves a magnitude unchanged.
void weightMagnitudes(const int16_t* m, const int16_t* w, int16_t* out) {
    for (int i = 0; i < 10; ++i) {
        out[i] = lo16((static_cast<int32_t>(m[i]) * w[i]) >> 14);
    }
}

// a is weighted by 32767 - c, so c = 0 gives 32767 * 1000 >> 15 = 999 for a = 1000, not a itself.
int16_t blendQ15(int16_t a, int16_t b, int16_t c) {
    const int32_t ca = 32767 - static_cast<int32_t>(c);
    return lo16(((ca * a) >> 15) + ((static_cast<int32_t>(b) * c) >> 15));
}

// lo and hi order x and y, and z falls below, between or above them; (5, 1, 3) returns 3.
int16_t median3(int16_t x, int16_t y, int16_t z) {
    const int16_t lo = x < y ? x : y;
    const int16_t hi = x < y ? y : x;
    if (z < lo) {
        return lo;
    }
    if (z < hi) {
        return z;
    }
    return hi;
}

void removeMean(const int16_t* x, int16_t* out, int16_t n) {
    if (n <= 0) {
        return;
    }
    // The sum wraps in unsigned arithmetic and is read back as signed, so it is exact while the
    // true sum fits in 32 bits.
    uint32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        sum += static_cast<uint32_t>(static_cast<int32_t>(x[i]));
    }
    const int32_t S = static_cast<int32_t>(sum);
    const int k = fxNorm16(n);
    // inv is 2^(14-k)/n in Q15. Shifting S down by 15 - k and doubling cancels the 2^(14-k), so
    // mean2 is S/n, truncated at each step.
    const int32_t inv = fxDiv16(static_cast<int16_t>(1 << (14 - k)), n);
    const int64_t mean2 = 2 * ((static_cast<int64_t>(S >> (15 - k)) * inv) >> 15);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = sat16(x[i] - mean2);
    }
}

int16_t randomNext(uint32_t& seed) {
    // A zero seed stays zero. The remainder is below 2^31 - 1, so the shift by 16 yields 0..32767.
    seed = static_cast<uint32_t>((uint64_t{16807} * seed) % 0x7FFFFFFFu);
    return static_cast<int16_t>(seed >> 16);
}

void randomVector(uint32_t& seed, int16_t* out, int16_t a) {
    if (a < 0) {
        return;
    }
    // Example: a = 10 writes out[0..5], each (10 * r) >> 15 with r at most 32767, hence 0..9; a =
    // 0 writes a single 0.
    for (int32_t k = 0; k <= a / 2; ++k) {
        const int32_t r = randomNext(seed);
        out[k] = static_cast<int16_t>((static_cast<int32_t>(a) * r) >> 15);
    }
}

void filterBiquad(int16_t* x, const int16_t* coef, BiquadMemory& mem, int16_t n) {
    // coef[3] is never read. The coefficients are Q13 and both feedback terms are added, so the
    // tables carry their signs.
    const int32_t b0 = coef[0], b1 = coef[1], b2 = coef[2], f1 = coef[4], f2 = coef[5];
    int32_t x2 = mem.x2, x1 = mem.x1, y2 = mem.y2, y1 = mem.y1;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t in = x[i];
        uint32_t acc = static_cast<uint32_t>(b0 * in) + static_cast<uint32_t>(b1 * x1) +
                       static_cast<uint32_t>(b2 * x2) + static_cast<uint32_t>(f1 * y1) +
                       static_cast<uint32_t>(f2 * y2) + 4096u;
        const int16_t y = sat16(static_cast<int32_t>(acc) >> 13);
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        x[i] = y;
    }
    mem.x2 = static_cast<int16_t>(x2);
    mem.x1 = static_cast<int16_t>(x1);
    mem.y2 = static_cast<int16_t>(y2);
    mem.y1 = static_cast<int16_t>(y1);
}

void filterSectionLong(int16_t* x, const int16_t* coef, SectionLongMemory& mem) {
    const int32_t b0 = coef[0], b1 = coef[1], b2 = coef[2];
    const int64_t f1 = coef[4], f2 = coef[5];
    int32_t x2 = mem.x2, x1 = mem.x1;
    int32_t y2 = mem.y2, y1 = mem.y1;
    for (int i = 0; i < 180; ++i) {
        const int32_t in = x[i] & ~1;
        // floor((f1 Y[n-1] + f2 Y[n-2]) / 8192) with 64-bit products.
        const int64_t fb = (f1 * y1 + f2 * y2) >> 13;
        const uint32_t acc = static_cast<uint32_t>(b0 * in) + static_cast<uint32_t>(b1 * x1) +
                             static_cast<uint32_t>(b2 * x2) + static_cast<uint32_t>(static_cast<uint64_t>(fb));
        const int32_t y = static_cast<int32_t>(acc);
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        x[i] = sat16((static_cast<int64_t>(y) + 4096) >> 13);
    }
    mem.x2 = static_cast<int16_t>(x2);
    mem.x1 = static_cast<int16_t>(x1);
    mem.y2 = y2;
    mem.y1 = y1;
}

void lpcAnalysisFilter(const int16_t* x, const int16_t* a, int16_t* out, int16_t n) {
    for (int32_t i = n - 1; i >= 0; --i) {
        // 4096 is A(z)'s leading 1.0 in Q12 and 2048 rounds the shift. x[i-1..i-10] are still
        // unfiltered here because lower indices are written later.
        uint32_t acc = static_cast<uint32_t>(4096 * static_cast<int32_t>(x[i])) + 2048u;
        for (int k = 1; k <= 10; ++k) {
            acc += static_cast<uint32_t>(static_cast<int32_t>(a[k - 1]) * x[i - k]);
        }
        out[i] = sat16(static_cast<int32_t>(acc) >> 12);
    }
}

void filterTilt(int16_t* x, int16_t c0, int16_t c1, int16_t n) {
    // Going down keeps x[i-1] an input sample when it is read; 16384 rounds the Q15 shift.
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint32_t acc = static_cast<uint32_t>(static_cast<int32_t>(c0) * x[i]) +
                             static_cast<uint32_t>(static_cast<int32_t>(c1) * x[i - 1]) + 16384u;
        x[i] = sat16(static_cast<int32_t>(acc) >> 15);
    }
}

void filterDispersion(int16_t* x, const int16_t* h, int16_t n) {
    for (int32_t i = n - 1; i >= 0; --i) {
        // p[k] is x[i - 64 + k], so every sample read is still an unfiltered input; 16384 rounds
        // the Q15 sum.
        const int16_t* p = x + i - 64;
        uint32_t acc = 16384u;
        for (int k = 0; k <= 64; ++k) {
            acc += static_cast<uint32_t>(static_cast<int32_t>(h[k]) * p[k]);
        }
        x[i] = sat16(static_cast<int32_t>(acc) >> 15);
    }
}

}  // namespace melpe
