/*
 * Quantises and decodes LSFs at 600 bit/s, where each pair of frames forms one 20-value vector. A
 * codebook set is picked by the pair's voicing class and allocation flag; the same choice writes
 * the stage count and widths into MelpeQuantIndices, so quantiser and decoder both call it before
 * they read those fields. The encoder scores every stage-1 vector, keeps the eight nearest, then
 * repeatedly extends each survivor by every vector of the next stage, re-sorts and keeps eight,
 * recording each survivor's stage index and parent. The best final survivor is traced back into
 * one index per stage. The decoder rescales and adds the chosen stage vectors to the set's mean.
 */
#include "codecs/melpe/MelpeLsf600.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// The number of partial paths kept between stages.
constexpr int kSurvivors = 8;

// Weighted distance of a trial (units of four times Q15) to the target; the
// sum is kept in 64 bits so that a far trial cannot wrap into a near one.
int16_t trialDistance(const int32_t* y, const int16_t* T, const int16_t* w) {
    int64_t S = 0;
    for (int j = 0; j < 20; ++j) {
        // Saturating keeps a large difference from wrapping after the factor of four.
        const int32_t A = sat16(4 * (static_cast<int64_t>(y[j]) - T[j]));
        const int16_t inner = lo16((A * static_cast<int32_t>(w[j])) >> 15);
        S += static_cast<int64_t>(A) * inner;
    }
    // Clamping S to [-2^30, 2^30 - 1] keeps S >> 15 within int16, e.g. (2^30 - 1) >> 15 = 32767.
    if (S > (int64_t{1} << 30) - 1) {
        return 32767;
    }
    if (S < -(int64_t{1} << 30)) {
        return -32768;
    }
    return static_cast<int16_t>(S >> 15);
}

}  // namespace

const LsfCodebooks600& lsfCodebooks600() {
    // Built once on first use by a lambda-initialised function-local static, and shared by every
    // later call.
    static const LsfCodebooks600 books = [] {
        LsfCodebooks600 b{};
        b.class0 = LsfSet600{kLsf600Class0Mean[0],
                             {kLsf600Class0Stage1, kLsf600Class0Stage2, kLsf600Class0Stage3, kLsf600Class0Stage4},
                             {64, 16, 16, 16}};
        for (int c = 0; c < 5; ++c) {
            // Flag 0 has 128 stage-1 vectors per class and flag 1 has 64, so class c's tables
            // start that many rows in; neither voiced set has a fourth stage, so its size is 0.
            b.voiced[c][0] = LsfSet600{kLsf600VoicedMeans[2 * c],
                                       {kLsf600VoicedStage1Flag0 + 128 * c, kLsf600VoicedStage2Flag0 + 32 * c,
                                        kLsf600VoicedStage3Flag0 + 16 * c, nullptr},
                                       {128, 32, 16, 0}};
            b.voiced[c][1] = LsfSet600{kLsf600VoicedMeans[2 * c + 1],
                                       {kLsf600VoicedStage1Flag1 + 64 * c, kLsf600VoicedStage2Flag1 + 32 * c,
                                        kLsf600VoicedStage3Flag1 + 16 * c, nullptr},
                                       {64, 32, 16, 0}};
        }
        return b;
    }();
    return books;
}

int16_t weightShift600(const int16_t* w) {
    int16_t largest = 0;
    for (int i = 0; i < 10; ++i) {
        largest = w[i] > largest ? w[i] : largest;
    }
    // Picks the smallest shift that brings the largest weight to at most 4096: a largest weight of
    // 10000 exceeds 8192 but not 16384, so the shift is 2 and 10000 >> 2 = 2500.
    return static_cast<int16_t>(largest > 16384 ? 3 : (largest > 8192 ? 2 : (largest > 4096 ? 1 : 0)));
}

