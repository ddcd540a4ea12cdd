#pragma once

#include "tessal/media/codecs/WirelineBuffer.h"

// Packs bit fields into a byte array, most significant bit first, with no
// spare bits between fields; bits never written stay 0. Writes beyond the
// allocated array are dropped.
class WirelineBitPacker : public WirelineBuffer {
public:
    // Frees the array; byte count, free bits and position become 0.
    void release() override;

    // A zeroed array of ceil(bits / 8) bytes; writing starts at its first bit.
    void allocate(uint64_t bits);
    // Zeroes the array; writing starts again at its first bit.
    void reset();
    // Appends the n (1..8) most significant bits of value, highest first.
    void putBits(uint8_t value, uint8_t n);
    // Appends bits bits of bytes, most significant bit first: whole bytes,
    // then the top (bits mod 8) bits of the next byte.
    void putBitString(const uint8_t* bytes, uint64_t bits);

    uint8_t freeBits() const { return _freeBits; }
    uint64_t position() const { return _position; }

private:
    uint8_t _freeBits = 0;   // in the current byte; 8: untouched
    uint64_t _position = 0;  // the current byte
};
