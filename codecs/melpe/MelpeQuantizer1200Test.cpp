// The 1200 bit/s superframe: pitch tracking and smoothing rules, the LSF,
// pitch, gain, aperiodic and Fourier quantisers, the trained tables, and the
// reader's agreement with the encoder on held-out speech.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeCodecForTests.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeLsfSearch1200.h"
#include "codecs/melpe/MelpePitchTrack.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeQuantizer1200.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeSmoothing1200.h"
#include "codecs/melpe/MelpeSuperframe1200.h"
#include "codecs/melpe/MelpeTables.h"
#include "codecs/melpe/SpeechCorpusForTests.h"
#include "config/testing/ProjectPathsForTests.h"

using namespace melpe;

namespace {

std::unique_ptr<MelpeEncoderState> freshEncoder() {
    // Each test builds and initialises its own encoder on the heap, so no quantizer1200 state
    // carries over between cases.
    auto st = std::make_unique<MelpeEncoderState>();
    melpeInitEncoder(st.get());
    return st;
}

// Three frame records with the given unvoiced flags (frame 0 first) and pitches.
void frames3(MelpeFrameParams* f, int u0, int u1, int u2, int16_t p0 = 6400, int16_t p1 = 6400, int16_t p2 = 6400) {
    const int u[3] = {u0, u1, u2};
    const int16_t p[3] = {p0, p1, p2};
    for (int k = 0; k < 3; ++k) {
        // Each record is reset and given the codec's default previous-frame values before its flag
        // and pitch are set. That way every field not set here is defined.
        f[k] = MelpeFrameParams{};
        initPreviousFrame(f[k]);
        f[k].unvoiced = static_cast<int16_t>(u[k]);
        f[k].pitch = p[k];
    }
}

// The LSF fields (L1..L12, numbered from 1) that a pattern 4 u0 + 2 u1 + u2 writes.
std::vector<int> lsfFieldsOf(int pattern) {
    // Bit 2 of the pattern is frame 0's unvoiced flag, so 7 is UUU and 0 is VVV. Patterns 0, 2 and
    // 4 fall to the default set of seven fields.
    switch (pattern) {
        case 7:
            return {1, 5, 9};
        case 6:
            return {1, 5, 9, 10, 11, 12};
        case 5:
            return {1, 5, 6, 7, 8, 9};
        case 3:
            return {1, 2, 3, 4, 5, 9};
        case 1:
            return {1, 5, 9, 10, 11, 12};
        default:
            return {1, 2, 3, 4, 5, 9, 10};
    }
}

TEST(MelpePitchTrackTest, DifferencesMultiplesAndTheTrack) {
    // The distance to a multiple is symmetric in its arguments and zero for an exact multiple,
    // such as 50 and 100.
    EXPECT_EQ(distanceToMultiple(40, 81), 404);
    EXPECT_EQ(distanceToMultiple(81, 40), 404);
    EXPECT_EQ(distanceToMultiple(50, 100), 0);
    EXPECT_EQ(relativeDifference(100, 100), 0);
    EXPECT_EQ(relativeDifference(80, 100), relativeDifference(100, 80));
    // 6554 is 0.2 in Q15: lags 80 and 100 differ by 20 relative to the larger one. The wide
    // variant gives 0.5 (16384) for 12800 against 25600.
    EXPECT_NEAR(relativeDifference(80, 100), 6554, 2);
    EXPECT_NEAR(relativeDifferenceWide(12800, 25600), 16384, 2);

    // Sets of full strength and equal lags: index 0 at cost 0 all along.
    CandidateSet8 sets[4];
    for (auto& s : sets) {
        for (int k = 0; k < 8; ++k) {
            s.lag[k] = 60;
            s.strength[k] = 32767;
            s.cost[k] = 1234;
        }
    }
    int16_t index = -1;
    // The tracked lag comes back in Q7, so 60 returns 7680. Every candidate cost is expected to be
    // overwritten with 0.
    EXPECT_EQ(trackPitch1200(sets, 3, &index), 60 * 128);
    EXPECT_EQ(index, 0);
    for (const auto& s : sets) {
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(s.cost[k], 0);
        }
    }

