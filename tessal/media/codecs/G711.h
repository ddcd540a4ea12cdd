#pragma once

#include <cstdint>

// G.711 companding: A-law and mu-law, one byte per 8000 Hz sample.
//
// The block converters are table look-ups over four process-wide tables that
// the builders fill; the engine library's initialisation builds them once
// before any codec exists, and initializeTables() does the same for users
// that may come first (the G.711 wrappers, tests). Written once, read-only
// afterwards, so any thread may convert.
namespace G711 {

// Per-sample rules (the 13-bit A-law and 14-bit mu-law reference forms).
uint8_t linearToAlaw(int16_t sample);
int16_t alawToLinear(uint8_t code);
uint8_t linearToUlaw(int16_t sample);
int16_t ulawToLinear(uint8_t code);

// Fill one table each. The linear-to-law tables have 65537 entries indexed by
// the sample's bit pattern read as unsigned; entry 65536 holds the code of
// sample 0 and is never read.
void buildLinearToAlawTable();
void buildLinearToUlawTable();
void buildAlawToLinearTable();
void buildUlawToLinearTable();

// Runs the four builders once per process; later calls return at once.
void initializeTables();

// bytes[i] = code of samples[i] for i < count; nothing for count <= 0.
void encodeAlaw(int32_t count, const int16_t* samples, uint8_t* bytes);
void encodeUlaw(int32_t count, const int16_t* samples, uint8_t* bytes);
// samples[i] = linear value of bytes[i] for i < count; nothing for count <= 0.
void decodeAlaw(int32_t count, const uint8_t* bytes, int16_t* samples);
void decodeUlaw(int32_t count, const uint8_t* bytes, int16_t* samples);

// The tables, for tests and for converters that inline the look-up.
const uint8_t* linearToAlawTable();
const uint8_t* linearToUlawTable();
const int16_t* alawToLinearTable();
const int16_t* ulawToLinearTable();

}  // namespace G711
