#include "codecs/melpe/MelpeSmoothing1200.h"

#include "codecs/melpe/MelpeAnalysis.h"
#include "codecs/melpe/MelpePitchTrack.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

int16_t fractionCleared(int16_t x) {
    return static_cast<int16_t>(x & ~127);
}

// Whole samples of x - y.
int32_t samplesApart(int16_t x, int16_t y) {
    return (static_cast<int32_t>(x) - y) >> 7;
}

bool spike(int16_t x, int16_t y, int16_t z) {
    const int32_t a = samplesApart(y, x);
    const int32_t b = samplesApart(z, y);
    return (a > 5 || a < -5) && (b > 5 || b < -5) && a * b < 0;
}

int16_t halfSum(int16_t a, int16_t b) {
    return static_cast<int16_t>((a >> 1) + (b >> 1));
}

// The smoothing's view of one superframe's half frames.
struct Track {
    MelpeEncoderState& st;
    int16_t T(int k, int last) { return trackPitch1200(&st.candidates1200[k], last); }
    int16_t M(int16_t x, int k) { return matchCandidate8(x, st.candidates1200[k]); }
    int16_t lag(int k, int i) { return static_cast<int16_t>(st.candidates1200[k].lag[i] * 128); }
    int16_t wt(int k, int i) { return st.candidates1200[k].strength[i]; }
    bool drop(int k) { return isEnergyDrop(st.records1200, k) != 0; }
    bool rise(int k) { return isEnergyRise(st.records1200, k) != 0; }

    // Keeps x unless it lies near a multiple of P; else the track of `fallbackLength`
    // from set k unless that strays from P.
    void multipleTest(int16_t& x, int16_t P, int k, int fallbackLength) {
        if (relativeDifferenceWide(x, 2 * static_cast<int32_t>(P)) > 2620 &&
            relativeDifferenceWide(x, 3 * static_cast<int32_t>(P)) > 2620) {
            return;
        }
        const int16_t c = T(k, fallbackLength);
        if (relativeDifference(c, P) <= 3276) {
            x = c;
        }
    }

    // The candidate of set k matching P against the one matching x.
    void candidateRule(int16_t& x, int16_t P, int k) {
        const int i = M(P, k);
        const int16_t c = lag(k, i);
        const int32_t s = static_cast<int32_t>(wt(k, i)) - wt(k, M(x, k));
        if (distanceToMultiple(x, c) <= 2620) {
            if ((c >= x && s > 6554) || (c < x && s >= -6553)) {
                x = c;
            }
        } else if (s >= -3276) {
            x = c;
        }
    }
};

// Step 3: frame 1 (frames 1 and 2 voiced).
void decideFrame1(Track& t, int16_t& p1, int16_t p2, int16_t p3, bool u3, int16_t n1, int16_t P, bool lastUnvoiced) {
    if (u3 || t.drop(2)) {
        return;
    }
    if (n1 <= 1 || t.rise(2)) {
        const int16_t c = t.T(2, 3);
        if (relativeDifference(p1, c) <= 4915) {
            return;
        }
        if (relativeDifference(c, p2) < 4915) {
            p1 = c;
        } else if (relativeDifference(p2, p3) <= 4914 && relativeDifference(p1, p2) > 4915) {
            p1 = p2;
        } else if (relativeDifference(p1, p2) > 4915) {
            p1 = c;
        }
        return;
    }
    if (lastUnvoiced) {
        return;
    }
    if (spike(P, p1, p2)) {
        const int16_t c = t.T(2, 3);
        p1 = (relativeDifference(P, c) < 4915 || relativeDifference(c, p2) < 6554) ? c : halfSum(P, p2);
    } else if (relativeDifference(p1, P) < 4916 ||
               (relativeDifference(p2, P) > 4914 && relativeDifference(p3, P) > 4914)) {
        t.multipleTest(p1, P, 2, 4);
    } else {
        t.candidateRule(p1, P, 2);
    }
}

// Step 4a: the track rule of frame 2.
void trackRuleFrame2(Track& t, int16_t& p2, int16_t p3) {
    int16_t g = t.T(4, 3);
    if (relativeDifference(p2, g) <= 4915) {
        return;
    }
    if (relativeDifference(g, p3) > 4914) {
        const int16_t h = t.T(5, 3);
        if (relativeDifference(h, p3) > 4914) {
            if (relativeDifference(g, h) > 4914) {
                return;
            }
        } else if (relativeDifference(g, h) > 4914) {
            if (relativeDifference(p2, h) < 4916) {
                return;
            }
            g = h;
        }
    }
    p2 = g;
}

