/*
 * Turns ten LSFs into four stage indices by a weighted M-best search, and back again.
 * computeLsfWeights evaluates the LPC polynomial on the unit circle at each LSF to get the
 * weights. quantizeLsfMsvq2400 scales those weights and forms the target as four times the offset
 * from the mean. At each stage it scores every codevector against every survivor and keeps eight
 * (origin, index, distance) triples in a BestList, which become the next stage's residuals and
 * paths. After the fourth stage the lowest distance wins; decodeLsfMsvq2400 rebuilds LSFs from
 * indices with the codec's own tables.
 */
#include "codecs/melpe/MelpeLsfQuantizer2400.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

constexpr int kSurvivors2400 = 8;

// Every stage size is a power of two, so the decoder can mask an index with the size minus one.
constexpr int kStageSize[4] = {128, 64, 64, 64};

// The eight-entry best list of one stage with the design's replacement rule:
// a candidate at or below the worst slot's distance overwrites that slot, and
// the worst slot is then found again, except that the search stops being
// redone once 256 insertions have been counted over the whole quantisation.
struct BestList {
    int32_t dist[kSurvivors2400];
    int16_t origin[kSurvivors2400];
    int16_t index[kSurvivors2400];
    // The slot the next accepted candidate overwrites; it follows the largest distance until the
    // insertion count passes 255 in a later stage.
    int worst;

    void reset() {
        for (int k = 0; k < kSurvivors2400; ++k) {
            dist[k] = 32767;
            origin[k] = 0;
            index[k] = 0;
        }
        worst = 0;
    }

    // A candidate equal to the worst distance is still taken, so among ties the later one wins.
    // count is shared by all four stages and never reset.
    void offer(int32_t d, int16_t from, int16_t idx, int stage, int& count) {
        if (d > dist[worst]) {
            return;
        }
        dist[worst] = d;
        origin[worst] = from;
        index[worst] = idx;
        // Past 255 counted insertions, in stage 1 or later, worst stays on the slot just written,
        // so later candidates compete with that newest entry rather than the largest.
        if (stage > 0 && count > 255) {
            return;
        }
        ++count;
        int w;
        // On exactly the 256th insertion the rescan starts from the current worst slot and
        // compares slots 1 to 7 against it; otherwise it scans all eight from slot 0 and keeps the
        // first of equal largest distances.
        if (count == 256) {
            w = worst;
            for (int k = 1; k < kSurvivors2400; ++k) {
                if (dist[k] > dist[w]) {
                    w = k;
                }
            }
        } else {
            w = 0;
            for (int k = 1; k < kSurvivors2400; ++k) {
                if (dist[k] > dist[w]) {
                    w = k;
                }
            }
        }
        worst = w;
    }
};

}  // namespace

void computeLsfWeights(int16_t* w, const int16_t* lsf, const int16_t* a) {
    for (int i = 0; i < 10; ++i) {
        const int32_t c = fxCos(lsf[i]);
        // The negated sine makes z = e^-jw, and the loop evaluates 1 + a[0]z + ... + a[9]z^10 from
        // the highest coefficient down.
        const int32_t s = -static_cast<int32_t>(fxSin(lsf[i]));
        // A(e^jw) by Horner's rule with the coefficients in Q9.
        int32_t R = lo16(((static_cast<int32_t>(a[9]) * c) >> 18) + (a[8] >> 3));
        int32_t I = lo16((static_cast<int32_t>(a[9]) * s) >> 18);
        for (int k = 8; k >= 1; --k) {
            const int32_t nr = lo16(((c * R) >> 15) - ((s * I) >> 15) + (a[k - 1] >> 3));
            const int32_t ni = lo16(((c * I) >> 15) + ((s * R) >> 15));
            R = nr;
            I = ni;
        }
        const int64_t U = lo16(((c * R) >> 15) - ((s * I) >> 15) + 512);
        const int64_t V = lo16(((s * R) >> 15) + ((c * I) >> 15));
        // |A|^2 from two Q9 factors is Q18, doubled here and held to [54, INT32_MAX]. Raising it
        // to -0.3 (-9830 in Q15) gives P^0.3, because P is 1/|A|^2.
        int64_t p = 2 * (U * U + V * V);
        if (p > INT32_MAX) {
            p = INT32_MAX;
        }
        if (p <= 53) {
            p = 54;
        }
        w[i] = fxPowLong(static_cast<int32_t>(p), -9830, 19, 11);
    }
    w[8] = lo16((static_cast<int32_t>(w[8]) * 20971) >> 15);
    w[9] = lo16((static_cast<int32_t>(w[9]) * 5242) >> 15);
}

const LsfCodebook2400& lsfCodebook2400() {
    static const LsfCodebook2400 codebook{
        {kLsfCodebook2400Stage1, kLsfCodebook2400Stage2, kLsfCodebook2400Stage3, kLsfCodebook2400Stage4}};
    return codebook;
}

int16_t quantizeLsfMsvq2400(const int16_t* lsf, const int16_t* weights, int16_t* out, int16_t* indices) {
    return quantizeLsfMsvq2400(lsf, weights, out, indices, lsfCodebook2400());
}