const LsfSet600& selectLsfCodebooks600(int pair, MelpeQuantIndices& q, const LsfCodebooks600& books) {
    const int16_t c = q.pairClass[pair];
    const int16_t f = q.allocation[pair] != 0 ? 1 : 0;
    // Any class outside 1..5 uses the class 0 set: flag 0 codes all four stages (6 + 4 + 4 + 4
    // bits, for 64/16/16/16 vectors), flag 1 drops the fourth.
    if (c <= 0 || c > 5) {
        q.lsfStageCount[pair] = static_cast<int16_t>(f == 0 ? 4 : 3);
        const int16_t widths[4] = {6, 4, 4, 4};
        for (int s = 0; s < 4; ++s) {
            q.lsfStageWidth[pair][s] = s < q.lsfStageCount[pair] ? widths[s] : 0;
        }
        return books.class0;
    }
    q.lsfStageCount[pair] = 3;
    // Voiced widths 7/5/4 or 6/5/4 bits match the 128/32/16 and 64/32/16 table sizes.
    q.lsfStageWidth[pair][0] = static_cast<int16_t>(7 - f);
    q.lsfStageWidth[pair][1] = 5;
    q.lsfStageWidth[pair][2] = 4;
    q.lsfStageWidth[pair][3] = 0;
    return books.voiced[c - 1][f];
}

// Zero-based heap sort: first builds a max-heap by sifting down from the middle, then repeatedly
// moves the root to the end of the shrinking range, so the keys end ascending and both companions
// travel with their key.
void heapSortCandidates(int16_t* keys, int32_t* first, int32_t* second, int16_t count) {
    const int n = count;
    if (n < 2) {
        return;
    }
    int l = n >> 1;
    int r = n - 1;
    for (;;) {
        int16_t key;
        int32_t c1, c2;
        if (l > 0) {
            --l;
            key = keys[l], c1 = first[l], c2 = second[l];
        } else {
            key = keys[r], c1 = first[r], c2 = second[r];
            // The current maximum goes to slot r; the old last element is then sifted down from
            // the root.
            keys[r] = keys[0], first[r] = first[0], second[r] = second[0];
            if (r <= 1) {
                keys[0] = key, first[0] = c1, second[0] = c2;
                return;
            }
            --r;
        }
        int i = l;
        int child = 2 * i + 1;
        while (child <= r) {
            // Follows the larger child so that the parent stays no smaller than both.
            if (child < r && keys[child] < keys[child + 1]) {
                ++child;
            }
            if (key < keys[child]) {
                keys[i] = keys[child], first[i] = first[child], second[i] = second[child];
                i = child;
                child = 2 * i + 1;
            } else {
                break;
            }
        }
        keys[i] = key, first[i] = c1, second[i] = c2;
    }
}

