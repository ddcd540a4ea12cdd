#pragma once

#include <cstdint>

// The vocoder's read-only tables. Tables printed in full by the design are in
// MelpeTables.cpp; tables defined by a rule (and the trained codebooks) are
// written by tools/melpe-train into MelpeGeneratedTables.cpp, which is
// committed and must not be edited by hand (`make melpe-tables` rewrites it).
// The codebooks and the tables that define the bit streams must be the same in
// every encoder and decoder.
namespace melpe {

// ---- Fixed-point arithmetic ------------------------------------------------

// LOG[k] = floor(8192 * log10(k + 1)), Q13.
extern const uint16_t kLogTable[256];
// POW[k] = floor(2048 * 10^(k / 256)), Q11.
extern const uint16_t kPowTable[257];
// Decade scale for the integer parts -4..4 of fxPow10 (index = part + 4).
extern const int16_t kDecadeScale[9];
// Decade shift for the integer parts -4..-1 (index = part + 4).
extern const int16_t kDecadeShift[4];
// COS[k] = round(32768 * cos(k * pi / 256)) for k = 1..128, COS[0] = 32767.
extern const int16_t kCosTable[129];
// SIN[k] = COS[128 - k].
extern const int16_t kSinTable[129];

// ---- LPC analysis ----------------------------------------------------------

// 200-point Hamming window floor(32768 * (0.54 - 0.46 * cos(2 pi n / 199))):
// the LPC analysis window and the Fourier-magnitude residual window.
extern const int16_t kHammingWindow200[200];
// Autocorrelation lag window for lags 1..16 (index lag - 1), Q15.
extern const int16_t kLpcLagWindow[16];
// LSF root-search grid: kLsfRootGrid[k - 1][i - 1] = 32768 * cos(k * pi * i / 256)
// rounded and saturated at 32767, k = 1..5, i = 1..256.
extern const int16_t kLsfRootGrid[5][256];

// ---- Filters ---------------------------------------------------------------

// Second-order section coefficient sets, Q13: b0, b1, b2, (unread -8192), f1, f2.
// Input high-pass sections H1..H3.
extern const int16_t kHighPassSections[3][6];
// Band-pass sections of the five voicing bands (rows 3(b-1) .. 3(b-1)+2),
// row 15 unused, pitch low-pass rows 16..18.
extern const int16_t kFilterSections[19][6];
constexpr int kPitchLowPassRow = 16;
// Pulse dispersion filter h[0..64], Q15.
extern const int16_t kDispersionTaps[65];

// ---- FFT -------------------------------------------------------------------

// Twiddle pairs (c_k, s_k) ~ 32768 * (cos, sin)(2 pi k / 512), saturated.
extern const int16_t kFftTwiddles[256][2];
// The 120 pairs (i, r(i)) with i < r(i), r reversing eight bits, by increasing i.
extern const uint8_t kFftBitReversal[120][2];

// ---- Noise pre-processor ---------------------------------------------------

// Analysis and synthesis window, Q15.
extern const int16_t kNpWindow[256];
// Lag window of the initial noise estimate, lags 0..31, Q15.
extern const int16_t kNpLagWindow[32];

// ---- Bit-stream tables -----------------------------------------------------

// 2400 bit/s pitch codes: the (q+1)-th smallest 7-bit value with at least three
// bits set, for pitch index q = 0..98.
extern const uint8_t kPitchCodes2400[99];
// 1200 bit/s single-voiced-frame pitch codes for pitch index q = 0..98, by the
// voiced frame: 9-bit values with exactly five bits set (frame 1), four bits set
// (frame 2), and the 84 values with six bits set followed by the 15 smallest
// with seven (frame 3).
extern const int16_t kPitchCodes1200[3][99];
// 600 bit/s pitch levels: P_n[k] = round(2560 * 8^(k / (n - 1))) (Q7 periods)
// and F_n[k] = round(8000 * 64 * 128 / P_n[k]) (Hz in Q6), n = 64 and 32.
extern const int16_t kPitchPeriods64[64];
extern const int16_t kPitchFrequencies64[64];
extern const int16_t kPitchPeriods32[32];
extern const int16_t kPitchFrequencies32[32];

// ---- 2400 bit/s coder ------------------------------------------------------

// Transmitted bit k of a 2400 bit/s frame is parameter bit kBitOrder2400[k].
extern const uint8_t kBitOrder2400[54];
// LSF mean vector of the 2400 bit/s quantiser, Q15.
extern const int16_t kLsfMean2400[10];
// Four-stage LSF codebook (trained): offsets from the mean in units of four
// times Q15.
extern const int16_t kLsfCodebook2400Stage1[128][10];
extern const int16_t kLsfCodebook2400Stage2[64][10];
extern const int16_t kLsfCodebook2400Stage3[64][10];
extern const int16_t kLsfCodebook2400Stage4[64][10];
// Fourier magnitude codebook (trained), weighted magnitudes in Q13.
extern const int16_t kFourierCodebook[256][10];
// Fourier magnitude weights, Q14: applied before the codebook search (encoder)
// and to a voiced frame's decoded magnitudes (decoder); each is the other's
// reciprocal.
extern const int16_t kFourierWeightsEncoder[10];
extern const int16_t kFourierWeightsDecoder[10];
// 1200 bit/s 2-bit band-voicing code of each 4-bit band-pass voicing index, and
// back.
extern const int16_t kVoicingCode1200[16];
extern const int16_t kVoicingIndexFromCode1200[4];

// ---- 1200 bit/s coder (trained) -------------------------------------------

// One-stage LSF codebook of frames coded with one 9-bit index, Q15.
extern const int16_t kLsfOneStage1200[512][10];
// Frame MSVQ: absolute first stage, corrections after it, Q15.
extern const int16_t kLsfFrame1200Stage1[256][10];
extern const int16_t kLsfFrame1200Stage2[64][10];
extern const int16_t kLsfFrame1200Stage3[32][10];
extern const int16_t kLsfFrame1200Stage4[32][10];
// Joint residual of frames 0 and 1 in units of four times Q15.
extern const int16_t kLsfResidual1200Stage1[256][20];
extern const int16_t kLsfResidual1200Stage2[64][20];
extern const int16_t kLsfResidual1200Stage3[64][20];
extern const int16_t kLsfResidual1200Stage4[64][20];
// Interpolation weights (Q14): ten for frame 0, then ten for frame 1.
extern const int16_t kLsfInterpolation1200[16][20];
// Log-pitch triples (Q12) of superframes with two and three voiced frames.
extern const int16_t kPitchCodebook1200Two[512][3];
extern const int16_t kPitchCodebook1200Three[2048][3];
// Six gains (dB Q8) of a superframe, two per frame.
extern const int16_t kGainCodebook1200[1024][6];

// ---- 600 bit/s coder (trained) --------------------------------------------

// LSF sets of the frame pairs: means (Q15), stage 1 in four times Q15, later
// stages sixteen times. Class 0: 64/16/16/16 (flag 1 uses the first three);
// classes 1-5: rows 2 (class - 1) + flag of the means, and each class's block
// of rows in the stage tables (flag 0: 128/32/16, flag 1: 64/32/16).
extern const int16_t kLsf600Class0Mean[1][20];
extern const int16_t kLsf600Class0Stage1[64][20];
extern const int16_t kLsf600Class0Stage2[16][20];
extern const int16_t kLsf600Class0Stage3[16][20];
extern const int16_t kLsf600Class0Stage4[16][20];
extern const int16_t kLsf600VoicedMeans[10][20];
extern const int16_t kLsf600VoicedStage1Flag0[640][20];
extern const int16_t kLsf600VoicedStage2Flag0[160][20];
extern const int16_t kLsf600VoicedStage3Flag0[80][20];
extern const int16_t kLsf600VoicedStage1Flag1[320][20];
extern const int16_t kLsf600VoicedStage2Flag1[160][20];
extern const int16_t kLsf600VoicedStage3Flag1[80][20];
// Gain sets (eight gains, dB Q8): set 0 128 + 64, set 1 64 + 32, set 2 512.
extern const int16_t kGain600Set0Stage1[128][8];
extern const int16_t kGain600Set0Stage2[64][8];
extern const int16_t kGain600Set1Stage1[64][8];
extern const int16_t kGain600Set1Stage2[32][8];
extern const int16_t kGain600Set2[512][8];

}  // namespace melpe
