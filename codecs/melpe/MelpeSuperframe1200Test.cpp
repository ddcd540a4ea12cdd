/*
 * Round-trips superframes of every voicing pattern through packSuperframe1200 and
 * unpackSuperframe1200. It also checks the reader's pattern recovery, band decoding, error
 * correction and concealment after chosen bit flips. Each read builds a fresh decoder, so every
 * check starts from the reader's initial memories. Patterns, outcomes and doubt flags are taken
 * from the state fields the reader records. Bits are addressed least significant first across the
 * 11 bytes, matching the superframe layout.
 */
#include "codecs/melpe/MelpeSuperframe1200.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpeTables.h"

using namespace melpe;

namespace {

// Owns state memory that the public decoder API sizes and initialises; st points into the vector's
// buffer, so the vector must not be resized afterwards.
struct Decoder1200 {
    std::vector<uint8_t> memory;
    MelpeDecoderState* st;
    Decoder1200() {
        int32_t size = 0;
        melpeGetDecoderStateSize(&size);
        memory.resize(static_cast<size_t>(size));
        melpeInitDecoder(memory.data());
        st = reinterpret_cast<MelpeDecoderState*>(memory.data());
    }
};

// Patterns by 4 u1 + 2 u2 + u3.
constexpr int kUUU = 7, kVVU = 1, kVUV = 2, kUVV = 4, kVVV = 0;

// Random indices of a superframe of the given pattern, as the quantisers leave
// them; field widths by the pattern's layout.
MelpeQuantIndices randomSuperframe(std::mt19937& rng, int pattern) {
    // The flags follow the pattern bits, with frame 0 taken from bit 2. Pitch indices fit the 99
    // single-voiced codes, the 9-bit two-voiced field or the 11-bit VVV index.
    MelpeQuantIndices q{};
    for (int k = 0; k < 3; ++k) {
        q.unvoicedFlags[k] = static_cast<int16_t>((pattern >> (2 - k)) & 1);
    }
    const int voiced = 3 - q.unvoicedFlags[0] - q.unvoicedFlags[1] - q.unvoicedFlags[2];
    q.pitchIndex1200 = static_cast<int16_t>(voiced == 1 ? rng() % 99 : (voiced == 2 ? rng() % 512 : rng() % 2048));
    auto r = [&](int bits) { return static_cast<int16_t>(rng() % (1u << bits)); };
    // For UUU only L1, L5 and L9 are set and its 4-bit fields are left 0, which is why the
    // round-trip test compares only those three for UUU.
    switch (pattern) {
        case 7:
            q.lsfFields[0] = r(9), q.lsfFields[4] = r(9), q.lsfFields[8] = r(9);
            break;
        case 6:
            q.lsfFields[0] = r(9), q.lsfFields[4] = r(9);
            q.lsfFields[8] = r(8), q.lsfFields[9] = r(6), q.lsfFields[10] = r(5), q.lsfFields[11] = r(5);
            break;
        case 5:
            q.lsfFields[0] = r(9), q.lsfFields[8] = r(9);
            q.lsfFields[4] = r(8), q.lsfFields[5] = r(6), q.lsfFields[6] = r(5), q.lsfFields[7] = r(5);
            break;
        case 3:
            q.lsfFields[0] = r(8), q.lsfFields[1] = r(6), q.lsfFields[2] = r(5), q.lsfFields[3] = r(5);
            q.lsfFields[4] = r(9), q.lsfFields[8] = r(9);
            break;
        case 1:
            q.lsfFields[0] = r(9), q.lsfFields[4] = r(4);
            q.lsfFields[8] = r(8), q.lsfFields[9] = r(6), q.lsfFields[10] = r(6), q.lsfFields[11] = r(6);
            break;
        default:
            q.lsfFields[0] = r(8), q.lsfFields[1] = r(6), q.lsfFields[2] = r(5), q.lsfFields[3] = r(5);
            q.lsfFields[4] = r(4), q.lsfFields[8] = r(8), q.lsfFields[9] = r(6);
            break;
    }
    q.gainIndex1200 = r(10);
    for (int k = 0; k < 3; ++k) {
        // Unvoiced frames carry band code 0, the value the reader assigns them.
        q.bandCodes[k] = q.unvoicedFlags[k] != 0 ? 0 : r(2);
    }
    q.fourierIndex = r(8);
    q.aperiodic = r(1);
    return q;
}

// Packs a copy, because packSuperframe1200 writes into the indices it is given.
void pack(int16_t& sync, const MelpeQuantIndices& sent, uint8_t* bytes) {
    MelpeQuantIndices q = sent;
    uint8_t scratch[81];
    packSuperframe1200(sync, q, scratch, bytes);
}

// Bit k of the stream is bit k % 8 of byte k / 8.
int bitAt(const uint8_t* bytes, int k) {
    return (bytes[k / 8] >> (k % 8)) & 1;
}

void flip(uint8_t* bytes, int k) {
    bytes[k / 8] = static_cast<uint8_t>(bytes[k / 8] ^ (1 << (k % 8)));
}

struct Read {
    MelpeQuantIndices q{};
    MelpeFrameParams f[3]{};
    int16_t erasure = 0;
    int16_t pattern = 0, outcome = 0, doubtful = 0;
};

// Uses a fresh decoder for each read; previous defaults to the record from initPreviousFrame.
Read readBack(const uint8_t* bytes, const MelpeFrameParams* previous = nullptr) {
    Decoder1200 d;
    Read r;
    MelpeFrameParams prev{};
    initPreviousFrame(prev);
    if (previous != nullptr) {
        prev = *previous;
    }
    r.erasure = unpackSuperframe1200(*d.st, r.q, r.f, prev, bytes);
    r.pattern = d.st->lastPattern1200;
    r.outcome = d.st->lastOutcome1200;
    r.doubtful = d.st->lastDoubtful1200;
    return r;
}

// Each pattern runs 30 times: the raw bytes are checked for the sync bit, parity and pad bits E,
// then a clean read must return the pattern with a normal outcome and no doubt. Fields outside a
// layout are 0 in both the sent and the read indices, so all twelve LSF fields can be compared for
// the non-UUU patterns.
TEST(MelpeSuperframe1200Test, PackThenUnpackReturnsEveryFieldOfEachPattern) {
    std::mt19937 rng(1200);
    int16_t sync = 0;
    int calls = 0;
    for (int pattern = 0; pattern < 8; ++pattern) {
        for (int trial = 0; trial < 30; ++trial) {
            const MelpeQuantIndices sent = randomSuperframe(rng, pattern);
            uint8_t bytes[11];
            // Prefilling with 0xFF shows that the seven bits after bit 80 are written as zeros.
            std::memset(bytes, 0xFF, sizeof(bytes));
            pack(sync, sent, bytes);
            EXPECT_EQ(bytes[10] & 0xFE, 0);
            EXPECT_EQ(bitAt(bytes, 0), calls++ % 2 == 0 ? 1 : 0) << "the sync bit toggles per superframe";
            const int M = bitAt(bytes, 1) | (bitAt(bytes, 2) << 1) | (bitAt(bytes, 3) << 2);
            EXPECT_EQ(bitAt(bytes, 4), (M ^ (M >> 1) ^ (M >> 2)) & 1);
            if (pattern == kVVU) {
                // VVU pads bits 53-55 with ones and UUU with zeros; decide() relies on this value
                // of E.
                EXPECT_EQ(bitAt(bytes, 53) + bitAt(bytes, 54) + bitAt(bytes, 55), 3);
            }
            if (pattern == kUUU) {
                EXPECT_EQ(bitAt(bytes, 53) + bitAt(bytes, 54) + bitAt(bytes, 55), 0);
            }
            const Read r = readBack(bytes);
            ASSERT_EQ(r.erasure, 0);
            EXPECT_EQ(r.pattern, pattern);
            EXPECT_EQ(r.outcome, 0);
            EXPECT_EQ(r.doubtful, 0);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(r.q.unvoicedFlags[k], sent.unvoicedFlags[k]);
                EXPECT_EQ(r.f[k].unvoiced, sent.unvoicedFlags[k]);
            }
            EXPECT_EQ(r.q.gainIndex1200, sent.gainIndex1200);
            for (int i : {0, 4, 8}) {
                EXPECT_EQ(r.q.lsfFields[i], sent.lsfFields[i]) << "pattern " << pattern << " L" << i + 1;
            }
            if (pattern != kUUU) {
                for (int i = 0; i < 12; ++i) {
                    EXPECT_EQ(r.q.lsfFields[i], sent.lsfFields[i]) << "pattern " << pattern << " L" << i + 1;
                }
                EXPECT_EQ(r.q.pitchIndex1200, sent.pitchIndex1200);
                EXPECT_EQ(r.q.fourierIndex, sent.fourierIndex);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(r.q.bandCodes[k], sent.bandCodes[k]);
                }
                EXPECT_EQ(r.q.aperiodic, sent.aperiodic);
            }
        }
    }
}

