/*
 * Tests the 2400 bit/s frame. It checks that the bit order is a permutation, that packing then
 * unpacking returns every field, the pitch-code mapping, how one- and two-bit errors in the pitch
 * code are handled, and parity correction of unvoiced frames. Helpers build random valid indices
 * and a freshly initialised decoder state, and they edit single parameter bits through the
 * transmitted order.
 */
#include "codecs/melpe/MelpeFrame2400.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/melpe/Melpe.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeFec.h"
#include "codecs/melpe/MelpeTables.h"

using namespace melpe;

namespace {

// pitchIndex stays within 0..98, the range pitchCode2400 accepts, and band-pass index 1 is
// replaced by 0.
MelpeQuantIndices randomIndices(std::mt19937& rng, bool unvoiced) {
    MelpeQuantIndices q{};
    q.pitchIndex = static_cast<int16_t>(rng() % 99);
    q.gainIndex[0] = static_cast<int16_t>(rng() % 8);
    q.gainIndex[1] = static_cast<int16_t>(rng() % 32);
    q.jitterIndex = static_cast<int16_t>(rng() % 2);
    q.bandpassIndex = static_cast<int16_t>(rng() % 16);
    if (q.bandpassIndex == 1) {
        q.bandpassIndex = 0;  // never sent
    }
    q.lsfIndex[0] = static_cast<int16_t>(rng() % 128);
    for (int s = 1; s < 4; ++s) {
        q.lsfIndex[s] = static_cast<int16_t>(rng() % 64);
    }
    q.fourierIndex = static_cast<int16_t>(rng() % 256);
    q.unvoiced = static_cast<int16_t>(unvoiced ? 1 : 0);
    return q;
}

struct Decoder {
    std::vector<uint8_t> memory;
    MelpeDecoderState* st;
    // Allocates the size melpeGetDecoderStateSize reports and initialises it. The vector owns the
    // memory, so st is valid for as long as the Decoder exists.
    Decoder() {
        int32_t size = 0;
        melpeGetDecoderStateSize(&size);
        memory.resize(static_cast<size_t>(size));
        melpeInitDecoder(memory.data());
        st = reinterpret_cast<MelpeDecoderState*>(memory.data());
    }
};

// Transmitted position of a parameter bit.
int transmitted(int parameterBit) {
    // A linear search over the permutation; -1 comes back only for a bit outside it.
    for (int k = 0; k < 54; ++k) {
        if (kBitOrder2400[k] == parameterBit) {
            return k;
        }
    }
    return -1;
}

void flipParameterBit(uint8_t* bytes, int parameterBit) {
    const int k = transmitted(parameterBit);
    // Transmitted bit k sits in byte k / 8 at bit k mod 8, the same layout the header gives for
    // the packer.
    bytes[k / 8] = static_cast<uint8_t>(bytes[k / 8] ^ (1 << (k % 8)));
}

void setPitchCode(uint8_t* bytes, int code) {
    for (int j = 0; j < 7; ++j) {
        // The pitch code occupies parameter bits 9..15, after the 5 second-gain bits, the sync bit
        // and the 3 first-gain bits. Each of its bits is cleared and then set from code.
        const int k = transmitted(9 + j);
        bytes[k / 8] = static_cast<uint8_t>((bytes[k / 8] & ~(1 << (k % 8))) | (((code >> j) & 1) << (k % 8)));
    }
}

TEST(MelpeFrame2400Test, BitOrderIsAPermutation) {
    std::vector<int> order(kBitOrder2400, kBitOrder2400 + 54);
    // Sorting the 54 entries must give 0..53, so each parameter bit is sent exactly once.
    std::sort(order.begin(), order.end());
    for (int k = 0; k < 54; ++k) {
        EXPECT_EQ(order[k], k);
    }
}

TEST(MelpeFrame2400Test, PackThenReadReturnsEveryField) {
    std::mt19937 rng(2400);
    int16_t sync = 0;
    uint8_t scratch[81];
    for (int trial = 0; trial < 400; ++trial) {
        const bool unvoiced = trial % 2 == 1;
        const MelpeQuantIndices sent = randomIndices(rng, unvoiced);
        MelpeQuantIndices q = sent;
        uint8_t bytes[7];
        // Filling the bytes with 0xFF shows whether the packer writes every bit, including the two
        // unused top bits of the last byte.
        std::memset(bytes, 0xFF, sizeof(bytes));
        packFrame2400(sync, q, scratch, bytes);
        EXPECT_EQ(bytes[6] & 0xC0, 0);
        // The sync bit, parameter bit 5, must arrive as transmitted bit 53, byte 6 bit 5. Because
        // sync starts at 0, the first frame sends 1.
        EXPECT_EQ((bytes[6] >> 5) & 1, trial % 2 == 0 ? 1 : 0) << "the sync bit alternates, starting with 1";

        Decoder d;
        MelpeQuantIndices r{};
        MelpeFrameParams p{};
        MelpeFrameParams previous{};
        // previous is used only on erasure, which a clean frame must not cause.
        initPreviousFrame(previous);
        EXPECT_EQ(unpackFrame2400(*d.st, bytes, r, p, previous), 0);
        EXPECT_EQ(r.unvoiced, sent.unvoiced);
        EXPECT_EQ(r.gainIndex[0], sent.gainIndex[0]);
        EXPECT_EQ(r.gainIndex[1], sent.gainIndex[1]);
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(r.lsfIndex[s], sent.lsfIndex[s]);
        }
        // For unvoiced frames the decoder reports band-pass 0 and jitter index 1 whatever was
        // sent, plus the fixed pitch and flat magnitudes. Pitch, jitter and Fourier indices are
        // compared only for voiced frames.
        if (unvoiced) {
            EXPECT_EQ(r.bandpassIndex, 0);
            EXPECT_EQ(r.jitterIndex, 1);
            EXPECT_EQ(p.pitch, 6400);
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(p.fourierMagnitudes[i], 8192);
            }
        } else {
            EXPECT_EQ(r.pitchIndex, sent.pitchIndex);
            EXPECT_EQ(r.jitterIndex, sent.jitterIndex);
            EXPECT_EQ(r.bandpassIndex, sent.bandpassIndex);
            EXPECT_EQ(r.fourierIndex, sent.fourierIndex);
            EXPECT_EQ(p.jitter, sent.jitterIndex ? 8192 : 0);
            // The lowest band of a voiced frame is expected to be voiced, 16384.
            EXPECT_EQ(p.bandVoicing[0], 16384);
        }
    }
}

