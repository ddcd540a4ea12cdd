#include "tools/melpe-train/Codebooks.h"

#include <cmath>

#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeFft.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeTables.h"

namespace MelpeTrain {

using namespace melpe;

namespace {

constexpr int kIterationsPerLevel = 12;
constexpr int kJointPasses = 4;
// Each split moves the two halves apart by this fraction of the data's
// standard deviation per element (plus one unit).
constexpr double kSplitFraction = 0.02;

double distance(const Vec& x, const Vec& w, const Vec& c, bool weighted) {
    double d = 0;
    for (int i = 0; i < 10; ++i) {
        const double e = x[i] - c[i];
        d += (weighted ? w[i] : 1.0) * e * e;
    }
    return d;
}

void applyPins(std::vector<Vec>& c, const std::vector<Pin>& pins) {
    for (const Pin& p : pins) {
        if (p.vector < static_cast<int>(c.size())) {
            for (size_t i = 0; i < p.values.size(); ++i) {
                c[p.vector][i] = p.values[i];
            }
        }
    }
}

int nearest(const Vec& x, const Vec& w, const std::vector<Vec>& c, bool weighted) {
    int best = 0;
    double bestD = distance(x, w, c[0], weighted);
    for (size_t j = 1; j < c.size(); ++j) {
        const double d = distance(x, w, c[j], weighted);
        if (d < bestD) {
            bestD = d;
            best = static_cast<int>(j);
        }
    }
    return best;
}

// Weighted centroids of the cells; an empty cell is refilled by splitting the
// most populated one.
void updateCentroids(const std::vector<Vec>& x, const std::vector<Vec>& w, bool weighted, const std::vector<int>& cell,
                     std::vector<Vec>& c, const Vec& delta) {
    const size_t k = c.size();
    std::vector<Vec> num(k, Vec{});
    std::vector<Vec> den(k, Vec{});
    std::vector<int> count(k, 0);
    for (size_t n = 0; n < x.size(); ++n) {
        const int j = cell[n];
        ++count[j];
        for (int i = 0; i < 10; ++i) {
            const double wi = weighted ? w[n][i] : 1.0;
            num[j][i] += wi * x[n][i];
            den[j][i] += wi;
        }
    }
    for (size_t j = 0; j < k; ++j) {
        if (count[j] > 0) {
            for (int i = 0; i < 10; ++i) {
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
            for (int i = 0; i < 10; ++i) {
                c[j][i] = c[most][i] + delta[i];
                c[most][i] -= delta[i];
            }
            count[j] = count[most] / 2;
            count[most] -= count[j];
        }
    }
}

Vec splitDelta(const std::vector<Vec>& x) {
    Vec mean{}, var{};
    for (const Vec& v : x) {
        for (int i = 0; i < 10; ++i) {
            mean[i] += v[i];
        }
    }
    const double n = x.empty() ? 1.0 : static_cast<double>(x.size());
    for (int i = 0; i < 10; ++i) {
        mean[i] /= n;
    }
    for (const Vec& v : x) {
        for (int i = 0; i < 10; ++i) {
            var[i] += (v[i] - mean[i]) * (v[i] - mean[i]);
        }
    }
    Vec delta{};
    for (int i = 0; i < 10; ++i) {
        delta[i] = kSplitFraction * std::sqrt(var[i] / n) + 1.0;
    }
    return delta;
}

std::array<int16_t, 10> roundVector(const Vec& v) {
    std::array<int16_t, 10> out{};
    for (int i = 0; i < 10; ++i) {
        const double r = std::round(v[i]);  // half away from zero
        out[i] = static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
    }
    return out;
}

std::vector<Vec> toDouble(const Codebook& c) {
    std::vector<Vec> out(c.size());
    for (size_t j = 0; j < c.size(); ++j) {
        for (int i = 0; i < 10; ++i) {
            out[j][i] = c[j][i];
        }
    }
    return out;
}

// One training vector of the LSF quantiser: the target and working weights of
// its search (units of four times Q15).
struct LsfTarget {
    Vec t;
    Vec w;
    int16_t scaledWeights[10];
};

LsfTarget lsfTarget(const FrameSample& f) {
    LsfTarget out;
    int16_t w[10];
    computeLsfWeights(w, f.lsf, f.lpc);
    int32_t m = 0;
    for (int16_t v : w) {
        m = v > m ? v : m;
    }
    const int shift = m <= 4096 ? 0 : (m <= 8192 ? 1 : (m <= 16384 ? 2 : 3));
    for (int i = 0; i < 10; ++i) {
        out.scaledWeights[i] = w[i];
        out.w[i] = w[i] >> shift;
        const int32_t d = 4 * (static_cast<int32_t>(f.lsf[i]) - kLsfMean2400[i]);
        out.t[i] = d > 32767 ? 32767 : (d < -32768 ? -32768 : d);
    }
    return out;
}

constexpr int kLsfStageSize[4] = {128, 64, 64, 64};

void trainLsf2400(const std::vector<FrameSample>& frames, TrainedCodebooks& out) {
    std::vector<LsfTarget> targets;
    targets.reserve(frames.size());
    for (const FrameSample& f : frames) {
        targets.push_back(lsfTarget(f));
    }
    std::vector<Vec> x(targets.size());
    std::vector<Vec> w(targets.size());
    for (size_t n = 0; n < targets.size(); ++n) {
        x[n] = targets[n].t;
        w[n] = targets[n].w;
    }
    // Stage by stage on the residuals of the stages before.
    std::vector<Vec> stages[4];
    std::vector<Vec> residual = x;
    for (int s = 0; s < 4; ++s) {
        stages[s] = trainLbg(residual, w, kLsfStageSize[s], lsfPins(s));
        stages[s] = toDouble(toCodebook(stages[s]));
        for (size_t n = 0; n < residual.size(); ++n) {
            const int j = nearest(residual[n], w[n], stages[s], true);
            for (int i = 0; i < 10; ++i) {
                residual[n][i] -= stages[s][j][i];
            }
        }
    }
    // Joint passes: every vector is quantised by the codec's own search, then
    // each stage is re-centred on what the other stages leave of the target.
    Codebook cb[4];
    for (int s = 0; s < 4; ++s) {
        cb[s] = toCodebook(stages[s]);
    }
    std::vector<std::array<int16_t, 4>> paths(targets.size());
    for (int pass = 0; pass < kJointPasses; ++pass) {
        LsfCodebook2400 book{};
        std::vector<int16_t> flat[4];
        for (int s = 0; s < 4; ++s) {
            flat[s].resize(cb[s].size() * 10);
            for (size_t j = 0; j < cb[s].size(); ++j) {
                for (int i = 0; i < 10; ++i) {
                    flat[s][j * 10 + i] = cb[s][j][i];
                }
            }
            book.stage[s] = reinterpret_cast<const int16_t(*)[10]>(flat[s].data());
        }
        for (size_t n = 0; n < frames.size(); ++n) {
            int16_t q[10];
            int16_t idx[4];
            quantizeLsfMsvq2400(frames[n].lsf, targets[n].scaledWeights, q, idx, book);
            for (int s = 0; s < 4; ++s) {
                paths[n][s] = idx[s];
            }
        }
        for (int s = 0; s < 4; ++s) {
            std::vector<Vec> c = toDouble(cb[s]);
            std::vector<Vec> e(x.size());
            std::vector<int> cell(x.size());
            for (size_t n = 0; n < x.size(); ++n) {
                e[n] = x[n];
                for (int o = 0; o < 4; ++o) {
                    if (o != s) {
                        for (int i = 0; i < 10; ++i) {
                            e[n][i] -= cb[o][paths[n][o]][i];
                        }
                    }
                }
                cell[n] = paths[n][s];
            }
            updateCentroids(e, w, true, cell, c, splitDelta(e));
            applyPins(c, lsfPins(s));
            cb[s] = toCodebook(c);
        }
    }
    for (int s = 0; s < 4; ++s) {
        out.lsf2400[s] = cb[s];
    }
}

// The weighted Fourier magnitudes of the voiced frames, measured as the 2400
// bit/s quantisation does with the trained LSF codebook.
std::vector<Vec> fourierVectors(const std::vector<FrameSample>& frames, const TrainedCodebooks& trained) {
    std::vector<int16_t> flat[4];
    LsfCodebook2400 book{};
    for (int s = 0; s < 4; ++s) {
        const Codebook& cb = trained.lsf2400[s];
        flat[s].resize(cb.size() * 10);
        for (size_t j = 0; j < cb.size(); ++j) {
            for (int i = 0; i < 10; ++i) {
                flat[s][j * 10 + i] = cb[j][i];
            }
        }
        book.stage[s] = reinterpret_cast<const int16_t(*)[10]>(flat[s].data());
    }
    std::vector<Vec> out;
    for (const FrameSample& f : frames) {
        int16_t bands[5];
        for (int b = 0; b < 5; ++b) {
            bands[b] = f.bands[b];
        }
        int16_t index = 0;
        if (quantizeBandpassVoicing(bands, index, 5) != 0) {
            continue;
        }
        int16_t w[10];
        computeLsfWeights(w, f.lsf, f.lpc);
        int16_t lsf[10];
        int16_t idx[4];
        quantizeLsfMsvq2400(f.lsf, w, lsf, idx, book);
        stabilizeLsf(lsf, kLsfMinimumSpacing);
        int16_t logPitch = fxLog10(f.pitch, 7);
        int16_t pitchIndex = 0;
        quantizeUniform(logPitch, pitchIndex, 5329, 9028, 98, 0x6200, 1, 7);
        const int16_t pitch = fxPow10(logPitch, 7);
        int16_t a[10];
        lsfToLpc(lsf, a);
        int16_t residual[200];
        lpcAnalysisFilter(f.window + 10, a, residual, 200);
        multiplyVectors(kHammingWindow200, residual, residual, 200);
        int16_t mag[10];
        computeHarmonicMagnitudes(residual, mag, pitch, 10);
        weightMagnitudes(mag, kFourierWeightsEncoder, mag);
        Vec v;
        for (int i = 0; i < 10; ++i) {
            v[i] = mag[i];
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace

const std::vector<Pin>& lsfPins(int stage) {
    static const std::vector<Pin> pins[4] = {
        {{0, {124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243}}},
        {{0, {20, -347, -6, -477}}},
        {{0, {1097, 416, -2594, 70}}},
        {{0, {465, -649, 607, -82}}},
    };
    return pins[stage < 0 ? 0 : (stage > 3 ? 3 : stage)];
}

const std::vector<Pin>& fourierPins() {
    static const std::vector<Pin> pins = {
        {0, {7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273}},
        {1, {11830, 9319, 4465, 11962, 4813, 4860, 4024, 7128, 4503, 4301}},
        {2, {11064, 13408, 6417, 5722, 11575, 4888, 3270, 3718, 3946, 4011}},
    };
    return pins;
}

std::vector<Vec> trainLbg(const std::vector<Vec>& x, const std::vector<Vec>& w, int size,
                          const std::vector<Pin>& pins) {
    const bool weighted = !w.empty();
    const Vec delta = splitDelta(x);
    std::vector<Vec> c(1, Vec{});
    std::vector<int> all(x.size(), 0);
    updateCentroids(x, w, weighted, all, c, delta);
    applyPins(c, pins);
    std::vector<int> cell(x.size(), 0);
    while (static_cast<int>(c.size()) < size) {
        const size_t k = c.size();
        c.resize(2 * k);
        for (size_t j = 0; j < k; ++j) {
            for (int i = 0; i < 10; ++i) {
                c[k + j][i] = c[j][i] - delta[i];
                c[j][i] += delta[i];
            }
        }
        applyPins(c, pins);
        for (int it = 0; it < kIterationsPerLevel; ++it) {
            for (size_t n = 0; n < x.size(); ++n) {
                cell[n] = nearest(x[n], weighted ? w[n] : Vec{}, c, weighted);
            }
            updateCentroids(x, w, weighted, cell, c, delta);
            applyPins(c, pins);
        }
    }
    return c;
}

Codebook toCodebook(const std::vector<Vec>& c) {
    Codebook out(c.size());
    for (size_t j = 0; j < c.size(); ++j) {
        out[j] = roundVector(c[j]);
    }
    return out;
}

TrainedCodebooks trainCodebooks(const std::vector<FrameSample>& frames) {
    TrainedCodebooks out;
    trainLsf2400(frames, out);
    const std::vector<Vec> magnitudes = fourierVectors(frames, out);
    out.fourier = toCodebook(trainLbg(magnitudes, {}, 256, fourierPins()));
    return out;
}

}  // namespace MelpeTrain
