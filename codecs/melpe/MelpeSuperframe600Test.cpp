// The 600 bit/s superframe: voicing codebook, modes and field widths, bit
// order, packing and reading, the pitch shapes, and the voicing and pitch
// quantisers.

#include "codecs/melpe/MelpeSuperframe600.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeEncoderState.h"
#include "codecs/melpe/MelpeGain600.h"
#include "codecs/melpe/MelpeLsf600.h"
#include "codecs/melpe/MelpeQuantizer600.h"
#include "codecs/melpe/MelpeSmoothing600.h"
#include "codecs/melpe/MelpeTables.h"

using namespace melpe;

namespace {

// Heap-allocates a state and runs the codec's initialiser, so each test starts from the initial
// memories.
std::unique_ptr<MelpeDecoderState> freshDecoder() {
    auto st = std::make_unique<MelpeDecoderState>();
    melpeInitDecoder(st.get());
    return st;
}

// Encoder counterpart of freshDecoder.
std::unique_ptr<MelpeEncoderState> freshEncoder600() {
    auto st = std::make_unique<MelpeEncoderState>();
    melpeInitEncoder(st.get());
    return st;
}

// Random field values of a voicing index, widths from its modes.
MelpeQuantIndices randomIndices600(std::mt19937& rng, int16_t v) {
    // Zero-initialised, so fields a mode does not use stay 0 when compared.
    MelpeQuantIndices q{};
    q.voicingIndex600 = v;
    int16_t flags[20];
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 5; ++b) {
            flags[5 * k + b] = voicingFlag600(v, k, b);
        }
    }
    // The widths come from the codebook entry's own flags, just as the decoder derives them.
    voicingModesFromFlags600(flags, q);
    // Draws a uniform value within the given width. Width 0 yields 0, so unused stages and mode
    // 5's second gain field stay 0.
    auto r = [&](int bits) { return bits == 0 ? int16_t{0} : static_cast<int16_t>(rng() % (1u << bits)); };
    // The pitch fields follow packSuperframe600: none for mode 0, six bits for mode 1, and 5 + 2 +
    // 1 bits for higher modes.
    q.pitchLevel600 = q.mode600 == 1 ? r(6) : (q.mode600 > 1 ? r(5) : 0);
    q.pitchPosition600 = q.mode600 > 1 ? r(2) : 0;
    q.pitchHold600 = q.mode600 > 1 ? r(1) : 0;
    for (int p = 0; p < 2; ++p) {
        for (int s = 0; s < q.lsfStageCount[p]; ++s) {
            q.lsfStage600[p][s] = r(q.lsfStageWidth[p][s]);
        }
    }
    for (int s = 0; s < q.gainStageCount600; ++s) {
        q.gainStage600[s] = r(q.gainStageWidth600[s]);
    }
    return q;
}

// Total bits of q's layout; mode 1 adds 6 pitch bits and modes 2 to 5 add 8.
int widthOf(const MelpeQuantIndices& q) {
    int bits = 5 + (q.mode600 == 1 ? 6 : (q.mode600 > 1 ? 8 : 0));
    for (int p = 0; p < 2; ++p) {
        for (int s = 0; s < q.lsfStageCount[p]; ++s) {
            bits += q.lsfStageWidth[p][s];
        }
    }
    for (int s = 0; s < q.gainStageCount600; ++s) {
        bits += q.gainStageWidth600[s];
    }
    return bits;
}

// Each mode's order must cover 0..53 exactly once and keep the first five positions, which
// unpacking relies on to read the voicing index first.
TEST(MelpeSuperframe600Test, BitOrdersArePermutationsKeepingTheVoicingIndex) {
    for (int16_t mode = 0; mode < 6; ++mode) {
        const uint8_t* R = bitOrder600(mode);
        std::vector<int> seen(R, R + 54);
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(R[k], k) << "mode " << mode;
        }
        // Sorting the copy turns the permutation check into seen[k] == k.
        std::sort(seen.begin(), seen.end());
        for (int k = 0; k < 54; ++k) {
            ASSERT_EQ(seen[k], k) << "mode " << mode;
        }
    }
}

