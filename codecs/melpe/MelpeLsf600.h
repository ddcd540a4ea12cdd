#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 600 bit/s LSF quantiser: each frame pair's twenty LSFs (pair A = frames
// 1-2, pair B = frames 3-4) as one vector, coded with the multistage codebook
// set of the pair's voicing class and allocation flag, searched with eight
// survivors; and the decoder of a pair.
namespace melpe {

// One codebook set: a mean (Q15) and its stages (stage 1 in units of four
// times Q15, later stages sixteen times).
struct LsfSet600 {
    const int16_t* mean;            // 20
    const int16_t (*stage[4])[20];  // stage tables
    int16_t size[4];                // vectors per stage (0: no such stage)
};

// The eleven sets: class 0 (64/16/16/16; flag 1 uses its first three stages)
// and, for classes 1-5, flag 0 (128/32/16) and flag 1 (64/32/16).
struct LsfCodebooks600 {
    LsfSet600 class0;
    LsfSet600 voiced[5][2];  // [class - 1][flag]
};

// The codec's own sets.
const LsfCodebooks600& lsfCodebooks600();

// Writes the pair's stage count and widths; returns its set.
const LsfSet600& selectLsfCodebooks600(int pair, MelpeQuantIndices& q, const LsfCodebooks600& books);
// Stage indices of one pair vector (20 LSFs, Q15) with its weights.
void quantizeLsfPair600(const int16_t* x, int pair, MelpeQuantIndices& q, const int16_t* w,
                        const LsfCodebooks600& books);
// Both pairs of the four frames: weights from each frame's LSFs and LPC
// coefficients (Q12), each frame's scaled down by its own shift.
void quantizeLsf600(const MelpeFrameParams* frames, MelpeQuantIndices& q, const int16_t (*lpc)[10],
                    const LsfCodebooks600& books);
// The pair's twenty LSFs from its stage indices.
void decodeLsfPair600(int16_t* out, int pair, MelpeQuantIndices& q, const LsfCodebooks600& books);
// Heap sort of keys[0..n-1] ascending, each carrying two 32-bit companions.
void heapSortCandidates(int16_t* keys, int32_t* first, int32_t* second, int16_t n);
// The shift that brings a frame's ten weights to at most 4096.
int16_t weightShift600(const int16_t* w);

}  // namespace melpe
