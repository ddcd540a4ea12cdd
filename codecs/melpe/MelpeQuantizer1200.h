#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 1200 bit/s pitch, gain, aperiodic-flag and Fourier-magnitude quantisers
// of a superframe (frames numbered 0, 1, 2).
namespace melpe {

struct MelpeEncoderState;

// The codebooks searched (the codec's own, or a trainer's or a test's).
struct Codebooks1200 {
    const int16_t (*pitchTwo)[3];    // 512
    const int16_t (*pitchThree)[3];  // 2048
    const int16_t (*gain)[6];        // 1024
    int gainSize;
};

const Codebooks1200& codebooks1200();

// Log-domain pitch: scalar for one voiced frame, a vector index for two or
// three; every frame's pitch becomes its quantised value.
void quantizePitch1200(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q);
void quantizePitch1200(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q,
                       const Codebooks1200& codebooks);

// One 10-bit index for the six gains.
void quantizeGain1200(MelpeFrameParams* frames, MelpeQuantIndices& q);
void quantizeGain1200(MelpeFrameParams* frames, MelpeQuantIndices& q, const Codebooks1200& codebooks);

// The superframe's aperiodic bit from the three jitter levels.
void decideAperiodic1200(MelpeFrameParams* frames, MelpeQuantIndices& q);

// One 8-bit index for the last voiced frame's magnitudes, the other voiced
// frames filled from it (and the previous superframe's) by the pattern.
void quantizeFourierMagnitudes1200(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q);

}  // namespace melpe