TEST(MelpeSuperframe600Test, PackThenUnpackReturnsEveryFieldUnderEachVoicingIndex) {
    // A fixed seed keeps the trials repeatable.
    std::mt19937 rng(600);
    for (int16_t v = 0; v < 32; ++v) {
        for (int trial = 0; trial < 20; ++trial) {
            const MelpeQuantIndices sent = randomIndices600(rng, v);
            // Every layout must add up to exactly 54 bits.
            ASSERT_EQ(widthOf(sent), 54) << "voicing " << v;
            uint8_t bytes[7];
            // Pre-filled with 0xFF so the check below shows that packing clears the two padding
            // bits itself.
            std::fill(bytes, bytes + 7, 0xFF);
            packSuperframe600(sent, bytes);
            EXPECT_EQ(bytes[6] & 3, 0);
            auto st = freshDecoder();
            MelpeQuantIndices r{};
            MelpeFrameParams f[4]{};
            // A fresh decoder is used in each trial, since unpacking also updates its pitch
            // memories.
            unpackSuperframe600(*st, bytes, r, f);
            ASSERT_EQ(r.voicingIndex600, v);
            ASSERT_EQ(r.mode600, sent.mode600);
            EXPECT_EQ(r.pitchLevel600, sent.pitchLevel600);
            EXPECT_EQ(r.pitchPosition600, sent.pitchPosition600);
            EXPECT_EQ(r.pitchHold600, sent.pitchHold600);
            for (int p = 0; p < 2; ++p) {
                for (int s = 0; s < sent.lsfStageCount[p]; ++s) {
                    EXPECT_EQ(r.lsfStage600[p][s], sent.lsfStage600[p][s]) << "voicing " << v << " pair " << p;
                }
            }
            for (int s = 0; s < sent.gainStageCount600; ++s) {
                EXPECT_EQ(r.gainStage600[s], sent.gainStage600[s]);
            }
            // Unpacking must also expand the codebook flags: 16384 for each voiced band, and an
            // unvoiced frame whenever band 0 is 0.
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(f[k].unvoiced, voicingFlag600(v, k, 0) == 0 ? 1 : 0);
                for (int b = 0; b < 5; ++b) {
                    EXPECT_EQ(f[k].bandVoicing[b], voicingFlag600(v, k, b) ? 16384 : 0);
                }
            }
        }
    }
}

TEST(MelpeSuperframe600Test, ModesOfTelltaleVoicingIndices) {
    std::mt19937 rng(13);
    // 13: all unvoiced, mode 0, no pitch field; every frame at the period memory.
    MelpeQuantIndices q = randomIndices600(rng, 13);
    EXPECT_EQ(q.mode600, 0);
    EXPECT_EQ(q.gainSet600, 0);
    uint8_t bytes[7];
    // bytes needs no clearing, because bitsToBytes zeroes all seven.
    packSuperframe600(q, bytes);
    auto st = freshDecoder();
    // An arbitrary stored period, so mode 0 can be seen both copying it and leaving it unchanged.
    st->period600 = 9999;
    MelpeQuantIndices r{};
    MelpeFrameParams f[4]{};
    unpackSuperframe600(*st, bytes, r, f);
    for (const auto& frame : f) {
        EXPECT_EQ(frame.pitch, 9999);
        EXPECT_EQ(frame.unvoiced, 1);
    }
    EXPECT_EQ(st->period600, 9999);
    // 22: all bands voiced everywhere, mode 5 with a single 9-bit gain field.
    q = randomIndices600(rng, 22);
    EXPECT_EQ(q.mode600, 5);
    EXPECT_EQ(q.gainSet600, 2);
    EXPECT_EQ(q.gainStageCount600, 1);
    EXPECT_EQ(q.gainStageWidth600[0], 9);
    EXPECT_EQ(q.gainStageWidth600[1], 0);
}

