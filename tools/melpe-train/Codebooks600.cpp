/*
 * Trains the 600 bit/s LSF and gain codebooks from superframe samples. train600 sorts each
 * superframe's two frame pairs into eleven LSF training sets by pair class and allocation flag,
 * and sorts whole superframes into three gain sets by gainSet. trainLsfSet600 fits one set's mean
 * and residual stages in sequence, then runs kJointPasses joint passes that quantise every pair
 * with quantizeLsfPair600 and re-centre each stage on the paths the codec picked. Gain sets get
 * one or two LBG stages, the second trained on what remains after the nearest first-stage vector.
 */
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLsf600.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "tools/melpe-train/CodebooksInternal.h"

// The 600 bit/s tables: the LSF sets of each pair class and allocation, and
// the gain sets.

namespace MelpeTrain {

using namespace melpe;

namespace {

// Overwrites all 20 elements of vector 0 of the class-0 mean after averaging.
const std::vector<Pin> kClass0MeanPin = {{0, {2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281,
                                              2685, 4634, 7571, 10924, 14153, 16723, 20194, 22885, 26090, 28244}}};
// Overwrites the first four elements of class-0 stage-1 vector 0, both after its LBG training and
// after each joint-pass update.
const std::vector<Pin> kClass0Stage1Pins = {{0, {3638, 10380, 18362, 15688}}};
// Row f pins the first three mean elements of the class-1 set with allocation flag f; no other
// voiced class has mean pins.
const int16_t kClass1MeanPins[2][3] = {{2540, 4435, 7433}, {2547, 4436, 7399}};
// Indexed by gain table slot: slots 0 and 1 are the two stages of gain set 0, slots 2 and 3 those
// of set 1, and slot 4 the single stage of set 2.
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
    // With data, plain LBG; only an empty set takes the substitute path below.
    if (!x.empty()) {
        return trainLbg<D>(x, w, size, pins);
    }
    // The substitute training set is a single all-zero vector, with a matching all-ones weight
    // vector.
    const std::vector<VecD<D>> one(1, VecD<D>{});
    const std::vector<VecD<D>> ones(1, [] {
        VecD<D> v;
        v.fill(1.0);
        return v;
    }());
    // An empty weight argument stays empty, so callers that pass no weights (the gain sets) still
    // pass none.
    return trainLbg<D>(one, w.empty() ? std::vector<VecD<D>>{} : ones, size, pins);
}

// One set: mean, then stage 1 on 4 (x - mean) and each later stage on four
// times what the stages before leave (the encoder's accumulation), then joint
// passes through the codec's own search. used[n] is the number of stages pair n
// is coded with (3 for a class-0 pair whose allocation flag is 1).
void trainLsfSet600(const std::vector<VecD<20>>& x, const std::vector<VecD<20>>& w, const std::vector<int>& used,
                    const std::vector<int>& sizes, const std::vector<Pin>& meanPins, const std::vector<Pin>& stage1Pins,
                    CodebookD<20>& meanOut, std::vector<CodebookD<20>>& stagesOut) {
    // Element-wise sum of the set, divided by its size below.
    VecD<20> mean{};
    for (const auto& v : x) {
        for (int j = 0; j < 20; ++j) {
            mean[j] += v[j];
        }
    }
    for (int j = 0; j < 20; ++j) {
        // An empty set gets a fallback mean of 1560 times (j % 10 + 1): 1560 for elements 0 and
        // 10, up to 15600 for elements 9 and 19.
        mean[j] = x.empty() ? 1560.0 * ((j % 10) + 1) : mean[j] / static_cast<double>(x.size());
    }
    std::vector<VecD<20>> meanRows(1, mean);
    applyPins<20>(meanRows, meanPins);
    meanOut = toCodebook<20>(meanRows);
    std::vector<VecD<20>> target(x.size());
    std::vector<VecD<20>> acc(x.size(), VecD<20>{});
    for (size_t n = 0; n < x.size(); ++n) {
        for (int j = 0; j < 20; ++j) {
            // Stage-1 target is four times the difference from the rounded mean; for example x =
            // 3000 against mean 2654 gives 4 × 346 = 1384.
            target[n][j] = static_cast<double>(lo16(4 * (static_cast<int32_t>(x[n][j]) - meanOut[0][j])));
        }
    }
    stagesOut.clear();
    for (size_t s = 0; s < sizes.size(); ++s) {
        std::vector<VecD<20>> r(x.size());
        for (size_t n = 0; n < x.size(); ++n) {
            for (int j = 0; j < 20; ++j) {
                // Stage 1 trains on the target itself; each later stage trains on four times what
                // the stages so far leave of it.
                r[n][j] = s == 0 ? target[n][j] : 4.0 * (target[n][j] - acc[n][j]);
            }
        }
        const CodebookD<20> book =
            toCodebook<20>(trainLbgAny<20>(r, w, sizes[s], s == 0 ? stage1Pins : std::vector<Pin>{}));
        const std::vector<VecD<20>> bd = toDouble<20>(book);
        for (size_t n = 0; n < x.size(); ++n) {
            // Weighted search, so w must hold one weight vector per training vector.
            const int e = nearest<20>(r[n], w[n], bd, true);
            for (int j = 0; j < 20; ++j) {
                if (s == 0) {
                    acc[n][j] = bd[e][j];
                } else {
                    // Adds a quarter of the chosen vector to the running sum in integers: acc =
                    // 100 and bd = 40 give (40 + 400) >> 2 = 110.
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
        // An empty set keeps the sequentially trained stages, since there are no paths to
        // re-centre on.
        return;
    }
    const int stageCount = static_cast<int>(sizes.size());
    // Per pair, the codec's index for each stage, or -1 for stages the pair does not use.
    std::vector<std::array<int16_t, 4>> paths(x.size());
    for (int pass = 0; pass < kJointPasses; ++pass) {
        // The flattened rows must live through the pass because set.stage points into them via
        // rows<20>.
        std::vector<int16_t> flat[4];
        // The mean pointer aims into meanOut, which stays unchanged for all passes.
        LsfSet600 set{meanOut[0].data(), {nullptr, nullptr, nullptr, nullptr}, {0, 0, 0, 0}};
        for (int s = 0; s < stageCount; ++s) {
            flat[s] = flatten<20>(stagesOut[s]);
            set.stage[s] = rows<20>(flat[s]);
            set.size[s] = static_cast<int16_t>(stagesOut[s].size());
        }
        LsfCodebooks600 books{};
        // The same set fills class 0 and every voiced slot, so the search uses it whichever class
        // and flag it looks up.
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
            // Four stages marks the class-0 set; three-stage sets are searched as class 1.
            q.pairClass[0] = static_cast<int16_t>(stageCount == 4 ? 0 : 1);
            // Only a class-0 pair with used = 3 gets flag 1; in three-stage sets used is always 3,
            // so the flag is 0.
            q.allocation[0] = static_cast<int16_t>(used[n] < stageCount ? 1 : 0);
            quantizeLsfPair600(xv, 0, q, wv, books);
            for (int s = 0; s < 4; ++s) {
                // Stages past used[n] become -1 and are skipped when re-centring.
                paths[n][s] = s < used[n] ? q.lsfStage600[0][s] : -1;
            }
        }
        // Stages are updated in place, so stage s sees the already re-centred stages below it in
        // the same pass.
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
                    // Decoder units: 4 × target is sixteen times the difference from the mean,
                    // from which four times stage 1 and each later stage are subtracted as stored.
                    double r = 4.0 * target[n][j];
                    for (int o = 0; o < used[n]; ++o) {
                        if (o != s) {
                            r -= (o == 0 ? 4.0 : 1.0) * stagesOut[o][paths[n][o]][j];
                        }
                    }
                    // For stage 1 the leftover is divided by 4 back into its own units.
                    v[j] = s == 0 ? r / 4.0 : r;
                }
                e.push_back(v);
                we.push_back(w[n]);
                cell.push_back(paths[n][s]);
            }
            std::vector<VecD<20>> c = toDouble<20>(stagesOut[s]);
            // Cells come from the codec's chosen indices, not from a fresh nearest search; an
            // empty cell is refilled by splitting the most populated one.
            updateCentroids<20>(e, we, true, cell, c, splitDelta<20>(e));
            if (s == 0) {
                // Re-pinning keeps vector 0 fixed, since the centroid update may have moved it.
                applyPins<20>(c, stage1Pins);
            }
            stagesOut[s] = toCodebook<20>(c);
        }
    }
}

}  // namespace

