/*
 * Bit-cursor packing and unpacking plus a uniform scalar quantiser with its inverse. Pack and
 * unpack share one cursor convention (byte pointer and bit position, least significant first,
 * bitsPerByte per byte), so a stream read back with the same bitsPerByte returns the same fields.
 */
#include "codecs/melpe/MelpeBitPacking.h"

#include "codecs/melpe/MelpeFixedPoint.h"

namespace melpe {

namespace {

int16_t clampBitsPerByte(int16_t b) {
    return static_cast<int16_t>(b < 1 ? 1 : (b > 8 ? 8 : b));
}

// The grid's shift is at most 15 so that lo << s stays within 32 bits.
int clampShift(int16_t s) {
    return s < 0 ? 0 : (s > 15 ? 15 : s);
}

}  // namespace

int16_t packBits(int16_t value, uint8_t*& byte, int16_t& bitPosition, int16_t count, int16_t bitsPerByte) {
    const int16_t bpb = clampBitsPerByte(bitsPerByte);
    int32_t v = value;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t bit = static_cast<uint8_t>(v & 1);
        // A position out of range starts a fresh byte, and the first bit written into a byte
        // replaces whatever it held, so stale contents never survive.
        if (bitPosition <= 0 || bitPosition >= bpb) {
            bitPosition = 0;
            *byte = bit;
        } else {
            *byte = static_cast<uint8_t>(*byte | (bit << bitPosition));
        }
        v >>= 1;
        if (++bitPosition >= bpb) {
            ++byte;
            bitPosition = 0;
        }
    }
    return count;
}

void unpackBits(const uint8_t*& byte, int16_t& bitPosition, int16_t& out, int16_t count, int16_t bitsPerByte) {
    const int16_t bpb = clampBitsPerByte(bitsPerByte);
    uint32_t v = 0;
    for (int32_t j = 0; j < count; ++j) {
        if (bitPosition < 0 || bitPosition >= bpb) {
            bitPosition = 0;
        }
        // Fields wider than 16 bits still consume their bits, but only the low 16 are kept.
        if (j < 16) {
            v |= static_cast<uint32_t>((*byte >> bitPosition) & 1) << j;
        }
        if (++bitPosition >= bpb) {
            ++byte;
            bitPosition = 0;
        }
    }
    // Bit 15 of a 16-bit field becomes the sign of out.
    out = static_cast<int16_t>(static_cast<uint16_t>(v));
}

void quantizeUniform(int16_t& value, int16_t& index, int16_t lo, int16_t hi, int16_t n, int16_t d, int16_t precise,
                     int16_t s) {
    const int sh = clampShift(s);
    const int32_t e = fxDiv16(lo16(static_cast<int32_t>(hi) - lo), d);
    int32_t i = 0;
    if (precise != 0) {
        // Precise mode keeps sh fractional bits: the thresholds lie half a step above each level,
        // and the loop stops at n, so the index is at most n.
        int32_t g = (static_cast<int32_t>(lo) * (1 << sh)) + (e >> 1);
        const int32_t target = static_cast<int32_t>(value) * (1 << sh);
        while (i < n && g <= target) {
            ++i;
            g += e;
        }
        value = lo16((g - (e >> 1)) >> sh);
    } else {
        // Plain mode truncates the step to an integer before building the thresholds, so its
        // levels may differ from precise mode on the same grid.
        const int32_t f = e >> sh;
        const int16_t h = static_cast<int16_t>(f >> 1);
        int32_t g = static_cast<int32_t>(lo) + h;
        // A value exactly on a threshold moves to the next level.
        while (i < n && lo16(g) <= value) {
            ++i;
            g += f;
        }
        value = lo16(g - h);
    }
    index = static_cast<int16_t>(i);
}

void dequantizeUniform(int16_t index, int16_t& out, int16_t lo, int16_t hi, int16_t d, int16_t s) {
    const int sh = clampShift(s);
    const int32_t e = fxDiv16(lo16(static_cast<int32_t>(hi) - lo), d);
    // Level = (index·e + lo·2^sh) >> sh, the same formula precise quantisation uses to rebuild
    // value.
    out = lo16((static_cast<int32_t>(index) * e + (static_cast<int32_t>(lo) * (1 << sh))) >> sh);
}

}  // namespace melpe