TEST(MelpeSuperframe600Test, ClassesModesAndAllocationsFromTheFlags) {
    // Each case gives four frames' flags and the expected classes, mode, allocation flags, gain
    // set and both pairs' stage layouts.
    struct Case {
        const char* frames[4];
        int16_t classA, classB, mode, flagA, flagB, gainSet;
        int16_t stagesA, stagesB;
        int16_t widthsA[4], widthsB[4];
    } cases[] = {
        {{"00000", "00000", "00000", "00000"}, 0, 0, 0, 0, 0, 0, 4, 4, {6, 4, 4, 4}, {6, 4, 4, 4}},
        {{"11010", "11010", "11010", "11010"}, 5, 5, 5, 0, 0, 2, 3, 3, {7, 5, 4, 0}, {7, 5, 4, 0}},
        {{"00000", "00000", "10000", "10000"}, 0, 3, 3, 1, 0, 1, 3, 3, {6, 4, 4, 4}, {7, 5, 4, 0}},
        {{"00000", "10000", "10000", "00000"}, 1, 2, 2, 1, 1, 1, 3, 3, {6, 5, 4, 0}, {6, 5, 4, 0}},
        {{"11000", "11000", "00000", "00000"}, 4, 0, 3, 0, 1, 1, 3, 3, {7, 5, 4, 0}, {6, 4, 4, 4}},
    };
    // Third case traced: pair A is unvoiced (class 0) and pair B is voiced in band 0 only (class
    // 3). The mode table gives 3 and the allocation tables give 1 for A and 0 for B, so A sends 6,
    // 4, 4 bits and B 7, 5, 4, with gain set 1.
    for (const auto& c : cases) {
        int16_t flags[20];
        for (int k = 0; k < 4; ++k) {
            for (int b = 0; b < 5; ++b) {
                // A '1' character becomes flag 1; any other character becomes 0.
                flags[5 * k + b] = static_cast<int16_t>(c.frames[k][b] == '1');
            }
        }
        MelpeQuantIndices q{};
        voicingModesFromFlags600(flags, q);
        SCOPED_TRACE(std::string(c.frames[0]) + " " + c.frames[1] + " " + c.frames[2] + " " + c.frames[3]);
        EXPECT_EQ(q.pairClass[0], c.classA);
        EXPECT_EQ(q.pairClass[1], c.classB);
        EXPECT_EQ(q.mode600, c.mode);
        EXPECT_EQ(q.allocation[0], c.flagA);
        EXPECT_EQ(q.allocation[1], c.flagB);
        EXPECT_EQ(q.gainSet600, c.gainSet);
        // Gain widths are checked only for set 0, where they are 7 and 6 bits.
        if (c.gainSet == 0) {
            EXPECT_EQ(q.gainStageWidth600[0], 7);
            EXPECT_EQ(q.gainStageWidth600[1], 6);
        }
        EXPECT_EQ(q.lsfStageCount[0], c.stagesA);
        EXPECT_EQ(q.lsfStageCount[1], c.stagesB);
        // Only the stages in use are compared, so the unused fourth widths do not matter.
        for (int s = 0; s < c.stagesA; ++s) {
            EXPECT_EQ(q.lsfStageWidth[0][s], c.widthsA[s]);
        }
        for (int s = 0; s < c.stagesB; ++s) {
            EXPECT_EQ(q.lsfStageWidth[1][s], c.widthsB[s]);
        }
    }
}

TEST(MelpeSuperframe600Test, PitchLevelsShapesAndTheDecoderMemory) {
    // Halfway between two F_32 levels: the lower index.
    for (int k = 0; k + 1 < 32; ++k) {
        const int32_t sum = kPitchFrequencies32[k] + kPitchFrequencies32[k + 1];
        // A midpoint only exists as an integer when the sum is even, and there the lower level
        // must win.
        if (sum % 2 == 0) {
            EXPECT_EQ(nearestFrequencyLevel32(static_cast<int16_t>(sum / 2)), k);
        }
        // An exact table value must map to its own level, which also requires the entries to be
        // distinct.
        EXPECT_EQ(nearestFrequencyLevel32(kPitchFrequencies32[k]), k);
    }
    // After init, a mode-2 superframe with h = 0, s = 3 ramps from 8903.
    auto st = freshDecoder();
    MelpeQuantIndices q{};
    q.mode600 = 2;
    q.pitchLevel600 = 4;
    q.pitchPosition600 = 3;
    q.pitchHold600 = 0;
    MelpeFrameParams f[4]{};
    decodePitch600(*st, q, f);
    const int16_t a = kPitchFrequencies32[4], m = 8903;
    // x mirrors the code's half600(a) + half600(m), and the expected values follow the s = 3 ramp
    // built from it.
    const int16_t x = static_cast<int16_t>((a >> 1) + (m >> 1));
    const int16_t expected[4] = {static_cast<int16_t>((m >> 1) + (x >> 1)), x,
                                 static_cast<int16_t>((a >> 1) + (x >> 1)), a};
    for (int k = 0; k < 4; ++k) {
        // Each frame is compared through the period of its nearest level, as decodePitch600 does.
        EXPECT_EQ(f[k].pitch, kPitchPeriods32[nearestFrequencyLevel32(expected[k])]) << k;
    }
    // The memories end at the coded level because frame 3 lands exactly on the target.
    EXPECT_EQ(st->period600, kPitchPeriods32[4]);
    EXPECT_EQ(st->frequency600, a);
    // Mode 1: one 64-level period for all four frames.
    q.mode600 = 1;
    q.pitchLevel600 = 40;
    // st still holds the mode-2 memories, which mode 1 ignores.
    decodePitch600(*st, q, f);
    for (const auto& frame : f) {
        EXPECT_EQ(frame.pitch, kPitchPeriods64[40]);
    }
    EXPECT_EQ(st->frequency600, kPitchFrequencies64[40]);
    // The shapes (h = 1, s = 3) and (h = 0, s = 0) agree.
    int16_t t1[4], t2[4];
    // Both shapes put every frame at the target a = 12000.
    pitchTrajectory600(1, 3, 12000, 9000, t1);
    pitchTrajectory600(0, 0, 12000, 9000, t2);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(t1[k], t2[k]);
    }
}

