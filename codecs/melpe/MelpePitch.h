#pragma once

#include <cstdint>

// Frame pitch analysis: the integer pitch of the low-passed speech, the
// fractional refinement with its normalised correlation, the pitch-doubling
// check, the final pitch from the low-passed residual (or the speech), and the
// running average pitch. Pitches are periods in Q7 (samples * 128); lags run
// from 20 to 160. Buffers are 321 samples addressed from their centre, -160..160;
// correlations are Q14 (16384 = 1.0).
namespace melpe {

struct MelpeEncoderState;
struct BiquadMemory;

// Runs the three pitch low-pass sections over a 321-sample buffer in place so
// that their memories advance by exactly the first 180 samples; the 141
// samples after them are filtered from a throw-away copy of the memories.
void pitchLowPass321(int16_t* buffer, BiquadMemory* memories);

// Normalises the 321-sample buffer in place; returns the applied right shift
// (negative: left shift).
int16_t normalizePitchBuffer(int16_t* buffer);

// Best integer lag 40..160 over 160-sample centred windows; 40 when no lag
// correlates positively.
int16_t estimateIntegerPitch(const int16_t* centre);

// Best integer lag from highest down to lowest over centred windows of the
// given length (the lowest when none correlates positively); writes its
// correlation.
int16_t searchPitchLag(const int16_t* centre, int16_t& corr, int16_t lowest, int16_t highest, int16_t length);

// Fractional pitch near pitch (searched over +-range integer lags first when
// range > 0); writes its correlation.
int16_t refineFractionalPitch(const int16_t* centre, int16_t& corr, int16_t pitch, int16_t range);

// Replaces the pitch by a sub-multiple that still correlates above
// (factor * correlation) / 128. corr is the result correlation.
int16_t checkPitchDoubling(const int16_t* centre, int16_t& corr, int16_t pitch, int16_t factor);

// The frame's final pitch from the residual (and, failing that, the speech)
// around their centres; the average pitch when the correlation stays below 0.55.
int16_t estimateFinalPitch(MelpeEncoderState& st, const int16_t* speechCentre, const int16_t* residualCentre,
                           int16_t pitch, int16_t averagePitch, int16_t& corr);

// Updates the three-pitch history with the pitch (strength above 0.8) or decays
// it towards 50 samples; returns the median.
int16_t updatePitchAverage(MelpeEncoderState& st, int16_t pitch, int16_t strength);

}  // namespace melpe
