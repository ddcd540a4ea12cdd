/*
 * Packs and unpacks the 54-bit, four-frame superframe of the 600 bit/s mode and turns its fields
 * back into per-frame parameters. Band voicing flags come either from the encoder's frames or from
 * the received 5-bit codebook index. voicingModesFromFlags600 classifies each frame pair from
 * those flags, and the two classes pick the mode, LSF allocation flags, gain layout and stage
 * widths that both packing and unpacking depend on. Fields are laid out most significant bit first
 * in a one-bit-per-cell buffer, permuted by the mode's bit order and packed into 7 bytes. On
 * decode the voicing index is read before the permutation is undone, since it fixes the mode, and
 * the pitch decode keeps period and frequency memories in the decoder state across superframes.
 */
#include "codecs/melpe/MelpeSuperframe600.h"

#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeGain600.h"
#include "codecs/melpe/MelpeLsf600.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Voicing codebook: four frames of five band flags, band 1 first.
const char* const kVoicingCodebook600[32][4] = {
    {"11111", "11100", "10000", "10000"},  // 0
    {"11100", "11100", "10000", "00000"},  // 1
    {"11100", "10000", "10000", "10000"},  // 2
    {"11100", "10000", "00000", "00000"},  // 3
    {"10000", "10000", "00000", "00000"},  // 4
    {"10000", "10000", "10000", "10000"},  // 5
    {"00000", "00000", "10000", "10000"},  // 6
    {"00000", "00000", "10000", "00000"},  // 7
    {"00000", "00000", "00000", "11100"},  // 8
    {"10000", "10000", "10000", "11100"},  // 9
    {"00000", "00000", "00000", "10000"},  // 10
    {"00000", "10000", "00000", "10000"},  // 11
    {"00000", "10000", "00000", "00000"},  // 12
    {"00000", "00000", "00000", "00000"},  // 13
    {"10000", "11100", "10000", "10000"},  // 14
    {"00000", "11100", "00000", "00000"},  // 15
    {"11100", "11100", "11100", "11100"},  // 16
    {"11111", "11111", "11100", "11100"},  // 17
    {"11111", "11111", "11111", "10000"},  // 18
    {"11111", "11100", "11100", "10000"},  // 19
    {"11100", "11100", "11100", "11111"},  // 20
    {"11100", "11111", "11111", "11111"},  // 21
    {"11111", "11111", "11111", "11111"},  // 22
    {"11111", "11111", "11111", "11100"},  // 23
    {"10000", "10000", "11100", "11100"},  // 24
    {"11100", "10000", "11100", "11111"},  // 25
    {"00000", "00000", "11100", "11111"},  // 26
    {"00000", "10000", "11111", "11111"},  // 27
    {"10000", "11100", "11100", "11111"},  // 28
    {"10000", "11111", "11111", "11111"},  // 29
    {"00000", "11111", "11111", "11111"},  // 30
    {"00000", "11100", "11100", "11111"},  // 31
};

// Superframe mode indexed [class A][class B]. The table is symmetric and depends only on whether
// each class is 0, 1–2 or 3–5; for example, classes (2, 4) give mode 4.
const int16_t kModeTable600[6][6] = {
    {0, 1, 1, 3, 3, 3}, {1, 2, 2, 4, 4, 4}, {1, 2, 2, 4, 4, 4},
    {3, 4, 4, 5, 5, 5}, {3, 4, 4, 5, 5, 5}, {3, 4, 4, 5, 5, 5},
};

// LSF codebook allocation flags of pair A and pair B by (class A, class B).
const int16_t kAllocationA600[6][6] = {
    {0, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1},
    {0, 1, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 0},
};
// Read together with kAllocationA600: classes (0, 3) give pair A flag 1 and pair B flag 0, (3, 3)
// give both flags 0, and (1, 2) give both flags 1.
const int16_t kAllocationB600[6][6] = {
    {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1},
    {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0},
};