TEST(MelpeQuantizer600Test, VoicingFlagsSnapAndTheNearestEntryWins) {
    int16_t flags[5];
    // snapVoicingFlags600 is expected to map five band strengths to a codebook pattern; strong
    // first and last bands alone give 10000.
    const int16_t bands15[5] = {16384, 0, 0, 0, 16384};
    snapVoicingFlags600(bands15, flags);
    EXPECT_EQ((std::vector<int16_t>(flags, flags + 5)), (std::vector<int16_t>{1, 0, 0, 0, 0}));
    const int16_t bands12[5] = {16384, 16384, 0, 0, 0};  // 11000: as near 10000 as 11100
    snapVoicingFlags600(bands12, flags);
    EXPECT_EQ((std::vector<int16_t>(flags, flags + 5)), (std::vector<int16_t>{1, 1, 1, 0, 0}));
    // A first band at 9830 is expected to give all zeros, even with the other four bands at full
    // strength.
    const int16_t weak[5] = {9830, 16384, 16384, 16384, 16384};
    snapVoicingFlags600(weak, flags);
    EXPECT_EQ((std::vector<int16_t>(flags, flags + 5)), (std::vector<int16_t>{0, 0, 0, 0, 0}));

    auto st = freshEncoder600();
    // For a spread of indices, strengths of 15000 for voiced bands and 3000 for unvoiced ones must
    // lead quantizeVoicing600 back to the same index.
    for (int16_t v : {0, 13, 22, 31}) {
        MelpeFrameParams f[4]{};
        for (int k = 0; k < 4; ++k) {
            for (int b = 0; b < 5; ++b) {
                f[k].bandVoicing[b] = static_cast<int16_t>(voicingFlag600(v, k, b) ? 15000 : 3000);
            }
        }
        MelpeQuantIndices q{};
        quantizeVoicing600(*st, f, q);
        EXPECT_EQ(q.voicingIndex600, v);
        // The frames are rewritten to the chosen entry: unvoiced follows band 0, and strengths
        // become 16384 or 0.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(f[k].unvoiced, voicingFlag600(v, k, 0) ? 0 : 1);
            EXPECT_EQ(f[k].bandVoicing[1], voicingFlag600(v, k, 1) ? 16384 : 0);
        }
    }
}

