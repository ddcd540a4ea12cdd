/*
 * Smooths a three-frame 1200 bit/s superframe before quantisation. smoothSuperframe1200 updates
 * the noise level from silent half-frame pairs. It then corrects the three pitches with the shared
 * step rules on candidate sets 2, 4 and 6, and has smoothVoicing reshape the band voicing. Finally
 * it updates the speech level and shifts the half-frame records. isEnergyDrop and isEnergyRise
 * read five record energies and are reached through the Track view. The voiced run, pitch memory,
 * last unvoiced flag and last voicing in st.smoothing1200 link one superframe to the next.
 */
#include "codecs/melpe/MelpeSmoothing1200.h"

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpePitchTrack.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeSmoothingRules.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

using namespace smoothing;

// The 1200 bit/s voicing of a frame: -1 unvoiced, else 0, 8, 12 or 15.
int16_t smoothedVoicingIndex(const MelpeFrameParams& f) {
    // The codebook search works on a copy, so the frame's strengths stay as analysed until
    // decodeBandpassVoicing at the end of smoothVoicing.
    int16_t s[5];
    for (int b = 0; b < 5; ++b) {
        s[b] = f.bandVoicing[b];
    }
    int16_t index = 0;
    if (quantizeBandpassVoicing(s, index, 5) != 0) {
        return -1;
    }
    return kVoicingIndexFromCode1200[kVoicingCode1200[index & 15]];
}

void smoothVoicing(MelpeEncoderState& st, MelpeFrameParams* f) {
    int16_t V[3];
    for (int k = 0; k < 3; ++k) {
        V[k] = smoothedVoicingIndex(f[k]);
    }
    // e is the previous superframe's smoothed frame 3 voicing; energies are judged against the
    // speech level S minus margins.
    const int32_t e = st.smoothing1200.lastVoicing;
    const int32_t S = st.levels1200.speech;
    const int32_t E2 = st.records1200[2].energy;
    const int32_t E4 = st.records1200[4].energy;
    const int32_t E6 = st.records1200[6].energy;
    const int32_t b3f1 = f[0].bandVoicing[2], b4f1 = f[0].bandVoicing[3];
    const int32_t b3f2 = f[1].bandVoicing[2], b4f2 = f[1].bandVoicing[3];
    // One entry step is chosen first; D leads on to E, F or G, E leads to F or G, F falls through,
    // and G always runs.
    enum Step { kD, kE, kF, kG };
    Step next;
    if (e <= 8) {
        if (!(e == 8 || V[1] > 7 || E2 >= S - 1024 || b4f1 > 11468)) {
            if (V[0] > 12) {
                V[0] = 12;
                next = kF;
            } else {
                next = kE;
            }
        } else {
            next = kD;
        }
    } else if (e >= 13 && V[1] > 12) {
        if (E2 >= S - 1023 || (b3f1 > 8192 && b4f1 > 8192)) {
            if (V[0] <= 11) {
                V[0] = 12;
                next = kF;
            } else {
                next = kD;
            }
        } else if (V[0] <= 7) {
            V[0] = 8;
            next = kG;
        } else {
            next = kD;
        }
    } else if (V[1] > 8 && (E2 >= S - 2047 || (b3f1 > 6554 && b4f1 > 6554)) && V[0] <= 7) {
        V[0] = 8;
        next = kG;
    } else {
        next = kD;
    }
    if (next == kD) {
        if (V[0] > 12) {
            if (V[2] < 13) {
                next = kF;
            } else {
                // The floor for frame 2 is 12 when record 4 is loud or its bands 3-4 are strong,
                // else 8.
                const int16_t floor = (E4 >= S - 1023 || (b3f2 > 8192 && b4f2 > 8192)) ? 12 : 8;
                V[1] = V[1] > floor ? V[1] : floor;
                next = kG;
            }
        } else {
            next = kE;
        }
    }
    if (next == kE) {
        if (V[0] <= 8) {
            // A weak frame 1 and frame 3 with quiet record 4 caps frame 2 at 12.
            if (V[0] != 8 && V[2] < 8 && E4 < S - 1024 && b4f2 <= 11468 && V[1] > 12) {
                V[1] = 12;
            }
            next = kG;
        } else {
            next = kF;
        }
    }
    if (next == kF) {
        if (V[2] >= 9 && (E4 >= S - 2047 || (b3f2 >= 6555 && b4f2 >= 6555))) {
            V[1] = V[1] > 8 ? V[1] : 8;
        }
    }
    // (G)
    if (E6 >= S - 613 && V[1] >= 13 && b3f2 > 8192 && b4f2 >= 8193) {
        if (V[2] <= 11) {
            V[2] = 12;
        }
    } else if (!(E6 < S - 1023 || V[1] < 9 || b3f2 <= 7273 || b4f2 < 7274)) {
        if (V[2] <= 7) {
            V[2] = 8;
        }
    }
    // Decoding rewrites all five bands, so band 0's analysed strength is saved and put back.
    for (int k = 0; k < 3; ++k) {
        const int16_t band1 = f[k].bandVoicing[0];
        decodeBandpassVoicing(f[k].bandVoicing, V[k], 0, 5);
        f[k].bandVoicing[0] = band1;
    }
    st.smoothing1200.lastVoicing = V[2];
}

}  // namespace