// Gain set, stage count and widths by mode.
struct GainFields {
    // stages is 1 or 2; when it is 1, width2 is 0 and no second gain field is sent.
    int16_t set, stages, width1, width2;
};
// Indexed by mode: modes 0 and 1 send two gain fields of 7 and 6 bits from set 0, while mode 5
// sends a single 9-bit field from set 2.
const GainFields kGainFields600[6] = {{0, 2, 7, 6}, {0, 2, 7, 6}, {1, 2, 6, 5},
                                      {1, 2, 6, 5}, {1, 2, 6, 5}, {2, 1, 9, 0}};

// Per-mode permutation: transmitted bit k is parameter bit kBitOrder600[mode][k]. Each row begins
// 0..4, so the voicing index travels unpermuted in the first five bits and can be read before the
// mode is known.
const uint8_t kBitOrder600[6][54] = {
    {0,  1,  2,  3,  4,  47, 48, 49, 50, 51, 52, 53, 41, 42, 43, 44, 45, 46, 17, 18, 19, 35, 36, 37, 20, 21, 22,
     38, 39, 40, 13, 14, 15, 31, 32, 33, 9,  10, 16, 27, 28, 34, 5,  11, 12, 23, 29, 30, 6,  7,  8,  24, 25, 26},
    {0,  1,  2,  3,  4,  47, 5,  6,  7,  48, 49, 50, 8,  9,  10, 51, 52, 53, 41, 42, 43, 44, 45, 46, 19, 20, 21,
     34, 35, 36, 22, 23, 24, 37, 38, 39, 15, 16, 29, 30, 31, 40, 11, 17, 18, 25, 32, 33, 12, 13, 14, 26, 27, 28},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 12, 43, 44, 45, 46, 47, 22, 23, 24,
     37, 38, 39, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  49, 50, 51, 8,  9,  10, 11, 52, 53, 21, 22, 23, 36, 37, 38, 12, 43, 44,
     45, 46, 47, 24, 25, 26, 39, 40, 41, 17, 18, 19, 31, 32, 42, 13, 20, 27, 33, 34, 35, 14, 15, 16, 28, 29, 30},
    {0,  1,  2,  3,  4,  48, 5,  6,  7,  8,  49, 50, 9,  10, 11, 12, 51, 52, 22, 23, 24, 37, 38, 39, 43, 44, 45,
     46, 47, 53, 25, 26, 27, 40, 41, 42, 17, 18, 19, 32, 33, 34, 13, 20, 21, 28, 35, 36, 14, 15, 16, 29, 30, 31},
    {0,  1,  2,  3,  4,  45, 5,  6,  7,  8,  22, 38, 23, 24, 25, 39, 40, 41, 9,  10, 12, 46, 47, 48, 26, 27, 28,
     42, 43, 44, 11, 17, 33, 49, 50, 51, 18, 19, 20, 34, 35, 36, 13, 21, 29, 37, 52, 53, 14, 15, 16, 30, 31, 32},
};

// Bits per superframe, which every mode's field widths add up to. Mode 0 gives 5 voicing + 2×18
// LSF + 7 + 6 gain = 54, and mode 5 gives 5 + 8 pitch + 2×16 LSF + 9 gain = 54.
constexpr int kBits600 = 54;

// Classes a frame pair from its two frames' band flags. 0 means both frames are unvoiced in band
// 0, 1 means only the second is voiced, and 2 means only the first. With both voiced the class is
// 3 unless band 1 is set in both; it is then 5 if band 3 is also set in both, else 4. Bands 2 and
// 4 are never consulted, and "11010" twice gives 5.
int16_t pairClass(const int16_t* f1, const int16_t* f2) {
    const bool v1 = f1[0] != 0, v2 = f2[0] != 0;
    if (!v1 && !v2) {
        return 0;
    }
    if (!v1) {
        return 1;
    }
    if (!v2) {
        return 2;
    }
    if (f1[1] != 0 && f2[1] != 0) {
        return (f1[3] != 0 && f2[3] != 0) ? 5 : 4;
    }
    return 3;
}

