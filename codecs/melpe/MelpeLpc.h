#pragma once

#include <cstdint>

// Linear prediction: the windowed autocorrelation, the reflection-coefficient
// recursion that yields the LPC coefficients, bandwidth expansion, the
// conversions between LPC coefficients, line spectral frequencies (LSFs) and
// reflection coefficients, LSF ordering and spacing, and the order-10 all-pole
// synthesis filter. No state; caller-owned arrays.
//
// LPC coefficients are a1..a10 in Q12 of A(z) = 1 + a1 z^-1 + ... + a10 z^-10,
// stored as a[0..9]. LSFs are Q15 fractions of 4000 Hz; reflection
// coefficients Q15.
namespace melpe {

constexpr int16_t kLsfMinimumSpacing = 409;  // about 50 Hz

// Normalised, lag-windowed autocorrelation r[0..p] of 200 samples (p = 10 or
// 16) under the 200-point Hamming window. A silent input gives r0 = 32767 and
// zero higher lags.
void computeAutocorrelation(const int16_t* x, int16_t* r, int16_t p);

// Order-10 LPC coefficients (Q12) from r[0..10]; returns the prediction-error
// energy ratio (Q15).
int16_t levinsonDurbin(const int16_t* r, int16_t* a);

// out[k] = a[k] * gamma^(k+1), each power and product in Q15 with truncation.
void expandBandwidth(const int16_t* in, int16_t* out, int16_t gamma);

// Ten LSFs from the LPC coefficients.
void lpcToLsf(const int16_t* a, int16_t* lsf);

// The five roots, in LSF units, of the symmetric polynomial with the six
// coefficients c[0..5] (c[0] leading, Q10), searched on a 256-point grid. When
// the search does not find exactly five, the roots are 999, 2998, 4997, 6996,
// 8995. Returns the number of roots found.
int findLsfRoots(const int16_t* c, int16_t* roots);

// Sorts the ten LSFs and repairs spacings below d (d = 0 only sorts).
void stabilizeLsf(int16_t* lsf, int16_t d);

// LPC coefficients from the ten LSFs, which are sorted in place first.
void lsfToLpc(int16_t* lsf, int16_t* a);

// Reflection coefficients (Q15) by the step-down recursion; returns the
// prediction-error energy ratio (Q15).
int16_t lpcToReflection(const int16_t* a, int16_t* k);

// All-pole synthesis in place over n samples: y[i] = sat16((4096 x[i] -
// sum a_k y[i-k] + 2048) >> 12); the ten previous outputs are stored just
// before x.
void lpcSynthesisFilter(const int16_t* a, int16_t* x, int16_t n);

}  // namespace melpe
