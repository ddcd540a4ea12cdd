/*
 * Quantises the LSFs of three frames at 1200 bit/s and decodes the codebook fields, with spacing,
 * sorting and heap-sort helpers. Weights come from each frame's LSFs and LPC coefficients, and the
 * unvoiced flags of frames 0-2 select one of two paths. When at least two frames are unvoiced,
 * each frame is coded on its own, with either a 512-entry one-stage codebook or a four-stage MSVQ.
 * Otherwise frame 2 gets five candidates; a joint search over the candidates and 16 interpolation
 * rows between the previous call's frame 2 and the candidate predicts frames 0 and 1, and a
 * 20-dimensional MSVQ codes what remains. The quantised frame 2 is stored in the encoder state and
 * read by the next call, so calls must follow frame order.
 */
#include "codecs/melpe/MelpeLsfQuantizer1200.h"

#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLpc.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpeLsfSearch1200.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// All stage sizes are powers of two, so the decoders below mask indices with size - 1.
constexpr int kFrameStageSize[4] = {256, 64, 32, 32};
constexpr int kResidualStageSize[4] = {256, 64, 64, 64};

// One index per stage, for a partial path through the MSVQ.
struct Path {
    int16_t index[4];
};

// M-best MSVQ search over `stages` stages of D-dimensional tables.
template <int D>
void searchMsvq(const int16_t* x, const int16_t* w, const int16_t (*const* tables)[D], const int* sizes, int stages,
                int keep, int16_t* vectors, int16_t* indices) {
    // The search starts from one empty path with a zero sum, so stage 0 scores every vector once.
    int survivors = 1;
    Path paths[8] = {};
    int16_t acc[8][D] = {};
    for (int s = 0; s < stages; ++s) {
        int16_t dist[8];
        Path next[8] = {};
        for (int k = 0; k < 8; ++k) {
            dist[k] = 32767;
        }
        for (int k = 0; k < survivors; ++k) {
            int16_t t[D];
            for (int i = 0; i < D; ++i) {
                // Each survivor searches the part of the target its path has not yet covered.
                t[i] = sat16(static_cast<int32_t>(x[i]) - acc[k][i]);
            }
            for (int j = 0; j < sizes[s]; ++j) {
                const int16_t* c = tables[s][j];
                int64_t sum = 0;
                for (int i = 0; i < D; ++i) {
                    const int32_t e = lo16(static_cast<int32_t>(c[i]) - t[i]);
                    // Weighted squared error: each square is taken in Q15 and truncated to 16 bits
                    // before weighting; the 64-bit sum is then rounded back by 2^15.
                    sum += static_cast<int64_t>(w[i]) * lo16((e * e) >> 15);
                }
                Path p = paths[k];
                p.index[s] = static_cast<int16_t>(j);
                // Every (survivor, vector) trial is offered to insertBest8 with its rounded
                // distance and extended path, building the next stage's list in dist and next.
                insertBest8(dist, next, (sum + 16384) >> 15, p);
            }
        }
        // Eight paths carry on between stages; after the last stage only the keep best are
        // reported.
        survivors = s + 1 < stages ? 8 : keep;
        for (int k = 0; k < 8; ++k) {
            paths[k] = next[k];
            for (int i = 0; i < D; ++i) {
                int32_t v = 0;
                // Each path's sum is rebuilt from all its stage vectors, saturating after every
                // addition.
                for (int u = 0; u <= s; ++u) {
                    v = sat16(v + tables[u][paths[k].index[u]][i]);
                }
                acc[k][i] = static_cast<int16_t>(v);
            }
        }
    }
    for (int k = 0; k < keep; ++k) {
        for (int s = 0; s < stages; ++s) {
            // Indices are laid out four per kept path, whatever the stage count.
            indices[4 * k + s] = paths[k].index[s];
        }
        for (int i = 0; i < D; ++i) {
            vectors[D * k + i] = acc[k][i];
        }
    }
}

// One term of the joint interpolation search, in block floating point.
int64_t interpolationTerm(int64_t e, int16_t w) {
    // Clamped to 32 bits, normalised so the top 16 bits hold a mantissa m, squared in Q15,
    // weighted, and shifted right by 1 + 2n to undo the normalisation twice, capped at 31.
    const int32_t v = static_cast<int32_t>(e > INT32_MAX ? INT32_MAX : (e < INT32_MIN ? INT32_MIN : e));
    const int n = fxNorm32(v);
    const int32_t m = shl32(v, n) >> 16;
    // -32768 squared would give 32768, which does not fit in 16 bits, so it is replaced by 32766.
    const int32_t s = m == -32768 ? 32766 : (m * m) >> 15;
    const int64_t t = 2 * static_cast<int64_t>(w) * s;
    const int shift = 1 + 2 * n;
    return t >> (shift > 31 ? 31 : shift);
}

