/*
 * Trains the 1200 bit/s tables from superframes of three frames. Frames are split by their
 * unvoiced flag: unvoiced ones train the one-stage codebook, and voiced ones train a four-stage
 * frame codebook. That codebook is first trained stage by stage, then refined in joint passes from
 * the paths searchMsvq10 picks. With those tables fixed, a walk over the superframes in order
 * quantises frame 2, carries it as the next superframe's previous LSFs, and collects the samples
 * for the 16 interpolation rows and the 20-element residual stages. Pitch and gain tables are
 * trained last from their own fields.
 */
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpeLsfSearch1200.h"
#include "tools/melpe-train/CodebooksInternal.h"

// The 1200 bit/s tables: the one-stage and frame LSF codebooks, the
// interpolation rows with the joint residual stages, and the pitch and gain
// codebooks.

namespace MelpeTrain {

using namespace melpe;

namespace {

// LSFs of one frame with the weights the codec's search uses for it.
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
    // Only frames 0 and 1 get the scaled weights; an unvoiced frame 2 keeps its full weights.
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
// applyInterpolationPins copies only indices 0-2 and 10-12 of these rows, so the zeros between
// them are never written; row 15 is pinned only once the table has grown to 16 rows.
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
    // The voicing pattern V built in train1200; only 0, 1, 2 and 4 are kept.
    int pattern;
};

// Each row element is a Q14 weight on the previous superframe: 0 gives the quantised frame 2 and
// 16384 gives P. With row 8192, Y 1000 and P 2000, the interpolated value is 1500. The error sums
// the W0- and W1-weighted squared misses over both frames.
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
    // Per cell and element, with d = P - Y, the r that minimises the sum of W(L - Y - r d /
    // 16384)² is 16384 times the sum of W(L - Y)d over the sum of W d². An element whose
    // denominator stays 0 keeps its value.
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
        // An empty cell is refilled after the fit by splitting the most populated one, with ties
        // going to the lower index. Counts 5 and 0 leave the refilled cell 2 and the other 3, and
        // any later empty cell sees the updated counts.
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
    // The single starting row of 8192 mixes Y and P equally; the first fit then runs with every
    // sample in cell 0.
    std::vector<VecD<20>> r(1, VecD<20>{});
    for (auto& v : r[0]) {
        v = 8192.0;
    }
    std::vector<int> cell(samples.size(), 0);
    fitRows(samples, cell, r);
    applyInterpolationPins(r);
    // Four doublings with the same 819 split as fitRows reach 16 rows. Rows are chosen by
    // interpolationError rather than by distance to a centroid, which is why trainLbg is not used
    // here.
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
                    // Strict less-than keeps ties on the lower row.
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

}  // namespace

void train1200(const std::vector<SuperframeSample>& superframes, TrainedCodebooks& out) {
    // 1. One-stage codebook on the unvoiced frames.
    std::vector<Vec> ux, uw;
    std::vector<Vec> vx, vw;
    for (const SuperframeSample& s : superframes) {
        for (int k = 0; k < 3; ++k) {
            // Both lists keep superframe order, then frame order; the joint passes below rely on
            // that order for vx.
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
    // Weighted by the frame weights, 512 rows, with only row 0 pinned.
    out.lsfOneStage1200 = toCodebook<10>(trainLbg<10>(ux, uw, 512, kOneStagePins));

    // 2. Frame MSVQ on the voiced frames: stage by stage, then joint passes
    // through the codec's own M-best search.
    std::vector<Vec> residual = vx;
    Codebook frame[4];
    for (int s = 0; s < 4; ++s) {
        // Each stage trains on what the stages before it leave. The residual is taken against the
        // rounded 16-bit stage, so later stages see the error the stored table makes. Only stage 0
        // is pinned.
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
    // The flat arrays are declared outside books and refilled by each call, so a call made after
    // the joint passes sees the final frame stages.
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
    // paths[n] belongs to vx[n] and vw[n], because the loop below skips unvoiced frames in the
    // same order the collection above used.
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
        // Paths stay fixed during a pass, but frame[st] is replaced before the next stage is
        // re-centred, so later stages see the earlier updates.
        for (int st = 0; st < 4; ++st) {
            std::vector<Vec> c = recentredStage(vx, vw, frame, paths, st);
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
    // The previous LSFs the first superframe interpolates towards.
    static const int16_t kInitialLsf[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};
    int16_t previous[10];
    for (int i = 0; i < 10; ++i) {
        previous[i] = kInitialLsf[i];
    }
    std::vector<InterpolationSample> samples;
    for (const SuperframeSample& s : superframes) {
        // V packs the unvoiced flags of frames 0, 1 and 2 as 4, 2 and 1, so an unvoiced frame 0
        // with voiced frames 1 and 2 gives 4. The kept values 0, 1, 2 and 4 are the superframes
        // with at most one unvoiced frame.
        const int V = 4 * (s.unvoiced[0] != 0) + 2 * (s.unvoiced[1] != 0) + (s.unvoiced[2] != 0);
        const Frame1200 f2 = frame1200(s, 2);
        int16_t q2[10];
        // An unvoiced frame 2 is quantised with the one-stage codebook and a voiced one with the
        // frame MSVQ, both as trained above.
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
        // Y took q2 before spacing; the spaced q2 is carried as the next superframe's P, for every
        // superframe whether it was sampled or not.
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
            // The search runs on the rounded rows, so the residual targets match the stored table;
            // ties keep the lower row.
            if (r == 0 || e < bestE) {
                bestE = e;
                best = r;
                rowBest = row;
            }
        }
        (void)best;
        VecD<20> x, w;
        for (int j = 0; j < 10; ++j) {
            // Integer interpolation with a 14-bit shift. With row 8192, Y 1000, P 2000 and L0
            // 1600, i0 is 1500 and x[j] is sat16(4 * 100) = 400.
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
            // which maps each selected sample back into res, so only those residuals are reduced.
            if (s < 2 || pattern[n] == 1) {
                x.push_back(res[n]);
                w.push_back(rw[n]);
                which.push_back(n);
            }
        }
        // The residual stages are weighted and unpinned.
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
        // Superframes with fewer than two voiced frames give no pitch vector. Those with exactly
        // two train the two-voiced table with weight 0 on the unvoiced frame; those with three
        // train the three-voiced table unweighted.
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
    // Saturated to 5329..9028, the same log-pitch range the 2400 path passes to quantizeUniform.
    out.pitchTwo1200 = toCodebook<3>(trainLbg<3>(px2, pw2, 512, kPitchTwoPins), 5329, 9028);
    out.pitchThree1200 = toCodebook<3>(trainLbg<3>(px3, {}, 2048, kPitchThreePins), 5329, 9028);

    // 5. Gain codebook.
    std::vector<VecD<6>> gx;
    for (const SuperframeSample& s : superframes) {
        VecD<6> x;
        // Every superframe contributes, with its two gains per frame laid out frame by frame.
        for (int k = 0; k < 3; ++k) {
            x[2 * k] = s.gain[k][0];
            x[2 * k + 1] = s.gain[k][1];
        }
        gx.push_back(x);
    }
    // 1024 rows saturated to 2563..18965, with rows 0 and 1 pinned.
    out.gain1200 = toCodebook<6>(trainLbg<6>(gx, {}, 1024, kGainPins), 2563, 18965);
}

}  // namespace MelpeTrain