// Halving each term before adding keeps sums like half600(a) + half600(m) within int16. The result
// can differ from halving the sum: 5 and 7 give 2 + 3 = 5 rather than 6.
int16_t half600(int16_t x) {
    return static_cast<int16_t>(x >> 1);
}

}  // namespace

int16_t voicingFlag600(int16_t v, int k, int b) {
    return static_cast<int16_t>(kVoicingCodebook600[v & 31][k][b] == '1' ? 1 : 0);
}

// No range check is made, so both classes must be 0..5.
int16_t mode600(int16_t classA, int16_t classB) {
    return kModeTable600[classA][classB];
}

// mode must be 0..5; the pointer addresses 54 entries of static storage.
const uint8_t* bitOrder600(int16_t mode) {
    return kBitOrder600[mode];
}

// flags holds frame k band b at 5k + b, with frames 0 and 1 forming pair A and frames 2 and 3 pair
// B. Every field set here follows from the two classes alone, so encoder and decoder derive the
// same layout from the same flags.
void voicingModesFromFlags600(const int16_t* flags, MelpeQuantIndices& q) {
    q.pairClass[0] = pairClass(flags, flags + 5);
    q.pairClass[1] = pairClass(flags + 10, flags + 15);
    const int16_t a = q.pairClass[0], b = q.pairClass[1];
    q.mode600 = kModeTable600[a][b];
    q.allocation[0] = kAllocationA600[a][b];
    q.allocation[1] = kAllocationB600[a][b];
    const GainFields& g = kGainFields600[q.mode600];
    q.gainSet600 = g.set;
    q.gainStageCount600 = g.stages;
    q.gainStageWidth600[0] = g.width1;
    q.gainStageWidth600[1] = g.width2;
    for (int p = 0; p < 2; ++p) {
        // An unvoiced pair uses four stages of 6, 4, 4 and 4 bits, or only the first three when
        // its allocation flag is 1. In that case the fourth width stays set but is never counted.
        if (q.pairClass[p] == 0) {
            q.lsfStageCount[p] = static_cast<int16_t>(q.allocation[p] == 0 ? 4 : 3);
            const int16_t w[4] = {6, 4, 4, 4};
            for (int s = 0; s < 4; ++s) {
                q.lsfStageWidth[p][s] = w[s];
            }
        } else {
            q.lsfStageCount[p] = 3;
            // A voiced pair always uses three stages; flag 1 narrows the first stage from 7 to 6
            // bits, and the unused fourth width is zeroed.
            q.lsfStageWidth[p][0] = static_cast<int16_t>(7 - q.allocation[p]);
            q.lsfStageWidth[p][1] = 5;
            q.lsfStageWidth[p][2] = 4;
            q.lsfStageWidth[p][3] = 0;
        }
    }
}

void selectVoicingModes600(const MelpeFrameParams* frames, MelpeQuantIndices& q) {
    int16_t flags[20];
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 5; ++b) {
            // Any non-zero band strength counts as voiced.
            flags[5 * k + b] = static_cast<int16_t>(frames[k].bandVoicing[b] != 0 ? 1 : 0);
        }
    }
    voicingModesFromFlags600(flags, q);
}

void decodeVoicingModes600(MelpeDecoderState& st, MelpeQuantIndices& q) {
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 5; ++b) {
            // The flags are kept in the decoder state because unpackSuperframe600 later reads them
            // to set each frame's band voicing.
            st.bandFlags600[5 * k + b] = voicingFlag600(q.voicingIndex600, k, b);
        }
    }
    voicingModesFromFlags600(st.bandFlags600, q);
}

// Writes the low width bits of value into width cells; width 0 writes nothing and returns cells
// unchanged.
uint8_t* writeBitsMsbFirst(int16_t value, int width, uint8_t* cells) {
    for (int i = width - 1; i >= 0; --i) {
        *cells++ = static_cast<uint8_t>((value >> i) & 1);
    }
    return cells;
}