TEST(MelpeQuantizer600Test, PitchLevelsAndShapes) {
    // Four equal pitches with the memory at their frequency: (h = 0, s = 3).
    auto st = freshEncoder600();
    MelpeFrameParams f[4]{};
    for (auto& frame : f) {
        frame.pitch = kPitchPeriods32[10];
        frame.bandVoicing[0] = 16384;
    }
    st->pitchFrequency600 = kPitchFrequencies32[10];
    MelpeQuantIndices q{};
    // Mode 5 is set by hand so the full 5 + 2 + 1 bit pitch fields are coded.
    q.mode600 = 5;
    quantizePitch600(*st, f, q);
    EXPECT_EQ(q.pitchLevel600, 10);
    EXPECT_EQ(q.pitchHold600, 0);
    EXPECT_EQ(q.pitchPosition600, 3);
    // The encoder's memory moves to the coded level, matching what decodePitch600 stores.
    EXPECT_EQ(st->pitchFrequency600, kPitchFrequencies32[10]);

    // The decoder follows the coded shape: both memories agree afterwards.
    auto dec = freshDecoder();
    const int levels[4] = {6, 8, 10, 12};
    for (int k = 0; k < 4; ++k) {
        f[k].pitch = kPitchPeriods32[levels[k]];
    }
    // Aligns the encoder's frequency memory with the fresh decoder's, so both shape from the same
    // m.
    st->pitchFrequency600 = dec->frequency600;
    quantizePitch600(*st, f, q);
    MelpeFrameParams d[4]{};
    decodePitch600(*dec, q, d);
    EXPECT_EQ(dec->frequency600, st->pitchFrequency600);
    EXPECT_EQ(d[3].pitch, kPitchPeriods32[q.pitchLevel600]);
    // The coded level must stay within one level of the input span, levels 6 to 12.
    EXPECT_GE(q.pitchLevel600, 5);
    EXPECT_LE(q.pitchLevel600, 13);

    // Mode 1: the last voiced frame's 64-level; mode 0 codes nothing.
    f[3].bandVoicing[0] = 0;
    q.mode600 = 1;
    quantizePitch600(*st, f, q);
    int16_t expected = 0;
    // Reference search over the 64 periods; the strict < keeps the lowest index on ties.
    for (int k = 0; k < 64; ++k) {
        if (std::abs(kPitchPeriods64[k] - f[2].pitch) < std::abs(kPitchPeriods64[expected] - f[2].pitch)) {
            expected = static_cast<int16_t>(k);
        }
    }
    EXPECT_EQ(q.pitchLevel600, expected);
    EXPECT_EQ(st->pitchFrequency600, kPitchFrequencies64[expected]);
    q.mode600 = 0;
    // A sentinel value, since mode 0 must leave the pitch level as it was.
    q.pitchLevel600 = -5;
    quantizePitch600(*st, f, q);
    EXPECT_EQ(q.pitchLevel600, -5);
}

}  // namespace

namespace {

TEST(MelpeSmoothing600Test, UnvoicedFramesKeepTheirPitchesAndTheLevelsFollow) {
    auto st = freshEncoder600();
    st->smoothing600.voicedRun = 7;
    // Eleven records of class 1 with energies rising by 250, so E[8] is 11000.
    for (int k = 0; k < 11; ++k) {
        st->records600[k].cls = 1;
        st->records600[k].energy = static_cast<int16_t>(9000 + 250 * k);
    }
    // The speech level starts below E[8], so the expected 11000 shows it being raised.
    st->levels600.speech = 9500;
    MelpeFrameParams f[4]{};
    const int16_t pitches[4] = {4000, 9000, 12000, 15000};
    for (int k = 0; k < 4; ++k) {
        f[k].unvoiced = 1;
        f[k].pitch = pitches[k];
    }
    smoothSuperframe600(*st, f);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(f[k].pitch, pitches[k]);
    }
    EXPECT_EQ(st->smoothing600.voicedRun, 0);
    EXPECT_EQ(st->smoothing600.lastUnvoiced, 1);
    EXPECT_EQ(st->levels600.speech, 9000 + 250 * 8) << "only raised to the largest of E[2], E[4], E[6], E[8]";
    EXPECT_EQ(st->records600[0].energy, 9000 + 250 * 8);

    // Frame 3 unvoiced: frame 2 keeps its pitch whatever the tracks say.
    auto other = freshEncoder600();
    // Every record is class 0 at the same energy, and every pitch candidate has lag 40 at full
    // strength.
    for (int k = 0; k < 11; ++k) {
        other->records600[k].cls = 0;
        other->records600[k].energy = 10000;
        for (int i = 0; i < 10; ++i) {
            other->candidates600[k].lag[i] = 40;
            other->candidates600[k].strength[i] = 32767;
        }
    }
    MelpeFrameParams g[4]{};
    // Frames 0, 1 and 3 are voiced at 100 × 128; frame 2 is unvoiced at 9000.
    const int16_t voicedPitches[4] = {100 * 128, 100 * 128, 9000, 100 * 128};
    for (int k = 0; k < 4; ++k) {
        g[k].unvoiced = k == 2 ? 1 : 0;
        g[k].pitch = voicedPitches[k];
    }
    smoothSuperframe600(*other, g);
    // Frame 1 is expected to keep its pitch as well.
    EXPECT_EQ(g[1].pitch, 100 * 128);
    EXPECT_EQ(g[2].pitch, 9000);
}

}  // namespace