    // The strongest candidate within 20 % wins; with none within, the nearest.
    CandidateSet8 set{};
    const int16_t lags[8] = {40, 100, 110, 90, 150, 30, 45, 60};
    const int16_t strengths[8] = {30000, 10000, 20000, 20000, 32000, 100, 100, 100};
    std::memcpy(set.lag, lags, sizeof(lags));
    std::memcpy(set.strength, strengths, sizeof(strengths));
    // Lags 90, 100 and 110 lie within 20 % of 100. Indices 2 and 3 tie at strength 20000, and the
    // earlier index 2 wins over the stronger but out-of-range 150.
    EXPECT_EQ(matchCandidate8(100 * 128, set), 2) << "ties keep the first";
    // Only lag 60 itself lies within 20 % of 60, so index 7 wins despite its strength of 100.
    EXPECT_EQ(matchCandidate8(60 * 128, set), 7);
    // No lag lies within 20 % of 20, so the nearest, 30 at index 5, is chosen.
    EXPECT_EQ(matchCandidate8(20 * 128, set), 5);

    // The energy mix: B far below A gives A plus half the log of w, B far
    // above gives B plus half the log of 1 - w; in between the Q5 power domain
    // keeps it within a few hundredths of a decade.
    EXPECT_EQ(mixLogEnergy(12000, 29491, 2000), 12000 + (fxLog10(29491, 15) >> 1));
    EXPECT_EQ(mixLogEnergy(2000, 29491, 12000), 12000 + (fxLog10(32767 - 29491, 15) >> 1));
    // With A = 8192 and w = 0.5, the fixed-point mix is compared against the exact power-domain
    // average in doubles, within 96.
    for (int b : {6000, 8192, 9425, 11000}) {
        const double exact = 8192 + 2048 * std::log10(0.5 + 0.5 * std::pow(10.0, 2.0 * (b - 8192) / 4096));
        EXPECT_NEAR(mixLogEnergy(8192, 16384, static_cast<int16_t>(b)), exact, 96) << b;
    }
}

TEST(MelpeSmoothing1200Test, EnergyDropAndRise) {
    struct Case {
        int16_t e[5];  // E[k-2] .. E[k+2]
        int16_t drop, rise;
    } cases[] = {
        {{10000, 10000, 10000, 10000, 10000}, 0, 0},
        {{10000, 10000, 7000, 7000, 7000}, 1, 0},
        {{7000, 7000, 10000, 10000, 10000}, 0, 1},
    };
    for (const auto& c : cases) {
        // The energies fill records 2..6 so that index 4 is the centre, with two half frames on
        // each side.
        HalfFrameRecord r[9]{};
        for (int i = 0; i < 5; ++i) {
            r[2 + i].energy = c.e[i];
        }
        EXPECT_EQ(isEnergyDrop(r, 4), c.drop) << c.e[2];
        EXPECT_EQ(isEnergyRise(r, 4), c.rise) << c.e[2];
    }
}

TEST(MelpeSmoothing1200Test, UnvoicedSuperframeKeepsPitchesAndSilenceMixesTheNoiseLevel) {
    auto st = freshEncoder();
    // Class 3 on all nine records, with energies 2000..2800, sets up a silent superframe after a
    // voiced run of 5.
    st->smoothing1200.voicedRun = 5;
    st->smoothing1200.lastUnvoiced = 0;
    for (int k = 0; k < 9; ++k) {
        st->records1200[k].cls = 3;
        st->records1200[k].energy = static_cast<int16_t>(2000 + 100 * k);
    }
    MelpeFrameParams f[3];
    frames3(f, 1, 1, 1, 4000, 9000, 12000);
    int16_t noise = st->levels1200.noise;
    for (int k : {2, 4, 6}) {
        // The expected noise level mixes in the energies of half frames 2, 4 and 6 (2200, 2400,
        // 2600) in turn, with w = 29491.
        noise = mixLogEnergy(noise, 29491, static_cast<int16_t>(2000 + 100 * k));
    }
    smoothSuperframe1200(*st, f);
    EXPECT_EQ(f[0].pitch, 4000);
    EXPECT_EQ(f[1].pitch, 9000);
    EXPECT_EQ(f[2].pitch, 12000);
    EXPECT_EQ(st->smoothing1200.voicedRun, 0);
    EXPECT_EQ(st->smoothing1200.lastUnvoiced, 1);
    EXPECT_EQ(st->levels1200.noise, noise);
    // The last three half frames start the next superframe.
    EXPECT_EQ(st->records1200[0].energy, 2600);
    EXPECT_EQ(st->records1200[2].energy, 2800);
}

