#pragma once

#include <cstdint>

// Two measurements of the frame analysis used for the band-pass voicing
// decision: the smoothed time envelope of a band-pass signal (so that the
// upper bands' periodicity can be measured on their envelopes) and the
// peakiness of the LPC residual (RMS over mean absolute value).
namespace melpe {

// Replaces the 321 samples at x by their envelope: full-wave rectification,
// then a filter with a zero at DC and a pole pair near 150 Hz. x[-2] and x[-1]
// hold the filter's two previous outputs; previousInput is the sample before
// the block.
void computeBandEnvelope(int16_t* x, int16_t previousInput);

// Peakiness of 160 residual samples, Q12 (4096 = 1.0), 0..32767.
int16_t computePeakiness(const int16_t* residual);

}  // namespace melpe
