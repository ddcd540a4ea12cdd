#pragma once

#include <cstdint>

// Rates, block sizes and the two records every stage of the vocoder passes on:
// MelpeFrameParams, the speech parameters of one 180-sample frame, and
// MelpeQuantIndices, the quantiser indices of one call. The analysis fills the
// first, the rate's smoothing and quantisers fill the second, the packers write
// it into the bit stream; the decoder runs the same way back.
namespace melpe {

constexpr int16_t kRate2400 = 2400;
constexpr int16_t kRate1200 = 1200;
constexpr int16_t kRate600 = 600;

constexpr int kFrameSamples = 180;  // 22.5 ms at 8000 Hz
constexpr int kLpcOrder = 10;
constexpr int kBandCount = 5;
constexpr int kHarmonicCount = 10;

// Frames per call: 1, 3 or 4 by rate, 0 for any other rate.
constexpr int framesPerCall(int16_t rate) {
    return rate == kRate2400 ? 1 : (rate == kRate1200 ? 3 : (rate == kRate600 ? 4 : 0));
}
// Input and output samples per call: 180, 540, 720 (0 for any other rate).
constexpr int samplesPerCall(int16_t rate) {
    return framesPerCall(rate) * kFrameSamples;
}
// Bits per call: 54, 81, 54.
constexpr int bitsPerCall(int16_t rate) {
    return rate == kRate2400 ? 54 : (rate == kRate1200 ? 81 : (rate == kRate600 ? 54 : 0));
}
// Bytes per call: 7, 11, 7.
constexpr int bytesPerCall(int16_t rate) {
    return (bitsPerCall(rate) + 7) / 8;
}

// The speech parameters of one 180-sample frame (all signed 16-bit).
struct MelpeFrameParams {
    int16_t pitch;                              // period in samples, Q7 (6400 = 50 samples)
    int16_t lsf[kLpcOrder];                     // ascending, Q15 fraction of 4000 Hz
    int16_t gain[2];                            // half-frame gains, dB Q8 (2560 = 10 dB)
    int16_t jitter;                             // Q15: 8192 when aperiodic, else 0
    int16_t bandVoicing[kBandCount];            // Q14 strengths of 0-500, 500-1000, 1000-2000,
                                                // 2000-3000, 3000-4000 Hz (16384 = voiced)
    int16_t unvoiced;                           // 1 for an unvoiced frame
    int16_t fourierMagnitudes[kHarmonicCount];  // first ten harmonics, Q13 (8192 = 1.0)
};

// The quantiser indices of one call (signed 16-bit fields).
struct MelpeQuantIndices {
    // ---- 2400 bit/s ----
    int16_t pitchIndex;     // 0..98; the 7-bit pitch code after the error-protection step
    int16_t gainIndex[2];   // 3-bit first-gain index, 5-bit second-gain index
    int16_t jitterIndex;    // 1 bit
    int16_t bandpassIndex;  // 4 bits: band 2 in bit 3 .. band 5 in bit 0
    int16_t lsfIndex[4];    // 7, 6, 6, 6 bits
    int16_t fourierIndex;   // 8 bits
    int16_t unvoiced;       // the frame's unvoiced flag

    // ---- 1200 bit/s ----
    int16_t pitchField;        // 9 bits as sent
    int16_t pitchIndex1200;    // the pitch index before its mapping to the field
    int16_t lsfFields[12];     // L1..L12
    int16_t gainIndex1200;     // 10 bits
    int16_t aperiodic;         // 1 bit
    int16_t bandCodes[3];      // each frame's 2-bit band-voicing code
    int16_t bandFields[3];     // the three 2-bit fields of bits 66-71 as sent (B1 first)
    int16_t modeCode;          // M
    int16_t unvoicedFlags[4];  // per frame of the call

    // ---- 600 bit/s ----
    int16_t voicingIndex600;       // 5 bits: entry of the voicing codebook
    int16_t mode600;               // 0..5
    int16_t pairClass[2];          // classes of frames 1-2 (pair A) and 3-4 (pair B)
    int16_t allocation[2];         // LSF codebook allocation flag of each pair
    int16_t lsfStageCount[2];      // 3 or 4
    int16_t lsfStageWidth[2][4];   // bits of each stage index
    int16_t lsfStage600[2][4];     // stage indices of each pair
    int16_t gainSet600;            // 0..2
    int16_t gainStageCount600;     // 1 or 2
    int16_t gainStageWidth600[2];  // bits of each gain stage index
    int16_t gainStage600[2];       // gain stage indices
    int16_t pitchLevel600;         // 6 bits in mode 1, 5 bits in modes 2-5
    int16_t pitchPosition600;      // s, 2 bits (modes 2-5)
    int16_t pitchHold600;          // h, 1 bit (modes 2-5)

    // Bit writer of the packers: current byte and bit position in it.
    uint8_t* bitPointer;
    int16_t bitPosition;
};

}  // namespace melpe
