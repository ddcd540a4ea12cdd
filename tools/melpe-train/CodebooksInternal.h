#pragma once

// What the codebook trainer's units share: the LBG steps every family's
// training repeats (distances, cells, centroids, pins), the conversions between
// trained vectors and the codec's 16-bit rows, and each family's training.
//
// The units: Codebooks.cpp (the splitting LBG, rounding to 16 bits, the pins
// of the design, and trainCodebooks over the families), Codebooks2400.cpp (the
// 2400 bit/s LSF stages and the Fourier magnitudes they quantise),
// Codebooks1200.cpp (the 1200 bit/s LSF, interpolation, pitch and gain
// tables) and Codebooks600.cpp (the 600 bit/s LSF sets and gain sets).

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tools/melpe-train/Codebooks.h"
#include "tools/melpe-train/TrainingData.h"

namespace MelpeTrain {

constexpr int kIterationsPerLevel = 12;
constexpr int kJointPasses = 4;
// Each split moves the two halves apart by this fraction of the data's
// standard deviation per element (plus one unit).
constexpr double kSplitFraction = 0.02;

template <int D>
double distance(const VecD<D>& x, const VecD<D>& w, const VecD<D>& c, bool weighted) {
    double d = 0;
    for (int i = 0; i < D; ++i) {
        const double e = x[i] - c[i];
        d += (weighted ? w[i] : 1.0) * e * e;
    }
    return d;
}

template <int D>
void applyPins(std::vector<VecD<D>>& c, const std::vector<Pin>& pins) {
    for (const Pin& p : pins) {
        if (p.vector < static_cast<int>(c.size())) {
            for (size_t i = 0; i < p.values.size() && i < static_cast<size_t>(D); ++i) {
                c[p.vector][i] = p.values[i];
            }
        }
    }
}

template <int D>
int nearest(const VecD<D>& x, const VecD<D>& w, const std::vector<VecD<D>>& c, bool weighted) {
    int best = 0;
    double bestD = distance<D>(x, w, c[0], weighted);
    for (size_t j = 1; j < c.size(); ++j) {
        const double d = distance<D>(x, w, c[j], weighted);
        if (d < bestD) {
            bestD = d;
            best = static_cast<int>(j);
        }
    }
    return best;
}

// Weighted centroids of the cells; an empty cell is refilled by splitting the
// most populated one.
template <int D>
void updateCentroids(const std::vector<VecD<D>>& x, const std::vector<VecD<D>>& w, bool weighted,
                     const std::vector<int>& cell, std::vector<VecD<D>>& c, const VecD<D>& delta) {
    const size_t k = c.size();
    std::vector<VecD<D>> num(k, VecD<D>{});
    std::vector<VecD<D>> den(k, VecD<D>{});
    std::vector<int> count(k, 0);
    for (size_t n = 0; n < x.size(); ++n) {
        const int j = cell[n];
        ++count[j];
        for (int i = 0; i < D; ++i) {
            const double wi = weighted ? w[n][i] : 1.0;
            num[j][i] += wi * x[n][i];
            den[j][i] += wi;
        }
    }
    for (size_t j = 0; j < k; ++j) {
        if (count[j] > 0) {
            for (int i = 0; i < D; ++i) {
                if (den[j][i] > 0) {
                    c[j][i] = num[j][i] / den[j][i];
                }
            }
        }
    }
    for (size_t j = 0; j < k; ++j) {
        if (count[j] == 0) {
            size_t most = 0;
            for (size_t m = 1; m < k; ++m) {
                if (count[m] > count[most]) {
                    most = m;
                }
            }
            for (int i = 0; i < D; ++i) {
                c[j][i] = c[most][i] + delta[i];
                c[most][i] -= delta[i];
            }
            count[j] = count[most] / 2;
            count[most] -= count[j];
        }
    }
}

template <int D>
VecD<D> splitDelta(const std::vector<VecD<D>>& x) {
    VecD<D> mean{}, var{};
    for (const VecD<D>& v : x) {
        for (int i = 0; i < D; ++i) {
            mean[i] += v[i];
        }
    }
    const double n = x.empty() ? 1.0 : static_cast<double>(x.size());
    for (int i = 0; i < D; ++i) {
        mean[i] /= n;
    }
    for (const VecD<D>& v : x) {
        for (int i = 0; i < D; ++i) {
            var[i] += (v[i] - mean[i]) * (v[i] - mean[i]);
        }
    }
    VecD<D> delta{};
    for (int i = 0; i < D; ++i) {
        delta[i] = kSplitFraction * std::sqrt(var[i] / n) + 1.0;
    }
    return delta;
}

template <int D>
std::vector<VecD<D>> toDouble(const CodebookD<D>& c) {
    std::vector<VecD<D>> out(c.size());
    for (size_t j = 0; j < c.size(); ++j) {
        for (int i = 0; i < D; ++i) {
            out[j][i] = c[j][i];
        }
    }
    return out;
}

// A codebook as the contiguous rows the codec's searches read.
template <int D>
std::vector<int16_t> flatten(const CodebookD<D>& c) {
    std::vector<int16_t> flat(c.size() * D);
    for (size_t j = 0; j < c.size(); ++j) {
        for (int i = 0; i < D; ++i) {
            flat[j * D + i] = c[j][i];
        }
    }
    return flat;
}

template <int D>
const int16_t (*rows(const std::vector<int16_t>& flat))[D] {
    return reinterpret_cast<const int16_t(*)[D]>(flat.data());
}

// One joint-pass step of a four-stage residual LSF codebook: stage s
// re-centred on what the other stages of each vector's quantised path leave
// of it. The caller pins and rounds the result.
inline std::vector<Vec> recentredStage(const std::vector<Vec>& x, const std::vector<Vec>& w, const Codebook (&stages)[4],
                                       const std::vector<std::array<int16_t, 4>>& paths, int s) {
    std::vector<Vec> c = toDouble<10>(stages[s]);
    std::vector<Vec> e(x.size());
    std::vector<int> cell(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        e[n] = x[n];
        for (int o = 0; o < 4; ++o) {
            if (o != s) {
                for (int i = 0; i < 10; ++i) {
                    e[n][i] -= stages[o][paths[n][o]][i];
                }
            }
        }
        cell[n] = paths[n][s];
    }
    updateCentroids<10>(e, w, true, cell, c, splitDelta<10>(e));
    return c;
}

// The families, in the order trainCodebooks trains them.
void trainLsf2400(const std::vector<FrameSample>& frames, TrainedCodebooks& out);
std::vector<Vec> fourierVectors(const std::vector<FrameSample>& frames, const TrainedCodebooks& trained);
void train1200(const std::vector<SuperframeSample>& superframes, TrainedCodebooks& out);
void train600(const std::vector<SuperframeSample600>& superframes, TrainedCodebooks& out);

}  // namespace MelpeTrain
