#pragma once

#include <cstdint>

#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTypes.h"

// The decoder's caller-owned state: the previous frame's parameters, the
// parameter decoders' memories and the synthesis state. A plain block of memory
// of melpeGetDecoderStateSize() bytes, one per stream.
namespace melpe {

struct MelpeDecoderState {
    MelpeFrameParams previous;   // the last synthesised frame's parameters
    MelpeFrameParams frames[4];  // the current call's frames
    MelpeQuantIndices indices;
    uint8_t channelBits[81];  // one bit per entry
    int16_t erasure;          // of the last 2400 or 1200 bit/s decode

    // 2400 bit/s gain decoder.
    int16_t previousGain2400;  // the last decoded second gain, dB Q8

    // 600 bit/s reader: the last decoded period (Q7) and its frequency (Hz Q6),
    // and the band flags of the received voicing entry (frame 1 band 1 first).
    int16_t period600;
    int16_t frequency600;
    int16_t bandFlags600[20];
    int16_t gainRepeat;  // set by a frame that met the jump condition

    // 1200 bit/s reader.
    int16_t previousLsf1200[10];         // frame 3's LSFs of the previous superframe
    int16_t previousMagnitudes1200[10];  // its Fourier magnitudes (weighted domain)
    int16_t lastFrameUnvoiced1200;       // whether the previous superframe's last frame was unvoiced
    int16_t gainHistory1200[12];         // the last twelve decoded gains, oldest first
    // The last superframe's decision: pattern (4 u1 + 2 u2 + u3), outcome
    // (0 normal, 1 all unvoiced, 2 all voiced), doubtful, gain check fired.
    int16_t lastPattern1200;
    int16_t lastOutcome1200;
    int16_t lastDoubtful1200;
    int16_t lastGainCheck1200;

    // ---- Pitch-synchronous synthesis ----
    int16_t firstFrame;             // set until the first frame has been synthesised
    int16_t noiseEstimate;          // background gain, dB Q8
    int16_t previousExcitation;     // square root of the previous prediction-error ratio, Q15
    int16_t previousTilt;           // Q15
    int16_t previousGainScale;      // last scale of scaleToGain, Q13
    int16_t periodStart;            // where the next period begins, relative to the frame start
    int16_t leftover[160];          // samples synthesised past the last frame's end (periodStart of them)
    int16_t synthesisMemory[10];    // last outputs of the LPC synthesis filter
    int16_t enhancementMemory[10];  // last outputs of the enhancement pole filter
    int16_t tiltMemory;             // last input of the tilt filter
    int16_t dispersionHistory[64];  // last samples before dispersion
    uint32_t seed;                  // random source

    // ---- Postfilter ----
    int32_t postParametersSet;  // 0 until the first call chose the rate's factors
    int16_t postNumerator;      // bandwidth factor of the numerator, Q15
    int16_t postDenominator;    // bandwidth factor of the denominator, Q15
    int16_t postTiltFactor;     // Q15
    int16_t postTiltMemory;
    int16_t postInput[10];   // last ten tilt-filtered samples
    int16_t postOutput[10];  // last ten pole-zero outputs
    int16_t postGain;        // gain reached at the end of the previous subframe, Q14
    SectionLongMemory postSections[2];
};

// The initial values of the previous-frame record.
void initPreviousFrame(MelpeFrameParams& p);

}  // namespace melpe
