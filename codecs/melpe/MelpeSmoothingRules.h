#pragma once

// The pitch decisions shared by the 1200 and 600 bit/s superframe smoothing:
// the per-frame forms (steps 3, 4 and 5 of the 1200 bit/s smoothing) over a
// rate's half-frame records and candidate sets.

#include <cstdint>

#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpePitchTrack.h"
#include "codecs/melpe/MelpeSmoothing1200.h"

namespace melpe {
namespace smoothing {

inline int16_t fractionCleared(int16_t x) {
    return static_cast<int16_t>(x & ~127);
}

// Whole samples of x - y.
inline int32_t samplesApart(int16_t x, int16_t y) {
    return (static_cast<int32_t>(x) - y) >> 7;
}

inline bool spike(int16_t x, int16_t y, int16_t z) {
    const int32_t a = samplesApart(y, x);
    const int32_t b = samplesApart(z, y);
    return (a > 5 || a < -5) && (b > 5 || b < -5) && a * b < 0;
}

inline int16_t halfSum(int16_t a, int16_t b) {
    return static_cast<int16_t>((a >> 1) + (b >> 1));
}

// The smoothing's view of one superframe's half frames: records and their
// candidate sets (8 candidates at 1200 bit/s, 10 at 600).
template <int K>
struct Track {
    CandidateSet<K>* sets;
    const HalfFrameRecord* records;
    int16_t T(int k, int last) {
        if constexpr (K == 8) {
            return trackPitch1200(&sets[k], last);
        } else {
            return trackPitch600(&sets[k], last);
        }
    }
    int16_t M(int16_t x, int k) {
        if constexpr (K == 8) {
            return matchCandidate8(x, sets[k]);
        } else {
            return matchCandidate10(x, sets[k]);
        }
    }
    int16_t lag(int k, int i) { return static_cast<int16_t>(sets[k].lag[i] * 128); }
    int16_t wt(int k, int i) { return sets[k].strength[i]; }
    bool drop(int k) { return isEnergyDrop(records, k) != 0; }
    bool rise(int k) { return isEnergyRise(records, k) != 0; }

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

// Step 3 (frame 1 at 1200 bit/s): x between its neighbours y and z, decided on
// set k; kept when the frame after z is unvoiced (`keep`), the track rule when
// `trackFirst` (a short voiced run) or the energy rises at k, and the frame
// before counted as unvoiced by `lastUnvoiced`.
template <int K>
void decideStep3(Track<K>& t, int k, int16_t& x, int16_t y, int16_t z, bool keep, bool trackFirst, int16_t P,
                 bool lastUnvoiced) {
    if (keep || t.drop(k)) {
        return;
    }
    if (trackFirst || t.rise(k)) {
        const int16_t c = t.T(k, 3);
        if (relativeDifference(x, c) <= 4915) {
            return;
        }
        if (relativeDifference(c, y) < 4915) {
            x = c;
        } else if (relativeDifference(y, z) <= 4914 && relativeDifference(x, y) > 4915) {
            x = y;
        } else if (relativeDifference(x, y) > 4915) {
            x = c;
        }
        return;
    }
    if (lastUnvoiced) {
        return;
    }
    if (spike(P, x, y)) {
        const int16_t c = t.T(k, 3);
        x = (relativeDifference(P, c) < 4915 || relativeDifference(c, y) < 6554) ? c : halfSum(P, y);
    } else if (relativeDifference(x, P) < 4916 ||
               (relativeDifference(y, P) > 4914 && relativeDifference(z, P) > 4914)) {
        t.multipleTest(x, P, k, 4);
    } else {
        t.candidateRule(x, P, k);
    }
}

// Step 4a: the track rule of x (frame 2 at 1200 bit/s) on sets k and k + 1,
// z the next frame's pitch.
template <int K>
void trackRuleStep4(Track<K>& t, int k, int16_t& x, int16_t z) {
    int16_t g = t.T(k, 3);
    if (relativeDifference(x, g) <= 4915) {
        return;
    }
    if (relativeDifference(g, z) > 4914) {
        const int16_t h = t.T(k + 1, 3);
        if (relativeDifference(h, z) > 4914) {
            if (relativeDifference(g, h) > 4914) {
                return;
            }
        } else if (relativeDifference(g, h) > 4914) {
            if (relativeDifference(x, h) < 4916) {
                return;
            }
            g = h;
        }
    }
    x = g;
}

// Step 4 (frame 2 at 1200 bit/s): voiced x after w (unvoiced: previousUnvoiced)
// and before z, on sets k and k + 1.
template <int K>
void decideStep4(Track<K>& t, int k, int16_t w, int16_t& x, int16_t z, bool previousUnvoiced, int16_t P) {
    if (t.drop(k)) {
        return;
    }
    if (previousUnvoiced || t.rise(k)) {
        trackRuleStep4(t, k, x, z);
        return;
    }
    const int16_t m = t.T(k, 3);
    if (spike(fractionCleared(w), x, z)) {
        x = (relativeDifference(P, m) < 4915 || relativeDifference(m, z) < 6554) ? m : halfSum(P, z);
    } else if (relativeDifference(x, P) < 4916) {
        t.multipleTest(x, P, k, 4);
    } else if (relativeDifference(z, P) < 4915) {
        if (relativeDifference(m, P) < 4915) {
            x = m;
        } else {
            t.candidateRule(x, P, k);
        }
    } else if (relativeDifference(m, P) > 4914) {
        t.multipleTest(x, P, k, 4);
    } else {
        x = m;
    }
}

// Step 5 (frame 3 at 1200 bit/s): the last voiced frame x on sets k and k + 1,
// kept unless records k + 1 and k + 2 are voiced; the spike rule only after a
// voiced frame.
template <int K>
void decideStep5(Track<K>& t, int k, int16_t& p3, bool u2, int16_t n3, int16_t P) {
    if (t.records[k + 1].cls != kClassVoiced || t.records[k + 2].cls != kClassVoiced || t.drop(k)) {
        return;
    }
    if (n3 <= 1 || t.rise(k)) {
        const int16_t f = t.T(k, 2);
        if (relativeDifference(p3, f) > 4915) {
            const int16_t g = t.T(k + 1, 1);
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
    const int16_t l = t.T(k, 2);
    if (!spike(P, p3, l)) {
        return;
    }
    if (relativeDifference(P, l) <= 4914) {
        p3 = l;
        return;
    }
    const int i = t.M(l, k);
    const int j = t.M(p3, k);
    if (distanceToMultiple(p3, l) <= 2620) {
        const int32_t s = static_cast<int32_t>(t.wt(k, i)) - t.wt(k, j);
        if (!((l >= p3 && s < 6555) || (l < p3 && s < -6553))) {
            p3 = l;
        }
        return;
    }
    const int n = t.M(P, k);
    const int16_t H = t.lag(k, n);
    if (distanceToMultiple(p3, H) > 2620) {
        p3 = halfSum(H, P);
        return;
    }
    const int32_t s = static_cast<int32_t>(t.wt(k, n)) - t.wt(k, j);
    if (!((H >= p3 && s < 6555) || (H < p3 && s < -6553))) {
        p3 = H;
    }
}

}  // namespace smoothing
}  // namespace melpe