// Step 4: frame 2 (voiced).
void decideFrame2(Track& t, int16_t p1, int16_t& p2, int16_t p3, bool u1, int16_t P) {
    if (t.drop(4)) {
        return;
    }
    if (u1 || t.rise(4)) {
        trackRuleFrame2(t, p2, p3);
        return;
    }
    const int16_t m = t.T(4, 3);
    if (spike(fractionCleared(p1), p2, p3)) {
        p2 = (relativeDifference(P, m) < 4915 || relativeDifference(m, p3) < 6554) ? m : halfSum(P, p3);
    } else if (relativeDifference(p2, P) < 4916) {
        t.multipleTest(p2, P, 4, 4);
    } else if (relativeDifference(p3, P) < 4915) {
        if (relativeDifference(m, P) < 4915) {
            p2 = m;
        } else {
            t.candidateRule(p2, P, 4);
        }
    } else if (relativeDifference(m, P) > 4914) {
        t.multipleTest(p2, P, 4, 4);
    } else {
        p2 = m;
    }
}

// Step 5: frame 3 (voiced).
void decideFrame3(Track& t, int16_t& p3, bool u2, int16_t n3, int16_t P, const HalfFrameRecord* records) {
    if (records[7].cls != kClassVoiced || records[8].cls != kClassVoiced || t.drop(6)) {
        return;
    }
    if (n3 <= 1 || t.rise(6)) {
        const int16_t f = t.T(6, 2);
        if (relativeDifference(p3, f) > 4915) {
            const int16_t g = t.T(7, 1);
            if (relativeDifference(g, f) <= 4914) {
                p3 = f;
            } else if (relativeDifference(p3, g) >= 4915) {
                p3 = g;
            }
        }
        return;
    }
    if (u2) {
        return;
    }
    const int16_t l = t.T(6, 2);
    if (!spike(P, p3, l)) {
        return;
    }
    if (relativeDifference(P, l) <= 4914) {
        p3 = l;
        return;
    }
    const int i = t.M(l, 6);
    const int j = t.M(p3, 6);
    if (distanceToMultiple(p3, l) <= 2620) {
        const int32_t s = static_cast<int32_t>(t.wt(6, i)) - t.wt(6, j);
        if (!((l >= p3 && s < 6555) || (l < p3 && s < -6553))) {
            p3 = l;
        }
        return;
    }
    const int k = t.M(P, 6);
    const int16_t H = t.lag(6, k);
    if (distanceToMultiple(p3, H) > 2620) {
        p3 = halfSum(H, P);
        return;
    }
    const int32_t s = static_cast<int32_t>(t.wt(6, k)) - t.wt(6, j);
    if (!((H >= p3 && s < 6555) || (H < p3 && s < -6553))) {
        p3 = H;
    }
}

// The 1200 bit/s voicing of a frame: -1 unvoiced, else 0, 8, 12 or 15.
int16_t smoothedVoicingIndex(const MelpeFrameParams& f) {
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
    const int32_t e = st.smoothing1200.lastVoicing;
    const int32_t S = st.levels1200.speech;
    const int32_t E2 = st.records1200[2].energy;
    const int32_t E4 = st.records1200[4].energy;
    const int32_t E6 = st.records1200[6].energy;
    const int32_t b3f1 = f[0].bandVoicing[2], b4f1 = f[0].bandVoicing[3];
    const int32_t b3f2 = f[1].bandVoicing[2], b4f2 = f[1].bandVoicing[3];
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
    for (int k = 0; k < 3; ++k) {
        const int16_t band1 = f[k].bandVoicing[0];
        decodeBandpassVoicing(f[k].bandVoicing, V[k], 0, 5);
        f[k].bandVoicing[0] = band1;
    }
    st.smoothing1200.lastVoicing = V[2];
}

}  // namespace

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
    Track t{st};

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
                trackRuleFrame2(t, p2, p3);
            }
        }
    } else {
        const int16_t n1 = static_cast<int16_t>(sm.voicedRun + 1);
        sm.voicedRun = n1;
        if (u2) {
            sm.voicedRun = 0;
        } else {
            decideFrame1(t, p1, p2, p3, u3, n1, sm.pitchMemory, sm.lastUnvoiced != 0);
            sm.voicedRun = static_cast<int16_t>(n1 + 1);
            sm.pitchMemory = fractionCleared(p1);
            decideFrame2(t, p1, p2, p3, u1, sm.pitchMemory);
        }
    }
    sm.pitchMemory = fractionCleared(p2);

    // 5. Frame 3.
    if (u3) {
        sm.voicedRun = 0;
    } else {
        const int16_t n3 = static_cast<int16_t>(sm.voicedRun + 1);
        sm.voicedRun = n3;
        decideFrame3(t, p3, u2, n3, sm.pitchMemory, records);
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
