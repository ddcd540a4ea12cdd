/*
 * Packs and unpacks the three-frame, 81-bit superframe. The packer derives the voicing pattern
 * from the unvoiced flags and composes the mode code M, the pitch field and three 2-bit band
 * fields. It runs encodeFec1200 on the indices, then writes every field least significant bit
 * first into a bit array and packs that array into bytes. The reader unpacks the bits and lets
 * decide() pick a pattern and an outcome from M, its parity and the spare bits E, X and Y. It then
 * reads the LSF fields in that pattern's layout and runs decodeFec1200, after which it either
 * conceals an erasure or rebuilds pitch, LSFs, gains, band voicing, Fourier magnitudes and jitter
 * for each frame. MelpeDecoderState carries the previous superframe's last LSFs, the magnitude
 * memory, the last frame's voicing and a twelve-gain history between calls, and initReader1200
 * sets them before the first read.
 */
#include "codecs/melpe/MelpeSuperframe1200.h"

#include <bit>

#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeFec.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLsfQuantizer1200.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

// Superframe length in bits: a 14-bit header (sync, M, parity, pitch), 42 LSF bits, 10 gain, 6
// band, 8 Fourier and 1 aperiodic bit; 81 bits fill 11 bytes, with one bit in the last byte.
constexpr int kBits1200 = 81;

// Voicing patterns by V = 4 u1 + 2 u2 + u3 (frame 1 first, 1 = unvoiced).
constexpr int kUUU = 7, kUUV = 6, kUVU = 5, kVUU = 3, kVVU = 1, kVUV = 2, kUVV = 4, kVVV = 0;

// One LSF field of a layout: the lsfFields slot it fills and its width in bits; fields are written
// and read in array order.
struct Field {
    int index;  // into lsfFields (L1 = 0)
    int width;
};

// In each layout the widths plus padBits sum to 42; e.g. UUU has 3·9 + 3·4 = 39 bits plus 3 pad
// bits. A nonzero padValue writes the pad as all ones.
struct Layout {
    Field fields[7];
    int count;
    int padBits;  // trailing bits to 42
    int padValue;
};

// VUV, UVV and VVV all share interp, whose seven fields fill the 42 bits exactly. Only UUU and VVU
// are padded, and their pad lands on bits 53-55, which the reader reads as E: 0 for UUU, 7 for
// VVU.
const Layout& layoutOf(int pattern) {
    static const Layout uuu{{{0, 9}, {4, 9}, {8, 9}, {1, 4}, {5, 4}, {9, 4}}, 6, 3, 0};
    static const Layout uuv{{{0, 9}, {4, 9}, {8, 8}, {9, 6}, {10, 5}, {11, 5}}, 6, 0, 0};
    static const Layout uvu{{{0, 9}, {4, 8}, {5, 6}, {6, 5}, {7, 5}, {8, 9}}, 6, 0, 0};
    static const Layout vuu{{{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 9}, {8, 9}}, 6, 0, 0};
    static const Layout interp{{{0, 8}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {8, 8}, {9, 6}}, 7, 0, 0};
    static const Layout vvu{{{0, 9}, {4, 4}, {8, 8}, {9, 6}, {10, 6}, {11, 6}}, 6, 3, 1};
    switch (pattern) {
        case kUUU:
            return uuu;
        case kUUV:
            return uuv;
        case kUVU:
            return uvu;
        case kVUU:
            return vuu;
        case kVVU:
            return vvu;
        default:
            return interp;
    }
}

// Appends the low width bits of value at pos, least significant first, one bit per byte of bits,
// and advances pos.
void put(uint8_t* bits, int& pos, int value, int width) {
    for (int k = 0; k < width; ++k) {
        bits[pos++] = static_cast<uint8_t>((value >> k) & 1);
    }
}

// Reads in the same order as put, so get(bits, 1, 3) returns the M that put wrote just after the
// sync bit.
int get(const uint8_t* bits, int pos, int width) {
    int v = 0;
    for (int k = 0; k < width; ++k) {
        v |= (bits[pos + k] & 1) << k;
    }
    return v;
}

// Any nonzero flag counts as unvoiced; e.g. flags {1, 0, 0} give 4, which is VUU.
int patternOf(const int16_t* unvoiced) {
    return 4 * (unvoiced[0] != 0) + 2 * (unvoiced[1] != 0) + (unvoiced[2] != 0);
}

