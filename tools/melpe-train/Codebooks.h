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

using Vec = std::array<double, 10>;

// A 16-bit codebook of ten-dimensional vectors.
using Codebook = std::vector<std::array<int16_t, 10>>;

// Elements of a codebook that keep given values.
struct Pin {
    int vector;
    std::vector<int16_t> values;  // the first values.size() elements
};

struct TrainedCodebooks {
    Codebook lsf2400[4];  // 128, 64, 64, 64
    Codebook fourier;     // 256
};

// Weighted splitting LBG: grows a codebook of `size` vectors (a power of two)
// for the vectors x with per-element weights w (all 1 when w is empty).
std::vector<Vec> trainLbg(const std::vector<Vec>& x, const std::vector<Vec>& w, int size, const std::vector<Pin>& pins);

// Rounds half away from zero and saturates to 16 bits.
Codebook toCodebook(const std::vector<Vec>& c);

// Trains the 2400 bit/s LSF codebook and then the Fourier magnitude codebook.
TrainedCodebooks trainCodebooks(const std::vector<FrameSample>& frames);

// The pinned values of the design.
const std::vector<Pin>& lsfPins(int stage);
const std::vector<Pin>& fourierPins();

}  // namespace MelpeTrain