TEST(MelpeLsfSearch1200Test, OneStageSearchAndTheBestList) {
    int16_t codebook[20][10];
    for (int i = 0; i < 20; ++i) {
        for (int j = 0; j < 10; ++j) {
            // Rows increase by 400 in every element, so row 12 is the only exact match for a copy
            // of itself.
            codebook[i][j] = static_cast<int16_t>(2000 * (j + 1) + 400 * i);
        }
    }
    int16_t lsf[10];
    std::memcpy(lsf, codebook[12], sizeof(lsf));
    int16_t w[10];
    int16_t out[10];
    int16_t index = -1;
    // All weights 0: the first eight enter, each before the ones before it.
    fillVector(w, 0, 10);
    searchLsfBest8(lsf, w, out, index, codebook, 20);
    // With all distances 0 the list is full after eight entries, and later equal entries are
    // refused. Each newcomer goes before its equals, so the list reads 7..0.
    EXPECT_EQ(index, 7);
    EXPECT_EQ(out[0], codebook[7][0]);
    // Plain weights: the equal entry at distance 0.
    fillVector(w, 1000, 10);
    searchLsfBest8(lsf, w, out, index, codebook, 20);
    EXPECT_EQ(index, 12);
    // Every distance 32767 or more: index 0.
    int16_t far[10];
    fillVector(far, -32000, 10);
    fillVector(w, 32767, 10);
    // Against -32000 with full weights every distance reaches 32767 or more, so nothing enters and
    // the default index 0 is returned with row 0.
    searchLsfBest8(far, w, out, index, codebook, 20);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(std::memcmp(out, codebook[0], sizeof(out)), 0);
    // The codec's own one-stage codebook finds an entry of its own.
    int16_t own[10];
    std::memcpy(own, kLsfOneStage1200[300], sizeof(own));
    fillVector(w, 1000, 10);
    // This overload searches the codec's own one-stage table.
    searchLsfBest8(own, w, out, index);
    EXPECT_EQ(std::memcmp(out, kLsfOneStage1200[300], sizeof(out)), 0);

    // List insertion: rejected above 32767 and at the eighth distance; a
    // newcomer goes before equal entries.
    int16_t dist[8];
    int16_t comp[8];
    fillVector(dist, 32767, 8);
    fillVector(comp, 0, 8);
    EXPECT_FALSE(insertBest8<int16_t>(dist, comp, 40000, 1));
    EXPECT_FALSE(insertBest8<int16_t>(dist, comp, 32767, 1));
    EXPECT_TRUE(insertBest8<int16_t>(dist, comp, 100, 1));
    EXPECT_TRUE(insertBest8<int16_t>(dist, comp, 100, 2));
    // A distance below the 16-bit range is stored as -32768 and becomes the new head.
    EXPECT_TRUE(insertBest8<int16_t>(dist, comp, -40000, 3));
    EXPECT_EQ(dist[0], -32768);
    EXPECT_EQ(comp[0], 3);
    EXPECT_EQ(comp[1], 2);
    EXPECT_EQ(comp[2], 1);

    // Weighted distance: an element difference of -32768 squares negative.
    int16_t a[10], b[10], ones[10];
    fillVector(a, 0, 10);
    fillVector(b, 0, 10);
    fillVector(ones, 32767, 10);
    a[0] = -32768;
    EXPECT_LT(weightedDistance10(ones, a, b), 0);

    // Spacing and sorting.
    int16_t valid[10] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000};
    int16_t copy[10];
    std::memcpy(copy, valid, sizeof(copy));
    // A return of 1 means the spacing was already met and the vector is unchanged. A return of 0
    // means it was adjusted.
    EXPECT_EQ(enforceLsfSpacing(copy, 10), 1);
    EXPECT_EQ(std::memcmp(copy, valid, sizeof(copy)), 0);
    int16_t crowded[10] = {10, 32000, 32500, 32600, 32650, 32700, 32701, 32702, 32703, 32704};
    EXPECT_EQ(enforceLsfSpacing(crowded, 10), 0);
    EXPECT_EQ(crowded[0], 52);
    EXPECT_EQ(crowded[9], 32702);
    sortAscending(crowded, 10);
    for (int j = 1; j < 10; ++j) {
        EXPECT_LE(crowded[j - 1], crowded[j]);
    }
    int16_t keys[6] = {99, 5, -3, 8, 5, 0};
    int32_t companions[6] = {-1, 50, -30, 80, 51, 0};
    // Only keys[1..5] are sorted and keys[0] is left alone, so the sort indexes from 1. Companions
    // move with their keys.
    heapSortWithCompanion(keys, companions, 5);
    EXPECT_EQ(keys[0], 99);
    const int16_t sortedKeys[5] = {-3, 0, 5, 5, 8};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(keys[j + 1], sortedKeys[j]);
        // The two keys of 5 may end in either order, so only the other companions, each ten times
        // its key, are checked.
        if (keys[j + 1] != 5) {
            EXPECT_EQ(companions[j + 1], keys[j + 1] * 10);
        }
    }
}