// The frame whose single-voiced pitch code this is (0..2), and its index; -1
// when the field has at most one bit set, -2 when it is no valid code.
int singleVoicedFrame(int field, int16_t& index) {
    // Only the low nine bits are counted: five set bits mean frame 0, four mean frame 1, and six
    // or seven mean frame 2. Any other count of two or more is rejected before the search, and a
    // count that fits still needs an exact match among the 99 codes of that frame's row.
    const int bits = std::popcount(static_cast<unsigned>(field & 511));
    if (bits <= 1) {
        return -1;
    }
    const int frame = bits == 5 ? 0 : (bits == 4 ? 1 : ((bits == 6 || bits == 7) ? 2 : -2));
    if (frame < 0) {
        return -2;
    }
    for (int q = 0; q < 99; ++q) {
        if (kPitchCodes1200[frame][q] == field) {
            index = static_cast<int16_t>(q);
            return frame;
        }
    }
    return -2;
}

// The code the packer writes to band field 1 (X) for a single voiced frame 0, 1 or 2; the reader
// accepts a single-voiced pitch code only when X matches it.
constexpr int16_t kPositionCode[3] = {3, 2, 1};

// kAllUnvoiced and kAllVoiced make the reader override parameters it has already decoded.
enum class Outcome { kNormal, kAllUnvoiced, kAllVoiced };

// What decide() concludes for one superframe; the default values describe a clean UUU.
struct Decision {
    int pattern = kUUU;
    Outcome outcome = Outcome::kNormal;
    bool doubtful = false;
    int upperBits = 0;          // of the 11-bit pitch index of VVV
    bool previousLsf = false;   // LSFs copied from the previous superframe
    bool pitchModeTwo = false;  // all three frames from a 512-entry row
};

// With good parity, M alone gives the pattern: 0 means one or no voiced frame, 1, 2 and 4 mean two
// voiced frames, and 3, 5, 6 and 7 mean VVV plus the upper pitch bits. With bad parity the
// redundant fields settle it: E (the pad that is all ones only for VVU), X (the position code) and
// Y (the two-voiced pattern code). A case left unresolved becomes all-unvoiced or all-voiced.
Decision decide(int M, bool parityOk, int field, int E, int X, int Y) {
    Decision d;
    int16_t index = 0;
    const int single = singleVoicedFrame(field, index);
    // With no voiced frame, the field must have at most one bit set and the check value must be 0;
    // a single-voiced code must agree with X. Any other case is taken as all unvoiced, with the
    // previous LSFs.
    auto singleOrUnvoiced = [&](bool requireXZeroForNone, int noneCheck) {
        if (single == -1 && requireXZeroForNone && noneCheck == 0) {
            d.pattern = kUUU;
        } else if (single >= 0 && X == kPositionCode[single]) {
            d.pattern = single == 0 ? kVUU : (single == 1 ? kUVU : kUUV);
        } else {
            d.pattern = kUUU;
            d.outcome = Outcome::kAllUnvoiced;
            d.previousLsf = true;
        }
    };
    // For the two-voiced patterns M equals the pattern number: VVU 1, VUV 2, UVV 4.
    const bool twoVoiced = M == 1 || M == 2 || M == 4;
    if (parityOk) {
        if (M == 0) {
            singleOrUnvoiced(true, X);
        } else if (twoVoiced) {
            d.pattern = M == 1 ? kVVU : (M == 2 ? kVUV : kUVV);
        } else {
            d.pattern = kVVV;
            // M of 3, 5, 6 or 7 carries bits 9-10 of the 11-bit VVV pitch index as 0..3.
            d.upperBits = M == 3 ? 0 : (M == 5 ? 1 : (M == 6 ? 2 : 3));
        }
        return d;
    }
    d.doubtful = true;
    auto allVoiced = [&](int upper) {
        d.pattern = kVVV;
        d.outcome = Outcome::kAllVoiced;
        d.upperBits = upper;
    };
    // Losing the single set bit of M = 1, 2 or 4 leaves M = 0, so Y is checked before the field is
    // read as a single-voiced or no-voiced code.
    if (M == 0) {
        if (Y != 0) {
            // The packer puts a two-voiced superframe's pattern code in Y.
            if (Y == 1 && E == 7) {
                d.pattern = kVVU;
            } else if (Y == 2) {
                d.pattern = kVUV;
            } else if (Y == 3) {
                d.pattern = kUVV;
            } else {
                // Y = 1 without E = 7 matches no packed pattern, so VVV is assumed, with its
                // pitches taken from the 512-entry two-voiced row and its LSFs from the previous
                // superframe.
                allVoiced(0);
                d.previousLsf = true;
                d.pitchModeTwo = true;
            }
        } else {
            singleOrUnvoiced(true, X);
        }
    } else if (twoVoiced) {
        if (Y == 1 && E == 7) {
            d.pattern = kVVU;
        } else if (Y != 0) {
            allVoiced(0);
        } else {
            singleOrUnvoiced(true, E);
            // A field with at most one bit set reads as UUU only when E is 0.
        }
    } else if (M == 3 || M == 5) {
        // VVU also needs E = 7, so Y = 1 together with all-ones pad bits outweighs the mode code
        // here.
        if (Y == 1 && E == 7) {
            d.pattern = kVVU;
        } else {
            allVoiced(M == 3 ? 0 : 1);
        }
    } else if (M == 6) {
        if (Y == 3) {
            d.pattern = kUVV;
        } else {
            allVoiced(2);
        }
    } else {
        // M = 7 has no other reading.
        allVoiced(3);
    }
    return d;
}

