#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeNoisePreprocessor.h"
#include "codecs/melpe/MelpePrimitives.h"
#include "codecs/melpe/MelpeTypes.h"

// Memories of a rate's superframe smoothing.
struct SmoothingState {
    int16_t pitchMemory;   // P: the last smoothed pitch with its fraction cleared, Q7
    int16_t lastUnvoiced;  // U: unvoiced flag of the previous superframe's last frame
    int16_t voicedRun;     // N: consecutive voiced frames
    int16_t lastVoicing;   // V_prev: smoothed voicing index of the previous last frame (1200)
};

// Memories of the 1200 bit/s quantisers.
struct Quantizer1200State {
    int16_t previousLsf[10];  // the previous superframe's last quantised LSFs
    int16_t pitchPreviousUnvoiced;
    int16_t previousLogPitch;           // Q12
    int16_t previousQuantizedLogPitch;  // Q12
    int16_t fourierPreviousUnvoiced;
    int16_t previousMagnitudes[10];  // the previous superframe's last frame, weighted, Q13
};

// The encoder's caller-owned state: every history the analysis, smoothing and
// quantisers carry from one call to the next. One state serves one stream at
// one rate; it is a plain block of memory (no pointers into itself), so the
// caller may allocate it as raw bytes of melpeGetEncoderStateSize().
namespace melpe {

constexpr int kHistorySamples = 1080;
constexpr int kPitchWindow = 321;  // centre +- 160
constexpr int kBandHistory = 141;

// One half frame (90 samples) as the 1200 and 600 bit/s classifier sees it. The
// records of consecutive half frames lie next to each other.
struct HalfFrameRecord {
    int16_t cls;        // 0 voiced, 1 unvoiced, 3 silence
    int16_t energy;     // log10 of the energy, Q11; -20480 for silence
    int16_t zcr;        // zero-crossing rate, Q15
    int16_t peakiness;  // RMS over mean absolute value, Q11
    int16_t corr;       // normalised correlation of the best pitch candidate, Q15
    int16_t lag;        // lag of that candidate, samples
};

constexpr int16_t kClassVoiced = 0;
constexpr int16_t kClassUnvoiced = 1;
constexpr int16_t kClassSilence = 3;

// Pitch candidates of one half frame: K lags (ascending), K strengths (Q15)
// and the K path costs the superframe tracker writes.
template <int K>
struct CandidateSet {
    int16_t lag[K];
    int16_t strength[K];
    int16_t cost[K];
};
using CandidateSet8 = CandidateSet<8>;
using CandidateSet10 = CandidateSet<10>;

// The low-passed and whitened signals of one rate's half-frame pitch search:
// samples 0-129 history, 130-219 the current half frame.
struct HalfFramePitchBuffers {
    int16_t lowPassed[220];
    int16_t whitened[220];
};

// The half-frame classifier's own memory.
struct ClassifierState {
    int16_t firstCall;
    BiquadMemory sections[3];  // band-1 sections over the low band
    int16_t history[130];      // the last 130 low-passed samples
};

// Background levels of a rate's superframe smoothing (log10 energy, Q11).
struct BackgroundLevels {
    int16_t noise;
    int16_t speech;
};

struct MelpeEncoderState {
    // ---- Noise pre-processor ----
    NpState np;

    // ---- Input filtering and frame analysis ----
    int16_t history[kHistorySamples];
    SectionLongMemory highPass[3];
    BiquadMemory pitchLowPass[3];       // analysis window low-pass
    BiquadMemory finalPitchLowPass[3];  // residual low-pass of the final pitch
    int16_t bandHistory[kBandCount][kBandHistory];
    BiquadMemory bandSections[kBandCount][3];
    int16_t envelopeOutput[kBandCount - 1][2];  // bands 2-5
    int16_t envelopeInput[kBandCount - 1];
    int16_t integerPitch;          // Q7
    int16_t previousIntegerPitch;  // Q7
    int16_t pitchHistory[3];       // for the average pitch, Q7

    // ---- Half frames (1200 and 600 bit/s) ----
    ClassifierState classifier;
    HalfFramePitchBuffers pitchBuffers1200;
    HalfFramePitchBuffers pitchBuffers600;
    HalfFrameRecord records1200[9];
    CandidateSet8 candidates1200[9];
    HalfFrameRecord records600[11];
    CandidateSet10 candidates600[11];
    BackgroundLevels levels1200;
    BackgroundLevels levels600;
    SmoothingState smoothing1200;
    SmoothingState smoothing600;
    Quantizer1200State quantizer1200;

    // ---- Quantisers and packers ----
    int16_t previousGain2400;   // the last quantised second gain, dB Q8
    int16_t syncBit;            // toggled before every 2400 and 1200 bit/s frame is packed
    int16_t pitchFrequency600;  // frequency of the last coded 600 bit/s pitch level, Hz Q6
    MelpeQuantIndices indices;
    uint8_t parameterBits[81];  // one bit per entry

    // ---- The current call ----
    MelpeFrameParams frames[4];
    int16_t lpc[4][kLpcOrder];  // each frame's analysis LPC coefficients
};

// The initial values of the analysis part of the state.
void initAnalysisState(MelpeEncoderState& st);

}  // namespace melpe