TEST(MelpeQuantizer1200Test, LsfFieldsByPattern) {
    std::mt19937 rng(77);
    for (int pattern : {7, 6, 5, 3, 0, 1, 2, 4}) {
        auto st = freshEncoder();
        MelpeFrameParams f[3];
        frames3(f, (pattern >> 2) & 1, (pattern >> 1) & 1, pattern & 1);
        for (auto& frame : f) {
            for (int j = 0; j < 10; ++j) {
                // The seeded generator gives each element jitter of up to 599 around a 2900
                // spacing, so the runs repeat exactly.
                frame.lsf[j] = static_cast<int16_t>(2900 * (j + 1) + static_cast<int>(rng() % 600));
            }
        }
        MelpeQuantIndices q{};
        // Every field starts at -1, so the fields the quantiser wrote are the non-negative ones.
        fillVector(q.lsfFields, -1, 12);
        quantizeLsf1200(*st, f, q);
        std::vector<int> written;
        for (int i = 0; i < 12; ++i) {
            if (q.lsfFields[i] >= 0) {
                written.push_back(i + 1);
            }
        }
        EXPECT_EQ(written, lsfFieldsOf(pattern)) << "pattern " << pattern;
        // After the call, previousLsf must equal frame 2's LSFs as they stand after quantisation.
        EXPECT_EQ(std::memcmp(st->quantizer1200.previousLsf, f[2].lsf, sizeof(f[2].lsf)), 0);
    }
}