// With every band code set to 0 or 3, voiced frames keep band 0 voiced, and bands 1-4 become all
// unvoiced or all voiced.
TEST(MelpeSuperframe1200Test, BandCodesDecodeToTheirBands) {
    std::mt19937 rng(3);
    int16_t sync = 0;
    for (int code : {0, 3}) {
        MelpeQuantIndices sent = randomSuperframe(rng, kVVV);
        for (auto& c : sent.bandCodes) {
            c = static_cast<int16_t>(code);
        }
        uint8_t bytes[11];
        pack(sync, sent, bytes);
        const Read r = readBack(bytes);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(r.f[k].bandVoicing[0], 16384);
            for (int b = 1; b < 5; ++b) {
                EXPECT_EQ(r.f[k].bandVoicing[b], code == 3 ? 16384 : 0) << code;
            }
        }
    }
}

TEST(MelpeSuperframe1200Test, PatternDecisionsAfterBitErrors) {
    std::mt19937 rng(5);
    int16_t sync = 0;
    uint8_t bytes[11];
    // A clean UUU with its parity bit inverted: UUU, doubtful.
    pack(sync, randomSuperframe(rng, kUUU), bytes);
    // M = 0 with bad parity and Y = 0 falls through to singleOrUnvoiced, which still finds no
    // voiced frame and X = 0.
    flip(bytes, 4);
    Read r = readBack(bytes);
    EXPECT_EQ(r.pattern, kUUU);
    EXPECT_EQ(r.outcome, 0);
    EXPECT_EQ(r.doubtful, 1);
    // VVV with M = 7 and the parity inverted: all voiced.
    MelpeQuantIndices vvv = randomSuperframe(rng, kVVV);
    // Bits 9-10 equal to 3 select M = 7, which has no other reading when parity is bad.
    vvv.pitchIndex1200 = static_cast<int16_t>(3 * 512 + 17);
    pack(sync, vvv, bytes);
    flip(bytes, 4);
    r = readBack(bytes);
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.doubtful, 1);
    for (int k = 0; k < 3; ++k) {
        for (int b = 1; b < 5; ++b) {
            EXPECT_EQ(r.f[k].bandVoicing[b], 0);
        }
    }
    // M = 0 with a pitch field of exactly two bits set: all unvoiced.
    pack(sync, randomSuperframe(rng, kUUU), bytes);
    // The pitch field is cleared and two bits are then set, giving a popcount of 2 that names no
    // frame. Parity stays intact, so the result is all unvoiced.
    for (int k = 5; k < 14; ++k) {
        bytes[k / 8] = static_cast<uint8_t>(bytes[k / 8] & ~(1 << (k % 8)));
    }
    flip(bytes, 5);
    flip(bytes, 9);
    r = readBack(bytes);
    EXPECT_EQ(r.outcome, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.f[k].unvoiced, 1);
        EXPECT_EQ(r.f[k].pitch, 6400);
    }
    // Two-voiced superframes whose set bit of M is lost keep their pattern.
    for (int pattern : {kVVU, kVUV, kUVV}) {
        // Flipping M's single set bit yields M = 0 with bad parity, while Y still carries the
        // pattern code, and E = 7 as well for VVU.
        pack(sync, randomSuperframe(rng, pattern), bytes);
        const int M = pattern == kVVU ? 1 : (pattern == kVUV ? 2 : 4);
        for (int b = 0; b < 3; ++b) {
            if (M & (1 << b)) {
                flip(bytes, 1 + b);
            }
        }
        r = readBack(bytes);
        EXPECT_EQ(r.pattern, pattern);
        EXPECT_EQ(r.outcome, 0);
        EXPECT_EQ(r.doubtful, 1);
    }
}

