/*
 * Picks a superframe pitch by dynamic programming run backwards over half-frame candidate sets.
 * Each candidate of the last set gets a cost from its weakness. Walking back, each candidate is
 * linked to its matchCandidate in the next set and charged the lag jump, its own weakness and that
 * candidate's path cost. The remaining helpers compare pitches as Q15 ratios and mix two log
 * energies.
 */
#include "codecs/melpe/MelpePitchTrack.h"

#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpePrimitives.h"

namespace melpe {

namespace {

// The first pass takes the strongest candidate within 6553 (0.2 in Q15) of g. Only when none
// qualifies does the second pass take the smallest Q7 distance, computed in 32 bits so that long
// lags do not wrap. Ties keep the earlier candidate.
template <int K>
int16_t matchCandidate(int16_t g, const CandidateSet<K>& set) {
    int best = -1;
    for (int k = 0; k < K; ++k) {
        const int16_t p = lo16(static_cast<int32_t>(set.lag[k]) * 128);
        if (relativeDifference(p, g) <= 6553 && (best < 0 || set.strength[k] > set.strength[best])) {
            best = k;
        }
    }
    if (best >= 0) {
        return static_cast<int16_t>(best);
    }
    int32_t bestDiff = INT32_MAX;
    for (int k = 0; k < K; ++k) {
        int32_t d = static_cast<int32_t>(set.lag[k]) * 128 - g;
        d = d < 0 ? -d : d;
        if (d < bestDiff) {
            bestDiff = d;
            best = k;
        }
    }
    return static_cast<int16_t>(best);
}

template <int K>
int16_t trackPitch(CandidateSet<K>* sets, int last, int16_t* index) {
    for (int k = 0; k < K; ++k) {
        // Weakness in cost units: strength 16384 gives 16383 * 25 >> 8 = 1599.
        sets[last].cost[k] = static_cast<int16_t>(((32767 - static_cast<int32_t>(sets[last].strength[k])) * 25) >> 8);
    }
    for (int i = last - 1; i >= 0; --i) {
        for (int j = 0; j < K; ++j) {
            const int l = matchCandidate(lo16(static_cast<int32_t>(sets[i].lag[j]) * 128), sets[i + 1]);
            int32_t jump = static_cast<int32_t>(sets[i].lag[j]) - sets[i + 1].lag[l];
            jump = jump < 0 ? -jump : jump;
            // After the shift by 15, a one-sample jump adds 32, strength 0 adds about 3200, and
            // the matched candidate's path cost carries over unchanged.
            const int64_t cost =
                (static_cast<int64_t>(jump) * (1 << 20) + 3200 * static_cast<int64_t>(32767 - sets[i].strength[j]) +
                 static_cast<int64_t>(sets[i + 1].cost[l]) * 32768) >>
                15;
            sets[i].cost[j] = lo16(cost);
        }
    }
    // On equal costs the lowest index wins.
    int best = 0;
    for (int j = 1; j < K; ++j) {
        if (sets[0].cost[j] < sets[0].cost[best]) {
            best = j;
        }
    }
    if (index != nullptr) {
        *index = static_cast<int16_t>(best);
    }
    return lo16(static_cast<int32_t>(sets[0].lag[best]) * 128);
}

}  // namespace

int16_t trackPitch1200(CandidateSet8* sets, int last, int16_t* index) {
    return trackPitch(sets, last, index);
}

int16_t trackPitch600(CandidateSet10* sets, int last, int16_t* index) {
    return trackPitch(sets, last, index);
}

int16_t matchCandidate8(int16_t pitch, const CandidateSet8& set) {
    return matchCandidate(pitch, set);
}

int16_t matchCandidate10(int16_t pitch, const CandidateSet10& set) {
    return matchCandidate(pitch, set);
}

int16_t relativeDifference(int16_t a, int16_t b) {
    int32_t d = lo16(static_cast<int32_t>(a) - b);
    d = d < 0 ? -d : d;
    return fxDiv16(lo16(d), a > b ? a : b);
}

int16_t relativeDifferenceWide(int16_t a, int32_t b) {
    int64_t d = static_cast<int64_t>(b) - a;
    d = d < 0 ? -d : d;
    const int32_t m = a > b ? a : b;
    return fxDiv32(static_cast<int32_t>(d > INT32_MAX ? INT32_MAX : d), m, 0);
}

// c is the smaller value and e the larger. g steps to the first multiple of c above e (at least
// 2c), and h takes g - c or g, whichever is nearer e; at an exact half it takes g. Example: 100
// and 240 give h = 200 and 40/240, while 100 and 250 give h = 300 and 50/300.
int16_t distanceToMultiple(int16_t a, int16_t b) {
    const int32_t c = a < b ? a : b;
    const int32_t e = a < b ? b : a;
    if (c <= 0) {
        return 32767;
    }
    int32_t g = 2 * c;
    while (g <= e) {
        g += c;
    }
    g = g > 32767 ? 32767 : g;
    const int32_t h = e < g - (c >> 1) ? g - c : g;
    const int32_t d = e - h < 0 ? h - e : e - h;
    return fxDiv16(lo16(d), static_cast<int16_t>(h > e ? h : e));
}

// d is half of B - A. Below -1024 (B under A by more than 0.5) or above 3072 (over by more than
// 1.5), one term dominates and only the log of its weight is added. Between these limits, 10^(2(B
// - A)) at scale 32 (at most 32000) is blended with 32 (1.0) by w, and half its log is added to A.
int16_t mixLogEnergy(int16_t a, int16_t w, int16_t b) {
    const int32_t d = (b >> 1) - (a >> 1);
    if (d < -1024) {
        return lo16(a + (fxLog10(w, 15) >> 1));
    }
    if (d > 3072) {
        return lo16(b + (fxLog10(lo16(32767 - w), 15) >> 1));
    }
    const int16_t x = fxPow10(lo16(4 * d), 5);
    const int16_t y = blendQ15(x, 32, w);
    return lo16(a + (fxLog10(y, 5) >> 1));
}

}  // namespace melpe