void copy10(int16_t* dst, const int16_t* src) {
    for (int i = 0; i < 10; ++i) {
        dst[i] = src[i];
    }
}

// The ordering fix of every quantised frame; frame 2 is sorted when it fails.
void orderFrame(int16_t* lsf, bool sortIfNeeded) {
    // Spacing can leave the last two values out of order; only the frame that asks is then sorted.
    if (enforceLsfSpacing(lsf, 10) == 0 && sortIfNeeded) {
        sortAscending(lsf, 10);
    }
}

}  // namespace

const LsfCodebooks1200& lsfCodebooks1200() {
    static const LsfCodebooks1200 codebooks{
        kLsfOneStage1200,
        {kLsfFrame1200Stage1, kLsfFrame1200Stage2, kLsfFrame1200Stage3, kLsfFrame1200Stage4},
        {kLsfResidual1200Stage1, kLsfResidual1200Stage2, kLsfResidual1200Stage3, kLsfResidual1200Stage4},
        kLsfInterpolation1200};
    return codebooks;
}

void searchMsvq10(const int16_t* target, const int16_t* w, int16_t* vectors, int16_t* indices, int16_t keepFive) {
    // The overload without codebooks uses the codec's own tables.
    searchMsvq10(target, w, vectors, indices, keepFive, lsfCodebooks1200());
}

void searchMsvq10(const int16_t* target, const int16_t* w, int16_t* vectors, int16_t* indices, int16_t keepFive,
                  const LsfCodebooks1200& cb) {
    // Keeps five final paths when keepFive is nonzero (the frame-2 candidates), otherwise one.
    searchMsvq<10>(target, w, cb.frame, kFrameStageSize, 4, keepFive != 0 ? 5 : 1, vectors, indices);
}

void searchMsvq20(const int16_t* target, const int16_t* w, int16_t* vector, int16_t* indices, int stages,
                  const LsfCodebooks1200& cb) {
    // The stage count is clamped to 1..4 to stay inside the four residual tables and the Path
    // arrays.
    searchMsvq<20>(target, w, cb.residual, kResidualStageSize, stages < 1 ? 1 : (stages > 4 ? 4 : stages), 1, vector,
                   indices);
}

void decodeLsfCodebook10(int16_t* out, int16_t index) {
    // Masking with 511 keeps the index inside the 512-entry one-stage codebook.
    copy10(out, kLsfOneStage1200[index & 511]);
}

void decodeMsvq10(int16_t* out, const int16_t* indices) {
    const LsfCodebooks1200& cb = lsfCodebooks1200();
    for (int i = 0; i < 10; ++i) {
        int32_t v = 0;
        for (int s = 0; s < 4; ++s) {
            v = sat16(v + cb.frame[s][indices[s] & (kFrameStageSize[s] - 1)][i]);
        }
        out[i] = static_cast<int16_t>(v);
    }
}

void decodeMsvq20(int16_t* out, int16_t stages, const int16_t* indices) {
    const LsfCodebooks1200& cb = lsfCodebooks1200();
    for (int i = 0; i < 20; ++i) {
        int32_t v = 0;
        for (int s = 0; s < stages && s < 4; ++s) {
            v = sat16(v + cb.residual[s][indices[s] & (kResidualStageSize[s] - 1)][i]);
        }
        out[i] = static_cast<int16_t>(v);
    }
}

int16_t enforceLsfSpacing(int16_t* lsf, int16_t count) {
    if (count <= 0) {
        return 1;
    }
    // Pushes the first LSF up to at least 52.
    if (lsf[0] <= 51) {
        lsf[0] = 52;
    }
    for (int k = 1; k < count; ++k) {
        // Each LSF must sit at least 205 above its neighbour (205 / 32768 of 4000 Hz, about 25
        // Hz); the floor is applied left to right, so one push can cascade upward.
        const int32_t floor = static_cast<int32_t>(lsf[k - 1]) + 205;
        if (lsf[k] < floor) {
            lsf[k] = sat16(floor);
        }
    }
    // The ceiling applies after the push, so it can place the last LSF below the one before: 32710
    // at index 8 forces index 9 to 32915, which saturates to 32767 and is capped to 32702, and the
    // function returns 0.
    if (lsf[count - 1] > 32702) {
        lsf[count - 1] = 32702;
    }
    return static_cast<int16_t>(count < 2 || lsf[count - 1] >= lsf[count - 2] ? 1 : 0);
}

