#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeEncoderState.h"

// The half-frame classifier of the 1200 and 600 bit/s encoders: four features
// of a 90-sample half frame (energy, zero-crossing rate, peakiness, low-band
// pitch correlation), two band energies from the frame's autocorrelation and a
// fixed decision tree give the class voiced, unvoiced or silence.
namespace melpe {

// Classifies the 90 samples at s (reading s[-65] .. s[154] for the low band)
// into record, whose candidate correlation and lag are already set and whose
// predecessor (record[-1]) belongs to the previous half frame. r holds the
// frame's 17 order-16 autocorrelation values; levels are the rate's background
// levels (the noise level is lowered here when too close to the speech level).
void classifyHalfFrame(MelpeEncoderState& st, const int16_t* s, HalfFrameRecord* record, const int16_t* r,
                       BackgroundLevels& levels);

// Largest normalised correlation (Q15) of the 220-sample low band at the lags
// lag - 5 .. lag + 5 (within 20..147).
int16_t maxPitchCorrelation(const int16_t* lowBand, int16_t lag);

}  // namespace melpe
