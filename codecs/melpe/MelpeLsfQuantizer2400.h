#pragma once

#include <cstdint>

// LSF weights from the frame's LPC spectrum (shared by all three rates) and the
// 2400 bit/s four-stage LSF quantiser (7 + 6 + 6 + 6 bits, eight survivors).
namespace melpe {

// w[i] = P(f_i)^0.3 (Q11) with P the LPC power spectrum at LSF f_i; the ninth
// and tenth weights are then scaled by 0.64 and 0.16.
void computeLsfWeights(int16_t* w, const int16_t* lsf, const int16_t* a);

// The four stage tables of 128, 64, 64 and 64 ten-dimensional vectors (offsets
// from the mean in units of four times Q15).
struct LsfCodebook2400 {
    const int16_t (*stage[4])[10];
};

// The codec's own codebook.
const LsfCodebook2400& lsfCodebook2400();

// Quantises the ten LSFs with the weights; writes the four stage indices and
// the quantised LSFs (out may be lsf). Returns the winning distance.
int16_t quantizeLsfMsvq2400(const int16_t* lsf, const int16_t* w, int16_t* out, int16_t* indices);

// The same search in another codebook (the trainer's).
int16_t quantizeLsfMsvq2400(const int16_t* lsf, const int16_t* w, int16_t* out, int16_t* indices,
                            const LsfCodebook2400& codebook);

// The LSFs of four stage indices.
void decodeLsfMsvq2400(int16_t* lsf, const int16_t* indices);

}  // namespace melpe