void train600(const std::vector<SuperframeSample600>& superframes, TrainedCodebooks& out) {
    // Pairs by set: 0 = class 0; 1 + 2 (class - 1) + flag for the others.
    std::vector<VecD<20>> px[11], pw[11];
    // Stages each pair is coded with, parallel to px and pw.
    std::vector<int> pu[11];
    for (const SuperframeSample600& s : superframes) {
        for (int pair = 0; pair < 2; ++pair) {
            VecD<20> x, w;
            for (int half = 0; half < 2; ++half) {
                // Pair 0 joins frames 0 and 1, pair 1 frames 2 and 3; half 0 fills elements 0–9
                // and half 1 elements 10–19.
                const int frame = 2 * pair + half;
                int16_t weights[10];
                int16_t lsf[10];
                for (int i = 0; i < 10; ++i) {
                    lsf[i] = s.lsf[frame][i];
                }
                computeLsfWeights(weights, lsf, s.lpc[frame]);
                // Each frame's weights are shifted by their own weightShift600 result before
                // training uses them.
                const int16_t shift = weightShift600(weights);
                for (int i = 0; i < 10; ++i) {
                    x[10 * half + i] = s.lsf[frame][i];
                    w[10 * half + i] = weights[i] >> shift;
                }
            }
            const int c = s.pairClass[pair];
            // Class 0 goes to set 0; class c with flag f goes to 1 + 2(c - 1) + f, so class 3 with
            // flag 1 is set 6.
            const int set = c == 0 ? 0 : 1 + 2 * (c - 1) + (s.allocation[pair] != 0 ? 1 : 0);
            px[set].push_back(x);
            pw[set].push_back(w);
            // Only a class-0 pair with flag 0 uses all four stages; every other pair uses three.
            pu[set].push_back(c == 0 && s.allocation[pair] == 0 ? 4 : 3);
        }
    }
    std::vector<CodebookD<20>> stages;
    // Class-0 stage sizes are 64, 16, 16 and 16.
    trainLsfSet600(px[0], pw[0], pu[0], {64, 16, 16, 16}, kClass0MeanPin, kClass0Stage1Pins, out.lsf600Class0Mean,
                   stages);
    for (int s = 0; s < 4; ++s) {
        out.lsf600Class0[s] = stages[s];
    }
    // Cleared because the loop below appends each voiced class's mean and stages.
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
            // Flag 0 gets a 128-vector first stage and flag 1 a 64-vector one; the five classes
            // appended make the flag-0 first-stage table 5 × 128 = 640 rows.
            trainLsfSet600(px[set], pw[set], pu[set], {f == 0 ? 128 : 64, 32, 16}, meanPins, {}, mean, stages);
            // Means are pushed class by class, flag inside, so class c with flag f lands at index
            // 2(c - 1) + f.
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
            // Gain pairs are interleaved, entry k's two values at elements 2k and 2k + 1.
            g[2 * k] = s.gain[k][0];
            g[2 * k + 1] = s.gain[k][1];
        }
        // A gainSet outside 0–2 is trained with set 0.
        gx[s.gainSet < 0 || s.gainSet > 2 ? 0 : s.gainSet].push_back(g);
    }
    // First and second stage sizes per gain set; a zero second size means set 2 has only its
    // 512-vector first stage.
    const int sizes[3][2] = {{128, 64}, {64, 32}, {512, 0}};
    for (int set = 0; set < 3; ++set) {
        // Table slot of the first stage: set 0 → 0, set 1 → 2, set 2 → 4.
        const int first = set == 2 ? 4 : 2 * set;
        const CodebookD<8> stage1 = toCodebook<8>(trainLbgAny<8>(gx[set], {}, sizes[set][0], kGain600Pins[first]));
        out.gain600[first] = stage1;
        if (sizes[set][1] == 0) {
            continue;
        }
        const std::vector<VecD<8>> s1 = toDouble<8>(stage1);
        std::vector<VecD<8>> residual;
        for (const auto& g : gx[set]) {
            // Unweighted search, so the all-zero weight vector is ignored.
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

}  // namespace MelpeTrain