void quantizeLsfPair600(const int16_t* x, int pair, MelpeQuantIndices& q, const int16_t* w,
                        const LsfCodebooks600& books) {
    const LsfSet600& set = selectLsfCodebooks600(pair, q, books);
    const int stages = q.lsfStageCount[pair];
    // 1. Target in units of four times Q15.
    int16_t T[20];
    for (int j = 0; j < 20; ++j) {
        // The target is scaled by four to the stage-1 units before any comparison.
        T[j] = lo16(4 * (static_cast<int32_t>(x[j]) - set.mean[j]));
    }
    // 3. Stage 1: every vector, sorted; the eight first survive.
    const int n1 = set.size[0];
    // Sized for stage 1 (up to 128 entries, stored 1-based) and for later stages (8 survivors
    // times at most 32 vectors, stored 0-based).
    int16_t keys[1 + 8 * 128];
    int32_t first[1 + 8 * 128];
    int32_t second[1 + 8 * 128];
    int32_t y[20];
    // Slot 0 is outside the 1-based stage-1 sort and is never read back.
    keys[0] = 0;
    first[0] = 0;
    for (int k = 0; k < n1; ++k) {
        for (int j = 0; j < 20; ++j) {
            y[j] = set.stage[0][k][j];
        }
        keys[1 + k] = trialDistance(y, T, w);
        first[1 + k] = k;
    }
    // The 1-based sort over keys[1..n1] leaves the nearest vectors in first[1], first[2], and so
    // on.
    heapSortWithCompanion(keys, first, static_cast<int16_t>(n1));
    const int survivors = n1 < kSurvivors ? n1 : kSurvivors;
    int16_t acc[kSurvivors][20];
    int16_t index[4][kSurvivors];   // each stage's vector index of a survivor
    int16_t origin[4][kSurvivors];  // the survivor of the stage before it came from
    for (int k = 0; k < survivors; ++k) {
        index[0][k] = static_cast<int16_t>(first[1 + k]);
        origin[0][k] = 0;
        for (int j = 0; j < 20; ++j) {
            acc[k][j] = set.stage[0][index[0][k]][j];
        }
    }
    // 4. Later stages.
    int alive = survivors;
    for (int s = 1; s < stages; ++s) {
        const int G = set.size[s];
        for (int k = 0; k < alive; ++k) {
            for (int e = 0; e < G; ++e) {
                for (int j = 0; j < 20; ++j) {
                    // Later stages are stored at sixteen times Q15, so the survivor's sum (four
                    // times Q15) is multiplied by four to match, then the total is shifted back
                    // down to four times Q15 for the distance.
                    y[j] = (static_cast<int32_t>(set.stage[s][e][j]) + 4 * static_cast<int32_t>(acc[k][j])) >> 2;
                }
                const int at = k * G + e;
                keys[at] = trialDistance(y, T, w);
                first[at] = e;
                second[at] = k;
            }
        }
        const int total = alive * G;
        // Key order is distance; first carries the new stage's vector and second the survivor it
        // extends.
        heapSortCandidates(keys, first, second, static_cast<int16_t>(total));
        const int next = total < kSurvivors ? total : kSurvivors;
        // New sums go to a separate array because acc[from] for lower-ranked parents is still read
        // while earlier slots are being written.
        int16_t newAcc[kSurvivors][20];
        for (int k = 0; k < next; ++k) {
            const int e = first[k];
            const int from = second[k];
            index[s][k] = static_cast<int16_t>(e);
            origin[s][k] = static_cast<int16_t>(from);
            for (int j = 0; j < 20; ++j) {
                newAcc[k][j] =
                    lo16((static_cast<int32_t>(set.stage[s][e][j]) + 4 * static_cast<int32_t>(acc[from][j])) >> 2);
            }
        }
        for (int k = 0; k < next; ++k) {
            for (int j = 0; j < 20; ++j) {
                acc[k][j] = newAcc[k][j];
            }
        }
        alive = next;
    }
    // 5. Survivor 0, traced back to stage 1.
    int k = 0;
    // Walks from the last stage to the first: each stage records survivor k's vector, and origin
    // names the survivor it grew from in the stage before.
    for (int s = stages - 1; s >= 0; --s) {
        q.lsfStage600[pair][s] = index[s][k];
        k = origin[s][k];
    }
}

void quantizeLsf600(const MelpeFrameParams* f, MelpeQuantIndices& q, const int16_t (*lpc)[10],
                    const LsfCodebooks600& books) {
    for (int pair = 0; pair < 2; ++pair) {
        int16_t x[20];
        int16_t w[20];
        for (int half = 0; half < 2; ++half) {
            // Pair 0 takes frames 0 and 1, pair 1 frames 2 and 3; each frame fills one half of the
            // 20-value vector.
            const int frame = 2 * pair + half;
            int16_t weights[10];
            computeLsfWeights(weights, f[frame].lsf, lpc[frame]);
            const int16_t shift = weightShift600(weights);
            for (int i = 0; i < 10; ++i) {
                x[10 * half + i] = f[frame].lsf[i];
                // Each frame is shifted by its own weightShift600, so the two halves of a pair can
                // be scaled differently.
                w[10 * half + i] = static_cast<int16_t>(weights[i] >> shift);
            }
        }
        quantizeLsfPair600(x, pair, q, w, books);
    }
}

void decodeLsfPair600(int16_t* out, int pair, MelpeQuantIndices& q, const LsfCodebooks600& books) {
    const LsfSet600& set = selectLsfCodebooks600(pair, q, books);
    const int stages = q.lsfStageCount[pair];
    for (int j = 0; j < 20; ++j) {
        int32_t sum = 0;
        for (int s = stages - 1; s >= 1; --s) {
            // Masking with size - 1 keeps any index inside its power-of-two table.
            const int e = q.lsfStage600[pair][s] & (set.size[s] - 1);
            sum += set.stage[s][e][j];
        }
        // Stage 1 is scaled by four to join the later stages at sixteen times Q15; the sum is then
        // shifted down by four to Q15 and the mean added.
        sum += 4 * static_cast<int32_t>(set.stage[0][q.lsfStage600[pair][0] & (set.size[0] - 1)][j]);
        out[j] = lo16((sum >> 4) + set.mean[j]);
    }
}

}  // namespace melpe