void sortAscending(int16_t* v, int16_t count) {
    // Insertion sort; stable and in place.
    for (int i = 1; i < count; ++i) {
        const int16_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

// Sorts keys[1..n]; element 0 is never touched, so both arrays need n + 1 entries.
void heapSortWithCompanion(int16_t* keys, int32_t* companions, int16_t count) {
    // Ascending over elements 1..n with a max-heap (the 1-based form).
    const int n = count;
    if (n < 2) {
        return;
    }
    int l = (n >> 1) + 1;
    int r = n;
    for (;;) {
        int16_t key;
        int32_t comp;
        if (l > 1) {
            --l;
            key = keys[l];
            comp = companions[l];
        } else {
            key = keys[r];
            comp = companions[r];
            keys[r] = keys[1];
            companions[r] = companions[1];
            // When one element remains unplaced the held element goes to slot 1 and the sort ends.
            if (--r == 1) {
                keys[1] = key;
                companions[1] = comp;
                return;
            }
        }
        int i = l;
        int child = l + l;
        while (child <= r) {
            if (child < r && keys[child] < keys[child + 1]) {
                ++child;
            }
            if (key < keys[child]) {
                keys[i] = keys[child];
                companions[i] = companions[child];
                i = child;
                child += child;
            } else {
                break;
            }
        }
        keys[i] = key;
        companions[i] = comp;
    }
}

void quantizeLsf1200(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q) {
    quantizeLsf1200(st, frames, q, lsfCodebooks1200());
}

void quantizeLsf1200(MelpeEncoderState& st, MelpeFrameParams* f, MelpeQuantIndices& q, const LsfCodebooks1200& cb) {
    // 1-2. Weights; unvoiced frames 0 and 1 count a fifth.
    int16_t W[3][10];
    // lsfToLpc sorts its input in place, so it gets a copy; the weights still read the frame's
    // unmodified LSFs.
    for (int k = 0; k < 3; ++k) {
        int16_t lsf[10];
        copy10(lsf, f[k].lsf);
        int16_t a[10];
        lsfToLpc(lsf, a);
        computeLsfWeights(W[k], f[k].lsf, a);
    }
    for (int k = 0; k < 2; ++k) {
        if (f[k].unvoiced != 0) {
            vecScaleQ15(W[k], 6554, 10);
        }
    }
    const int u0 = f[0].unvoiced != 0, u1 = f[1].unvoiced != 0, u2 = f[2].unvoiced != 0;
    // Bit 2 is frame 0, bit 1 frame 1, bit 0 frame 2; cases 7, 6, 5 and 3 are exactly the patterns
    // with at least two unvoiced frames.
    const int V = 4 * u0 + 2 * u1 + u2;
    int16_t* L = q.lsfFields;
    // Frame k's fields start at 0, 4 or 8; the quantised vector replaces the frame's LSFs in
    // place.
    auto oneStage = [&](int k, int field) { searchLsfBest8(f[k].lsf, W[k], f[k].lsf, L[field], cb.oneStage, 512); };
    auto msvq = [&](int k, int field) {
        int16_t vec[10];
        searchMsvq10(f[k].lsf, W[k], vec, L + field, 0, cb);
        copy10(f[k].lsf, vec);
    };
    switch (V) {
        case 7:
            oneStage(0, 0);
            oneStage(1, 4);
            oneStage(2, 8);
            break;
        case 6:
            oneStage(0, 0);
            oneStage(1, 4);
            msvq(2, 8);
            break;
        case 5:
            oneStage(0, 0);
            msvq(1, 4);
            oneStage(2, 8);
            break;
        case 3:
            msvq(0, 0);
            oneStage(1, 4);
            oneStage(2, 8);
            break;
        default: {
            // 4a. Candidates for frame 2.
            int16_t candidates[5][10];
            int16_t candidateIndices[5][4] = {};
            // With only frame 2 unvoiced, its candidates are the five best one-stage codebook
            // entries, with one index each; otherwise the MSVQ keeps its five best four-stage
            // paths.
            if (V == 1) {
                int16_t best[5];
                int16_t unused[10];
                int16_t index = 0;
                searchLsfBest8(f[2].lsf, W[2], unused, index, cb.oneStage, 512, best);
                for (int c = 0; c < 5; ++c) {
                    candidateIndices[c][0] = best[c];
                    copy10(candidates[c], cb.oneStage[best[c]]);
                }
            } else {
                searchMsvq10(f[2].lsf, W[2], &candidates[0][0], &candidateIndices[0][0], 1, cb);
            }
            // 4b. Joint search over candidates and interpolation rows.
            const int16_t* P = st.quantizer1200.previousLsf;
            int64_t bestError = INT64_MAX;
            int bestCandidate = 0;
            int bestRow = 0;
            for (int c = 0; c < 5; ++c) {
                const int16_t* Y = candidates[c];
                for (int p = 0; p < 16; ++p) {
                    const int16_t* row = cb.interpolation[p];
                    int64_t error = 0;
                    for (int j = 0; j < 10; ++j) {
                        const int64_t a = row[j];
                        const int64_t b = row[10 + j];
                        // Row values are Q14 weights on the previous frame: 0 takes the candidate
                        // and 16384 takes P.
                        const int64_t i0 = (16384 - a) * Y[j] + a * P[j];
                        const int64_t i1 = (16384 - b) * Y[j] + b * P[j];
                        // The interpolation is in Q14 times Q15, so doubling puts all three terms
                        // on the same scale as the 32768-scaled frame-2 error.
                        error += interpolationTerm(2 * (i0 - 16384 * static_cast<int64_t>(f[0].lsf[j])), W[0][j]);
                        error += interpolationTerm(2 * (i1 - 16384 * static_cast<int64_t>(f[1].lsf[j])), W[1][j]);
                        error += interpolationTerm(32768 * static_cast<int64_t>(f[2].lsf[j] - Y[j]), W[2][j]);
                    }
                    // Strict comparison keeps the earliest candidate and row on a tie.
                    if (error < bestError) {
                        bestError = error;
                        bestCandidate = c;
                        bestRow = p;
                    }
                }
            }
            // 4c-e. Frame 2, the row, and the residual of frames 0 and 1.
            const int16_t* Y = candidates[bestCandidate];
            const int16_t* row = cb.interpolation[bestRow];
            int16_t I[20];
            for (int j = 0; j < 10; ++j) {
                // The chosen interpolation, shifted back from Q14 to Q15, predicts frames 0 and 1.
                I[j] =
                    lo16(((16384 - static_cast<int32_t>(row[j])) * Y[j] + static_cast<int32_t>(row[j]) * P[j]) >> 14);
                I[10 + j] = lo16(
                    ((16384 - static_cast<int32_t>(row[10 + j])) * Y[j] + static_cast<int32_t>(row[10 + j]) * P[j]) >>
                    14);
            }
            copy10(f[2].lsf, Y);
            // Frame 2 fills one field when it came from the one-stage codebook, otherwise four.
            for (int s = 0; s < (V == 1 ? 1 : 4); ++s) {
                L[s] = candidateIndices[bestCandidate][s];
            }
            // Field 4 holds the interpolation row instead of a frame-1 code.
            L[4] = static_cast<int16_t>(bestRow);
            int16_t target[20];
            int16_t w20[20];
            for (int j = 0; j < 10; ++j) {
                // The residual is scaled by four for its codebook search and shifted back by two
                // when frames 0 and 1 are rebuilt below.
                target[j] = sat16(4 * (static_cast<int32_t>(f[0].lsf[j]) - I[j]));
                target[10 + j] = sat16(4 * (static_cast<int32_t>(f[1].lsf[j]) - I[10 + j]));
                w20[j] = W[0][j];
                w20[10 + j] = W[1][j];
            }
            int16_t residual[20];
            int16_t residualIndices[4] = {};
            // The residual gets four stages when frame 2 used the one-stage codebook, otherwise
            // two.
            const int stages = V == 1 ? 4 : 2;
            searchMsvq20(target, w20, residual, residualIndices, stages, cb);
            for (int s = 0; s < stages; ++s) {
                L[8 + s] = residualIndices[s];
            }
            for (int j = 0; j < 10; ++j) {
                f[0].lsf[j] = lo16((residual[j] >> 2) + I[j]);
                f[1].lsf[j] = lo16((residual[10 + j] >> 2) + I[10 + j]);
            }
            break;
        }
    }
    // 5-6. Ordering; frame 2 becomes the previous LSFs.
    orderFrame(f[0].lsf, false);
    orderFrame(f[1].lsf, false);
    orderFrame(f[2].lsf, true);
    // Ordering comes first, so the next call interpolates from the final frame 2.
    copy10(st.quantizer1200.previousLsf, f[2].lsf);
}

}  // namespace melpe
