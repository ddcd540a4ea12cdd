#pragma once

#include <cstdint>

// The encoder's noise pre-processor: a short-time spectral attenuation run in
// place on every 180-sample input frame before the analysis. 256-sample
// windowed frames overlapping by 76 samples are transformed with the 256-point
// FFT, every bin 0..128 is multiplied by a gain, and the frames are transformed
// back and overlap-added (76 samples of delay). The noise power is tracked by
// minimum statistics on an optimally smoothed periodogram; the gains are
// log-spectral-amplitude gains weighted by the speech-presence probability.
//
// Per-bin quantities are pseudo-floats: a 16-bit mantissa m (16384..32767 for
// a positive value) and an exponent e, worth m / 32768 * 2^e.
namespace melpe {

struct NpFloat {
    int16_t m;
    int16_t e;
};

constexpr int kNpBins = 129;

struct NpState {
    int16_t firstCall;     // set until the first frame initialised the estimates
    int16_t firstFrame;    // set until the first processed frame set the gain-side arrays
    int16_t frameCounter;  // processed frames, up to 50
    int16_t inputWindow[256];
    int16_t outputOverlap[76];

    NpFloat lambda[kNpBins];  // noise power used for the ratios
    NpFloat totalNoise;       // sum of lambda, half weight at bins 0 and 128
    NpFloat longTermSnr;
    NpFloat longTermSnrBackup;

    NpFloat smoothed[kNpBins];  // smoothed periodogram
    NpFloat moment1[kNpBins];
    NpFloat moment2[kNpBins];
    NpFloat sigma2[kNpBins];  // noise power from the minimum search
    NpFloat actmin[kNpBins];
    NpFloat actminSub[kNpBins];
    int16_t flag[kNpBins];
    NpFloat store[8][kNpBins];
    NpFloat pmin[kNpBins];
    NpFloat xi[kNpBins];         // a priori SNR
    NpFloat amplitude[kNpBins];  // gain times magnitude of the previous frame
    int16_t absence[kNpBins];    // smoothed speech-absence indicator K, Q15
    int16_t q[kNpBins];          // speech-absence probability, Q15
    int16_t gain[kNpBins];       // Q15

    int16_t alphaC;          // smoothing correction, Q15
    int16_t qInvBar;         // Q15
    int16_t subwindowCount;  // frames in the current subwindow, 0..8
    int16_t subwindowIndex;  // 0..7
    int16_t xiMin;           // Q15
    NpFloat speechPower;     // long-term speech power average

    // Scratch of the current frame, kept here so that the steps can be named
    // functions.
    NpFloat periodogram[kNpBins];
    NpFloat magnitude[kNpBins];
    NpFloat presenceV[kNpBins];  // v of the gain step, for the presence weighting
    int16_t alpha[kNpBins];      // Q15
    int16_t qInv[kNpBins];       // Q15
};

// One 180-sample frame, in (may be out) to out, 76 samples later. At 1200 bit/s
// the first call reads 256 samples from in (the frame and the 76 after it).
void noisePreprocess(NpState& st, const int16_t* in, int16_t* out, int16_t rate);

// One analysis-modification-synthesis frame of 256 samples.
void npProcessFrame(NpState& st, const int16_t* in, int16_t* out);

// The windowed frame's 256-point spectrum (512 values) in buf; returns its
// exponent e (the true spectrum is buf * 2^(e - 15)).
int npSpectrum(const int16_t* x, int16_t* buf);

// Multiplies bins 0..128 of the spectrum by the gains (Q15), mirrors them and
// transforms back into the windowed 256-sample output frame.
void npModifyAndSynthesize(int16_t* buf, int e, const int16_t* gain, int16_t* out);

// The noise spectrum estimated from the first 256 input samples.
void npInitialEstimate(NpState& st, const int16_t* x);
void npInitState(NpState& st);

// Steps of the noise tracking and gains.
void npSmoothingParameter(NpState& st, NpFloat totalPower);
// Bias-compensated smoothed periodogram for the full window and the subwindow.
void npBiasCompensation(NpState& st, NpFloat* full, NpFloat* sub);
void npMinimumSearch(NpState& st, const NpFloat* full, const NpFloat* sub);
void npComputeGains(NpState& st, const int16_t* q, int16_t* gain, const NpFloat* gamma);
void npWeightGainsByPresence(NpState& st, const int16_t* q, int16_t* gain);
int16_t npPrioriSnrFloorTarget(int16_t noiseOnly, int16_t floor, int16_t snrMantissa, int16_t snrExponent);

// Pseudo-float helpers.
NpFloat npFromInt32(int32_t v, int exponent);  // v * 2^exponent
NpFloat npMul(NpFloat a, NpFloat b);
NpFloat npMulQ15(NpFloat a, int32_t q15);
NpFloat npAdd(NpFloat a, NpFloat b);
NpFloat npSub(NpFloat a, NpFloat b);
NpFloat npDiv(NpFloat a, NpFloat b);
NpFloat npSqrt(NpFloat a);
bool npLess(NpFloat a, NpFloat b);
int16_t npToQ15(NpFloat a);                    // clamped to 0..32767
int32_t npToInt(NpFloat a, int fractionBits);  // saturated to 32 bits

}  // namespace melpe
