#pragma once

#include <cstdint>

// Small 16-bit building blocks shared by the vocoder's analysis and synthesis:
// vector fill, blend and products, median of three, mean removal, the decoder's
// pseudo-random source, the two forms of second-order section, the order-10
// LPC inverse filter, the two-tap tilt filter and the 65-tap pulse dispersion
// filter. Nothing here keeps state: filter memories and the random seed live in
// the caller's encoder or decoder state. Counts are signed 16-bit and a count of
// 0 or less does nothing. Sums of products accumulate in 32 bits, wrapping.
namespace melpe {

// Memory of filterBiquad: x[n-2], x[n-1], y[n-2], y[n-1].
struct BiquadMemory {
    int16_t x2, x1, y2, y1;
};

// Memory of filterSectionLong: the masked inputs x[n-2], x[n-1] and the
// unrounded outputs scaled by 8192, Y[n-2], Y[n-1].
struct SectionLongMemory {
    int16_t x2, x1;
    int32_t y2, y1;
};

void fillVector(int16_t* v, int16_t value, int16_t n);

// out[i] = (w * b[i] >> 15) + (a[i] * (32767 - w) >> 15), truncated to 16 bits.
void interpolateVectors(const int16_t* a, const int16_t* b, int16_t* out, int16_t w, int16_t n);

// out[i] = 16-bit ((x[i] * w[i]) >> 15)
void multiplyVectors(const int16_t* w, const int16_t* x, int16_t* out, int16_t n);

// out[i] = 16-bit ((m[i] * w[i]) >> 14), i = 0..9
void weightMagnitudes(const int16_t* m, const int16_t* w, int16_t* out);

// ((32767 - c) * a >> 15) + (b * c >> 15), truncated to 16 bits.
int16_t blendQ15(int16_t a, int16_t b, int16_t c);

int16_t median3(int16_t x, int16_t y, int16_t z);

// out[i] = x[i] minus the mean of the n samples (saturated); out may be x.
void removeMean(const int16_t* x, int16_t* out, int16_t n);

// Minimal standard generator: seed = 16807 * seed mod (2^31 - 1); returns the
// new seed >> 16 (0..32767).
int16_t randomNext(uint32_t& seed);

// For a >= 0 writes a/2 + 1 values in 0..a-1 (advancing the seed once each);
// for a < 0 writes nothing and leaves the seed alone.
void randomVector(uint32_t& seed, int16_t* out, int16_t a);

// One second-order section over n samples in place; the memory keeps the
// saturated outputs.
void filterBiquad(int16_t* x, const int16_t* coef, BiquadMemory& mem, int16_t n);

// One second-order section over exactly 180 samples in place, with 32-bit
// output accumulators; each input's least significant bit is ignored.
void filterSectionLong(int16_t* x, const int16_t* coef, SectionLongMemory& mem);

// Prediction residual with A(z) = 1 + a[0] z^-1 + ... + a[9] z^-10 (Q12); reads
// the ten samples before x. Runs from the last sample down, so out may be x.
void lpcAnalysisFilter(const int16_t* x, const int16_t* a, int16_t* out, int16_t n);

// x[i] = sat16((c0 x[i] + c1 x[i-1] + 16384) >> 15) from the last sample down;
// reads x[-1].
void filterTilt(int16_t* x, int16_t c0, int16_t c1, int16_t n);

// 65-tap FIR in place from the last sample down: h[64] multiplies the current
// sample, h[0] the one 64 before it; reads the 64 samples before x.
void filterDispersion(int16_t* x, const int16_t* h, int16_t n);

}  // namespace melpe