TEST(MelpeFrame2400Test, PitchCodes) {
    for (int16_t q = 0; q <= 98; ++q) {
        // Code values are 0 for unvoiced, 1 for erasure and q + 2 for pitch index q. Codes 1 and
        // 64, each one bit from the unvoiced code 0, still read as unvoiced; 3 and 96 read as
        // erasures.
        EXPECT_EQ(pitchCodeValue2400(pitchCode2400(q)), q + 2);
    }
    EXPECT_EQ(pitchCode2400(0), 7);
    EXPECT_EQ(pitchCode2400(98), 127);
    EXPECT_EQ(pitchCodeValue2400(0), 0);
    EXPECT_EQ(pitchCodeValue2400(1), 0);
    EXPECT_EQ(pitchCodeValue2400(64), 0);
    EXPECT_EQ(pitchCodeValue2400(3), 1);
    EXPECT_EQ(pitchCodeValue2400(96), 1);
}

TEST(MelpeFrame2400Test, OneBitCodesAreUnvoicedAndTwoBitCodesAreErasures) {
    std::mt19937 rng(7);
    int16_t sync = 0;
    uint8_t scratch[81];
    MelpeQuantIndices q = randomIndices(rng, false);
    uint8_t bytes[7];
    packFrame2400(sync, q, scratch, bytes);

    MelpeFrameParams previous{};
    initPreviousFrame(previous);
    // Distinct gains make the erasure rule visible: both gains of the repeated frame must come out
    // as 9000, and the pitch as 9999.
    previous.gain[0] = 3000;
    previous.gain[1] = 9000;
    previous.pitch = 9999;
    // A clean unvoiced frame whose pitch code 0 arrives as 1 or 64.
    MelpeQuantIndices u = randomIndices(rng, true);
    uint8_t unvoicedBytes[7];
    packFrame2400(sync, u, scratch, unvoicedBytes);
    for (int code : {1, 64}) {
        uint8_t b[7];
        std::memcpy(b, unvoicedBytes, 7);
        setPitchCode(b, code);
        Decoder d;
        MelpeQuantIndices r{};
        MelpeFrameParams p{};
        EXPECT_EQ(unpackFrame2400(*d.st, b, r, p, previous), 0) << code;
        EXPECT_EQ(r.unvoiced, 1) << code;
        EXPECT_EQ(p.unvoiced, 1) << code;
    }
    uint8_t b[7];
    std::memcpy(b, bytes, 7);
    // Code 3 is two bits from code 0, so the voiced frame must be erased and previous repeated.
    setPitchCode(b, 3);
    Decoder d;
    MelpeQuantIndices r{};
    MelpeFrameParams p{};
    EXPECT_EQ(unpackFrame2400(*d.st, b, r, p, previous), 1);
    EXPECT_EQ(p.pitch, 9999);
    EXPECT_EQ(p.gain[0], 9000);
    EXPECT_EQ(p.gain[1], 9000);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(p.lsf[i], previous.lsf[i]);
    }
}

