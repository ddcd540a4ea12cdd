#pragma once

#include <cstdint>

// Bit fields of the 2400 and 1200 bit/s frame layouts (least significant bit
// first) and the uniform scalar quantiser of the logarithmic pitch and the
// 2400 bit/s gains.
namespace melpe {

// Writes the low count bits of value, least significant first, at the cursor
// (byte pointer, bit position 0 = least significant) and advances it. Writing
// at bit position 0 replaces the whole byte. bitsPerByte is clamped to 1..8.
// Returns count.
int16_t packBits(int16_t value, uint8_t*& byte, int16_t& bitPosition, int16_t count, int16_t bitsPerByte);

// Reads count bits into bits 0, 1, ... of out and advances the cursor.
void unpackBits(const uint8_t*& byte, int16_t& bitPosition, int16_t& out, int16_t count, int16_t bitsPerByte);

// Quantises value to the nearest level of the uniform grid lo..hi with n steps
// (n + 1 levels); the step is fxDiv16(hi - lo, d), the level spacing scaled by
// 2^s. Writes the index and replaces value by its level. precise != 0 keeps s
// fractional bits in the thresholds.
void quantizeUniform(int16_t& value, int16_t& index, int16_t lo, int16_t hi, int16_t n, int16_t d, int16_t precise,
                     int16_t s);

// The level of index on the same grid.
void dequantizeUniform(int16_t index, int16_t& out, int16_t lo, int16_t hi, int16_t d, int16_t s);

}  // namespace melpe