TEST(MelpeQuantizer1200Test, PitchScalarAndVector) {
    // Only the middle frame voiced: the scalar grid, 6963 for the others.
    {
        auto st = freshEncoder();
        MelpeFrameParams f[3];
        frames3(f, 1, 0, 1, 9000, 7000, 11000);
        MelpeQuantIndices q{};
        quantizePitch1200(*st, f, q);
        // The expected index and level repeat the one-voiced-frame grid path for frame 1's pitch
        // of 7000.
        int16_t lp = fxLog10(7000, 7);
        int16_t index = 0;
        quantizeUniform(lp, index, 5329, 9028, 98, 25088, 1, 7);
        int16_t level = 0;
        dequantizeUniform(index, level, 5329, 9028, 25088, 7);
        EXPECT_EQ(q.pitchIndex1200, index);
        EXPECT_EQ(f[1].pitch, fxPow10(level, 7));
        EXPECT_EQ(f[0].pitch, fxPow10(6963, 7));
        EXPECT_EQ(f[2].pitch, fxPow10(6963, 7));
        EXPECT_EQ(st->quantizer1200.previousQuantizedLogPitch, 6963);
        EXPECT_EQ(st->quantizer1200.pitchPreviousUnvoiced, 1);
    }
    // All unvoiced: 50 samples each, nothing coded.
    {
        auto st = freshEncoder();
        MelpeFrameParams f[3];
        frames3(f, 1, 1, 1, 9000, 7000, 11000);
        MelpeQuantIndices q{};
        // 321 is a sentinel: with no voiced frame the pitch index must not be written.
        q.pitchIndex1200 = 321;
        quantizePitch1200(*st, f, q);
        EXPECT_EQ(q.pitchIndex1200, 321);
        for (const auto& frame : f) {
            EXPECT_EQ(frame.pitch, 6400);
        }
    }
    // After an unvoiced superframe g0 plays no part: the previous pitches do
    // not matter. After a voiced one they may.
    auto vq = [](int16_t previousUnvoiced, int16_t previousLog, int16_t previousQuantized, int u1) {
        auto st = freshEncoder();
        st->quantizer1200.pitchPreviousUnvoiced = previousUnvoiced;
        st->quantizer1200.previousLogPitch = previousLog;
        st->quantizer1200.previousQuantizedLogPitch = previousQuantized;
        MelpeFrameParams f[3];
        // Frames 0 and 2 are voiced. u1 chooses VVV or VUV, with log pitches rising from 7000 to
        // 7600.
        frames3(f, 0, u1, 0, 7000, 7300, 7600);
        MelpeQuantIndices q{};
        quantizePitch1200(*st, f, q);
        EXPECT_EQ(st->quantizer1200.previousLogPitch, fxLog10(7600, 7));
        return q.pitchIndex1200;
    };
    // With the previous superframe unvoiced, two very different previous log pitches must give the
    // same index.
    EXPECT_EQ(vq(1, 5400, 5400, 0), vq(1, 9000, 9000, 0));
    // VUV with g0 disabled: no change term at all, the nearest codevector over
    // the voiced components.
    const int16_t vuv = vq(1, 5400, 5400, 1);
    const int16_t lp0 = fxLog10(7000, 7), lp2 = fxLog10(7600, 7);
    auto dist = [&](int i) {
        const int32_t e0 = lp0 - kPitchCodebook1200Two[i][0];
        const int32_t e2 = lp2 - kPitchCodebook1200Two[i][2];
        // The reference distance uses half-weight squared errors on frames 0 and 2 of the
        // 512-entry two-voiced codebook.
        return ((e0 * e0) >> 1) + ((e2 * e2) >> 1);
    };
    int32_t best = INT32_MAX;
    for (int i = 0; i < 512; ++i) {
        best = std::min(best, dist(i));
    }
    // Only the distance is compared, not the index, so an equally close codevector at another
    // index also passes.
    EXPECT_EQ(dist(vuv), best);
}

TEST(MelpeQuantizer1200Test, GainTiesKeepTheLowerIndex) {
    int16_t gains[4][6] = {{9000, 9000, 9000, 9000, 9000, 9000},
                           {5100, 5000, 5000, 5000, 5000, 5000},
                           {4900, 5000, 5000, 5000, 5000, 5000},
                           {5000, 5000, 5000, 5000, 5000, 5000}};
    Codebooks1200 books = codebooks1200();
    books.gain = gains;
    books.gainSize = 4;
    MelpeFrameParams f[3];
    frames3(f, 0, 0, 0);
    for (auto& frame : f) {
        frame.gain[0] = frame.gain[1] = 5000;
    }
    f[0].gain[0] = 5000;
    MelpeQuantIndices q{};
    quantizeGain1200(f, q, books);
    // The exact row 3 wins at distance 0, even though it is the last row scanned.
    EXPECT_EQ(q.gainIndex1200, 3);
    // Without the exact entry, 5100 and 4900 are equally far: the lower index.
    books.gainSize = 3;
    quantizeGain1200(f, q, books);
    EXPECT_EQ(q.gainIndex1200, 1);
    // The frames' gains are replaced by row 1, interleaved two per frame.
    EXPECT_EQ(f[0].gain[0], 5100);
    EXPECT_EQ(f[2].gain[1], 5000);
}