// Rebuilds the value from bit 0 of each of width cells, so width 0 gives 0. No field here is wider
// than 9 bits, so the result fits int16 as a non-negative value.
const uint8_t* readBitsMsbFirst(int width, const uint8_t* cells, int16_t& value) {
    int32_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = (v << 1) | (*cells++ & 1);
    }
    value = static_cast<int16_t>(v);
    return cells;
}

// All seven bytes are cleared first because bits are only OR-ed in. Cell k goes to byte k / 8 at
// bit 7 - k % 8, so cell 53 lands at bit 2 of byte 6 and that byte's two low bits stay 0.
void bitsToBytes(const uint8_t* cells, uint8_t* bytes) {
    for (int i = 0; i < 7; ++i) {
        bytes[i] = 0;
    }
    for (int k = 0; k < kBits600; ++k) {
        bytes[k / 8] = static_cast<uint8_t>(bytes[k / 8] | ((cells[k] & 1) << (7 - k % 8)));
    }
}

// Inverse of bitsToBytes; the two low bits of byte 6 are not read.
void bytesToBits(const uint8_t* bytes, uint8_t* cells) {
    for (int k = 0; k < kBits600; ++k) {
        cells[k] = static_cast<uint8_t>((bytes[k / 8] >> (7 - k % 8)) & 1);
    }
}

void packSuperframe600(const MelpeQuantIndices& q, uint8_t* bytes) {
    // An invalid mode leaves bytes untouched.
    if (q.mode600 < 0 || q.mode600 > 5) {
        return;
    }
    // Zero-filled, so any cells left over after the fields go out as 0.
    uint8_t parameters[kBits600] = {};
    uint8_t* c = writeBitsMsbFirst(q.voicingIndex600, 5, parameters);
    // Mode 0 carries no pitch field and mode 1 a 6-bit level; modes 2 to 5 carry a 5-bit level, a
    // 2-bit position and a 1-bit hold.
    if (q.mode600 == 1) {
        c = writeBitsMsbFirst(q.pitchLevel600, 6, c);
    } else if (q.mode600 > 1) {
        c = writeBitsMsbFirst(q.pitchLevel600, 5, c);
        c = writeBitsMsbFirst(q.pitchPosition600, 2, c);
        c = writeBitsMsbFirst(q.pitchHold600, 1, c);
    }
    for (int p = 0; p < 2; ++p) {
        // Stages go from the last one down to stage 0. unpackSuperframe600 reads in the same
        // order, so the two loops must change together.
        for (int s = q.lsfStageCount[p] - 1; s >= 0; --s) {
            c = writeBitsMsbFirst(q.lsfStage600[p][s], q.lsfStageWidth[p][s], c);
        }
    }
    for (int s = q.gainStageCount600 - 1; s >= 0; --s) {
        c = writeBitsMsbFirst(q.gainStage600[s], q.gainStageWidth600[s], c);
    }
    const uint8_t* order = kBitOrder600[q.mode600];
    uint8_t sent[kBits600];
    // Applies the mode's permutation; unpackSuperframe600 inverts it with parameters[order[k]] =
    // sent[k].
    for (int k = 0; k < kBits600; ++k) {
        sent[k] = parameters[order[k]];
    }
    bitsToBytes(sent, bytes);
}

