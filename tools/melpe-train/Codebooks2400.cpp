#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeFft.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeTables.h"
#include "tools/melpe-train/CodebooksInternal.h"

// The 2400 bit/s LSF stages, trained stage by stage and then jointly through
// the codec's own search, and the Fourier magnitude vectors that quantisation
// with them gives.

namespace MelpeTrain {

using namespace melpe;

namespace {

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

}  // namespace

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
            std::vector<Vec> c = recentredStage(x, w, cb, paths, s);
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

}  // namespace MelpeTrain