int16_t quantizeLsfMsvq2400(const int16_t* lsf, const int16_t* weights, int16_t* out, int16_t* indices,
                            const LsfCodebook2400& codebook) {
    // 1. Weight scaling.
    int32_t m = 0;
    for (int i = 0; i < 10; ++i) {
        m = weights[i] > m ? weights[i] : m;
    }
    // Brings the largest weight to 4096 or below, e.g. 10000 gives shift 2 and 2500. With targets
    // up to 32767, each weighted term then stays under 2^27 and ten of them under 2^31.
    const int shift = m <= 4096 ? 0 : (m <= 8192 ? 1 : (m <= 16384 ? 2 : 3));
    int32_t w[10];
    for (int i = 0; i < 10; ++i) {
        w[i] = weights[i] >> shift;
    }
    // 2. Target in units of four times Q15, and its halves.
    int32_t t[10];
    int32_t h0[10];
    for (int i = 0; i < 10; ++i) {
        // Offsets beyond 16 bits are clamped. h0 is the target over four, the same value later
        // stages take as res >> 2.
        const int32_t d = 4 * (static_cast<int32_t>(lsf[i]) - kLsfMean2400[i]);
        if (d > 32767) {
            t[i] = 32767;
            h0[i] = 8191;
        } else if (d < -32768) {
            t[i] = -32768;
            h0[i] = -8192;
        } else {
            t[i] = d;
            h0[i] = d >> 2;
        }
    }
    uint32_t e0 = 0;
    for (int i = 0; i < 10; ++i) {
        e0 += static_cast<uint32_t>(t[i] * ((w[i] * t[i]) >> 15));
    }
    // The weighted energy of the whole target is the error of the single starting survivor, the
    // zero vector.
    const int32_t E0 = sat16(static_cast<int32_t>(e0) >> 15);

    // Survivors: residual (units of four times Q15), error, index path.
    int32_t res[kSurvivors2400][10];
    int32_t err[kSurvivors2400];
    int16_t path[kSurvivors2400][4];
    int survivors = 1;
    for (int i = 0; i < 10; ++i) {
        res[0][i] = t[i];
    }
    err[0] = E0;
    BestList list;
    int count = 0;
    for (int stage = 0; stage < 4; ++stage) {
        const int16_t(*table)[10] = codebook.stage[stage];
        list.reset();
        for (int j = 0; j < kStageSize[stage]; ++j) {
            const int16_t* c = table[j];
            int32_t cw[10];
            uint32_t g = 0;
            for (int i = 0; i < 10; ++i) {
                // The codevector's weighted energy G is computed once and shared by all survivors.
                cw[i] = (c[i] * w[i]) >> 15;
                g += static_cast<uint32_t>(c[i] * cw[i]);
            }
            const int32_t G = static_cast<int32_t>(g) >> 15;
            // Stage 0 has one survivor, so every origin there is 0; later stages score all eight.
            for (int k = 0; k < survivors; ++k) {
                uint32_t x = 0;
                for (int i = 0; i < 10; ++i) {
                    const int32_t h = stage == 0 ? h0[i] : (res[k][i] >> 2);
                    x += static_cast<uint32_t>(((c[i] * w[i]) >> 12) * h);
                }
                // (c*w >> 12) * (res >> 2) is about twice the weighted cross term, so err + G - x
                // expands the weighted |res - c|^2. It is taken modulo 2^32 and then wrapped to 16
                // bits.
                const uint32_t lhs = static_cast<uint32_t>(err[k] + G) << 15;
                const int16_t dist = lo16(static_cast<int32_t>(lhs - x) >> 15);
                list.offer(dist, static_cast<int16_t>(k), static_cast<int16_t>(j), stage, count);
            }
        }
        // The list becomes the survivors.
        int32_t nres[kSurvivors2400][10];
        int16_t npath[kSurvivors2400][4];
        for (int k = 0; k < kSurvivors2400; ++k) {
            const int from = list.origin[k];
            const int16_t* c = table[list.index[k]];
            for (int i = 0; i < 10; ++i) {
                nres[k][i] = sat16(res[from][i] - c[i]);
            }
            for (int s = 0; s < stage; ++s) {
                npath[k][s] = path[from][s];
            }
            npath[k][stage] = list.index[k];
            err[k] = list.dist[k];
        }
        for (int k = 0; k < kSurvivors2400; ++k) {
            for (int i = 0; i < 10; ++i) {
                res[k][i] = nres[k][i];
            }
            for (int s = 0; s <= stage; ++s) {
                path[k][s] = npath[k][s];
            }
        }
        survivors = kSurvivors2400;
    }
    int best = 0;
    for (int k = 1; k < kSurvivors2400; ++k) {
        if (list.dist[k] < list.dist[best]) {
            best = k;
        }
    }
    for (int s = 0; s < 4; ++s) {
        indices[s] = path[best][s];
    }
    for (int i = 0; i < 10; ++i) {
        int32_t f = kLsfMean2400[i];
        for (int s = 0; s < 4; ++s) {
            // Each stage vector is shifted before summing here, while decodeLsfMsvq2400 shifts the
            // sum, so the two results can differ in the low bits.
            f += codebook.stage[s][path[best][s]][i] >> 2;
        }
        out[i] = lo16(f);
    }
    return static_cast<int16_t>(list.dist[best]);
}

void decodeLsfMsvq2400(int16_t* lsf, const int16_t* indices) {
    for (int i = 0; i < 10; ++i) {
        int32_t sum = 0;
        for (int s = 0; s < 4; ++s) {
            // The mask keeps any index inside its table, e.g. 200 in the 128-entry first stage
            // reads entry 72.
            const int idx = indices[s] & (kStageSize[s] - 1);
            sum += lsfCodebook2400().stage[s][idx][i];
        }
        lsf[i] = lo16(kLsfMean2400[i] + (sum >> 2));
    }
}

}  // namespace melpe