// Arithmetic halving that truncates toward minus infinity; e.g. half(-3) is -2.
int16_t half(int16_t v) {
    return static_cast<int16_t>(v >> 1);
}

// Sum of two Q15-weighted terms, each truncated before the addition. The weights 10923 and 21845
// give about one third and two thirds; e.g. mix(6000, 10923, 3000, 21845) = 2000 + 1999 = 3999.
int16_t mix(int16_t a, int32_t wa, int16_t b, int32_t wb) {
    return lo16(((static_cast<int32_t>(a) * wa) >> 15) + ((static_cast<int32_t>(b) * wb) >> 15));
}

void copy10Superframe(int16_t* dst, const int16_t* src) {
    for (int i = 0; i < 10; ++i) {
        dst[i] = src[i];
    }
}

}  // namespace

// Evenly spaced LSFs, flat magnitudes of 8192, an unvoiced last frame and twelve gains of 2560
// give the first superframe's interpolation, magnitude choice and gain check a history to use.
void initReader1200(MelpeDecoderState& st) {
    static const int16_t kInitialLsf[10] = {2620, 5241, 7862, 10483, 13104, 15724, 18345, 20966, 23587, 26208};
    copy10Superframe(st.previousLsf1200, kInitialLsf);
    fillVector(st.previousMagnitudes1200, 8192, 10);
    st.lastFrameUnvoiced1200 = 1;
    fillVector(st.gainHistory1200, 2560, 12);
}

// q is modified: bandFields, modeCode and pitchField are written, and encodeFec1200 runs on q
// before any field is put into bits.
void packSuperframe1200(int16_t& syncBit, MelpeQuantIndices& q, uint8_t* bits, uint8_t* bytes) {
    const int pattern = patternOf(q.unvoicedFlags);
    int voiced[3];
    int c = 0;
    // voiced lists the indices of the voiced frames in order, and c counts them.
    for (int k = 0; k < 3; ++k) {
        if (q.unvoicedFlags[k] == 0) {
            voiced[c++] = k;
        }
    }
    // Mode code, pitch field and the six bits of band and pattern codes.
    int M = 0;
    int pitchField = 0;
    for (auto& f : q.bandFields) {
        f = 0;
    }
    // With no voiced frame, M and the pitch field stay 0 and X is 0, which is what
    // singleOrUnvoiced needs in order to read UUU.
    if (c == 0) {
        q.bandFields[0] = q.bandCodes[0];
    } else if (c == 1) {
        // The pitch index is clamped to the 99 codes of the row; e.g. 120 becomes 98.
        const int16_t index =
            static_cast<int16_t>(q.pitchIndex1200 < 0 ? 0 : (q.pitchIndex1200 > 98 ? 98 : q.pitchIndex1200));
        pitchField = kPitchCodes1200[voiced[0]][index];
        q.bandFields[0] = q.bandCodes[voiced[0]];
        q.bandFields[1] = kPositionCode[voiced[0]];
    } else if (c == 2) {
        M = pattern == kVVU ? 1 : (pattern == kVUV ? 2 : 4);
        // Only nine pitch bits fit, so a two-voiced index above 511 loses its upper bits.
        pitchField = q.pitchIndex1200 & 511;
        q.bandFields[0] = q.bandCodes[voiced[0]];
        q.bandFields[1] = q.bandCodes[voiced[1]];
        q.bandFields[2] = static_cast<int16_t>(pattern == kVVU ? 1 : (pattern == kVUV ? 2 : 3));
    } else {
        // Bits 9-10 of the pitch index choose M; e.g. index 3·512 + 17 gives M = 7 and a pitch
        // field of 17. M is never 1, 2 or 4 here, so the reader can tell VVV from the two-voiced
        // patterns by M.
        static const int kModes[4] = {3, 5, 6, 7};
        M = kModes[(q.pitchIndex1200 >> 9) & 3];
        pitchField = q.pitchIndex1200 & 511;
        for (int k = 0; k < 3; ++k) {
            q.bandFields[k] = q.bandCodes[k];
        }
    }
    q.modeCode = static_cast<int16_t>(M);
    q.pitchField = static_cast<int16_t>(pitchField);
    encodeFec1200(q);
    // The sync bit toggles before it is written, so a caller that starts at 0 sends 1 first.
    syncBit = static_cast<int16_t>(syncBit ^ 1);

    int pos = 0;
    put(bits, pos, syncBit, 1);
    put(bits, pos, M, 3);
    // Even parity over the three bits of M: M = 5 writes 0 and M = 4 writes 1.
    put(bits, pos, (M ^ (M >> 1) ^ (M >> 2)) & 1, 1);
    put(bits, pos, pitchField, 9);
    const Layout& layout = layoutOf(pattern);
    for (int i = 0; i < layout.count; ++i) {
        put(bits, pos, q.lsfFields[layout.fields[i].index], layout.fields[i].width);
    }
    // These are bits 53-55: all ones for VVU, zeros for UUU, and no bits for the other layouts.
    put(bits, pos, layout.padValue != 0 ? 7 : 0, layout.padBits);
    put(bits, pos, q.gainIndex1200, 10);
    for (int k = 0; k < 3; ++k) {
        put(bits, pos, q.bandFields[k], 2);
    }
    put(bits, pos, q.fourierIndex, 8);
    put(bits, pos, q.aperiodic, 1);
    uint8_t* p = bytes;
    int16_t bitPosition = 0;
    for (int k = 0; k < kBits1200; ++k) {
        packBits(bits[k], p, bitPosition, 1, 8);
    }
}

