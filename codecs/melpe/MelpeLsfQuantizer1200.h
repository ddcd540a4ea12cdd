#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 1200 bit/s LSF quantiser of a superframe, by its voicing pattern:
// unvoiced frames with one 9-bit index into a one-stage codebook, a voiced
// frame among unvoiced ones with a four-stage MSVQ, and superframes with at
// most one unvoiced frame by coding the last frame and interpolating the
// first two from the previous superframe plus a jointly coded residual. Also
// the decoders of those codebooks, the LSF ordering fix and the sorts the M-best
// searches use.
namespace melpe {

struct MelpeEncoderState;

// The codebooks the quantiser searches (the codec's own, or a trainer's).
struct LsfCodebooks1200 {
    const int16_t (*oneStage)[10];       // 512
    const int16_t (*frame[4])[10];       // 256, 64, 32, 32
    const int16_t (*residual[4])[20];    // 256, 64, 64, 64
    const int16_t (*interpolation)[20];  // 16
};

const LsfCodebooks1200& lsfCodebooks1200();

void quantizeLsf1200(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q);
void quantizeLsf1200(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q,
                     const LsfCodebooks1200& codebooks);

// Four-stage M-best search of a ten-dimensional target in the frame MSVQ:
// writes the best path (or the five best with keepFive) as four indices and the
// reconstructed vector each.
void searchMsvq10(const int16_t* target, const int16_t* w, int16_t* vectors, int16_t* indices, int16_t keepFive);
void searchMsvq10(const int16_t* target, const int16_t* w, int16_t* vectors, int16_t* indices, int16_t keepFive,
                  const LsfCodebooks1200& codebooks);

// The same search of a twenty-dimensional residual over `stages` stages.
void searchMsvq20(const int16_t* target, const int16_t* w, int16_t* vector, int16_t* indices, int stages,
                  const LsfCodebooks1200& codebooks);

void decodeLsfCodebook10(int16_t* out, int16_t index);
void decodeMsvq10(int16_t* out, const int16_t* indices);
void decodeMsvq20(int16_t* out, int16_t stages, const int16_t* indices);

// Raises lsf[0] to 52 and each following value to 205 above the one before,
// lowers lsf[count-1] to 32702; returns 1 when the last is still not below the
// one before it.
int16_t enforceLsfSpacing(int16_t* lsf, int16_t count);

// Stable insertion sort, ascending.
void sortAscending(int16_t* values, int16_t count);

// Heap sort of keys[1..count] ascending, each 32-bit companion moving with its
// key (element 0 untouched; not stable).
void heapSortWithCompanion(int16_t* keys, int32_t* companions, int16_t count);

}  // namespace melpe
