/*
 * Nearest-neighbour searches for the 1200 bit/s quantisers. A weighted squared error over ten or
 * twenty values drives an exhaustive one-stage LSF search, which ranks candidates with
 * insertBest8. Pitch is searched in two passes: searchPitchVqBest keeps sixteen indices with their
 * distances, and searchPitchVqStage picks one of them after adding change terms.
 */
#include "codecs/melpe/MelpeLsfSearch1200.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// The sum of w * ((a - b)^2 >> 15) before rounding; 64 bits so that extreme
// weights cannot wrap it into a small distance.
int64_t weightedSum(const int16_t* w, const int16_t* a, const int16_t* b, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i) {
        // Each difference and each scaled square is wrapped to 16 bits before it is weighted.
        const int32_t e = lo16(static_cast<int32_t>(a[i]) - b[i]);
        const int32_t q = lo16((e * e) >> 15);
        s += static_cast<int64_t>(w[i]) * q;
    }
    return s;
}

}  // namespace

int16_t weightedDistance10(const int16_t* w, const int16_t* a, const int16_t* b) {
    // Adding 16384 before the shift rounds to nearest.
    return sat16((weightedSum(w, a, b, 10) + 16384) >> 15);
}

int16_t weightedDistance20(const int16_t* w, const int16_t* a, const int16_t* b) {
    return sat16((weightedSum(w, a, b, 20) + 16384) >> 15);
}

void searchLsfBest8(const int16_t* lsf, const int16_t* w, int16_t* out, int16_t& index) {
    searchLsfBest8(lsf, w, out, index, kLsfOneStage1200, 512);
}

void searchLsfBest8(const int16_t* lsf, const int16_t* w, int16_t* out, int16_t& index, const int16_t (*codebook)[10],
                    int size, int16_t* best) {
    int16_t dist[8];
    int16_t idx[8];
    for (int k = 0; k < 8; ++k) {
        dist[k] = 32767;
        idx[k] = 0;
    }
    for (int j = 0; j < size; ++j) {
        // The 64-bit distance goes to insertBest8 unsaturated, and insertBest8 rejects anything
        // above 32767.
        const int64_t d = (weightedSum(w, codebook[j], lsf, 10) + 16384) >> 15;
        insertBest8(dist, idx, d, static_cast<int16_t>(j));
    }
    // The list is ascending, so slot 0 is the nearest. If every candidate scored 32767 or more,
    // nothing entered and index 0 is used.
    index = idx[0];
    if (best != nullptr) {
        for (int k = 0; k < 5; ++k) {
            best[k] = idx[k];
        }
    }
    for (int i = 0; i < 10; ++i) {
        out[i] = codebook[index][i];
    }
}

void searchPitchVqBest(const int16_t* logPitch, const int16_t* voiced, const int16_t (*codebook)[3], int size,
                       int32_t* distances, int16_t* indices) {
    for (int s = 0; s < 16; ++s) {
        distances[s] = INT32_MAX;
        indices[s] = 0;
    }
    // worst is the distance a candidate must beat and slot the place it goes. Both start at an
    // empty INT32_MAX slot, so the first sixteen candidates fill slots 0 to 15 in order.
    int32_t worst = INT32_MAX;
    int slot = 0;
    for (int i = 0; i < size; ++i) {
        int64_t d = 0;
        bool abandoned = false;
        for (int k = 0; k < 3; ++k) {
            if (voiced[k] == 0) {
                continue;
            }
            const int32_t e = lo16(static_cast<int32_t>(logPitch[k]) - codebook[i][k]);
            // Unvoiced frames add nothing. With no voiced frame every distance is 0: entries 0 to
            // 15 fill the list, worst drops to 0, and no later entry gets in.
            d += (e * e) >> 1;
            if (d >= worst) {
                abandoned = true;
                break;
            }
        }
        if (abandoned || d >= worst) {
            continue;
        }
        // The list is left unsorted; the second pass scans all sixteen slots.
        distances[slot] = static_cast<int32_t>(d);
        indices[slot] = static_cast<int16_t>(i);
        // The new replacement slot: the first holding the largest distance above 0.
        int32_t largest = 0;
        int at = -1;
        for (int s = 0; s < 16; ++s) {
            if (distances[s] > largest) {
                largest = distances[s];
                at = s;
            }
        }
        if (at >= 0) {
            slot = at;
            worst = largest;
        } else {
            worst = 0;
        }
    }
}

int16_t searchPitchVqStage(const int32_t* distances, const int16_t* indices, const int16_t (*codebook)[3],
                           const int16_t* changes, const int16_t* enabled, int16_t previousQuantized) {
    // With no enabled term only the first-pass distances decide, and h is not computed.
    const bool any = enabled[0] != 0 || enabled[1] != 0 || enabled[2] != 0;
    int64_t bestCost = INT32_MAX;
    int best = 0;
    for (int s = 0; s < 16; ++s) {
        const int16_t* c = codebook[indices[s]];
        int64_t cost = distances[s];
        if (any) {
            // The entry's own steps: from the previous quantised value to its first element, then
            // between consecutive elements.
            const int16_t h[3] = {lo16(static_cast<int32_t>(c[0]) - previousQuantized),
                                  lo16(static_cast<int32_t>(c[1]) - c[0]), lo16(static_cast<int32_t>(c[2]) - c[1])};
            // Partial costs stop once they reach the best so far, and ties keep the earlier slot.
            // A slot still at INT32_MAX never wins; if no slot is taken, slot 0's index is
            // returned.
            bool abandoned = cost >= bestCost;
            for (int k = 0; k < 3 && !abandoned; ++k) {
                if (enabled[k] == 0) {
                    continue;
                }
                const int32_t e = lo16(static_cast<int32_t>(changes[k]) - h[k]);
                cost += (static_cast<int64_t>(e) * e) >> 1;
                abandoned = cost >= bestCost;
            }
            if (abandoned) {
                continue;
            }
        } else if (cost >= bestCost) {
            continue;
        }
        bestCost = cost;
        best = s;
    }
    return indices[best];
}

}  // namespace melpe