namespace {

// Synthetic gain codebooks of the three sets' sizes; the corrections differ
// from each other in every element by at least 100, well above the keys'
// resolution.
struct TestGainBooks {
    // Set 0 has stages of 128 and 64 entries, set 1 of 64 and 32, and set 2 a single stage of 512.
    // Each entry holds eight gains, two per frame.
    int16_t s0a[128][8], s0b[64][8], s1a[64][8], s1b[32][8], s2[512][8];
    // books only holds pointers to the arrays, which the constructor body fills afterwards.
    GainCodebooks600 books{s0a, s0b, s1a, s1b, s2};
    TestGainBooks() {
        for (int i = 0; i < 512; ++i) {
            for (int j = 0; j < 8; ++j) {
                // s2 entries stay within int16, reaching at most 2000 + 37 × 511 + 300 × 4 =
                // 22107.
                const int16_t v = static_cast<int16_t>(2000 + 37 * i + 300 * ((i * 7 + j * 3) % 5));
                if (i < 128) {
                    // s0a ranges from -16000 to 16100, and s1a from -8140 to 7750.
                    s0a[i][j] = static_cast<int16_t>(-16000 + 250 * i + 50 * j);
                }
                if (i < 64) {
                    // Second-stage vectors of set 0 are multiples of 100 from -800 to 800.
                    s0b[i][j] = static_cast<int16_t>(((i * 13 + j * 5) % 17 - 8) * 100);
                    s1a[i][j] = static_cast<int16_t>(-8000 + 250 * i - 20 * j);
                }
                if (i < 32) {
                    // Second-stage vectors of set 1 run from -600 to 600 in steps of 100.
                    s1b[i][j] = static_cast<int16_t>(((i * 11 + j * 3) % 13 - 6) * 100);
                }
                s2[i][j] = v;
            }
        }
    }
};

TEST(MelpeGain600Test, DistanceKeysSaturateAndWrap) {
    const int16_t zero[8] = {};
    int32_t trial[8] = {};
    // gainDistance600 is expected to give 0 for equal vectors.
    EXPECT_EQ(gainDistance600(trial, zero), 0);
    for (auto& t : trial) {
        t = 1000;
    }
    // Eight squared differences of 1000 give 8 000 000 >> 15 = 244.
    EXPECT_EQ(gainDistance600(trial, zero), (8 * 1000 * 1000) >> 15);
    int32_t far[8] = {40000, 0, 0, 0, 0, 0, 0, 0};  // beyond 16 bits: the saturated term
    // A difference beyond 16 bits counts as 32767, so the key is 32767² >> 15 = 32766.
    EXPECT_EQ(gainDistance600(far, zero), (32767 * 32767) >> 15);
    far[1] = -40000;  // 2^30 on top: past 2^30 - 1
    EXPECT_EQ(gainDistance600(far, zero), 32767);
    int32_t wrapped[8] = {40000, 40000, 40000, 0, 0, 0, 0, 0};  // the sum wraps negative
    EXPECT_EQ(gainDistance600(wrapped, zero), 32767);
}

// heapSortCandidates1 sorts entries 1..n and leaves entry 0 alone, moving a and b with their keys.
TEST(MelpeGain600Test, HeapSortCarriesBothCompanions) {
    int16_t keys[7] = {-1, 50, 10, 40, 10, 30, 20};
    int32_t a[7] = {-1, 0, 1, 2, 3, 4, 5};
    int32_t b[7] = {-1, 100, 101, 102, 103, 104, 105};
    // The duplicate key 10 checks that companions stay paired when keys tie.
    heapSortCandidates1(keys, a, b, 6);
    EXPECT_EQ(keys[0], -1);
    const int16_t sorted[6] = {10, 10, 20, 30, 40, 50};
    const int16_t original[6] = {50, 10, 40, 10, 30, 20};
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(keys[i], sorted[i - 1]);
        // a[i] still names the original slot of keys[i].
        EXPECT_EQ(original[a[i]], keys[i]);
        EXPECT_EQ(b[i], a[i] + 100);
    }
}

