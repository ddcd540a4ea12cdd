/*
 * Protects unvoiced frames with Hamming codes over 4-bit blocks of chosen indices, storing the
 * parity in fields such frames do not use. computeParity and correct serve both rates: the
 * extended (8,4) form also detects two errors, while the (7,4) form ignores the fourth parity bit.
 * At 2400 bit/s the pitch index travels as a 7-bit code whose count of set bits separates
 * unvoiced, erasure and voiced, so decodeFec2400 must undo encodeFec2400's code before the index
 * is used.
 */
#include "codecs/melpe/MelpeFec.h"

#include <bit>

#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Syndrome-to-position tables: 0-3 are d0-d3, 4-7 are P0-P3; -1 no error,
// -2 two errors.
constexpr int8_t kSyndrome84[16] = {-1, 7, 6, -2, 5, -2, -2, 2, 4, -2, -2, 1, -2, 0, 3, -2};
// Every nonzero 3-bit syndrome names one bit, so this code cannot flag two errors.
constexpr int8_t kSyndrome74[8] = {-1, 6, 5, 2, 4, 1, 0, 3};

struct Block {
    int d[4];
    int p[4];
};

int bit(int value, int k) {
    return (value >> k) & 1;
}

// d0 feeds p0, p1, p3; d1 feeds p0, p2, p3; d2 feeds p1, p2, p3; d3 feeds p0, p1, p2. Each single
// error therefore gives a distinct syndrome.
void computeParity(Block& b) {
    b.p[0] = b.d[0] ^ b.d[1] ^ b.d[3];
    b.p[1] = b.d[0] ^ b.d[2] ^ b.d[3];
    b.p[2] = b.d[1] ^ b.d[2] ^ b.d[3];
    b.p[3] = b.d[0] ^ b.d[1] ^ b.d[2];
}

// Corrects the block in place; returns the table entry.
int correct(Block& b, bool extended) {
    Block r = b;
    computeParity(r);
    // For example, flipping d0 changes p0, p1 and p3, so the extended index is 8+4+1 = 13, entry
    // 0, and the (7,4) index is 4+2 = 6, also entry 0.
    const int s0 = b.p[0] ^ r.p[0];
    const int s1 = b.p[1] ^ r.p[1];
    const int s2 = b.p[2] ^ r.p[2];
    const int s3 = b.p[3] ^ r.p[3];
    const int pos = extended ? kSyndrome84[8 * s0 + 4 * s1 + 2 * s2 + s3] : kSyndrome74[4 * s0 + 2 * s1 + s2];
    if (pos >= 4) {
        b.p[pos - 4] ^= 1;
    } else if (pos >= 0) {
        b.d[pos] ^= 1;
    }
    return pos;
}

int16_t setBit(int16_t value, int k, int v) {
    return static_cast<int16_t>((value & ~(1 << k)) | ((v & 1) << k));
}

// The four syndrome-checked blocks of an unvoiced 2400 bit/s frame.
void blocks2400(const MelpeQuantIndices& q, Block* b) {
    // The blocks hold the seven LSF bits, top bit first (the last block padded with 0), then five
    // bits of the second gain index and three of the first.
    const int L = q.lsfIndex[0];
    const int G = q.gainIndex[1];
    const int H = q.gainIndex[0];
    b[0] = Block{{bit(L, 6), bit(L, 5), bit(L, 4), bit(L, 3)}, {}};
    b[1] = Block{{bit(L, 2), bit(L, 1), bit(L, 0), 0}, {}};
    b[2] = Block{{bit(G, 4), bit(G, 3), bit(G, 2), bit(G, 1)}, {}};
    b[3] = Block{{bit(G, 0), bit(H, 2), bit(H, 1), bit(H, 0)}, {}};
}

// LSF check bits c3..c0 of a 9-bit index, bit 3 first.
int16_t lsfCheckBits(int16_t index) {
    const int b[9] = {bit(index, 0), bit(index, 1), bit(index, 2), bit(index, 3), bit(index, 4),
                      bit(index, 5), bit(index, 6), bit(index, 7), bit(index, 8)};
    const int c3 = b[0] ^ b[2] ^ b[4] ^ b[5] ^ b[8];
    const int c2 = b[0] ^ b[1] ^ b[2] ^ b[3] ^ b[5] ^ b[7] ^ b[8];
    const int c1 = b[0] ^ b[1] ^ b[2] ^ b[4] ^ b[6] ^ b[7];
    const int c0 = b[0] ^ b[1] ^ b[3] ^ b[5] ^ b[6];
    return static_cast<int16_t>((c3 << 3) | (c2 << 2) | (c1 << 1) | c0);
}

