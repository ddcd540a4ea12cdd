#include "tools/melpe-train/Codebooks.h"

#include <cmath>

#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeFft.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpeLsf600.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpeLsfSearch1200.h"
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

// ---- 2400 bit/s ----------------------------------------------------------------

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
        stages[s] = trainLbg<10>(residual, w, kLsfStageSize[s], lsfPins(s));
        stages[s] = toDouble<10>(toCodebook<10>(stages[s]));
        for (size_t n = 0; n < residual.size(); ++n) {
            const int j = nearest<10>(residual[n], w[n], stages[s], true);
            for (int i = 0; i < 10; ++i) {
                residual[n][i] -= stages[s][j][i];
            }
        }
    }
    // Joint passes: every vector is quantised by the codec's own search, then
    // each stage is re-centred on what the other stages leave of the target.
    Codebook cb[4];
    for (int s = 0; s < 4; ++s) {
        cb[s] = toCodebook<10>(stages[s]);
    }
    std::vector<std::array<int16_t, 4>> paths(targets.size());
    for (int pass = 0; pass < kJointPasses; ++pass) {
        std::vector<int16_t> flat[4];
        LsfCodebook2400 book{};
        for (int s = 0; s < 4; ++s) {
            flat[s] = flatten<10>(cb[s]);
            book.stage[s] = rows<10>(flat[s]);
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
            std::vector<Vec> c = toDouble<10>(cb[s]);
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
            updateCentroids<10>(e, w, true, cell, c, splitDelta<10>(e));
            applyPins<10>(c, lsfPins(s));
            cb[s] = toCodebook<10>(c);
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
        flat[s] = flatten<10>(trained.lsf2400[s]);
        book.stage[s] = rows<10>(flat[s]);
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

// ---- 1200 bit/s ----------------------------------------------------------------

struct Frame1200 {
    int16_t lsf[10];
    int16_t w[10];  // the quantiser's weights (a fifth for unvoiced frames 0 and 1)
};

Frame1200 frame1200(const SuperframeSample& s, int k) {
    Frame1200 f;
    int16_t lsf[10];
    int16_t a[10];
    for (int i = 0; i < 10; ++i) {
        f.lsf[i] = s.lsf[k][i];
        lsf[i] = s.lsf[k][i];
    }
    lsfToLpc(lsf, a);
    computeLsfWeights(f.w, f.lsf, a);
    if (k < 2 && s.unvoiced[k] != 0) {
        vecScaleQ15(f.w, 6554, 10);
    }
    return f;
}

Vec toVec(const int16_t* v) {
    Vec out;
    for (int i = 0; i < 10; ++i) {
        out[i] = v[i];
    }
    return out;
}

const std::vector<Pin> kOneStagePins = {{0, {1235, 2611, 6431, 10332}}};
const std::vector<Pin> kFramePins = {{0, {5044, 7809, 11181, 13112}}};
const std::vector<Pin> kInterpolationPins = {{0, {14503, 16237, 17990, 0, 0, 0, 0, 0, 0, 0, 9518, 14326, 18041}},
                                             {15, {1978, 563, -218, 0, 0, 0, 0, 0, 0, 0, 1012, 630, -443}}};
const std::vector<Pin> kPitchTwoPins = {{0, {5975, 6068, 6231}}, {1, {6833, 5926, 7786}}};
const std::vector<Pin> kPitchThreePins = {{0, {5764, 5782, 6975}}, {1, {6370, 5389, 7926}}};
const std::vector<Pin> kGainPins = {{0, {12002, 8416, 4630, 3423, 3122, 12695}},
                                    {1, {2689, 2648, 2623, 2664, 2842, 5668}}};

constexpr int kFrameStageSize1200[4] = {256, 64, 32, 32};
constexpr int kResidualStageSize1200[4] = {256, 64, 64, 64};

// Row pins of the interpolation table cover the first three of each half; a
// row that does not exist yet while the table grows is pinned once it does.
void applyInterpolationPins(std::vector<VecD<20>>& rowsQ14) {
    for (const Pin& p : kInterpolationPins) {
        if (static_cast<size_t>(p.vector) >= rowsQ14.size()) {
            continue;
        }
        for (int i : {0, 1, 2, 10, 11, 12}) {
            rowsQ14[p.vector][i] = p.values[i];
        }
    }
}

// One superframe of an interpolation pattern: the targets of frames 0 and 1,
// their weights, the quantised frame 2 and the previous superframe's.
struct InterpolationSample {
    int16_t L0[10], L1[10], W0[10], W1[10], Y[10], P[10];
    int pattern;
};

double interpolationError(const InterpolationSample& s, const VecD<20>& row) {
    double e = 0;
    for (int j = 0; j < 10; ++j) {
        const double i0 = ((16384.0 - row[j]) * s.Y[j] + row[j] * s.P[j]) / 16384.0;
        const double i1 = ((16384.0 - row[10 + j]) * s.Y[j] + row[10 + j] * s.P[j]) / 16384.0;
        e += s.W0[j] * (i0 - s.L0[j]) * (i0 - s.L0[j]) + s.W1[j] * (i1 - s.L1[j]) * (i1 - s.L1[j]);
    }
    return e;
}

// Least-squares interpolation rows of the samples in a cell (rows keep their
// value where the cell gives no information).
void fitRows(const std::vector<InterpolationSample>& samples, const std::vector<int>& cell, std::vector<VecD<20>>& r) {
    const size_t k = r.size();
    std::vector<VecD<20>> num(k, VecD<20>{});
    std::vector<VecD<20>> den(k, VecD<20>{});
    std::vector<int> count(k, 0);
    for (size_t n = 0; n < samples.size(); ++n) {
        const InterpolationSample& s = samples[n];
        const int c = cell[n];
        ++count[c];
        for (int j = 0; j < 10; ++j) {
            const double d = s.P[j] - s.Y[j];
            num[c][j] += s.W0[j] * (s.L0[j] - s.Y[j]) * d;
            den[c][j] += s.W0[j] * d * d;
            num[c][10 + j] += s.W1[j] * (s.L1[j] - s.Y[j]) * d;
            den[c][10 + j] += s.W1[j] * d * d;
        }
    }
    for (size_t c = 0; c < k; ++c) {
        for (int i = 0; i < 20; ++i) {
            if (den[c][i] > 0) {
                r[c][i] = 16384.0 * num[c][i] / den[c][i];
            }
        }
    }
    VecD<20> delta;
    for (auto& d : delta) {
        d = 819.0;
    }
    for (size_t c = 0; c < k; ++c) {
        if (count[c] == 0) {
            size_t most = 0;
            for (size_t m = 1; m < k; ++m) {
                if (count[m] > count[most]) {
                    most = m;
                }
            }
            for (int i = 0; i < 20; ++i) {
                r[c][i] = r[most][i] + delta[i];
                r[most][i] -= delta[i];
            }
            count[c] = count[most] / 2;
            count[most] -= count[c];
        }
    }
}

std::vector<VecD<20>> trainInterpolation(const std::vector<InterpolationSample>& samples) {
    std::vector<VecD<20>> r(1, VecD<20>{});
    for (auto& v : r[0]) {
        v = 8192.0;
    }
    std::vector<int> cell(samples.size(), 0);
    fitRows(samples, cell, r);
    applyInterpolationPins(r);
    while (r.size() < 16) {
        const size_t k = r.size();
        r.resize(2 * k);
        for (size_t j = 0; j < k; ++j) {
            for (int i = 0; i < 20; ++i) {
                r[k + j][i] = r[j][i] - 819.0;
                r[j][i] += 819.0;
            }
        }
        applyInterpolationPins(r);
        for (int it = 0; it < kIterationsPerLevel; ++it) {
            for (size_t n = 0; n < samples.size(); ++n) {
                int best = 0;
                double bestE = interpolationError(samples[n], r[0]);
                for (size_t j = 1; j < r.size(); ++j) {
                    const double e = interpolationError(samples[n], r[j]);
                    if (e < bestE) {
                        bestE = e;
                        best = static_cast<int>(j);
                    }
                }
                cell[n] = best;
            }
            fitRows(samples, cell, r);
            applyInterpolationPins(r);
        }
    }
    return r;
}

void train1200(const std::vector<SuperframeSample>& superframes, TrainedCodebooks& out) {
    // 1. One-stage codebook on the unvoiced frames.
    std::vector<Vec> ux, uw;
    std::vector<Vec> vx, vw;
    for (const SuperframeSample& s : superframes) {
        for (int k = 0; k < 3; ++k) {
            const Frame1200 f = frame1200(s, k);
            if (s.unvoiced[k] != 0) {
                ux.push_back(toVec(f.lsf));
                uw.push_back(toVec(f.w));
            } else {
                vx.push_back(toVec(f.lsf));
                vw.push_back(toVec(f.w));
            }
        }
    }
    out.lsfOneStage1200 = toCodebook<10>(trainLbg<10>(ux, uw, 512, kOneStagePins));

    // 2. Frame MSVQ on the voiced frames: stage by stage, then joint passes
    // through the codec's own M-best search.
    std::vector<Vec> residual = vx;
    Codebook frame[4];
    for (int s = 0; s < 4; ++s) {
        std::vector<Vec> c =
            trainLbg<10>(residual, vw, kFrameStageSize1200[s], s == 0 ? kFramePins : std::vector<Pin>{});
        frame[s] = toCodebook<10>(c);
        const std::vector<Vec> cd = toDouble<10>(frame[s]);
        for (size_t n = 0; n < residual.size(); ++n) {
            const int j = nearest<10>(residual[n], vw[n], cd, true);
            for (int i = 0; i < 10; ++i) {
                residual[n][i] -= cd[j][i];
            }
        }
    }
    std::vector<int16_t> oneStageFlat = flatten<10>(out.lsfOneStage1200);
    std::vector<int16_t> frameFlat[4];
    auto books = [&]() {
        LsfCodebooks1200 b{};
        b.oneStage = rows<10>(oneStageFlat);
        for (int s = 0; s < 4; ++s) {
            frameFlat[s] = flatten<10>(frame[s]);
            b.frame[s] = rows<10>(frameFlat[s]);
        }
        return b;
    };
    std::vector<std::array<int16_t, 4>> paths(vx.size());
    for (int pass = 0; pass < kJointPasses; ++pass) {
        const LsfCodebooks1200 b = books();
        size_t n = 0;
        for (const SuperframeSample& s : superframes) {
            for (int k = 0; k < 3; ++k) {
                if (s.unvoiced[k] != 0) {
                    continue;
                }
                const Frame1200 f = frame1200(s, k);
                int16_t vec[10];
                int16_t idx[4];
                searchMsvq10(f.lsf, f.w, vec, idx, 0, b);
                for (int st = 0; st < 4; ++st) {
                    paths[n][st] = idx[st];
                }
                ++n;
            }
        }
        for (int st = 0; st < 4; ++st) {
            std::vector<Vec> c = toDouble<10>(frame[st]);
            std::vector<Vec> e(vx.size());
            std::vector<int> cell(vx.size());
            for (size_t m = 0; m < vx.size(); ++m) {
                e[m] = vx[m];
                for (int o = 0; o < 4; ++o) {
                    if (o != st) {
                        for (int i = 0; i < 10; ++i) {
                            e[m][i] -= frame[o][paths[m][o]][i];
                        }
                    }
                }
                cell[m] = paths[m][st];
            }
            updateCentroids<10>(e, vw, true, cell, c, splitDelta<10>(e));
            if (st == 0) {
                applyPins<10>(c, kFramePins);
            }
            frame[st] = toCodebook<10>(c);
        }
    }
    for (int s = 0; s < 4; ++s) {
        out.lsfFrame1200[s] = frame[s];
    }

    // 3. Interpolation rows and the joint residual, on the superframes that
    // interpolate, with the previous superframe's last LSFs as the quantiser
    // would carry them.
    const LsfCodebooks1200 b = books();
    static const int16_t kInitialLsf[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};
    int16_t previous[10];
    for (int i = 0; i < 10; ++i) {
        previous[i] = kInitialLsf[i];
    }
    std::vector<InterpolationSample> samples;
    for (const SuperframeSample& s : superframes) {
        const int V = 4 * (s.unvoiced[0] != 0) + 2 * (s.unvoiced[1] != 0) + (s.unvoiced[2] != 0);
        const Frame1200 f2 = frame1200(s, 2);
        int16_t q2[10];
        if (s.unvoiced[2] != 0) {
            int16_t index = 0;
            searchLsfBest8(f2.lsf, f2.w, q2, index, b.oneStage, 512);
        } else {
            int16_t idx[4];
            searchMsvq10(f2.lsf, f2.w, q2, idx, 0, b);
        }
        if (V == 0 || V == 1 || V == 2 || V == 4) {
            InterpolationSample is;
            const Frame1200 f0 = frame1200(s, 0);
            const Frame1200 f1 = frame1200(s, 1);
            for (int j = 0; j < 10; ++j) {
                is.L0[j] = f0.lsf[j];
                is.L1[j] = f1.lsf[j];
                is.W0[j] = f0.w[j];
                is.W1[j] = f1.w[j];
                is.Y[j] = q2[j];
                is.P[j] = previous[j];
            }
            is.pattern = V;
            samples.push_back(is);
        }
        enforceLsfSpacing(q2, 10);
        for (int i = 0; i < 10; ++i) {
            previous[i] = q2[i];
        }
    }
    const std::vector<VecD<20>> rowsD = trainInterpolation(samples);
    out.interpolation1200 = toCodebook<20>(rowsD);
    // Residual targets with each sample's best row.
    std::vector<VecD<20>> rx, rw;
    std::vector<int> pattern;
    for (const InterpolationSample& s : samples) {
        int best = 0;
        double bestE = 0;
        VecD<20> rowBest{};
        for (int r = 0; r < 16; ++r) {
            VecD<20> row;
            for (int i = 0; i < 20; ++i) {
                row[i] = out.interpolation1200[r][i];
            }
            const double e = interpolationError(s, row);
            if (r == 0 || e < bestE) {
                bestE = e;
                best = r;
                rowBest = row;
            }
        }
        (void)best;
        VecD<20> x, w;
        for (int j = 0; j < 10; ++j) {
            const int32_t i0 =
                ((16384 - static_cast<int32_t>(rowBest[j])) * s.Y[j] + static_cast<int32_t>(rowBest[j]) * s.P[j]) >> 14;
            const int32_t i1 = ((16384 - static_cast<int32_t>(rowBest[10 + j])) * s.Y[j] +
                                static_cast<int32_t>(rowBest[10 + j]) * s.P[j]) >>
                               14;
            x[j] = sat16(4 * (static_cast<int32_t>(s.L0[j]) - i0));
            x[10 + j] = sat16(4 * (static_cast<int32_t>(s.L1[j]) - i1));
            w[j] = s.W0[j];
            w[10 + j] = s.W1[j];
        }
        rx.push_back(x);
        rw.push_back(w);
        pattern.push_back(s.pattern);
    }
    std::vector<VecD<20>> res = rx;
    for (int s = 0; s < 4; ++s) {
        // Stages 3 and 4 serve only the VVU superframes.
        std::vector<VecD<20>> x, w;
        std::vector<size_t> which;
        for (size_t n = 0; n < res.size(); ++n) {
            if (s < 2 || pattern[n] == 1) {
                x.push_back(res[n]);
                w.push_back(rw[n]);
                which.push_back(n);
            }
        }
        const std::vector<VecD<20>> c = trainLbg<20>(x, w, kResidualStageSize1200[s], {});
        out.lsfResidual1200[s] = toCodebook<20>(c);
        const std::vector<VecD<20>> cd = toDouble<20>(out.lsfResidual1200[s]);
        for (size_t m = 0; m < x.size(); ++m) {
            const int j = nearest<20>(x[m], w[m], cd, true);
            for (int i = 0; i < 20; ++i) {
                res[which[m]][i] -= cd[j][i];
            }
        }
    }

    // 4. Pitch codebooks in the log domain; unvoiced components take no part.
    std::vector<VecD<3>> px2, pw2, px3;
    for (const SuperframeSample& s : superframes) {
        const int voiced = (s.unvoiced[0] == 0) + (s.unvoiced[1] == 0) + (s.unvoiced[2] == 0);
        if (voiced < 2) {
            continue;
        }
        VecD<3> x, w;
        for (int k = 0; k < 3; ++k) {
            x[k] = fxLog10(s.pitch[k], 7);
            w[k] = s.unvoiced[k] == 0 ? 1.0 : 0.0;
        }
        if (voiced == 2) {
            px2.push_back(x);
            pw2.push_back(w);
        } else {
            px3.push_back(x);
        }
    }
    out.pitchTwo1200 = toCodebook<3>(trainLbg<3>(px2, pw2, 512, kPitchTwoPins), 5329, 9028);
    out.pitchThree1200 = toCodebook<3>(trainLbg<3>(px3, {}, 2048, kPitchThreePins), 5329, 9028);

    // 5. Gain codebook.
    std::vector<VecD<6>> gx;
    for (const SuperframeSample& s : superframes) {
        VecD<6> x;
        for (int k = 0; k < 3; ++k) {
            x[2 * k] = s.gain[k][0];
            x[2 * k + 1] = s.gain[k][1];
        }
        gx.push_back(x);
    }
    out.gain1200 = toCodebook<6>(trainLbg<6>(gx, {}, 1024, kGainPins), 2563, 18965);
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

template <int D>
std::vector<VecD<D>> trainLbg(const std::vector<VecD<D>>& x, const std::vector<VecD<D>>& w, int size,
                              const std::vector<Pin>& pins) {
    const bool weighted = !w.empty();
    const VecD<D> delta = splitDelta<D>(x);
    std::vector<VecD<D>> c(1, VecD<D>{});
    std::vector<int> all(x.size(), 0);
    updateCentroids<D>(x, w, weighted, all, c, delta);
    applyPins<D>(c, pins);
    std::vector<int> cell(x.size(), 0);
    while (static_cast<int>(c.size()) < size) {
        const size_t k = c.size();
        c.resize(2 * k);
        for (size_t j = 0; j < k; ++j) {
            for (int i = 0; i < D; ++i) {
                c[k + j][i] = c[j][i] - delta[i];
                c[j][i] += delta[i];
            }
        }
        applyPins<D>(c, pins);
        for (int it = 0; it < kIterationsPerLevel; ++it) {
            for (size_t n = 0; n < x.size(); ++n) {
                cell[n] = nearest<D>(x[n], weighted ? w[n] : VecD<D>{}, c, weighted);
            }
            updateCentroids<D>(x, w, weighted, cell, c, delta);
            applyPins<D>(c, pins);
        }
    }
    return c;
}

template <int D>
CodebookD<D> toCodebook(const std::vector<VecD<D>>& c, double lo, double hi) {
    CodebookD<D> out(c.size());
    for (size_t j = 0; j < c.size(); ++j) {
        for (int i = 0; i < D; ++i) {
            const double r = std::round(c[j][i]);  // half away from zero
            out[j][i] = static_cast<int16_t>(r > hi ? hi : (r < lo ? lo : r));
        }
    }
    return out;
}

template std::vector<VecD<10>> trainLbg<10>(const std::vector<VecD<10>>&, const std::vector<VecD<10>>&, int,
                                            const std::vector<Pin>&);
template CodebookD<10> toCodebook<10>(const std::vector<VecD<10>>&, double, double);

namespace {

// ---- 600 bit/s -----------------------------------------------------------------

const std::vector<Pin> kClass0MeanPin = {{0, {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281,
                                              2685, 4634, 7571, 10924, 14153, 16723, 20194, 22885, 26090, 28244}}};
const std::vector<Pin> kClass0Stage1Pins = {{0, {3638, 10380, 18362, 15688}}};
const int16_t kClass1MeanPins[2][3] = {{2540, 4435, 7433}, {2547, 4436, 7399}};
const std::vector<Pin> kGain600Pins[5] = {
    {{0, {18008, 18302, 18435, 18486, 18482, 18424, 18282, 18007}}},
    {{0, {962, -587, -2576, -1787, 4, 781, 428, -82}}},
    {{0, {17784, 18094, 18216, 18252, 18237, 18163, 18010, 17719}}},
    {{0, {2754, 1475, -182, -729, -289, 277, 483, 470}}},
    {{0, {18652, 18851, 18936, 18967, 18957, 18918, 18818, 18611}}},
};

// LBG that tolerates an empty training set (a set no training pair reached
// gets vectors around zero).
template <int D>
std::vector<VecD<D>> trainLbgAny(const std::vector<VecD<D>>& x, const std::vector<VecD<D>>& w, int size,
                                 const std::vector<Pin>& pins) {
    if (!x.empty()) {
        return trainLbg<D>(x, w, size, pins);
    }
    const std::vector<VecD<D>> one(1, VecD<D>{});
    const std::vector<VecD<D>> ones(1, [] {
        VecD<D> v;
        v.fill(1.0);
        return v;
    }());
    return trainLbg<D>(one, w.empty() ? std::vector<VecD<D>>{} : ones, size, pins);
}

// One set: mean, then stage 1 on 4 (x - mean) and each later stage on four
// times what the stages before leave (the encoder's accumulation), then joint
// passes through the codec's own search. used[n] is the number of stages pair n
// is coded with (3 for a class-0 pair whose allocation flag is 1).
void trainLsfSet600(const std::vector<VecD<20>>& x, const std::vector<VecD<20>>& w, const std::vector<int>& used,
                    const std::vector<int>& sizes, const std::vector<Pin>& meanPins, const std::vector<Pin>& stage1Pins,
                    CodebookD<20>& meanOut, std::vector<CodebookD<20>>& stagesOut) {
    VecD<20> mean{};
    for (const auto& v : x) {
        for (int j = 0; j < 20; ++j) {
            mean[j] += v[j];
        }
    }
    for (int j = 0; j < 20; ++j) {
        mean[j] = x.empty() ? 1560.0 * ((j % 10) + 1) : mean[j] / static_cast<double>(x.size());
    }
    std::vector<VecD<20>> meanRows(1, mean);
    applyPins<20>(meanRows, meanPins);
    meanOut = toCodebook<20>(meanRows);
    std::vector<VecD<20>> target(x.size());
    std::vector<VecD<20>> acc(x.size(), VecD<20>{});
    for (size_t n = 0; n < x.size(); ++n) {
        for (int j = 0; j < 20; ++j) {
            target[n][j] = static_cast<double>(lo16(4 * (static_cast<int32_t>(x[n][j]) - meanOut[0][j])));
        }
    }
    stagesOut.clear();
    for (size_t s = 0; s < sizes.size(); ++s) {
        std::vector<VecD<20>> r(x.size());
        for (size_t n = 0; n < x.size(); ++n) {
            for (int j = 0; j < 20; ++j) {
                r[n][j] = s == 0 ? target[n][j] : 4.0 * (target[n][j] - acc[n][j]);
            }
        }
        const CodebookD<20> book =
            toCodebook<20>(trainLbgAny<20>(r, w, sizes[s], s == 0 ? stage1Pins : std::vector<Pin>{}));
        const std::vector<VecD<20>> bd = toDouble<20>(book);
        for (size_t n = 0; n < x.size(); ++n) {
            const int e = nearest<20>(r[n], w[n], bd, true);
            for (int j = 0; j < 20; ++j) {
                if (s == 0) {
                    acc[n][j] = bd[e][j];
                } else {
                    acc[n][j] = static_cast<double>(
                        lo16((static_cast<int32_t>(bd[e][j]) + 4 * static_cast<int32_t>(acc[n][j])) >> 2));
                }
            }
        }
        stagesOut.push_back(book);
    }
    // Joint passes: every pair is quantised by the codec's own eight-survivor
    // search with this set (with as many stages as its allocation gives it),
    // then each stage is re-centred on what the other stages of the path leave
    // of the target, in the decoder's units (sixteen times Q15: four times the
    // stage-1 vector plus the later ones).
    if (x.empty()) {
        return;
    }
    const int stageCount = static_cast<int>(sizes.size());
    std::vector<std::array<int16_t, 4>> paths(x.size());
    for (int pass = 0; pass < kJointPasses; ++pass) {
        std::vector<int16_t> flat[4];
        LsfSet600 set{meanOut[0].data(), {nullptr, nullptr, nullptr, nullptr}, {0, 0, 0, 0}};
        for (int s = 0; s < stageCount; ++s) {
            flat[s] = flatten<20>(stagesOut[s]);
            set.stage[s] = rows<20>(flat[s]);
            set.size[s] = static_cast<int16_t>(stagesOut[s].size());
        }
        LsfCodebooks600 books{};
        books.class0 = set;
        for (auto& byClass : books.voiced) {
            byClass[0] = set;
            byClass[1] = set;
        }
        for (size_t n = 0; n < x.size(); ++n) {
            int16_t xv[20], wv[20];
            for (int j = 0; j < 20; ++j) {
                xv[j] = static_cast<int16_t>(x[n][j]);
                wv[j] = static_cast<int16_t>(w[n][j]);
            }
            MelpeQuantIndices q{};
            q.pairClass[0] = static_cast<int16_t>(stageCount == 4 ? 0 : 1);
            q.allocation[0] = static_cast<int16_t>(used[n] < stageCount ? 1 : 0);
            quantizeLsfPair600(xv, 0, q, wv, books);
            for (int s = 0; s < 4; ++s) {
                paths[n][s] = s < used[n] ? q.lsfStage600[0][s] : -1;
            }
        }
        for (int s = 0; s < stageCount; ++s) {
            std::vector<VecD<20>> e;
            std::vector<VecD<20>> we;
            std::vector<int> cell;
            for (size_t n = 0; n < x.size(); ++n) {
                if (paths[n][s] < 0) {
                    continue;
                }
                VecD<20> v;
                for (int j = 0; j < 20; ++j) {
                    double r = 4.0 * target[n][j];
                    for (int o = 0; o < used[n]; ++o) {
                        if (o != s) {
                            r -= (o == 0 ? 4.0 : 1.0) * stagesOut[o][paths[n][o]][j];
                        }
                    }
                    v[j] = s == 0 ? r / 4.0 : r;
                }
                e.push_back(v);
                we.push_back(w[n]);
                cell.push_back(paths[n][s]);
            }
            std::vector<VecD<20>> c = toDouble<20>(stagesOut[s]);
            updateCentroids<20>(e, we, true, cell, c, splitDelta<20>(e));
            if (s == 0) {
                applyPins<20>(c, stage1Pins);
            }
            stagesOut[s] = toCodebook<20>(c);
        }
    }
}

void train600(const std::vector<SuperframeSample600>& superframes, TrainedCodebooks& out) {
    // Pairs by set: 0 = class 0; 1 + 2 (class - 1) + flag for the others.
    std::vector<VecD<20>> px[11], pw[11];
    std::vector<int> pu[11];
    for (const SuperframeSample600& s : superframes) {
        for (int pair = 0; pair < 2; ++pair) {
            VecD<20> x, w;
            for (int half = 0; half < 2; ++half) {
                const int frame = 2 * pair + half;
                int16_t weights[10];
                int16_t lsf[10];
                for (int i = 0; i < 10; ++i) {
                    lsf[i] = s.lsf[frame][i];
                }
                computeLsfWeights(weights, lsf, s.lpc[frame]);
                const int16_t shift = weightShift600(weights);
                for (int i = 0; i < 10; ++i) {
                    x[10 * half + i] = s.lsf[frame][i];
                    w[10 * half + i] = weights[i] >> shift;
                }
            }
            const int c = s.pairClass[pair];
            const int set = c == 0 ? 0 : 1 + 2 * (c - 1) + (s.allocation[pair] != 0 ? 1 : 0);
            px[set].push_back(x);
            pw[set].push_back(w);
            pu[set].push_back(c == 0 && s.allocation[pair] == 0 ? 4 : 3);
        }
    }
    std::vector<CodebookD<20>> stages;
    trainLsfSet600(px[0], pw[0], pu[0], {64, 16, 16, 16}, kClass0MeanPin, kClass0Stage1Pins, out.lsf600Class0Mean,
                   stages);
    for (int s = 0; s < 4; ++s) {
        out.lsf600Class0[s] = stages[s];
    }
    out.lsf600VoicedMeans.clear();
    for (int f = 0; f < 2; ++f) {
        for (int s = 0; s < 3; ++s) {
            out.lsf600Voiced[f][s].clear();
        }
    }
    for (int c = 1; c <= 5; ++c) {
        for (int f = 0; f < 2; ++f) {
            std::vector<Pin> meanPins;
            if (c == 1) {
                meanPins.push_back({0, {kClass1MeanPins[f][0], kClass1MeanPins[f][1], kClass1MeanPins[f][2]}});
            }
            CodebookD<20> mean;
            const int set = 1 + 2 * (c - 1) + f;
            trainLsfSet600(px[set], pw[set], pu[set], {f == 0 ? 128 : 64, 32, 16}, meanPins, {}, mean, stages);
            out.lsf600VoicedMeans.push_back(mean[0]);
            for (int s = 0; s < 3; ++s) {
                out.lsf600Voiced[f][s].insert(out.lsf600Voiced[f][s].end(), stages[s].begin(), stages[s].end());
            }
        }
    }

    // Gains by set.
    std::vector<VecD<8>> gx[3];
    for (const SuperframeSample600& s : superframes) {
        VecD<8> g;
        for (int k = 0; k < 4; ++k) {
            g[2 * k] = s.gain[k][0];
            g[2 * k + 1] = s.gain[k][1];
        }
        gx[s.gainSet < 0 || s.gainSet > 2 ? 0 : s.gainSet].push_back(g);
    }
    const int sizes[3][2] = {{128, 64}, {64, 32}, {512, 0}};
    for (int set = 0; set < 3; ++set) {
        const int first = set == 2 ? 4 : 2 * set;
        const CodebookD<8> stage1 = toCodebook<8>(trainLbgAny<8>(gx[set], {}, sizes[set][0], kGain600Pins[first]));
        out.gain600[first] = stage1;
        if (sizes[set][1] == 0) {
            continue;
        }
        const std::vector<VecD<8>> s1 = toDouble<8>(stage1);
        std::vector<VecD<8>> residual;
        for (const auto& g : gx[set]) {
            const int e = nearest<8>(g, VecD<8>{}, s1, false);
            VecD<8> r;
            for (int i = 0; i < 8; ++i) {
                r[i] = g[i] - s1[e][i];
            }
            residual.push_back(r);
        }
        out.gain600[first + 1] = toCodebook<8>(trainLbgAny<8>(residual, {}, sizes[set][1], kGain600Pins[first + 1]));
    }
}

}  // namespace

TrainedCodebooks trainCodebooks(const std::vector<FrameSample>& frames,
                                const std::vector<SuperframeSample>& superframes,
                                const std::vector<SuperframeSample600>& superframes600) {
    TrainedCodebooks out;
    trainLsf2400(frames, out);
    const std::vector<Vec> magnitudes = fourierVectors(frames, out);
    out.fourier = toCodebook<10>(trainLbg<10>(magnitudes, {}, 256, fourierPins()));
    train1200(superframes, out);
    train600(superframes600, out);
    return out;
}

}  // namespace MelpeTrain
