/*
 * Quantises the four frames' eight gains as one vector and decodes them again, using the codebook
 * set chosen by q.gainSet600. Set 2 is a single full search of 512 vectors. Sets 0 and 1 search
 * the first stage, keep the eight nearest vectors as survivors, then score every second-stage
 * correction added to every survivor and keep the pair with the smallest distance key. Candidate
 * arrays are 1-based for the heap sorts, and slot 0 is only a placeholder. The chosen vector is
 * written back into the frames' gains, so the encoder continues with quantised values.
 */
#include "codecs/melpe/MelpeGain600.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Sums in 32 bits, so a survivor plus a correction is scored before any 16-bit wrap. A null stage2
// scores the first-stage vector alone.
int16_t keyOf(const int16_t* stage1, const int16_t* stage2, const int16_t* target) {
    int32_t trial[8];
    for (int i = 0; i < 8; ++i) {
        trial[i] = static_cast<int32_t>(stage1[i]) + (stage2 != nullptr ? stage2[i] : 0);
    }
    return gainDistance600(trial, target);
}

template <int G>
void searchSecondStage(const int16_t* target, const int16_t (*survivors)[8], const int16_t* indices,
                       const int16_t (*codebook)[8], int16_t* results) {
    (void)indices;
    // Sized for 8 survivors times G corrections plus the unused slot 0: 513 for G = 64 and 257 for
    // G = 32.
    int16_t keys[1 + 8 * G];
    int32_t corrections[1 + 8 * G];
    int32_t owners[1 + 8 * G];
    keys[0] = 0;
    corrections[0] = owners[0] = 0;
    for (int k = 0; k < 8; ++k) {
        for (int e = 0; e < G; ++e) {
            // Survivor k with correction e lands at 1 + G*k + e. For example, survivor 3 with
            // correction 5 and G = 64 sits at 198.
            const int at = 1 + G * k + e;
            keys[at] = keyOf(survivors[k], codebook[e], target);
            corrections[at] = e;
            owners[at] = k;
        }
    }
    // After the ascending sort, slot 1 holds the smallest key. Among equal keys, which one ends
    // there follows the heap order, not the candidate order.
    heapSortCandidates1(keys, corrections, owners, static_cast<int16_t>(8 * G));
    results[0] = static_cast<int16_t>(corrections[1]);
    // This is the survivor's position 0..7 in the first-stage list, not a codebook index; the
    // caller maps it through indices.
    results[1] = static_cast<int16_t>(owners[1]);
}

// Frame k's two gains go to elements 2k and 2k + 1, frame 0 first; giveBack reverses the same
// layout.
void targetOf(const MelpeFrameParams* f, int16_t* target) {
    for (int k = 0; k < 4; ++k) {
        target[2 * k] = f[k].gain[0];
        target[2 * k + 1] = f[k].gain[1];
    }
}

void giveBack(MelpeFrameParams* f, const int16_t* gains) {
    for (int k = 0; k < 4; ++k) {
        f[k].gain[0] = gains[2 * k];
        f[k].gain[1] = gains[2 * k + 1];
    }
}

void sumOf(int16_t* out, const int16_t* a, const int16_t* b) {
    for (int i = 0; i < 8; ++i) {
        out[i] = lo16(static_cast<int32_t>(a[i]) + b[i]);
    }
}

}  // namespace

const GainCodebooks600& gainCodebooks600() {
    // Built once on the first call and shared by every later caller.
    static const GainCodebooks600 books{kGain600Set0Stage1, kGain600Set0Stage2, kGain600Set1Stage1, kGain600Set1Stage2,
                                        kGain600Set2};
    return books;
}

int16_t gainDistance600(const int32_t* trial, const int16_t* target) {
    uint32_t sum = 0;  // 32-bit, wrapping
    for (int i = 0; i < 8; ++i) {
        const int64_t e = static_cast<int64_t>(trial[i]) - target[i];
        uint32_t term;
        // A difference above 32767 counts 32767^2 = 1073676289, which alone gives key 32766. One
        // below -32768 counts 2^30, which alone gives 32767.
        if (e > 32767) {
            term = 32767u * 32767u;
        } else if (e < -32768) {
            term = 1u << 30;
        } else {
            term = static_cast<uint32_t>(e * e);
        }
        sum += term;
    }
    const int32_t s = static_cast<int32_t>(sum);
    // A sum that wraps past 2^31 reads negative, and one at or above 2^30 would not fit 15 bits
    // after the shift; both give 32767. For example, eight differences of 100 sum to 80000, giving
    // key 80000 >> 15 = 2.
    if (s < 0 || s > (1 << 30) - 1) {
        return 32767;
    }
    return static_cast<int16_t>(s >> 15);
}

