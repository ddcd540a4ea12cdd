#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 2400 bit/s parameter quantisation of one analysed frame (LSFs, pitch,
// gains, jitter, band-pass voicing, Fourier magnitudes), the gain quantiser and
// its decoder, the band-pass voicing quantiser and decoder that all three rates
// use, and the Fourier magnitude codebook search.
namespace melpe {

struct MelpeEncoderState;

// Quantises the analysed frame in place into q: p becomes the quantised
// record. s is the frame's analysis base in the history, lpc its LPC
// coefficients.
void quantizeFrame2400(MelpeEncoderState& st, MelpeFrameParams& p, const int16_t* lpc, const int16_t* s,
                       MelpeQuantIndices& q);

// Step 6 before the codebook: the ten magnitudes of a voiced frame's residual
// (quantised LSFs and pitch, 200 samples from s + 150, residual window) or 8192
// for an unvoiced one, times the encoder weights.
void measureFourierMagnitudes2400(const MelpeFrameParams& p, const int16_t* s, int16_t* weighted);

// The same without the weights.
void measureHarmonicMagnitudes(const MelpeFrameParams& p, const int16_t* s, int16_t* magnitudes);

// Returns 1 (unvoiced; all strengths and the index 0) when band 1 is below 0.6,
// else binarises the n strengths and builds the index (band 2 in bit n-2 .. band
// n in bit 0; the value 1 becomes 0) and returns 0.
int16_t quantizeBandpassVoicing(int16_t* strengths, int16_t& index, int n = 5);

// Strengths of an index: all 0 when unvoiced, else band 1 and the index bits.
void decodeBandpassVoicing(int16_t* strengths, int16_t index, int16_t unvoiced, int n = 5);

// gains[0], gains[1]: the half-frame gains (dB Q8), quantised in place into
// indices[0] (3 bits) and indices[1] (5 bits); previous is the remembered
// second gain.
void quantizeGains2400(int16_t& previous, int16_t* gains, int16_t* indices);

// The two gains of the indices; previous and repeat are the decoder's remembered
// second gain and repeat flag.
void decodeGains2400(int16_t& previous, int16_t& repeat, int16_t* gains, const int16_t* indices);

// Index of the nearest codevector of the 256-entry Fourier codebook to the ten
// weighted magnitudes; copies it to out (which may be x) and returns its
// squared distance.
int32_t quantizeFourierMagnitudes2400(const int16_t* x, int16_t* out, int16_t& index);

// The same search in another 256-entry codebook (the trainer's).
int32_t quantizeFourierMagnitudes2400(const int16_t* x, int16_t* out, int16_t& index, const int16_t (*codebook)[10]);

}  // namespace melpe