// Uses UUU, the only pattern whose LSFs respond to the unreliable flags from decodeFec1200.
TEST(MelpeSuperframe1200Test, ParityOfAnAllUnvoicedSuperframe) {
    std::mt19937 rng(9);
    int16_t sync = 0;
    uint8_t bytes[11];
    const MelpeQuantIndices sent = randomSuperframe(rng, kUUU);
    pack(sync, sent, bytes);
    MelpeFrameParams previous{};
    initPreviousFrame(previous);
    const Read clean = readBack(bytes, &previous);
    // One flipped bit of L1 (bits 14-22), or of its check field L2 (bits 41-44)
    // alone, marks frame 1 unreliable: frame 1 = previous / 2 + frame 2 / 2.
    for (int bit : {14, 18, 22, 41, 44}) {
        uint8_t b[11];
        std::memcpy(b, bytes, sizeof(b));
        flip(b, bit);
        const Read r = readBack(b, &previous);
        ASSERT_EQ(r.erasure, 0) << bit;
        int16_t expected[10];
        int16_t frame2[10];
        decodeLsfCodebook10(frame2, sent.lsfFields[4]);
        // The previous LSFs of a fresh decoder are its initial memory.
        static const int16_t kInitial[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};
        for (int j = 0; j < 10; ++j) {
            // Frame 0 is expected as half the initial LSFs plus half frame 1, then spaced the same
            // way as the reader's output.
            expected[j] = static_cast<int16_t>((kInitial[j] >> 1) + (frame2[j] >> 1));
        }
        enforceLsfSpacing(expected, 10);
        enforceLsfSpacing(frame2, 10);
        for (int j = 0; j < 10; ++j) {
            EXPECT_EQ(r.f[1].lsf[j], frame2[j]) << "bit " << bit;
            EXPECT_EQ(clean.f[1].lsf[j], frame2[j]);
        }
        for (int j = 0; j < 10; ++j) {
            EXPECT_EQ(r.f[0].lsf[j], expected[j]) << "bit " << bit << " lsf " << j;
        }
    }
    // A single error in a gain block is corrected.
    uint8_t one[11];
    std::memcpy(one, bytes, sizeof(one));
    // Bit 60 lies inside the gain index, which occupies bits 56-65.
    flip(one, 60);
    const Read corrected = readBack(one, &previous);
    EXPECT_EQ(corrected.erasure, 0);
    EXPECT_EQ(corrected.q.gainIndex1200, sent.gainIndex1200);
    // Two errors in the first gain block (G9..G6, bits 62-65): the erasure
    // values.
    uint8_t two[11];
    std::memcpy(two, bytes, sizeof(two));
    flip(two, 65);
    flip(two, 63);
    // Set after the clean reads, so the test can see the erasure branch copy this gain into all
    // six gains.
    previous.gain[1] = 7777;
    const Read erased = readBack(two, &previous);
    EXPECT_EQ(erased.erasure, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(erased.f[k].pitch, 6400);
        EXPECT_EQ(erased.f[k].gain[0], 7777);
        EXPECT_EQ(erased.f[k].gain[1], 7777);
        EXPECT_EQ(erased.f[k].jitter, 8192);
        for (int b = 0; b < 5; ++b) {
            EXPECT_EQ(erased.f[k].bandVoicing[b], 0);
        }
    }
}

}  // namespace
