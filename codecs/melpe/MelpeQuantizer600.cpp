/*
 * Quantises the voicing and pitch of a four-frame superframe at 600 bit/s. For voicing, each
 * frame's five band strengths are thresholded and snapped to one of four flag patterns. The
 * 32-entry voicing codebook is then searched with band weights, and each frame's strengths and
 * unvoiced flag are rewritten from the chosen entry. For pitch, q.mode600 selects one of three
 * paths: no coding, the nearest of 64 period levels, or a search over trajectory shapes against
 * the frames' 32-level frequencies. st.pitchFrequency600 carries the coded frequency into the next
 * superframe's trajectory search.
 */
#include "codecs/melpe/MelpeQuantizer600.h"

#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeSuperframe600.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Cost of one flag mismatch per band in the codebook search, so a band 0 mismatch counts ten times
// a band 4 one.
const int16_t kBandWeights600[5] = {10, 10, 7, 4, 1};

// Nearest level of a period table to a pitch (the first on ties).
int16_t nearestPeriodLevel(const int16_t* periods, int n, int16_t pitch) {
    int best = 0;
    // Starting at INT32_MAX makes level 0 win at first, and the strict < keeps the earliest level
    // on equal distances.
    int32_t bestDiff = INT32_MAX;
    for (int k = 0; k < n; ++k) {
        int32_t diff = static_cast<int32_t>(pitch) - periods[k];
        diff = diff < 0 ? -diff : diff;
        if (diff < bestDiff) {
            bestDiff = diff;
            best = k;
        }
    }
    return static_cast<int16_t>(best);
}

}  // namespace

void snapVoicingFlags600(const int16_t* strengths, int16_t* flags) {
    // 1. Binarise.
    if (strengths[0] < 9831) {
        for (int b = 0; b < 5; ++b) {
            flags[b] = 0;
        }
    } else {
        flags[0] = 1;
        for (int b = 1; b < 5; ++b) {
            flags[b] = static_cast<int16_t>(strengths[b] > 9830 ? 1 : 0);
        }
        // A top band voiced with bands 1-3 all unvoiced is cleared.
        if (flags[1] == 0 && flags[2] == 0 && flags[3] == 0) {
            flags[4] = 0;
        }
    }
    // 2. Snap to 00000, 10000, 11100 or 11111.
    static const int16_t kPatterns[4][5] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 1, 1, 0, 0}, {1, 1, 1, 1, 1}};
    int16_t distance[4] = {0, 0, 0, 0};
    for (int p = 0; p < 4; ++p) {
        for (int b = 0; b < 5; ++b) {
            distance[p] = static_cast<int16_t>(distance[p] + (flags[b] != kPatterns[p][b] ? 1 : 0));
        }
    }
    const int16_t G = distance[0], I = distance[1], K = distance[2], F = distance[3];
    int chosen = 0;
    if (F <= K && F <= I && F <= G) {
        chosen = 3;
    } else if (K <= G && K <= I) {
        chosen = 2;
    } else if (I <= G) {
        chosen = 1;
    }
    for (int b = 0; b < 5; ++b) {
        flags[b] = kPatterns[chosen][b];
    }
}

void quantizeVoicing600(MelpeEncoderState&, MelpeFrameParams* f, MelpeQuantIndices& q) {
    int16_t flags[4][5];
    for (int k = 0; k < 4; ++k) {
        snapVoicingFlags600(f[k].bandVoicing, flags[k]);
    }
    int best = 0;
    int32_t bestDistance = INT32_MAX;
    // Exhaustive search: d sums the band weights of every flag where entry v differs from the
    // snapped flags, and the first minimum wins.
    for (int16_t v = 0; v < 32; ++v) {
        int32_t d = 0;
        for (int k = 0; k < 4; ++k) {
            for (int b = 0; b < 5; ++b) {
                d += flags[k][b] != voicingFlag600(v, k, b) ? kBandWeights600[b] : 0;
            }
        }
        if (d < bestDistance) {
            bestDistance = d;
            best = v;
        }
    }
    q.voicingIndex600 = static_cast<int16_t>(best);
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 5; ++b) {
            // Voiced bands become 16384 and others 0; the frame counts as unvoiced exactly when
            // band 0 of the entry is clear.
            f[k].bandVoicing[b] = static_cast<int16_t>(voicingFlag600(q.voicingIndex600, k, b) != 0 ? 16384 : 0);
        }
        f[k].unvoiced = static_cast<int16_t>(voicingFlag600(q.voicingIndex600, k, 0) == 0 ? 1 : 0);
    }
}