bool allUnvoiced1200(const MelpeQuantIndices& q) {
    return q.unvoicedFlags[0] != 0 && q.unvoicedFlags[1] != 0 && q.unvoicedFlags[2] != 0;
}

}  // namespace

int16_t pitchCode2400(int16_t index) {
    if (index < 0 || index > 98) {
        return 0;
    }
    return kPitchCodes2400[index];
}

int16_t pitchCodeValue2400(int16_t code) {
    const int c = code & 127;
    // Zero or one set bits read as unvoiced, so a single flip of code 0 stays unvoiced; two set
    // bits read as erasure.
    const int bits = std::popcount(static_cast<unsigned>(c));
    if (bits <= 1) {
        return 0;
    }
    if (bits == 2) {
        return 1;
    }
    for (int q = 0; q < 99; ++q) {
        if (kPitchCodes2400[q] == c) {
            return static_cast<int16_t>(q + 2);
        }
    }
    return 0;  // not reached: every 7-bit value with three or more bits is listed
}

void encodeFec2400(MelpeQuantIndices& q) {
    int16_t v = static_cast<int16_t>(q.pitchIndex + 1);
    if (q.unvoiced != 0) {
        v = 0;
        Block b[4];
        // Block 0's four parity bits replace the band-pass index; blocks 1-3 give three each,
        // filling the eight Fourier bits and the jitter index.
        blocks2400(q, b);
        for (auto& block : b) {
            computeParity(block);
        }
        q.bandpassIndex = static_cast<int16_t>((b[0].p[0] << 3) | (b[0].p[1] << 2) | (b[0].p[2] << 1) | b[0].p[3]);
        int16_t f = q.fourierIndex;
        f = setBit(f, 7, b[1].p[0]);
        f = setBit(f, 6, b[1].p[1]);
        f = setBit(f, 5, b[1].p[2]);
        f = setBit(f, 4, b[2].p[0]);
        f = setBit(f, 3, b[2].p[1]);
        f = setBit(f, 2, b[2].p[2]);
        f = setBit(f, 1, b[3].p[0]);
        f = setBit(f, 0, b[3].p[1]);
        q.fourierIndex = static_cast<int16_t>(f & 255);
        q.jitterIndex = static_cast<int16_t>(b[3].p[2]);
    }
    q.pitchIndex = v == 0 ? 0 : pitchCode2400(static_cast<int16_t>(v - 1));
}

int16_t decodeFec2400(MelpeQuantIndices& q, int16_t erasure) {
    const int16_t v = pitchCodeValue2400(q.pitchIndex);
    q.unvoiced = static_cast<int16_t>(v == 0 ? 1 : 0);
    // A voiced frame is not corrected; after a two-bit code or a channel erasure its pitch index
    // keeps the received code.
    if (v != 0) {
        if (v == 1 || erasure != 0) {
            return v == 1 ? 1 : erasure;
        }
        q.pitchIndex = static_cast<int16_t>(v - 2);
        return 0;
    }
    if (erasure != 0) {
        return erasure;
    }
    Block b[4];
    blocks2400(q, b);
    const int bp = q.bandpassIndex;
    const int f = q.fourierIndex;
    b[0].p[0] = bit(bp, 3);
    b[0].p[1] = bit(bp, 2);
    b[0].p[2] = bit(bp, 1);
    b[0].p[3] = bit(bp, 0);
    b[1].p[0] = bit(f, 7);
    b[1].p[1] = bit(f, 6);
    b[1].p[2] = bit(f, 5);
    b[2].p[0] = bit(f, 4);
    b[2].p[1] = bit(f, 3);
    b[2].p[2] = bit(f, 2);
    b[3].p[0] = bit(f, 1);
    b[3].p[1] = bit(f, 0);
    b[3].p[2] = bit(q.jitterIndex, 0);

    // Block 0 is the only block that can report two errors. In that case its LSF bits go back
    // unchanged and the frame becomes an erasure, with the other blocks untouched.
    const int e1 = correct(b[0], true);
    int16_t L = q.lsfIndex[0];
    L = setBit(L, 6, b[0].d[0]);
    L = setBit(L, 5, b[0].d[1]);
    L = setBit(L, 4, b[0].d[2]);
    L = setBit(L, 3, b[0].d[3]);
    q.lsfIndex[0] = L;
    // The parity fields are reset once read: the band-pass index to 0 here and the jitter index to
    // 1 at the end.
    q.bandpassIndex = 0;
    if (e1 == -2) {
        return 1;
    }
    correct(b[1], false);  // its d3 is a constant 0: a syndrome pointing there changes nothing
    L = setBit(L, 2, b[1].d[0]);
    L = setBit(L, 1, b[1].d[1]);
    L = setBit(L, 0, b[1].d[2]);
    q.lsfIndex[0] = L;
    correct(b[2], false);
    int16_t G = q.gainIndex[1];
    G = setBit(G, 4, b[2].d[0]);
    G = setBit(G, 3, b[2].d[1]);
    G = setBit(G, 2, b[2].d[2]);
    G = setBit(G, 1, b[2].d[3]);
    correct(b[3], false);
    G = setBit(G, 0, b[3].d[0]);
    q.gainIndex[1] = G;
    int16_t H = q.gainIndex[0];
    H = setBit(H, 2, b[3].d[1]);
    H = setBit(H, 1, b[3].d[2]);
    H = setBit(H, 0, b[3].d[3]);
    q.gainIndex[0] = H;
    q.jitterIndex = 1;
    return 0;
}

