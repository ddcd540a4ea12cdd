#pragma once

#include <cstdint>

// The excitation of one pitch period, built in the frequency domain: harmonics
// below a voiced cut-off get the Fourier magnitudes and a single pulse's
// phases, harmonics above it attenuated magnitudes and random phases, with a
// blend band between; an inverse DFT of one period gives the samples.
namespace melpe {

// The cut-off (Hz times 8) of a frame's band voicing; a frame with band 1
// voiced also has its strengths rewritten to 0 or 16384.
void computeVoicedCutoff(int16_t* strengths, int16_t& cutoff);

// One period of N samples (Q15) from N harmonic magnitudes (Q13, element 0 the
// DC term; modified), the cut-off and the decoder's random seed.
void generateMixedExcitation(uint32_t& seed, int16_t* magnitudes, int16_t* out, int16_t cutoff, int16_t n);

// Inverse DFT of one period: magnitudes (scaled in place) and phases (units of
// 2 pi / N) of harmonics 0 .. N/2 into N samples.
void magnitudesToPulse(int16_t* magnitudes, const int16_t* phases, int16_t* out, int16_t n);

}  // namespace melpe