TEST(MelpeGain600Test, QuantiseAndDecodeEachSet) {
    auto tb = std::make_unique<TestGainBooks>();
    const GainCodebooks600& books = tb->books;
    auto framesOf = [](const int16_t* g, MelpeFrameParams* f) {
        for (int k = 0; k < 4; ++k) {
            f[k].gain[0] = g[2 * k];
            f[k].gain[1] = g[2 * k + 1];
        }
    };
    // Set 2: an entry of the codebook finds itself.
    MelpeFrameParams f[4]{};
    // Set 2 has a single stage, so an exact codebook entry must come back as its own index.
    framesOf(tb->s2[300], f);
    MelpeQuantIndices q{};
    q.gainSet600 = 2;
    quantizeGain600(f, q, books);
    EXPECT_EQ(q.gainStage600[0], 300);
    int16_t out[8];
    decodeGain600Set2(out, q, books);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(f[k].gain[0], out[2 * k]);
        EXPECT_EQ(out[2 * k], tb->s2[300][2 * k]);
    }
    // Sets 0 and 1: a sum of two stage vectors is found again.
    for (int16_t set : {0, 1}) {
        // Row pointers into the chosen set's two stage arrays.
        const int16_t(*a)[8] = set == 0 ? tb->s0a : tb->s1a;
        const int16_t(*b)[8] = set == 0 ? tb->s0b : tb->s1b;
        int16_t target[8];
        for (int j = 0; j < 8; ++j) {
            // The target equals stage-one entry 20 plus stage-two entry 9, so a two-stage search
            // can reproduce it exactly.
            target[j] = static_cast<int16_t>(a[20][j] + b[9][j]);
        }
        framesOf(target, f);
        q.gainSet600 = set;
        quantizeGain600(f, q, books);
        if (set == 0) {
            decodeGain600Set0(out, q, books);
        } else {
            decodeGain600Set1(out, q, books);
        }
        for (int j = 0; j < 8; ++j) {
            // The decoded sum must match bit for bit.
            EXPECT_EQ(out[j], target[j]) << "set " << set;
        }
        // Afterwards the frames' last gain equals the target.
        EXPECT_EQ(f[3].gain[1], target[7]);
    }
}

}  // namespace

namespace {

// Synthetic LSF sets with the codec's shapes; stage vectors in multiples of 16
// so that the encoder's and the decoder's truncations agree.
struct TestLsfBooks {
    // mean repeats 1500, 3000 … 15000 in each half, so each ten-value frame ascends.
    int16_t mean[20];
    // c0 holds four unvoiced stages. v[c][f] covers c 0..4 and f 0..1, and its first stage has 128
    // entries when f is 0 and 64 otherwise, matching widths 7 and 6.
    int16_t c0[4][64][20];
    int16_t v[5][2][3][128][20];
    LsfCodebooks600 books{};
    TestLsfBooks() {
        for (int j = 0; j < 20; ++j) {
            mean[j] = static_cast<int16_t>(1500 * ((j % 10) + 1));
        }
        // Values are (rng % 23 - 11) × scale × 16, so stage 0 spans ±2112 and later stages ±528,
        // all multiples of 16.
        auto fill = [](int16_t(*t)[20], int n, int seed, int scale) {
            std::mt19937 rng(static_cast<uint32_t>(seed + 1));
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < 20; ++j) {
                    t[i][j] = static_cast<int16_t>((static_cast<int>(rng() % 23) - 11) * scale * 16);
                }
            }
        };
        const int16_t sizes0[4] = {64, 16, 16, 16};
        books.class0.mean = mean;
        for (int s = 0; s < 4; ++s) {
            // Unvoiced stage sizes of 64, 16, 16 and 16 match widths 6, 4, 4 and 4.
            fill(c0[s], sizes0[s], s, s == 0 ? 12 : 3);
            books.class0.stage[s] = c0[s];
            books.class0.size[s] = sizes0[s];
        }
        for (int c = 0; c < 5; ++c) {
            for (int f = 0; f < 2; ++f) {
                const int16_t sizes[3] = {static_cast<int16_t>(f == 0 ? 128 : 64), 32, 16};
                LsfSet600& set = books.voiced[c][f];
                set.mean = mean;
                for (int s = 0; s < 3; ++s) {
                    fill(v[c][f][s], sizes[s], 10 * c + 3 * f + s, s == 0 ? 12 : 3);
                    set.stage[s] = v[c][f][s];
                    set.size[s] = sizes[s];
                }
                // Voiced sets use three stages, so the fourth is empty.
                set.size[3] = 0;
            }
        }
    }
};

