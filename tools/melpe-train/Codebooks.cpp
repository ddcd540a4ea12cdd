/*
 * Holds the pinned design values and the two generic steps every table goes through. trainLbg
 * grows double-precision centroids by splitting and refining them, and toCodebook rounds the
 * result into 16-bit rows. trainCodebooks trains the 2400 LSF stages first, because fourierVectors
 * quantises with out.lsf2400 to measure the magnitudes the Fourier codebook is trained on.
 */
#include "tools/melpe-train/Codebooks.h"

#include <cmath>

#include "tools/melpe-train/CodebooksInternal.h"

namespace MelpeTrain {

// Out-of-range stages are clamped to the nearest table, so -1 gets stage 0's pins and 7 gets stage
// 3's; each table pins only row 0.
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
    // w[n] is indexed only when weighted, so an empty w is never read.
    const bool weighted = !w.empty();
    const VecD<D> delta = splitDelta<D>(x);
    // The search starts from one zero vector with every sample in cell 0, so the first
    // updateCentroids sets it from the whole set before any split.
    std::vector<VecD<D>> c(1, VecD<D>{});
    std::vector<int> all(x.size(), 0);
    updateCentroids<D>(x, w, weighted, all, c, delta);
    applyPins<D>(c, pins);
    std::vector<int> cell(x.size(), 0);
    // Each pass doubles the table, so the result is the first power of two not below size: 256
    // takes eight passes from 1, and a size of 3 would end at 4.
    while (static_cast<int>(c.size()) < size) {
        const size_t k = c.size();
        c.resize(2 * k);
        for (size_t j = 0; j < k; ++j) {
            for (int i = 0; i < D; ++i) {
                // c[k+j] is written from c[j] before c[j] moves, so the pair straddles the old
                // centroid at plus and minus delta.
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
            // Clamped after rounding: with lo 5329 and hi 9028, 9028.6 rounds to 9029 and is
            // saturated to 9028.
            out[j][i] = static_cast<int16_t>(r > hi ? hi : (r < lo ? lo : r));
        }
    }
    return out;
}

template std::vector<VecD<10>> trainLbg<10>(const std::vector<VecD<10>>&, const std::vector<VecD<10>>&, int,
                                            const std::vector<Pin>&);
template CodebookD<10> toCodebook<10>(const std::vector<VecD<10>>&, double, double);

template std::vector<VecD<20>> trainLbg<20>(const std::vector<VecD<20>>&, const std::vector<VecD<20>>&, int,
                                            const std::vector<Pin>&);
template std::vector<VecD<8>> trainLbg<8>(const std::vector<VecD<8>>&, const std::vector<VecD<8>>&, int,
                                          const std::vector<Pin>&);
template std::vector<VecD<6>> trainLbg<6>(const std::vector<VecD<6>>&, const std::vector<VecD<6>>&, int,
                                          const std::vector<Pin>&);
template std::vector<VecD<3>> trainLbg<3>(const std::vector<VecD<3>>&, const std::vector<VecD<3>>&, int,
                                          const std::vector<Pin>&);
template CodebookD<20> toCodebook<20>(const std::vector<VecD<20>>&, double, double);
template CodebookD<8> toCodebook<8>(const std::vector<VecD<8>>&, double, double);
template CodebookD<6> toCodebook<6>(const std::vector<VecD<6>>&, double, double);
template CodebookD<3> toCodebook<3>(const std::vector<VecD<3>>&, double, double);

TrainedCodebooks trainCodebooks(const std::vector<FrameSample>& frames,
                                const std::vector<SuperframeSample>& superframes,
                                const std::vector<SuperframeSample600>& superframes600) {
    TrainedCodebooks out;
    trainLsf2400(frames, out);
    const std::vector<Vec> magnitudes = fourierVectors(frames, out);
    // The empty braces make this codebook unweighted.
    out.fourier = toCodebook<10>(trainLbg<10>(magnitudes, {}, 256, fourierPins()));
    train1200(superframes, out);
    train600(superframes600, out);
    return out;
}

}  // namespace MelpeTrain
