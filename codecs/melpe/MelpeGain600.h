#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 600 bit/s gain quantiser: the eight gains of a superframe (two per
// frame, frame 1 first) as one vector, by the mode's codebook set: two stages
// searched with eight survivors (sets 0 and 1) or one 512-entry codebook (set 2).
namespace melpe {

// The three codebook sets (eight gains per vector, dB Q8).
struct GainCodebooks600 {
    const int16_t (*set0Stage1)[8];  // 128
    const int16_t (*set0Stage2)[8];  // 64
    const int16_t (*set1Stage1)[8];  // 64
    const int16_t (*set1Stage2)[8];  // 32
    const int16_t (*set2)[8];        // 512
};

// The codec's own sets.
const GainCodebooks600& gainCodebooks600();

// Unweighted distance key of a trial vector (32-bit elements) to the target:
// squared element differences, saturated beyond 16 bits, summed in 32 bits;
// 32767 when the sum reaches 2^30 or wraps negative, else sum >> 15.
int16_t gainDistance600(const int32_t* trial, const int16_t* target);

// Heap sort of keys[1..n] ascending, each key carrying two 32-bit companions.
void heapSortCandidates1(int16_t* keys, int32_t* first, int32_t* second, int16_t n);

// The eight nearest of `count` first-stage vectors: their vectors and indices,
// best first.
void searchGainFirstStage600(const int16_t* target, const int16_t (*codebook)[8], int count, int16_t (*survivors)[8],
                             int16_t* indices);
// Second stage over 64 (set 0) or 32 (set 1) corrections of the eight
// survivors: results[0] the correction index, results[1] the survivor.
void searchGainStage64(const int16_t* target, const int16_t (*survivors)[8], const int16_t* indices,
                       const int16_t (*codebook)[8], int16_t* results);
void searchGainStage32(const int16_t* target, const int16_t (*survivors)[8], const int16_t* indices,
                       const int16_t (*codebook)[8], int16_t* results);

// Codes the four frames' gains with q's gain set; writes the stage indices and
// replaces the gains by their quantised values.
void quantizeGain600(MelpeFrameParams* frames, MelpeQuantIndices& q, const GainCodebooks600& books);
void decodeGain600Set0(int16_t* out, const MelpeQuantIndices& q, const GainCodebooks600& books);
void decodeGain600Set1(int16_t* out, const MelpeQuantIndices& q, const GainCodebooks600& books);
void decodeGain600Set2(int16_t* out, const MelpeQuantIndices& q, const GainCodebooks600& books);

}  // namespace melpe