void encodeFec1200(MelpeQuantIndices& q) {
    if (!allUnvoiced1200(q)) {
        return;
    }
    const int G = q.gainIndex1200;
    // The gain bits are split as 9-6, 5-2 and 1-0 padded with zeros; the third block's fourth
    // parity bit is not sent because its decoder uses the (7,4) code.
    Block b1{{bit(G, 9), bit(G, 8), bit(G, 7), bit(G, 6)}, {}};
    Block b2{{bit(G, 5), bit(G, 4), bit(G, 3), bit(G, 2)}, {}};
    Block b3{{bit(G, 1), bit(G, 0), 0, 0}, {}};
    computeParity(b1);
    computeParity(b2);
    computeParity(b3);
    q.fourierIndex = static_cast<int16_t>((b1.p[0] << 7) | (b1.p[1] << 6) | (b1.p[2] << 5) | (b1.p[3] << 4) |
                                          (b2.p[0] << 3) | (b2.p[1] << 2) | (b2.p[2] << 1) | b2.p[3]);
    q.bandFields[0] = static_cast<int16_t>((b3.p[0] << 1) | b3.p[1]);
    q.aperiodic = static_cast<int16_t>(b3.p[2]);
    // There is one check field per frame, which decodeFec1200 compares with the low four bits.
    q.lsfFields[1] = lsfCheckBits(q.lsfFields[0]);
    q.lsfFields[5] = lsfCheckBits(q.lsfFields[4]);
    q.lsfFields[9] = lsfCheckBits(q.lsfFields[8]);
}

int16_t decodeFec1200(MelpeQuantIndices& q, int16_t erasure, int16_t* unreliable) {
    if (!allUnvoiced1200(q)) {
        return erasure;
    }
    const int f = q.fourierIndex;
    int16_t G = q.gainIndex1200;
    Block b1{{bit(G, 9), bit(G, 8), bit(G, 7), bit(G, 6)}, {bit(f, 7), bit(f, 6), bit(f, 5), bit(f, 4)}};
    Block b2{{bit(G, 5), bit(G, 4), bit(G, 3), bit(G, 2)}, {bit(f, 3), bit(f, 2), bit(f, 1), bit(f, 0)}};
    // Gain bits are written back before the failure test, so an erased superframe keeps any
    // correction that succeeded.
    const int e1 = correct(b1, true);
    G = setBit(G, 9, b1.d[0]);
    G = setBit(G, 8, b1.d[1]);
    G = setBit(G, 7, b1.d[2]);
    G = setBit(G, 6, b1.d[3]);
    const int e2 = correct(b2, true);
    G = setBit(G, 5, b2.d[0]);
    G = setBit(G, 4, b2.d[1]);
    G = setBit(G, 3, b2.d[2]);
    G = setBit(G, 2, b2.d[3]);
    q.gainIndex1200 = G;
    // On failure the unreliable flags are not written.
    if (e1 == -2 || e2 == -2 || erasure != 0) {
        return 1;
    }
    // Block 3's unsent bits are zeros, as in the encoder; p3 has no effect on the (7,4) syndrome.
    Block b3{{bit(G, 1), bit(G, 0), 0, 0}, {bit(q.bandFields[0], 1), bit(q.bandFields[0], 0), bit(q.aperiodic, 0), 0}};
    correct(b3, false);
    G = setBit(G, 1, b3.d[0]);
    G = setBit(G, 0, b3.d[1]);
    q.gainIndex1200 = G;
    for (int k = 0; k < 3; ++k) {
        unreliable[k] = static_cast<int16_t>(lsfCheckBits(q.lsfFields[4 * k]) != (q.lsfFields[4 * k + 1] & 15) ? 1 : 0);
    }
    return 0;
}

}  // namespace melpe