// Returns 1 from the erasure branch; otherwise steps 4-10 fill f[0..2], update the memories and
// return 0.
int16_t unpackSuperframe1200(MelpeDecoderState& st, MelpeQuantIndices& q, MelpeFrameParams* f,
                             const MelpeFrameParams& previous, const uint8_t* bytes) {
    uint8_t* bits = st.channelBits;
    const uint8_t* in = bytes;
    int16_t bitPosition = 0;
    for (int k = 0; k < kBits1200; ++k) {
        int16_t b = 0;
        unpackBits(in, bitPosition, b, 1, 8);
        bits[k] = static_cast<uint8_t>(b);
    }
    // 1-2. Mode, parity, pitch field, and the pattern decision.
    const int M = get(bits, 1, 3);
    const bool parityOk = bits[4] == ((M ^ (M >> 1) ^ (M >> 2)) & 1);
    const int field = get(bits, 5, 9);
    // E, X and Y are read before the pattern is known because decide() needs them: E is the last
    // three LSF bits, and X and Y are band fields 1 and 2.
    const int E = get(bits, 53, 3);
    const int X = get(bits, 68, 2);
    const int Y = get(bits, 70, 2);
    const Decision d = decide(M, parityOk, field, E, X, Y);
    // The decision is recorded in the state, with outcome 0 for normal, 1 for all unvoiced and 2
    // for all voiced.
    st.lastPattern1200 = static_cast<int16_t>(d.pattern);
    st.lastOutcome1200 =
        static_cast<int16_t>(d.outcome == Outcome::kNormal ? 0 : (d.outcome == Outcome::kAllUnvoiced ? 1 : 2));
    st.lastDoubtful1200 = static_cast<int16_t>(d.doubtful ? 1 : 0);
    // This flag is cleared here and set only when the gain check in step 10 fires.
    st.lastGainCheck1200 = 0;
    q.modeCode = static_cast<int16_t>(M);
    q.pitchField = static_cast<int16_t>(field);

    // 3. Fields of the decided layout.
    const Layout& layout = layoutOf(d.pattern);
    // Slots that the layout does not read stay 0.
    for (auto& L : q.lsfFields) {
        L = 0;
    }
    // The LSF block starts after the sync bit, M, parity and the pitch field: 1 + 3 + 1 + 9 = 14.
    int pos = 14;
    for (int i = 0; i < layout.count; ++i) {
        q.lsfFields[layout.fields[i].index] = static_cast<int16_t>(get(bits, pos, layout.fields[i].width));
        pos += layout.fields[i].width;
    }
    q.gainIndex1200 = static_cast<int16_t>(get(bits, 56, 10));
    for (int k = 0; k < 3; ++k) {
        q.bandFields[k] = static_cast<int16_t>(get(bits, 66 + 2 * k, 2));
    }
    q.fourierIndex = static_cast<int16_t>(get(bits, 72, 8));
    q.aperiodic = static_cast<int16_t>(bits[80]);
    // The pattern bits give the flags: bit 2 for frame 0, bit 1 for frame 1, bit 0 for frame 2.
    q.unvoicedFlags[0] = static_cast<int16_t>((d.pattern >> 2) & 1);
    q.unvoicedFlags[1] = static_cast<int16_t>((d.pattern >> 1) & 1);
    q.unvoicedFlags[2] = static_cast<int16_t>(d.pattern & 1);
    int voiced[3];
    int c = 0;
    for (int k = 0; k < 3; ++k) {
        q.bandCodes[k] = 0;
        if (q.unvoicedFlags[k] == 0) {
            voiced[c++] = k;
        }
    }
    // Band fields go to the voiced frames in order. For a single voiced frame only field 0 is a
    // band code, since field 1 is the position code, and unvoiced frames get 0.
    for (int i = 0; i < c; ++i) {
        q.bandCodes[voiced[i]] = q.bandFields[i];
    }
    int16_t unreliable[3] = {0, 0, 0};
    // unreliable is used later only by the UUU LSF repair; a nonzero result means the superframe
    // is erased.
    const int16_t erasure = decodeFec1200(q, 0, unreliable);

    const int16_t* prevLsf = st.previousLsf1200;
    // A local copy is kept because st.previousLsf1200 is overwritten with frame 3's LSFs before
    // the smoothing in step 10 needs the old values.
    int16_t previousLsf[10];
    copy10Superframe(previousLsf, prevLsf);
    if (erasure != 0) {
        // 11. Erasure: the previous frame repeated at its second gain, unvoiced.
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = 6400;
            copy10Superframe(f[k].lsf, previousLsf);
            // Every frame's two gains repeat the previous frame's second gain. The LSF memory and
            // the gain history are left as they were, so the next superframe interpolates from the
            // last good one.
            f[k].gain[0] = f[k].gain[1] = previous.gain[1];
            fillVector(f[k].bandVoicing, 0, 5);
            fillVector(f[k].fourierMagnitudes, 8192, 10);
            f[k].jitter = 8192;
            f[k].unvoiced = 1;
        }
        st.lastFrameUnvoiced1200 = 1;
        fillVector(st.previousMagnitudes1200, 8192, 10);
        return 1;
    }

    // 4. Pitch.
    const int16_t defaultPitch = fxPow10(6963, 7);
    for (int k = 0; k < 3; ++k) {
        f[k].unvoiced = q.unvoicedFlags[k];
    }
    // pitchModeTwo takes priority over the VVV pattern it comes with: all three pitches come from
    // the 512-entry row even though c is 3.
    if (d.pitchModeTwo) {
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = fxPow10(kPitchCodebook1200Two[field & 511][k], 7);
        }
    } else if (c == 0) {
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = defaultPitch;
        }
    } else if (c == 1) {
        int16_t index = 0;
        // decide() has already matched this code, so index equals the one found there.
        singleVoicedFrame(field, index);
        q.pitchIndex1200 = index;
        int16_t logPitch = 0;
        dequantizeUniform(index, logPitch, 5329, 9028, 25088, 7);
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = q.unvoicedFlags[k] == 0 ? fxPow10(logPitch, 7) : defaultPitch;
        }
    } else {
        // Two-voiced rows are indexed by the pitch field alone, while VVV adds 512·upperBits; e.g.
        // upper bits 3 and field 17 give row 1553. Entry k belongs to frame k, and unvoiced frames
        // here get 6400 rather than defaultPitch.
        const int16_t* row =
            c == 2 ? kPitchCodebook1200Two[field & 511] : kPitchCodebook1200Three[(field & 511) + 512 * d.upperBits];
        q.pitchIndex1200 = static_cast<int16_t>(c == 2 ? (field & 511) : (field & 511) + 512 * d.upperBits);
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = q.unvoicedFlags[k] == 0 ? fxPow10(row[k], 7) : static_cast<int16_t>(6400);
        }
    }

    // 5. LSFs.
    const int16_t* L = q.lsfFields;
    // The all-unvoiced and pitchModeTwo decisions reuse the previous superframe's last LSFs for
    // all three frames.
    if (d.previousLsf) {
        for (int k = 0; k < 3; ++k) {
            copy10Superframe(f[k].lsf, previousLsf);
        }
    } else {
        // An unvoiced frame uses one 9-bit codebook field, and a single voiced frame uses the
        // four-field MSVQ starting at its slot (L1, L5 or L9).
        switch (d.pattern) {
            case kUUU:
                decodeLsfCodebook10(f[0].lsf, L[0]);
                decodeLsfCodebook10(f[1].lsf, L[4]);
                decodeLsfCodebook10(f[2].lsf, L[8]);
                break;
            case kUUV:
                decodeLsfCodebook10(f[0].lsf, L[0]);
                decodeLsfCodebook10(f[1].lsf, L[4]);
                decodeMsvq10(f[2].lsf, L + 8);
                break;
            case kUVU:
                decodeLsfCodebook10(f[0].lsf, L[0]);
                decodeMsvq10(f[1].lsf, L + 4);
                decodeLsfCodebook10(f[2].lsf, L[8]);
                break;
            case kVUU:
                decodeMsvq10(f[0].lsf, L);
                decodeLsfCodebook10(f[1].lsf, L[4]);
                decodeLsfCodebook10(f[2].lsf, L[8]);
                break;
            default: {
                // The interpolated patterns code frame 3 directly, with one field for VVU and MSVQ
                // otherwise. Frames 1 and 2 are coded as a weighted mix of the previous LSFs and
                // frame 3, plus a residual.
                if (d.pattern == kVVU) {
                    decodeLsfCodebook10(f[2].lsf, L[0]);
                } else {
                    decodeMsvq10(f[2].lsf, L);
                }
                const int16_t* row = kLsfInterpolation1200[L[4] & 15];
                int16_t residual[20];
                // The count matches the residual fields the layout carries from L9: four for VVU,
                // two for the interp layout.
                decodeMsvq20(residual, static_cast<int16_t>(d.pattern == kVVU ? 4 : 2), L + 8);
                for (int k = 0; k < 2; ++k) {
                    for (int j = 0; j < 10; ++j) {
                        const int32_t w = row[10 * k + j];
                        // w is a Q14 weight on the previous LSF. E.g. w = 4096, frame 3 at 8000
                        // and previous at 4000 give (12288·8000 + 4096·4000) >> 14 = 7000, and a
                        // quarter of the residual is then added.
                        const int32_t v = ((16384 - w) * f[2].lsf[j] + w * previousLsf[j]) >> 14;
                        f[k].lsf[j] = lo16(v + (residual[10 * k + j] >> 2));
                    }
                }
                break;
            }
        }
        // Only UUU uses the unreliable flags. Each bad frame is rebuilt from its good neighbours
        // or from the previous LSFs, depending on which frames are good, and when all three are
        // bad every frame takes the previous LSFs.
        if (d.pattern == kUUU) {
            const bool f1 = unreliable[0] != 0, f2 = unreliable[1] != 0, f3 = unreliable[2] != 0;
            int16_t* a = f[0].lsf;
            int16_t* b = f[1].lsf;
            int16_t* cc = f[2].lsf;
            for (int j = 0; j < 10; ++j) {
                if (f1 && f2 && f3) {
                    a[j] = b[j] = cc[j] = previousLsf[j];
                } else if (f1 && f2) {
                    // Frames 1 and 2 sit a third and two thirds of the way from the previous LSFs
                    // to frame 3.
                    a[j] = mix(cc[j], 10923, previousLsf[j], 21845);
                    b[j] = mix(cc[j], 21845, previousLsf[j], 10923);
                } else if (f1 && f3) {
                    a[j] = static_cast<int16_t>(half(previousLsf[j]) + half(b[j]));
                    cc[j] = b[j];
                } else if (f1) {
                    a[j] = static_cast<int16_t>(half(previousLsf[j]) + half(b[j]));
                } else if (f2 && f3) {
                    b[j] = a[j];
                    cc[j] = a[j];
                } else if (f2) {
                    b[j] = static_cast<int16_t>(half(a[j]) + half(cc[j]));
                } else if (f3) {
                    cc[j] = b[j];
                }
            }
        }
        for (int k = 0; k < 3; ++k) {
            if (enforceLsfSpacing(f[k].lsf, 10) == 0) {
                sortAscending(f[k].lsf, 10);
            }
        }
    }
    // Frame 3's LSFs become the next superframe's interpolation anchor; doubtful superframes store
    // them again after smoothing.
    copy10Superframe(st.previousLsf1200, f[2].lsf);

    // 6. Gains.
    const int16_t* gains = kGainCodebook1200[q.gainIndex1200 & 1023];
    // The 10-bit index selects six gains, two per frame in frame order.
    for (int k = 0; k < 3; ++k) {
        f[k].gain[0] = gains[2 * k];
        f[k].gain[1] = gains[2 * k + 1];
    }

    // 7. Band voicing.
    for (int k = 0; k < 3; ++k) {
        // Only the low two bits of each band code are used; the table maps them to an index that
        // is decoded together with the frame's voicing.
        decodeBandpassVoicing(f[k].bandVoicing, kVoicingIndexFromCode1200[q.bandCodes[k] & 3], f[k].unvoiced, 5);
    }

    // 8. Fourier magnitudes (weighted domain).
    for (int k = 0; k < 3; ++k) {
        // Unvoiced frames keep flat magnitudes of 8192.
        fillVector(f[k].fourierMagnitudes, 8192, 10);
    }
    if (c >= 1) {
        const int16_t* Q = kFourierCodebook[q.fourierIndex & 255];
        const int16_t* P = st.previousMagnitudes1200;
        const int last = voiced[c - 1];
        // The transmitted vector always goes to the last voiced frame. How the earlier voiced
        // frames are filled depends on whether the previous superframe ended voiced.
        copy10Superframe(f[last].fourierMagnitudes, Q);
        if (c >= 2) {
            // After an unvoiced last frame the memory P is ignored, and every voiced frame takes
            // Q.
            if (st.lastFrameUnvoiced1200 != 0) {
                for (int i = 0; i < c - 1; ++i) {
                    copy10Superframe(f[voiced[i]].fourierMagnitudes, Q);
                }
            } else if (d.pattern == kUVV) {
                // For UVV the earlier voiced frame sits next to frame 3 and copies Q; for VUV
                // frame 0 sits next to the previous superframe and copies P.
                copy10Superframe(f[1].fourierMagnitudes, Q);
            } else if (d.pattern == kVUV) {
                copy10Superframe(f[0].fourierMagnitudes, P);
            } else if (d.pattern == kVVU) {
                // For VVU frame 0 averages P and Q, while frame 1, the last voiced frame, already
                // holds Q.
                for (int i = 0; i < 10; ++i) {
                    f[0].fourierMagnitudes[i] = static_cast<int16_t>(half(P[i]) + half(Q[i]));
                }
            } else {
                // For VVV the magnitudes step from P toward Q in thirds across frames 0 and 1.
                for (int i = 0; i < 10; ++i) {
                    f[0].fourierMagnitudes[i] = mix(P[i], 21845, Q[i], 10923);
                    f[1].fourierMagnitudes[i] = mix(P[i], 10923, Q[i], 21845);
                }
            }
        }
    }
    // The memory follows frame 3: its magnitudes when it is voiced, and otherwise a flat vector
    // given to weightMagnitudes with the encoder weights.
    if (f[2].unvoiced != 0) {
        int16_t flat[10];
        fillVector(flat, 8192, 10);
        weightMagnitudes(flat, kFourierWeightsEncoder, st.previousMagnitudes1200);
    } else {
        copy10Superframe(st.previousMagnitudes1200, f[2].fourierMagnitudes);
    }
    st.lastFrameUnvoiced1200 = f[2].unvoiced;

    // 9. Jitter.
    int appliesTo = -1;  // -2: all three
    // The single aperiodic bit is attached to frames by pattern: all frames for VVV, the middle
    // frame for VVU, UVV and UVU, and the voiced frame for VUU and UUV. VUV and UUU leave it
    // unused.
    switch (d.pattern) {
        case kVVV:
            appliesTo = -2;
            break;
        case kVVU:
        case kUVV:
        case kUVU:
            appliesTo = 1;
            break;
        case kVUU:
            appliesTo = 0;
            break;
        case kUUV:
            appliesTo = 2;
            break;
        default:
            break;
    }
    for (int k = 0; k < 3; ++k) {
        const bool aperiodic = q.aperiodic != 0 && (appliesTo == -2 || appliesTo == k);
        // Unvoiced frames always get a jitter of 8192, whatever the aperiodic bit says.
        f[k].jitter = static_cast<int16_t>((f[k].unvoiced != 0 || aperiodic) ? 8192 : 0);
    }

    // The outcomes that override the decoded parameters.
    if (d.outcome == Outcome::kAllUnvoiced) {
        // All-unvoiced resets pitch, voicing and magnitudes as an erasure does, but keeps the
        // decoded gains and the previous LSFs copied in step 5.
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = 6400;
            fillVector(f[k].bandVoicing, 0, 5);
            fillVector(f[k].fourierMagnitudes, 8192, 10);
            f[k].jitter = 8192;
            f[k].unvoiced = 1;
        }
        st.lastFrameUnvoiced1200 = 1;
        fillVector(st.previousMagnitudes1200, 8192, 10);
    } else if (d.outcome == Outcome::kAllVoiced) {
        for (int k = 0; k < 3; ++k) {
            // All-voiced keeps band 0 as decoded and clears bands 1-4.
            for (int b = 1; b < 5; ++b) {
                f[k].bandVoicing[b] = 0;
            }
            fillVector(f[k].fourierMagnitudes, 8192, 10);
        }
        st.lastFrameUnvoiced1200 = 0;
        fillVector(st.previousMagnitudes1200, 8192, 10);
    }

    // 10. Doubtful superframes are smoothed with the previous one; otherwise the
    // gains are checked against the last twelve.
    if (d.doubtful) {
        // Each parameter is chained: the new value is about half the preceding smoothed value plus
        // half its own. E.g. a previous pitch of 6000 and a decoded 8000 give 2999 + 4000 = 6999.
        // Unvoiced frames are set to 6400 and pass that value on down the chain.
        int16_t running = previous.pitch;
        for (int k = 0; k < 3; ++k) {
            f[k].pitch = f[k].unvoiced != 0 ? static_cast<int16_t>(6400)
                                            : lo16(((static_cast<int32_t>(running) * 16383) >> 15) + (f[k].pitch >> 1));
            running = f[k].pitch;
        }
        // The six gains form one chain that starts from the previous frame's second gain.
        int16_t g = previous.gain[1];
        for (int k = 0; k < 3; ++k) {
            for (int h = 0; h < 2; ++h) {
                f[k].gain[h] = lo16(((static_cast<int32_t>(g) * 16383) >> 15) + (f[k].gain[h] >> 1));
                g = f[k].gain[h];
            }
        }
        for (int j = 0; j < 10; ++j) {
            int16_t l = previousLsf[j];
            for (int k = 0; k < 3; ++k) {
                f[k].lsf[j] = lo16(((static_cast<int32_t>(l) * 16383) >> 15) + (f[k].lsf[j] >> 1));
                l = f[k].lsf[j];
            }
        }
        // The smoothed frame 3 replaces the memory stored in step 5.
        copy10Superframe(st.previousLsf1200, f[2].lsf);
    } else {
        int32_t sum6 = 0;
        int32_t sum12 = 0;
        for (int k = 0; k < 3; ++k) {
            sum6 += f[k].gain[0] + f[k].gain[1];
        }
        for (int16_t g : st.gainHistory1200) {
            sum12 += g;
        }
        // sum12 >> 1 scales the twelve-gain history to six gains, so the check fires when the new
        // six differ from it by more than 92160 in total, which is 15360 per gain.
        const int32_t diff = sum6 - (sum12 >> 1);
        if (diff > 92160 || diff < -92160) {
            st.lastGainCheck1200 = 1;
            // The first gain moves halfway to the history average. Each later gain, with i walking
            // f[i/2].gain[i%2], moves halfway toward the smoothed gain before it.
            const int16_t average = static_cast<int16_t>(sum12 / 12);
            int16_t g = static_cast<int16_t>((f[0].gain[0] >> 1) + (average >> 1));
            f[0].gain[0] = g;
            for (int i = 1; i < 6; ++i) {
                int16_t& gi = f[i / 2].gain[i % 2];
                gi = lo16((gi >> 1) + ((static_cast<int32_t>(g) * 16383) >> 15));
                g = gi;
            }
        }
    }
    // The history holds the last two superframes' gains: the older six are dropped and the new six
    // appended. Erased superframes return before this point and leave the history unchanged.
    for (int i = 0; i < 6; ++i) {
        st.gainHistory1200[i] = st.gainHistory1200[i + 6];
    }
    for (int k = 0; k < 3; ++k) {
        st.gainHistory1200[6 + 2 * k] = f[k].gain[0];
        st.gainHistory1200[7 + 2 * k] = f[k].gain[1];
    }
    return 0;
}

}  // namespace melpe