TEST(MelpeLsf600Test, PairsFindTheirOwnCodevectorsAndDecode) {
    auto tb = std::make_unique<TestLsfBooks>();
    struct Case {
        int16_t cls, flag, stages;
    };
    // Pair B is tried under unvoiced and voiced classes with both flags, and the stage count must
    // follow the class and flag.
    for (const Case& c : {Case{0, 0, 4}, Case{0, 1, 3}, Case{1, 0, 3}, Case{3, 1, 3}, Case{5, 0, 3}}) {
        SCOPED_TRACE(std::to_string(c.cls) + "/" + std::to_string(c.flag));
        MelpeQuantIndices q{};
        q.pairClass[1] = c.cls;
        q.allocation[1] = c.flag;
        selectLsfCodebooks600(1, q, tb->books);
        EXPECT_EQ(q.lsfStageCount[1], c.stages);
        // Every pick is below 16, the smallest stage size; the fourth pick is used only by the
        // four-stage case.
        const int16_t picked[4] = {5, 3, 7, 2};
        for (int s = 0; s < 4; ++s) {
            q.lsfStage600[1][s] = picked[s];
        }
        int16_t x[20];
        decodeLsfPair600(x, 1, q, tb->books);
        int16_t w[20];
        // Flat weights of 2048 for the search.
        for (auto& weight : w) {
            weight = 2048;
        }
        MelpeQuantIndices r{};
        r.pairClass[1] = c.cls;
        r.allocation[1] = c.flag;
        // Quantising the decoded vector with a fresh q must recover the picked indices.
        quantizeLsfPair600(x, 1, r, w, tb->books);
        for (int s = 0; s < c.stages; ++s) {
            EXPECT_EQ(r.lsfStage600[1][s], picked[s]) << "stage " << s;
        }
    }
    // All indices 0: mean + ((4 v1 + v2 + ...) >> 4).
    MelpeQuantIndices q{};
    q.pairClass[0] = 0;
    q.allocation[0] = 0;
    int16_t out[20];
    decodeLsfPair600(out, 0, q, tb->books);
    for (int j = 0; j < 20; ++j) {
        // The sum is formed in int32 so the 4× term cannot overflow before the shift.
        const int32_t sum = 4 * tb->c0[0][0][j] + tb->c0[1][0][j] + tb->c0[2][0][j] + tb->c0[3][0][j];
        EXPECT_EQ(out[j], tb->mean[j] + (sum >> 4));
    }
}

TEST(MelpeLsf600Test, WeightShiftsAndTheHeapSort) {
    int16_t w[10] = {100, 200, 20000, 5, 0, 0, 0, 0, 0, 1};
    // Lowering only w[2], the largest entry, steps the expected shift from 3 down to 0, with 4097
    // and 4096 marking the boundary between 1 and 0.
    EXPECT_EQ(weightShift600(w), 3);
    w[2] = 9000;
    EXPECT_EQ(weightShift600(w), 2);
    w[2] = 4097;
    EXPECT_EQ(weightShift600(w), 1);
    w[2] = 4096;
    EXPECT_EQ(weightShift600(w), 0);

    // A single entry must come back unchanged together with its companions.
    int16_t one[1] = {5};
    int32_t a1[1] = {7}, b1[1] = {8};
    heapSortCandidates(one, a1, b1, 1);
    EXPECT_EQ(one[0], 5);
    EXPECT_EQ(a1[0], 7);
    // Unlike heapSortCandidates1, this sort starts at index 0; the keys include negatives and
    // duplicates.
    int16_t keys[9] = {9, -3, 4, 4, 0, 12, -3, 7, 1};
    int32_t a[9], b[9];
    for (int i = 0; i < 9; ++i) {
        a[i] = i;
        b[i] = 10 * i;
    }
    const int16_t original[9] = {9, -3, 4, 4, 0, 12, -3, 7, 1};
    heapSortCandidates(keys, a, b, 9);
    for (int i = 0; i < 9; ++i) {
        if (i > 0) {
            EXPECT_LE(keys[i - 1], keys[i]);
        }
        EXPECT_EQ(original[a[i]], keys[i]);
        // b still holds ten times the original slot, so both companions moved together.
        EXPECT_EQ(b[i], 10 * a[i]);
    }
    // Equal keys: the companions' order is the same every time.
    int16_t equal1[6] = {1, 1, 1, 1, 1, 1}, equal2[6] = {1, 1, 1, 1, 1, 1};
    int32_t p1[6] = {0, 1, 2, 3, 4, 5}, p2[6] = {0, 1, 2, 3, 4, 5}, q1[6] = {}, q2[6] = {};
    heapSortCandidates(equal1, p1, q1, 6);
    heapSortCandidates(equal2, p2, q2, 6);
    EXPECT_EQ(std::vector<int32_t>(p1, p1 + 6), std::vector<int32_t>(p2, p2 + 6));
}

}  // namespace
