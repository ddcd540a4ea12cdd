#pragma once

#include "tessal/media/codecs/WirelineBuffer.h"

// Reads bit fields back out of a payload packed by WirelineBitPacker, from a
// private copy of its bytes. The copy is kept between payloads and
// reallocated only when the length changes.
class WirelineBitUnpacker : public WirelineBuffer {
public:
    // Frees the array and zeroes every member.
    void release() override;

    // Copies the payload; reading starts at its first bit.
    void setData(const uint8_t* bytes, uint64_t length);
    // The next n (1..8) bits in the top n bits of the result (lower bits 0).
    // Bits past the end read as 0 and are not counted.
    uint8_t getBits(uint8_t n);
    // False, reading nothing, when fewer than bits unread bits remain;
    // otherwise writes them to out (whole bytes, then the rest left-aligned
    // in one more byte) and returns true.
    bool getBitString(uint8_t* out, uint64_t bits);

    uint64_t remainingBits() const { return 8 * _byteCount - _consumed; }
    uint64_t position() const { return _consumed / 8; }
    uint8_t bitsLeft() const { return static_cast<uint8_t>(8 - _consumed % 8); }
    uint64_t consumedBits() const { return _consumed; }

private:
    uint64_t _consumed = 0;  // bits read since setData()
};