// Keys and companions occupy slots 1..count; slot 0 is never read. While l > 1 the loop builds a
// max-heap from the middle down. After that it swaps the root to slot r and shrinks the heap,
// leaving the keys ascending with both companions moved alongside.
void heapSortCandidates1(int16_t* keys, int32_t* first, int32_t* second, int16_t count) {
    const int n = count;
    if (n < 2) {
        return;
    }
    int l = (n >> 1) + 1;
    int r = n;
    for (;;) {
        int16_t key;
        int32_t c1, c2;
        if (l > 1) {
            --l;
            key = keys[l], c1 = first[l], c2 = second[l];
        } else {
            key = keys[r], c1 = first[r], c2 = second[r];
            keys[r] = keys[1], first[r] = first[1], second[r] = second[1];
            // Once the heap holds one element, the saved entry is the smallest and goes to slot 1.
            if (--r == 1) {
                keys[1] = key, first[1] = c1, second[1] = c2;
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
                keys[i] = keys[child], first[i] = first[child], second[i] = second[child];
                i = child;
                child += child;
            } else {
                break;
            }
        }
        keys[i] = key, first[i] = c1, second[i] = c2;
    }
}

void searchGainFirstStage600(const int16_t* target, const int16_t (*codebook)[8], int count, int16_t (*survivors)[8],
                             int16_t* indices) {
    int16_t keys[1 + 512];
    int32_t companions[1 + 512];
    // Clamped to the 512-entry scratch arrays.
    count = count > 512 ? 512 : count;
    keys[0] = 0;
    companions[0] = 0;
    for (int i = 0; i < count; ++i) {
        keys[1 + i] = keyOf(codebook[i], nullptr, target);
        companions[1 + i] = i;
    }
    heapSortWithCompanion(keys, companions, static_cast<int16_t>(count));
    // With fewer than eight vectors, only count survivors and indices are written; the callers
    // pass 512, 128 or 64.
    for (int k = 0; k < 8 && k < count; ++k) {
        indices[k] = static_cast<int16_t>(companions[1 + k]);
        for (int j = 0; j < 8; ++j) {
            survivors[k][j] = codebook[indices[k]][j];
        }
    }
}

void searchGainStage64(const int16_t* target, const int16_t (*survivors)[8], const int16_t* indices,
                       const int16_t (*codebook)[8], int16_t* results) {
    searchSecondStage<64>(target, survivors, indices, codebook, results);
}

void searchGainStage32(const int16_t* target, const int16_t (*survivors)[8], const int16_t* indices,
                       const int16_t (*codebook)[8], int16_t* results) {
    searchSecondStage<32>(target, survivors, indices, codebook, results);
}

void quantizeGain600(MelpeFrameParams* f, MelpeQuantIndices& q, const GainCodebooks600& books) {
    int16_t target[8];
    targetOf(f, target);
    int16_t gains[8];
    // Set 2 keeps only the best first-stage index and reads the quantised vector back through the
    // set-2 decoder.
    if (q.gainSet600 == 2) {
        int16_t survivors[8][8];
        int16_t indices[8];
        searchGainFirstStage600(target, books.set2, 512, survivors, indices);
        q.gainStage600[0] = indices[0];
        decodeGain600Set2(gains, q, books);
    } else {
        // Any set other than 0 or 2 takes the set-1 tables: 64 first-stage and 32 second-stage
        // vectors instead of 128 and 64.
        const bool set0 = q.gainSet600 == 0;
        const int16_t(*stage1)[8] = set0 ? books.set0Stage1 : books.set1Stage1;
        const int16_t(*stage2)[8] = set0 ? books.set0Stage2 : books.set1Stage2;
        int16_t survivors[8][8];
        int16_t indices[8];
        searchGainFirstStage600(target, stage1, set0 ? 128 : 64, survivors, indices);
        int16_t results[2];
        if (set0) {
            searchGainStage64(target, survivors, indices, stage2, results);
        } else {
            searchGainStage32(target, survivors, indices, stage2, results);
        }
        // For example, results {17, 3} store indices[3] as the first-stage index and 17 as the
        // second-stage index.
        q.gainStage600[0] = indices[results[1]];
        q.gainStage600[1] = results[0];
        sumOf(gains, stage1[q.gainStage600[0]], stage2[q.gainStage600[1]]);
    }
    giveBack(f, gains);
}

void decodeGain600Set0(int16_t* out, const MelpeQuantIndices& q, const GainCodebooks600& books) {
    // The masks bound the indices to the tables' 128 and 64 entries.
    sumOf(out, books.set0Stage1[q.gainStage600[0] & 127], books.set0Stage2[q.gainStage600[1] & 63]);
}

void decodeGain600Set1(int16_t* out, const MelpeQuantIndices& q, const GainCodebooks600& books) {
    sumOf(out, books.set1Stage1[q.gainStage600[0] & 63], books.set1Stage2[q.gainStage600[1] & 31]);
}

void decodeGain600Set2(int16_t* out, const MelpeQuantIndices& q, const GainCodebooks600& books) {
    for (int i = 0; i < 8; ++i) {
        out[i] = books.set2[q.gainStage600[0] & 511][i];
    }
}

}  // namespace melpe
