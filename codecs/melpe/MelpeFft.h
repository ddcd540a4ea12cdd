#pragma once

#include <cstdint>

// The 256-point complex FFT in 16-bit fixed point with block floating point
// (also used as a 512-point real FFT and, by the noise pre-processor, as a
// forward and inverse transform), and the harmonic magnitude analysis of the
// Fourier-magnitude step. Buffers are 512 values read as 256 complex values,
// real part first; everything works in place.
namespace melpe {

// Forward DFT of the 256 complex values, scaled down by 2^count; returns count.
int16_t complexFft256(int16_t* buffer);

// complexFft256; for a negative direction the result's elements 1..255 are then
// reversed, which makes it an inverse transform (without the 1/256 factor).
int16_t complexFft256Ex(int16_t* buffer, int16_t direction);

// Spectrum of 512 real samples: element k (0..255) is bin k, element 0 holds
// the DC value with imaginary part 0. The scale is not reported.
void realFft512(int16_t* buffer);

// Magnitudes (Q13) of the first count (10) harmonics of a pitch (Q7) in a
// windowed residual of 200 samples, normalised to an RMS of 1.0; harmonics
// beyond the measurable ones stay 8192.
void computeHarmonicMagnitudes(const int16_t* residual, int16_t* magnitudes, int16_t pitch, int16_t count);

}  // namespace melpe