// Builds four frame frequencies from memory m toward target a, with h (0 or non-zero) choosing one
// of two groups of four shapes by s & 3. Frame 3 is a in every shape, and (h 1, s 3) equals (h 0,
// s 0). For example, a = 12000 and m = 9000 give d = (3000 × 10922) >> 15 = 999, md = 9999, m2d =
// 10998 and am = 6000 + 4500 = 10500.
void pitchTrajectory600(int16_t h, int16_t s, int16_t a, int16_t m, int16_t* t) {
    const int16_t d = lo16((static_cast<int32_t>(a - m) * 10922) >> 15);
    const int16_t md = lo16(m + d), m2d = lo16(m + 2 * d);
    const int16_t am = static_cast<int16_t>(half600(a) + half600(m));
    if (h == 0) {
        switch (s & 3) {
            case 0:
                t[0] = a, t[1] = a, t[2] = a, t[3] = a;
                break;
            case 1:
                t[0] = am, t[1] = a, t[2] = a, t[3] = a;
                break;
            case 2:
                t[0] = md, t[1] = m2d, t[2] = a, t[3] = a;
                break;
            default: {
                const int16_t x = am;
                // Quarter-step ramp: the midpoint of m and am, then am, then the midpoint of am
                // and a, then a. With the numbers above this gives 9750, 10500, 11250 and 12000.
                t[0] = static_cast<int16_t>(half600(m) + half600(x));
                t[1] = x;
                t[2] = static_cast<int16_t>(half600(a) + half600(x));
                t[3] = a;
                break;
            }
        }
        return;
    }
    switch (s & 3) {
        case 0:
            t[0] = m, t[1] = md, t[2] = m2d, t[3] = a;
            break;
        case 1:
            t[0] = m, t[1] = m, t[2] = am, t[3] = a;
            break;
        case 2:
            t[0] = m, t[1] = m, t[2] = m, t[3] = a;
            break;
        default:
            t[0] = a, t[1] = a, t[2] = a, t[3] = a;
            break;
    }
}

// Linear scan over the 32-entry table, with differences taken in int32. The strict < keeps the
// lowest index on ties.
int16_t nearestFrequencyLevel32(int16_t frequency) {
    int best = 0;
    int32_t bestDiff = INT32_MAX;
    for (int k = 0; k < 32; ++k) {
        int32_t diff = static_cast<int32_t>(frequency) - kPitchFrequencies32[k];
        diff = diff < 0 ? -diff : diff;
        if (diff < bestDiff) {
            bestDiff = diff;
            best = k;
        }
    }
    return static_cast<int16_t>(best);
}

void decodePitch600(MelpeDecoderState& st, const MelpeQuantIndices& q, MelpeFrameParams* f) {
    // Mode 0 carries no pitch, so every frame reuses the stored period and neither memory changes.
    if (q.mode600 == 0) {
        for (int k = 0; k < 4; ++k) {
            f[k].pitch = st.period600;
        }
        return;
    }
    if (q.mode600 == 1) {
        // Six bits index the 64-level tables, and both memories take that level.
        const int16_t level = static_cast<int16_t>(q.pitchLevel600 & 63);
        for (int k = 0; k < 4; ++k) {
            f[k].pitch = kPitchPeriods64[level];
        }
        st.period600 = kPitchPeriods64[level];
        st.frequency600 = kPitchFrequencies64[level];
        return;
    }
    int16_t t[4];
    // Modes 2 to 5 shape a frequency trajectory from the stored frequency toward the coded
    // 32-level target. Each frame is then snapped to its nearest 32-level and given that level's
    // period.
    pitchTrajectory600(q.pitchHold600, q.pitchPosition600, kPitchFrequencies32[q.pitchLevel600 & 31], st.frequency600,
                       t);
    int16_t level = 0;
    for (int k = 0; k < 4; ++k) {
        level = nearestFrequencyLevel32(t[k]);
        f[k].pitch = kPitchPeriods32[level];
    }
    // level is still frame 3's, whose trajectory value is the coded target itself.
    st.period600 = kPitchPeriods32[level];
    st.frequency600 = kPitchFrequencies32[level];
}