// Parameter bits of the four parity blocks of an unvoiced frame: data bits then
// the bits their parity occupies.
const std::vector<std::vector<int>>& parityBlocks() {
    static const std::vector<std::vector<int>> blocks = {
        {27, 26, 25, 24, 20, 19, 18, 17},  // L6..L3, band-pass voicing bits 3..0
        {23, 22, 21, 53, 52, 51},          // L2..L0, Fourier bits 7..5
        {4, 3, 2, 1, 50, 49, 48},          // G4..G1, Fourier bits 4..2
        {0, 8, 7, 6, 47, 46, 16},          // G0, H2..H0, Fourier bits 1..0, jitter
    };
    return blocks;
}

TEST(MelpeFrame2400Test, ParityCorrectsEverySingleErrorOfAnUnvoicedFrame) {
    std::mt19937 rng(11);
    int16_t sync = 0;
    uint8_t scratch[81];
    for (int trial = 0; trial < 20; ++trial) {
        const MelpeQuantIndices sent = randomIndices(rng, true);
        MelpeQuantIndices q = sent;
        uint8_t bytes[7];
        packFrame2400(sync, q, scratch, bytes);
        MelpeFrameParams previous{};
        initPreviousFrame(previous);
        // Every single flip inside a block, whether a data or a parity bit, must be corrected. The
        // frame must not be erased, and its LSF and gain fields must not change.
        for (const auto& block : parityBlocks()) {
            for (int bit : block) {
                uint8_t b[7];
                std::memcpy(b, bytes, 7);
                flipParameterBit(b, bit);
                Decoder d;
                MelpeQuantIndices r{};
                MelpeFrameParams p{};
                ASSERT_EQ(unpackFrame2400(*d.st, b, r, p, previous), 0) << "bit " << bit;
                EXPECT_EQ(r.lsfIndex[0], sent.lsfIndex[0]) << "bit " << bit;
                EXPECT_EQ(r.gainIndex[0], sent.gainIndex[0]) << "bit " << bit;
                EXPECT_EQ(r.gainIndex[1], sent.gainIndex[1]) << "bit " << bit;
                EXPECT_EQ(r.unvoiced, 1);
            }
        }
        // All three parity bits of block 2 point at its constant data bit:
        // nothing changes.
        uint8_t b[7];
        std::memcpy(b, bytes, 7);
        for (int bit : {53, 52, 51}) {
            flipParameterBit(b, bit);
        }
        Decoder d;
        MelpeQuantIndices r{};
        MelpeFrameParams p{};
        EXPECT_EQ(unpackFrame2400(*d.st, b, r, p, previous), 0);
        EXPECT_EQ(r.lsfIndex[0], sent.lsfIndex[0]);
        // Two errors in block 1 erase the frame.
        std::memcpy(b, bytes, 7);
        // Bits 27 and 18 are an LSF bit and a band-pass voicing bit of the same block, block 1.
        flipParameterBit(b, 27);
        flipParameterBit(b, 18);
        Decoder d2;
        EXPECT_EQ(unpackFrame2400(*d2.st, b, r, p, previous), 1);
    }
}

}  // namespace