// Reads energies k-2..k+2 (d, c, e, f, b in time order), so k must lie two or more inside the
// records. It returns 1 for a flat contour with a single step down above 2458, or for a smaller
// fall of 1638 after a near-flat start.
int16_t isEnergyDrop(const HalfFrameRecord* r, int k) {
    const int32_t c = r[k - 1].energy, e = r[k].energy, d = r[k - 2].energy, f = r[k + 1].energy, b = r[k + 2].energy;
    if (c - d <= 1023 && e - c <= 1023 && f - e <= 1023 && (d - c > 2458 || c - e > 2458 || e - f > 2458)) {
        return 1;
    }
    if (e - c > 613 || f - e > 613) {
        return 0;
    }
    if (c - d <= 613 && (d - e > 1638 || c - f > 1638)) {
        return 1;
    }
    if (b - f > 613) {
        return 0;
    }
    return static_cast<int16_t>((c - f > 1638 || e - b > 1638) ? 1 : 0);
}

// The mirror of the drop test: rises above 1638 after flat stretches, or a single step up above
// 2458 when no step down reaches 1024.
int16_t isEnergyRise(const HalfFrameRecord* r, int k) {
    const int32_t c = r[k - 1].energy, d = r[k].energy, e = r[k - 2].energy, f = r[k + 1].energy, b = r[k + 2].energy;
    if (c - d <= 613 && d - f <= 613 &&
        ((e - c <= 613 && (d - e > 1638 || f - c > 1638)) || (f - b <= 613 && (f - c > 1638 || b - d > 1638)))) {
        return 1;
    }
    if (e - c >= 1024 || c - d >= 1024 || d - f >= 1024) {
        return 0;
    }
    return static_cast<int16_t>((c - e > 2458 || d - c > 2458 || f - d > 2458) ? 1 : 0);
}

void smoothSuperframe1200(MelpeEncoderState& st, MelpeFrameParams* f) {
    SmoothingState& sm = st.smoothing1200;
    HalfFrameRecord* records = st.records1200;
    Track<8> t{st.candidates1200, st.records1200};

    // 1. Noise level from pairs of silent half frames.
    for (int a = 1; a <= 5; a += 2) {
        if (records[a].cls == kClassSilence && records[a + 1].cls == kClassSilence) {
            st.levels1200.noise = mixLogEnergy(st.levels1200.noise, 29491, records[a + 1].energy);
        }
    }

    int16_t& p1 = f[0].pitch;
    int16_t& p2 = f[1].pitch;
    int16_t& p3 = f[2].pitch;
    const bool u1 = f[0].unvoiced != 0;
    const bool u2 = f[1].unvoiced != 0;
    const bool u3 = f[2].unvoiced != 0;

    // 2-4. Frames 1 and 2.
    if (u1) {
        sm.voicedRun = 0;
        sm.pitchMemory = fractionCleared(p1);
        if (u2) {
            sm.voicedRun = 0;
        } else {
            sm.voicedRun = 1;
            if (!t.drop(4)) {
                trackRuleStep4(t, 4, p2, p3);
            }
        }
    } else {
        // n1 counts the voiced run through frame 1; a run of one makes step 3 use the track rule
        // first.
        const int16_t n1 = static_cast<int16_t>(sm.voicedRun + 1);
        sm.voicedRun = n1;
        if (u2) {
            sm.voicedRun = 0;
        } else {
            decideStep3(t, 2, p1, p2, p3, u3, n1 <= 1, sm.pitchMemory, sm.lastUnvoiced != 0);
            sm.voicedRun = static_cast<int16_t>(n1 + 1);
            sm.pitchMemory = fractionCleared(p1);
            decideStep4(t, 4, p1, p2, p3, u1, sm.pitchMemory);
        }
    }
    // Frame 3's rule always sees frame 2's pitch with its low seven bits cleared, whichever path
    // ran above.
    sm.pitchMemory = fractionCleared(p2);

    // 5. Frame 3.
    if (u3) {
        sm.voicedRun = 0;
    } else {
        const int16_t n3 = static_cast<int16_t>(sm.voicedRun + 1);
        sm.voicedRun = n3;
        decideStep5(t, 6, p3, u2, n3, sm.pitchMemory);
    }

    // 6. Voicing.
    smoothVoicing(st, f);

    // 7. Speech level.
    for (int k = 2; k <= 6; k += 2) {
        const int16_t E = records[k].energy;
        if (sm.voicedRun > 2) {
            st.levels1200.speech = mixLogEnergy(st.levels1200.speech, 29491, E);
        }
        st.levels1200.speech = st.levels1200.speech > E ? st.levels1200.speech : E;
    }

    // 8. Hand the last three half frames on.
    shiftHalfFrameRecords(st, kRate1200);
    sm.lastUnvoiced = static_cast<int16_t>(u3 ? 1 : 0);
    sm.pitchMemory = fractionCleared(p3);
}

}  // namespace melpe