// Each LSF pair decodes to 20 values that are split into two frames of 10, then the eight gains
// are set, then pitch is decoded with the decoder's memories.
void decodeParameters600(MelpeDecoderState& st, MelpeQuantIndices& q, MelpeFrameParams* f) {
    for (int pair = 0; pair < 2; ++pair) {
        int16_t lsf[20];
        decodeLsfPair600(lsf, pair, q, lsfCodebooks600());
        for (int half = 0; half < 2; ++half) {
            // Pair 0 fills frames 0 and 1 and pair 1 fills frames 2 and 3, with the first ten
            // values going to the earlier frame.
            MelpeFrameParams& frame = f[2 * pair + half];
            for (int i = 0; i < 10; ++i) {
                frame.lsf[i] = lsf[10 * half + i];
            }
            // A decoded vector out of order is sorted before synthesis uses it.
            bool ordered = true;
            for (int i = 1; i < 10; ++i) {
                ordered = ordered && frame.lsf[i - 1] <= frame.lsf[i];
            }
            if (!ordered) {
                sortAscending(frame.lsf, 10);
            }
        }
    }
    int16_t gains[8];
    const GainCodebooks600& books = gainCodebooks600();
    // gainSet600 0 and 1 pick their own decoders; any other value uses set 2.
    if (q.gainSet600 == 0) {
        decodeGain600Set0(gains, q, books);
    } else if (q.gainSet600 == 1) {
        decodeGain600Set1(gains, q, books);
    } else {
        decodeGain600Set2(gains, q, books);
    }
    for (int k = 0; k < 4; ++k) {
        // Each frame takes two consecutive gains, gains[2k] and gains[2k+1].
        f[k].gain[0] = gains[2 * k];
        f[k].gain[1] = gains[2 * k + 1];
    }
    decodePitch600(st, q, f);
}

void unpackSuperframe600(MelpeDecoderState& st, const uint8_t* bytes, MelpeQuantIndices& q, MelpeFrameParams* f) {
    uint8_t sent[kBits600];
    bytesToBits(bytes, sent);
    // This can be read before the permutation is undone because every bit order keeps the first
    // five bits in place; the index then fixes the mode and all widths.
    readBitsMsbFirst(5, sent, q.voicingIndex600);
    decodeVoicingModes600(st, q);
    // mode600 is always 0..5 here, since it comes from the mode table with classes 0..5.
    const uint8_t* order = kBitOrder600[q.mode600];
    uint8_t parameters[kBits600];
    for (int k = 0; k < kBits600; ++k) {
        parameters[order[k]] = sent[k];
    }
    // Field reading starts after the five voicing bits and mirrors packSuperframe600's order
    // exactly.
    const uint8_t* c = parameters + 5;
    if (q.mode600 == 1) {
        c = readBitsMsbFirst(6, c, q.pitchLevel600);
    } else if (q.mode600 > 1) {
        c = readBitsMsbFirst(5, c, q.pitchLevel600);
        c = readBitsMsbFirst(2, c, q.pitchPosition600);
        c = readBitsMsbFirst(1, c, q.pitchHold600);
    }
    for (int p = 0; p < 2; ++p) {
        for (int s = q.lsfStageCount[p] - 1; s >= 0; --s) {
            c = readBitsMsbFirst(q.lsfStageWidth[p][s], c, q.lsfStage600[p][s]);
        }
    }
    for (int s = q.gainStageCount600 - 1; s >= 0; --s) {
        c = readBitsMsbFirst(q.gainStageWidth600[s], c, q.gainStage600[s]);
    }
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 5; ++b) {
            // Voiced bands get the strength 16384 and the others 0; a frame counts as unvoiced
            // when its band 0 is.
            f[k].bandVoicing[b] = static_cast<int16_t>(st.bandFlags600[5 * k + b] != 0 ? 16384 : 0);
        }
        f[k].unvoiced = static_cast<int16_t>(st.bandFlags600[5 * k] == 0 ? 1 : 0);
        q.unvoicedFlags[k] = f[k].unvoiced;
    }
    // Runs after the band voicing is set and also updates the pitch memories in st.
    decodeParameters600(st, q, f);
}

}  // namespace melpe