void quantizePitch600(MelpeEncoderState& st, const MelpeFrameParams* f, MelpeQuantIndices& q) {
    // Mode 0 leaves the pitch indices and the frequency memory as they were.
    if (q.mode600 == 0) {
        return;
    }
    if (q.mode600 == 1) {
        // The last frame with nonzero band 0 sets the 64-level index; with none, the level and
        // memory stay unchanged.
        for (int k = 0; k < 4; ++k) {
            if (f[k].bandVoicing[0] != 0) {
                q.pitchLevel600 = nearestPeriodLevel(kPitchPeriods64, 64, f[k].pitch);
                st.pitchFrequency600 = kPitchFrequencies64[q.pitchLevel600];
            }
        }
        return;
    }
    // 1. Each frame's level and frequency.
    int16_t level[4];
    int16_t F[4];
    for (int k = 0; k < 4; ++k) {
        level[k] = nearestPeriodLevel(kPitchPeriods32, 32, f[k].pitch);
        F[k] = kPitchFrequencies32[level[k]];
    }
    // 2. Candidate levels around the frames' (frequencies fall as levels rise).
    int lowest = level[0], highest = level[0];
    for (int k = 1; k < 4; ++k) {
        lowest = level[k] < lowest ? level[k] : lowest;
        highest = level[k] > highest ? level[k] : highest;
    }
    // Candidate levels span one beyond the frames' range, clamped to 0..31; levels 5, 7, 6, 9 give
    // 4..10.
    const int first = lowest - 1 < 0 ? 0 : lowest - 1;
    const int last = highest + 1 > 31 ? 31 : highest + 1;
    const int16_t m = st.pitchFrequency600;
    // 3-4. Four groups of shapes, each over every candidate level.
    struct Winner {
        bool valid = false;
        int32_t error = 0;
        int16_t level = 0, s = 0, h = 0;
    };
    // For hold h and positions sFirst..sLast, every candidate level is a trajectory target from
    // the memory m; the first strictly smallest error wins.
    auto search = [&](int16_t h, int16_t sFirst, int16_t sLast) {
        Winner w;
        for (int l = first; l <= last; ++l) {
            const int16_t a = kPitchFrequencies32[l];
            for (int16_t s = sFirst; s <= sLast; ++s) {
                int16_t t[4];
                pitchTrajectory600(h, s, a, m, t);
                int64_t sum = 0;
                for (int k = 0; k < 4; ++k) {
                    // The difference is scaled by 4 and clamped to 32767, so each square stays
                    // below 2^30.
                    int64_t e = 4 * (static_cast<int64_t>(F[k]) - t[k]);
                    e = e < 0 ? -e : e;
                    e = e > 32767 ? 32767 : e;
                    sum += e * e;
                }
                // Sums at or above 2^30 are rejected rather than scaled, so a group can end with
                // no valid winner.
                if (sum >= (int64_t{1} << 30)) {
                    continue;
                }
                const int32_t error = static_cast<int32_t>(sum >> 15);
                if (!w.valid || error < w.error) {
                    w = Winner{true, error, static_cast<int16_t>(l), s, h};
                }
            }
        }
        return w;
    };
    // The groups are hold 0 at position 3, hold 0 at positions 0-2, hold 1 at 0-2, and hold 1 at
    // 3; on equal errors the earlier group wins.
    const Winner groups[4] = {search(0, 3, 3), search(0, 0, 2), search(1, 0, 2), search(1, 3, 3)};
    const Winner* best = nullptr;
    for (const Winner& g : groups) {
        if (g.valid && (best == nullptr || g.error < best->error)) {
            best = &g;
        }
    }
    // 5.
    if (best == nullptr) {
        q.pitchLevel600 = level[3];
        q.pitchPosition600 = 3;
        q.pitchHold600 = 0;
    } else {
        q.pitchLevel600 = best->level;
        q.pitchPosition600 = best->s;
        q.pitchHold600 = best->h;
    }
    st.pitchFrequency600 = kPitchFrequencies32[q.pitchLevel600];
}

}  // namespace melpe