TEST(MelpeQuantizer1200Test, AperiodicBitByPattern) {
    struct Case {
        int u[3];
        int a[3];
        int16_t bit;
    } cases[] = {
        {{0, 0, 0}, {0, 1, 0}, 0}, {{0, 0, 0}, {1, 0, 1}, 1}, {{0, 0, 1}, {0, 1, 0}, 1},
        {{1, 0, 0}, {1, 0, 1}, 0}, {{1, 0, 1}, {0, 1, 0}, 1}, {{0, 1, 1}, {1, 0, 0}, 1},
        {{1, 1, 0}, {0, 0, 1}, 1}, {{0, 1, 0}, {1, 1, 1}, 0}, {{1, 1, 1}, {1, 1, 1}, 0},
    };
    for (const auto& c : cases) {
        MelpeFrameParams f[3];
        frames3(f, c.u[0], c.u[1], c.u[2]);
        for (int k = 0; k < 3; ++k) {
            f[k].jitter = static_cast<int16_t>(c.a[k] ? 8192 : 0);
        }
        MelpeQuantIndices q{};
        decideAperiodic1200(f, q);
        EXPECT_EQ(q.aperiodic, c.bit) << c.u[0] << c.u[1] << c.u[2];
        const bool vvv = c.u[0] + c.u[1] + c.u[2] == 0;
        for (int k = 0; k < 3; ++k) {
            // All voiced: every jitter follows the bit. Otherwise jitter follows each frame's own
            // unvoiced flag.
            const int16_t expected = vvv ? (c.bit ? 8192 : 0) : (c.u[k] ? 8192 : 0);
            EXPECT_EQ(f[k].jitter, expected);
        }
    }
}

TEST(MelpeQuantizer1200Test, FourierMagnitudesByPattern) {
    int16_t P[10];
    for (int i = 0; i < 10; ++i) {
        // P, the previous superframe's magnitudes, runs 6000..8700 and is distinct from every
        // frame's own values.
        P[i] = static_cast<int16_t>(6000 + 300 * i);
    }
    auto run = [&](int u0, int u1, int u2, int16_t previousUnvoiced, MelpeFrameParams* f, int16_t* Q) {
        auto st = freshEncoder();
        st->quantizer1200.fourierPreviousUnvoiced = previousUnvoiced;
        std::memcpy(st->quantizer1200.previousMagnitudes, P, sizeof(P));
        frames3(f, u0, u1, u2);
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 10; ++i) {
                // Each frame gets a different pattern from 4000..7000, so a copy from the wrong
                // frame would show.
                f[k].fourierMagnitudes[i] = static_cast<int16_t>(4000 + 500 * ((i + 3 * k) % 7));
            }
        }
        // The reference Q is built as the quantiser builds it: weight the last voiced frame's
        // magnitudes, then run the 2400 bit/s quantiser.
        const int last = u2 == 0 ? 2 : (u1 == 0 ? 1 : 0);
        int16_t weighted[10];
        weightMagnitudes(f[last].fourierMagnitudes, kFourierWeightsEncoder, weighted);
        int16_t index = 0;
        quantizeFourierMagnitudes2400(weighted, Q, index);
        MelpeQuantIndices q{};
        quantizeFourierMagnitudes1200(*st, f, q);
        // The index is checked only when some frame is voiced, because all-unvoiced codes none.
        if (u0 + u1 + u2 < 3) {
            EXPECT_EQ(q.fourierIndex, index);
        }
        return st;
    };
    MelpeFrameParams f[3];
    int16_t Q[10];
    // VVU after a voiced superframe: frame 0 is the halves' sum, frame 1 Q.
    auto st = run(0, 0, 1, 0, f, Q);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(f[0].fourierMagnitudes[i], (P[i] >> 1) + (Q[i] >> 1));
        EXPECT_EQ(f[1].fourierMagnitudes[i], Q[i]);
        EXPECT_EQ(f[2].fourierMagnitudes[i], 8192);
        // Frame 2 is unvoiced, so the stored previous magnitudes are reset to 8192.
        EXPECT_EQ(st->quantizer1200.previousMagnitudes[i], 8192);
    }
    // VVV after an unvoiced one: all three the same vector.
    st = run(0, 0, 0, 1, f, Q);
    for (int i = 0; i < 10; ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(f[k].fourierMagnitudes[i], Q[i]);
        }
        EXPECT_EQ(st->quantizer1200.previousMagnitudes[i], Q[i]);
    }
    // UUU: all thirty 8192.
    st = run(1, 1, 1, 0, f, Q);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(f[k].fourierMagnitudes[i], 8192);
        }
    }
}

template <size_t N, size_t D>
void expectWithin(const int16_t (&table)[N][D], size_t rows, int lo, int hi, const char* name) {
    // The table's declared row count must match the expected size, and every element must lie in
    // [lo, hi].
    EXPECT_EQ(N, rows) << name;
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < D; ++j) {
            ASSERT_GE(table[i][j], lo) << name << " " << i << " " << j;
            ASSERT_LE(table[i][j], hi) << name << " " << i << " " << j;
        }
    }
}

