/*
 * Writes bit fields one after another into a zeroed byte array. _position names the current byte
 * and _freeBits counts the bits still free in it, with 8 meaning untouched. putBits ORs the field
 * into those free bits and carries any overflow into the next byte, and putBitString splits a bit
 * string into whole bytes followed by a partial one. OR-ing needs a zeroed array, so allocate or
 * reset must come before writing.
 */
#include "tessal/media/codecs/WirelineBitPacker.h"

#include <cstring>

// With the byte count at 0, every later putBits returns at once until allocate is called.
void WirelineBitPacker::release() {
    WirelineBuffer::release();
    _freeBits = 0;
    _position = 0;
}

void WirelineBitPacker::allocate(uint64_t bits) {
    // Rounds up: for example, 18 bits need 3 bytes and 72 bits need 9.
    _byteCount = (bits + 7) / 8;
    // make_unique for an array value-initializes it, which zeroes every byte.
    _bytes = std::make_unique<uint8_t[]>(_byteCount);  // zeroed
    _position = 0;
    _freeBits = 8;
}

void WirelineBitPacker::reset() {
    // After release there is no array to clear, and the byte count of 0 still stops every write.
    if (_bytes) {
        std::memset(_bytes.get(), 0, _byteCount);
    }
    _position = 0;
    _freeBits = 8;
}

void WirelineBitPacker::putBits(uint8_t value, uint8_t n) {
    if (n == 0 || n > 8) {
        return;
    }
    // Keeps only the top n bits: with n = 5 the mask is 0xF8, so 0xB0 stays 0xB0.
    const uint8_t bits = static_cast<uint8_t>(value & (0xFF << (8 - n)));
    const uint8_t f = _freeBits;
    // A _freeBits of 0 means nothing was allocated since construction or release.
    if (_position >= _byteCount || f == 0) {
        return;  // past the array
    }
    uint8_t* current = _bytes.get() + _position;
    // A whole byte at a byte boundary is stored directly.
    if (n == 8 && f == 8) {
        *current = bits;
        _position++;
        return;
    }
    // The top bits of the field go just below the bits already used.
    *current |= static_cast<uint8_t>(bits >> (8 - f));
    // Example: with 3 bits free, 0xFF ORs 0x07 into this byte and sends 0xFF << 3 = 0xF8 into the
    // next one, leaving 3 bits free there.
    if (n > f) {
        _position++;
        if (_position < _byteCount) {
            // The next byte has not been written yet, so it is assigned rather than OR-ed; at the
            // end of the array the carried bits are dropped.
            _bytes[_position] = static_cast<uint8_t>(bits << f);
        }
        _freeBits = static_cast<uint8_t>(8 - (n - f));
    } else if (n == f) {
        _position++;
        _freeBits = 8;
    } else {
        _freeBits = static_cast<uint8_t>(f - n);
    }
}

// bytes must hold at least ceil(bits / 8) bytes.
void WirelineBitPacker::putBitString(const uint8_t* bytes, uint64_t bits) {
    if (bytes == nullptr) {
        return;
    }
    // For 18 bits: 2 whole bytes, then the top 2 bits of the third byte.
    const uint64_t whole = bits / 8;
    for (uint64_t i = 0; i < whole; i++) {
        putBits(bytes[i], 8);
    }
    if (bits % 8 != 0) {
        putBits(bytes[whole], static_cast<uint8_t>(bits % 8));
    }
}
