#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tools/melpe-train/TrainingData.h"

// Training of the vocoder's codebooks. Deterministic by construction: a
// splitting LBG with fixed perturbation and iteration counts, double precision
// in a fixed order, no threads and no unordered containers; ties go to the lower
// index, an empty cell is refilled by splitting the most populated one, values
// are rounded half away from zero and saturated to 16 bits, and the values the
// design gives are pinned, restored after every update.
namespace MelpeTrain {

template <int D>
using VecD = std::array<double, D>;
using Vec = VecD<10>;

// A 16-bit codebook of D-dimensional vectors.
template <int D>
using CodebookD = std::vector<std::array<int16_t, D>>;
using Codebook = CodebookD<10>;

// Elements of a codebook that keep given values.
struct Pin {
    int vector;
    std::vector<int16_t> values;  // the first values.size() elements
};

struct TrainedCodebooks {
    Codebook lsf2400[4];               // 128, 64, 64, 64
    Codebook fourier;                  // 256
    Codebook lsfOneStage1200;          // 512
    Codebook lsfFrame1200[4];          // 256, 64, 32, 32
    CodebookD<20> lsfResidual1200[4];  // 256, 64, 64, 64
    CodebookD<20> interpolation1200;   // 16 rows, Q14
    CodebookD<3> pitchTwo1200;         // 512
    CodebookD<3> pitchThree1200;       // 2048
    CodebookD<6> gain1200;             // 1024
    // 600 bit/s: LSF sets (class 0: 64/16/16/16; classes 1-5 by flag: 128/32/16
    // and 64/32/16), means in Q15, stage 1 four times Q15, later stages sixteen
    // times; gain sets (0: 128 + 64, 1: 64 + 32, 2: 512).
    CodebookD<20> lsf600Class0Mean;    // 1 row
    CodebookD<20> lsf600Class0[4];     // 64, 16, 16, 16
    CodebookD<20> lsf600VoicedMeans;   // 10 rows: 2 (class - 1) + flag
    CodebookD<20> lsf600Voiced[2][3];  // [flag][stage], 5 classes' rows one after another
    CodebookD<8> gain600[5];           // set 0 stages 1, 2; set 1 stages 1, 2; set 2
};

// Weighted splitting LBG: grows a codebook of `size` vectors (a power of two)
// for the vectors x with per-element weights w (all 1 when w is empty). With a
// mask, elements whose mask is 0 take no part (in distances or centroids).
template <int D>
std::vector<VecD<D>> trainLbg(const std::vector<VecD<D>>& x, const std::vector<VecD<D>>& w, int size,
                              const std::vector<Pin>& pins);

// Rounds half away from zero and saturates to 16 bits (or to [lo, hi]).
template <int D>
CodebookD<D> toCodebook(const std::vector<VecD<D>>& c, double lo = -32768, double hi = 32767);

// Trains every table: the 2400 bit/s LSF and Fourier codebooks from the 2400
// frames, the 1200 bit/s tables from the 1200 superframes.
TrainedCodebooks trainCodebooks(const std::vector<FrameSample>& frames,
                                const std::vector<SuperframeSample>& superframes,
                                const std::vector<SuperframeSample600>& superframes600);

// The pinned values of the design.
const std::vector<Pin>& lsfPins(int stage);
const std::vector<Pin>& fourierPins();

}  // namespace MelpeTrain