TEST(MelpeQuantizer1200Test, TrainedTablesHoldTheirShapesAndGivenValues) {
    const int16_t oneStage[4] = {1235, 2611, 6431, 10332};
    const int16_t frame[4] = {5044, 7809, 11181, 13112};
    for (int i = 0; i < 4; ++i) {
        // These spot-check the first rows of the trained tables against fixed values.
        EXPECT_EQ(kLsfOneStage1200[0][i], oneStage[i]);
        EXPECT_EQ(kLsfFrame1200Stage1[0][i], frame[i]);
    }
    const int16_t rows[2][6] = {{14503, 16237, 17990, 9518, 14326, 18041}, {1978, 563, -218, 1012, 630, -443}};
    for (int i = 0; i < 3; ++i) {
        // Columns 0..2 and 10..12 of the first and last interpolation rows are checked.
        EXPECT_EQ(kLsfInterpolation1200[0][i], rows[0][i]);
        EXPECT_EQ(kLsfInterpolation1200[0][10 + i], rows[0][3 + i]);
        EXPECT_EQ(kLsfInterpolation1200[15][i], rows[1][i]);
        EXPECT_EQ(kLsfInterpolation1200[15][10 + i], rows[1][3 + i]);
    }
    const int16_t pitchThree[2][3] = {{5764, 5782, 6975}, {6370, 5389, 7926}};
    const int16_t pitchTwo[2][3] = {{5975, 6068, 6231}, {6833, 5926, 7786}};
    const int16_t gain[2][6] = {{12002, 8416, 4630, 3423, 3122, 12695}, {2689, 2648, 2623, 2664, 2842, 5668}};
    for (int e = 0; e < 2; ++e) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(kPitchCodebook1200Three[e][i], pitchThree[e][i]);
            EXPECT_EQ(kPitchCodebook1200Two[e][i], pitchTwo[e][i]);
        }
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(kGainCodebook1200[e][i], gain[e][i]);
        }
    }
    expectWithin(kLsfOneStage1200, 512, 0, 32767, "one-stage");
    expectWithin(kLsfFrame1200Stage1, 256, 0, 32767, "frame stage 1");
    expectWithin(kLsfFrame1200Stage2, 64, -32768, 32767, "frame stage 2");
    expectWithin(kLsfFrame1200Stage3, 32, -32768, 32767, "frame stage 3");
    expectWithin(kLsfFrame1200Stage4, 32, -32768, 32767, "frame stage 4");
    expectWithin(kLsfResidual1200Stage1, 256, -32768, 32767, "residual stage 1");
    expectWithin(kLsfResidual1200Stage2, 64, -32768, 32767, "residual stage 2");
    expectWithin(kLsfResidual1200Stage3, 64, -32768, 32767, "residual stage 3");
    expectWithin(kLsfResidual1200Stage4, 64, -32768, 32767, "residual stage 4");
    expectWithin(kLsfInterpolation1200, 16, -32768, 32767, "interpolation");
    // Both pitch codebooks must stay inside 5329..9028, the same range as the scalar grid in
    // quantizePitch1200.
    expectWithin(kPitchCodebook1200Two, 512, 5329, 9028, "pitch two");
    expectWithin(kPitchCodebook1200Three, 2048, 5329, 9028, "pitch three");
    expectWithin(kGainCodebook1200, 1024, 2563, 18965, "gain");
}

