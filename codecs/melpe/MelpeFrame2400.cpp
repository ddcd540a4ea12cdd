/*
 * Packs and unpacks the 54-bit 2400 bit/s frame. Packing runs the parity coder on the indices and
 * toggles the sync bit. It then writes each field least significant bit first into a
 * one-bit-per-entry buffer and sends that buffer through the kBitOrder2400 permutation. Unpacking
 * reverses the permutation into the decoder state's channelBits and reads the fields back in the
 * same order and widths. After parity decoding it either repeats the previous frame or dequantises
 * the new parameters.
 */
#include "codecs/melpe/MelpeFrame2400.h"

#include "codecs/melpe/MelpeBitPacking.h"
#include "codecs/melpe/MelpeDecoderState.h"
#include "codecs/melpe/MelpeFec.h"
#include "codecs/melpe/MelpeFixedPoint.h"
#include "codecs/melpe/MelpeLsfQuantizer2400.h"
#include "codecs/melpe/MelpeQuantizer2400.h"
#include "codecs/melpe/MelpeTables.h"

namespace melpe {

namespace {

constexpr int kBits = 54;

// pos advances by width, so consecutive calls lay the fields end to end.
void putField(uint8_t* bits, int& pos, int value, int width) {
    for (int k = 0; k < width; ++k) {
        bits[pos++] = static_cast<uint8_t>((value >> k) & 1);
    }
}

int16_t getField(const uint8_t* bits, int& pos, int width) {
    int v = 0;
    for (int k = 0; k < width; ++k) {
        v |= (bits[pos++] & 1) << k;
    }
    return static_cast<int16_t>(v);
}

}  // namespace

void packFrame2400(int16_t& syncBit, MelpeQuantIndices& q, uint8_t* bits, uint8_t* bytes) {
    encodeFec2400(q);
    // Toggling before the write means a sync bit that starts at 0 sends 1 in the first frame.
    syncBit = static_cast<int16_t>(syncBit ^ 1);
    int pos = 0;
    putField(bits, pos, q.gainIndex[1], 5);
    putField(bits, pos, syncBit, 1);
    putField(bits, pos, q.gainIndex[0], 3);
    putField(bits, pos, q.pitchIndex, 7);
    putField(bits, pos, q.jitterIndex, 1);
    putField(bits, pos, q.bandpassIndex, 4);
    putField(bits, pos, q.lsfIndex[0], 7);
    putField(bits, pos, q.lsfIndex[1], 6);
    putField(bits, pos, q.lsfIndex[2], 6);
    putField(bits, pos, q.lsfIndex[3], 6);
    putField(bits, pos, q.fourierIndex, 8);
    uint8_t* p = bytes;
    int16_t bitPosition = 0;
    // Transmitted bit k carries parameter bit kBitOrder2400[k].
    for (int k = 0; k < kBits; ++k) {
        packBits(bits[kBitOrder2400[k]], p, bitPosition, 1, 8);
    }
}

int16_t unpackFrame2400(MelpeDecoderState& st, const uint8_t* bytes, MelpeQuantIndices& q, MelpeFrameParams& p,
                        const MelpeFrameParams& previous) {
    // The decoder state's channelBits serves as the parameter buffer, so the received bits remain
    // in st afterwards.
    uint8_t* bits = st.channelBits;
    const uint8_t* in = bytes;
    int16_t bitPosition = 0;
    for (int k = 0; k < kBits; ++k) {
        int16_t b = 0;
        unpackBits(in, bitPosition, b, 1, 8);
        bits[kBitOrder2400[k]] = static_cast<uint8_t>(b);
    }
    int pos = 0;
    q.gainIndex[1] = getField(bits, pos, 5);
    getField(bits, pos, 1);  // sync bit, ignored
    q.gainIndex[0] = getField(bits, pos, 3);
    q.pitchIndex = getField(bits, pos, 7);
    q.jitterIndex = getField(bits, pos, 1);
    q.bandpassIndex = getField(bits, pos, 4);
    q.lsfIndex[0] = getField(bits, pos, 7);
    q.lsfIndex[1] = getField(bits, pos, 6);
    q.lsfIndex[2] = getField(bits, pos, 6);
    q.lsfIndex[3] = getField(bits, pos, 6);
    q.fourierIndex = getField(bits, pos, 8);

    // q.unvoiced, which the steps below read, is not among the fields read above.
    const int16_t erasure = decodeFec2400(q, 0);
    if (erasure != 0) {
        // An erased frame repeats previous in full, except that its first gain takes the previous
        // second gain. The function returns before decodeGains2400, so st's gain history is left
        // untouched.
        p = previous;
        p.gain[0] = previous.gain[1];
        return 1;
    }
    decodeLsfMsvq2400(p.lsf, q.lsfIndex);
    for (int i = 0; i < 10; ++i) {
        // Unvoiced frames get flat magnitudes of 8192; & 255 keeps the index within the codebook's
        // 256 rows.
        p.fourierMagnitudes[i] = q.unvoiced != 0 ? 8192 : kFourierCodebook[q.fourierIndex & 255][i];
    }
    decodeGains2400(st.previousGain2400, st.gainRepeat, p.gain, q.gainIndex);
    if (q.unvoiced != 0) {
        // Unvoiced frames take the fixed pitch 6400. A voiced pitch is dequantised as a Q12
        // logarithm and raised by fxPow10 to a Q7 value.
        p.pitch = 6400;
    } else {
        int16_t logPitch = 0;
        dequantizeUniform(q.pitchIndex, logPitch, 5329, 9028, 0x6200, 7);
        p.pitch = fxPow10(logPitch, 7);
    }
    // A set jitter bit gives 8192; a clear one gives no jitter.
    p.jitter = static_cast<int16_t>(q.jitterIndex != 0 ? 8192 : 0);
    decodeBandpassVoicing(p.bandVoicing, q.bandpassIndex, q.unvoiced, 5);
    p.unvoiced = q.unvoiced;
    return 0;
}

}  // namespace melpe
