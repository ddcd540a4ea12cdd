/*
 * Reads bit fields from a private copy of a payload. setData copies the bytes and reuses the array
 * when the length is unchanged; it also clears _consumed, the count of bits read so far. getBits
 * reads bits one by one at that count, most significant bit first. getBitString checks the
 * remaining bits first, so a string is read whole or not at all.
 */
#include "tessal/media/codecs/WirelineBitUnpacker.h"

#include <cstring>

void WirelineBitUnpacker::release() {
    WirelineBuffer::release();
    _consumed = 0;
}

void WirelineBitUnpacker::setData(const uint8_t* bytes, uint64_t length) {
    // A null payload is treated as an empty one.
    if (bytes == nullptr) {
        length = 0;
    }
    // A new array is made only when the length changes or no array exists yet.
    if (length != _byteCount || !_bytes) {
        // At least one byte is allocated, so the array is never null after setData, even for an
        // empty payload.
        _bytes = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
        _byteCount = length;
    }
    if (length > 0) {
        std::memcpy(_bytes.get(), bytes, length);
    }
    _consumed = 0;
}

uint8_t WirelineBitUnpacker::getBits(uint8_t n) {
    if (n == 0 || n > 8) {
        return 0;
    }
    uint8_t result = 0;
    // Stops at the end of the payload; bits not read stay 0, and _consumed does not pass 8 ×
    // _byteCount.
    for (uint8_t i = 0; i < n && _consumed < 8 * _byteCount; i++) {
        const uint8_t byte = _bytes[_consumed / 8];
        const uint8_t bit = (byte >> (7 - _consumed % 8)) & 1;
        result = static_cast<uint8_t>(result | (bit << (7 - i)));
        _consumed++;
    }
    return result;
}

bool WirelineBitUnpacker::getBitString(uint8_t* out, uint64_t bits) {
    // Checking the count first means a failed call consumes nothing.
    if (out == nullptr || bits > remainingBits()) {
        return false;
    }
    const uint64_t whole = bits / 8;
    for (uint64_t i = 0; i < whole; i++) {
        out[i] = getBits(8);
    }
    if (bits % 8 != 0) {
        out[whole] = getBits(static_cast<uint8_t>(bits % 8));
    }
    return true;
}