// The reader's parameters against the encoder's quantised ones, superframe by
// superframe over the held-out speech.
TEST(MelpeQuantizer1200Test, ReaderAgreesWithTheEncoderOnHeldOutSpeech) {
    const SpeechCorpus::Speech& speech = SpeechCorpus::heldOutSpeech(TestSupport::sourceRoot());
    // The corpus reports a failure to load as a non-empty error string.
    ASSERT_TRUE(speech.error.empty()) << speech.error;
    TestCodec codec(kRate1200);
    // The encoder buffer is viewed as its state so that, after each encode, the indices and
    // quantised frames it holds can be read.
    MelpeEncoderState& enc = *reinterpret_cast<MelpeEncoderState*>(codec.encoder.data());
    MelpeDecoderState& dec = codec.decoderState();
    int superframes = 0, voiced = 0, gainChecks = 0, sorted = 0;
    // A superframe is three 180-sample frames, packed into 11 bytes.
    int16_t block[540];
    uint8_t bytes[11];
    for (size_t pos = 0; pos + 540 <= speech.samples.size(); pos += 540) {
        std::memcpy(block, speech.samples.data() + pos, sizeof(block));
        melpeEncode(codec.encoder.data(), block, 0, kRate1200, bytes);
        const MelpeQuantIndices& sent = enc.indices;
        const MelpeFrameParams* e = enc.frames;
        MelpeQuantIndices r{};
        MelpeFrameParams d[3]{};
        ASSERT_EQ(unpackSuperframe1200(dec, r, d, dec.previous, bytes), 0);
        // The decoder's previous frame must advance to frame 2 after every superframe, as in a
        // real decode, because unpacking reads it.
        dec.previous = d[2];
        // No bit pattern from the encoder should be flagged as doubtful.
        ASSERT_EQ(dec.lastDoubtful1200, 0);
        ++superframes;
        // c counts the voiced frames. Pitch, Fourier and aperiodic indices are compared only when
        // c is nonzero, since all-unvoiced leaves them unwritten.
        const int c = 3 - (e[0].unvoiced != 0) - (e[1].unvoiced != 0) - (e[2].unvoiced != 0);
        EXPECT_EQ(r.gainIndex1200, sent.gainIndex1200);
        // The fields compared are those the voicing pattern writes. They are numbered from 1,
        // hence i - 1.
        for (int i : lsfFieldsOf(4 * e[0].unvoiced + 2 * e[1].unvoiced + e[2].unvoiced)) {
            EXPECT_EQ(r.lsfFields[i - 1], sent.lsfFields[i - 1]) << "L" << i;
        }
        if (c > 0) {
            EXPECT_EQ(r.pitchIndex1200, sent.pitchIndex1200);
            EXPECT_EQ(r.fourierIndex, sent.fourierIndex);
            EXPECT_EQ(r.aperiodic, sent.aperiodic);
        }
        gainChecks += dec.lastGainCheck1200;
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(d[k].unvoiced, e[k].unvoiced);
            EXPECT_EQ(r.unvoicedFlags[k], sent.unvoicedFlags[k]);
            if (e[k].unvoiced == 0) {
                ++voiced;
                EXPECT_EQ(d[k].pitch, e[k].pitch);
            }
            for (int b = 0; b < 5; ++b) {
                // Band 0 is compared only for voiced frames. The other four bands are compared for
                // every frame.
                if (e[k].unvoiced == 0 || b > 0) {
                    EXPECT_EQ(d[k].bandVoicing[b], e[k].bandVoicing[b]) << "frame " << k << " band " << b;
                }
            }
            // When the decoder's gain check fires, its gains may differ from the encoder's, so
            // they are compared only when it did not fire.
            if (dec.lastGainCheck1200 == 0) {
                EXPECT_EQ(d[k].gain[0], e[k].gain[0]);
                EXPECT_EQ(d[k].gain[1], e[k].gain[1]);
            }
            bool ascending = true;
            for (int j = 1; j < 10; ++j) {
                ascending = ascending && e[k].lsf[j - 1] <= e[k].lsf[j];
            }
            // Frames whose encoder LSFs are not ascending are counted and skipped. All others must
            // decode to within 8 of the encoder's values.
            if (!ascending) {
                ++sorted;
                continue;
            }
            for (int j = 0; j < 10; ++j) {
                EXPECT_NEAR(d[k].lsf[j], e[k].lsf[j], 8) << "frame " << k << " lsf " << j;
            }
        }
    }
    RecordProperty("gainChecks", gainChecks);
    RecordProperty("sortedFrames", sorted);
    std::cout << superframes << " superframes, " << voiced << " voiced frames; the gain check fired in " << gainChecks
              << ", " << sorted << " frames left unordered by the encoder\n";
    // At least 500 voiced frames are required so that the voiced comparisons are exercised.
    EXPECT_GT(voiced, 500);
}

}  // namespace
