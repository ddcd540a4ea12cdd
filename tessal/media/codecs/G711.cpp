/*
 * Implements per-sample A-law and mu-law companding, and fills four static tables from those
 * rules. The tables are filled through call_once, and the block converters then index them.
 * Encoding indexes a 65537-entry table by the sample's bits read as unsigned; decoding indexes a
 * 256-entry table by the code byte.
 */
#include "tessal/media/codecs/G711.h"

#include <mutex>

namespace G711 {

namespace {

constexpr int32_t kLinearEntries = 65537;

uint8_t gLinearToAlaw[kLinearEntries];
uint8_t gLinearToUlaw[kLinearEntries];
int16_t gAlawToLinear[256];
int16_t gUlawToLinear[256];

constexpr int32_t kAlawSegmentEnd[8] = {31, 63, 127, 255, 511, 1023, 2047, 4095};
constexpr int32_t kUlawSegmentEnd[8] = {63, 127, 255, 511, 1023, 2047, 4095, 8191};

// Returns the first index whose end is at or above value, or 8 when value is above all of them;
// e.g. 100 against the A-law ends gives 2.
int32_t segmentOf(int32_t value, const int32_t (&ends)[8]) {
    for (int32_t k = 0; k < 8; k++) {
        if (value <= ends[k]) {
            return k;
        }
    }
    return 8;
}

}  // namespace

uint8_t linearToAlaw(int16_t sample) {
    // The arithmetic shift keeps the sign, so v lies in -4096..4095.
    int32_t v = sample >> 3;
    int32_t mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        // Using -v - 1 folds negative values onto 0..4095: -1 becomes 0 and -4096 becomes 4095.
        v = -v - 1;
    }
    const int32_t k = segmentOf(v, kAlawSegmentEnd);
    if (k >= 8) {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    // Segments 0 and 1 shift the mantissa by 1, higher segments by k, and four bits are kept. E.g.
    // v = 100 gives k = 2 and (100 >> 2) & 0x0F = 9, so the code is 0x29 before the mask.
    const int32_t code = (k << 4) | ((v >> (k < 2 ? 1 : k)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

int16_t alawToLinear(uint8_t code) {
    const int32_t a = code ^ 0x55;
    int32_t t = (a & 0x0F) << 4;
    const int32_t k = (a & 0x70) >> 4;
    if (k == 0) {
        t += 8;
    } else if (k == 1) {
        t += 0x108;
    } else {
        t = (t + 0x108) << (k - 1);
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

uint8_t linearToUlaw(int16_t sample) {
    // mu-law works on sample >> 2, which lies in -8192..8191; the magnitude is then taken.
    int32_t v = sample >> 2;
    int32_t mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    // The magnitude is capped at 8159 and biased by 33, so the largest inputs give 8192. That
    // lands past the last segment end and takes the k >= 8 branch; e.g. sample 32767 becomes 0x7F
    // ^ 0xFF = 0x80.
    v = ((v < 8159) ? v : 8159) + 33;
    const int32_t k = segmentOf(v, kUlawSegmentEnd);
    if (k >= 8) {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    return static_cast<uint8_t>(((k << 4) | ((v >> (k + 1)) & 0x0F)) ^ mask);
}

int16_t ulawToLinear(uint8_t code) {
    // The code is stored inverted and then rebuilt from mantissa and bias, shifted by the segment.
    // E.g. 0xFF gives u = 0, t = 132, and a result of 0.
    const int32_t u = static_cast<uint8_t>(~code);
    int32_t t = ((u & 0x0F) << 3) + 132;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (132 - t) : (t - 132));
}

void buildLinearToAlawTable() {
    for (int32_t i = 0; i < kLinearEntries; i++) {
        // Index i is reread as an int16 bit pattern, so entries 32768..65535 hold the codes for
        // -32768..-1, matching the uint16_t index the encoders use.
        gLinearToAlaw[i] = linearToAlaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
    }
}

void buildLinearToUlawTable() {
    for (int32_t i = 0; i < kLinearEntries; i++) {
        gLinearToUlaw[i] = linearToUlaw(static_cast<int16_t>(static_cast<uint16_t>(i)));
    }
}

void buildAlawToLinearTable() {
    for (int32_t i = 0; i < 256; i++) {
        gAlawToLinear[i] = alawToLinear(static_cast<uint8_t>(i));
    }
}

void buildUlawToLinearTable() {
    for (int32_t i = 0; i < 256; i++) {
        gUlawToLinear[i] = ulawToLinear(static_cast<uint8_t>(i));
    }
}

void initializeTables() {
    static std::once_flag once;
    // Concurrent first callers wait until the lambda has filled all four tables.
    std::call_once(once, [] {
        buildLinearToAlawTable();
        buildLinearToUlawTable();
        buildAlawToLinearTable();
        buildUlawToLinearTable();
    });
}

void encodeAlaw(int32_t count, const int16_t* samples, uint8_t* bytes) {
    for (int32_t i = 0; i < count; i++) {
        // Casting to uint16_t maps negative samples to 32768..65535, keeping the index inside the
        // table.
        bytes[i] = gLinearToAlaw[static_cast<uint16_t>(samples[i])];
    }
}

void encodeUlaw(int32_t count, const int16_t* samples, uint8_t* bytes) {
    for (int32_t i = 0; i < count; i++) {
        bytes[i] = gLinearToUlaw[static_cast<uint16_t>(samples[i])];
    }
}

void decodeAlaw(int32_t count, const uint8_t* bytes, int16_t* samples) {
    for (int32_t i = 0; i < count; i++) {
        samples[i] = gAlawToLinear[bytes[i]];
    }
}

void decodeUlaw(int32_t count, const uint8_t* bytes, int16_t* samples) {
    for (int32_t i = 0; i < count; i++) {
        samples[i] = gUlawToLinear[bytes[i]];
    }
}

const uint8_t* linearToAlawTable() {
    return gLinearToAlaw;
}
const uint8_t* linearToUlawTable() {
    return gLinearToUlaw;
}
const int16_t* alawToLinearTable() {
    return gAlawToLinear;
}
const int16_t* ulawToLinearTable() {
    return gUlawToLinear;
}

}  // namespace G711
