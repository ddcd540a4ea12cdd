#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeEncoderState.h"

// Pitch candidates of each 90-sample half frame at 1200 and 600 bit/s: the new
// samples are low-passed, whitened by a second-order inverse filter and
// searched for normalised-correlation peaks at lags 20..147; the strongest
// peaks, with a penalty for lags near multiples of a shorter one, form a list
// of 8 (1200) or 10 (600) candidates. The two rates keep separate buffers.
namespace melpe {

// Runs the search on the 1200 bit/s buffers; list is 8 lags then 8 strengths.
void analyzeHalfFramePitch1200(MelpeEncoderState& st, const int16_t* x, int16_t* list, HalfFrameRecord& record);
// The same on the 600 bit/s buffers with 10 candidates.
void analyzeHalfFramePitch600(MelpeEncoderState& st, const int16_t* x, int16_t* list, HalfFrameRecord& record);

// Advances the whitened buffer by the newest 90 low-passed samples.
void whitenHalfFrame(int16_t* whitened, const int16_t* lowPassed);

// The lag-1 and lag-2 autocorrelations of the low-passed buffer, shifted left by
// leftShift and right by rightShift and rounded to their upper 16 bits.
void autocorrLags12(const int16_t* lowPassed, int16_t& r1, int16_t& r2, int leftShift, int rightShift);

// Cross-correlations (64-bit) of the 73-sample window pairs of lags 146 .. 20.
void correlateLags128(const int16_t* z, int64_t* out);

// Step 6: every entry j loses 0.2 of entry i's strength (not below 0) when its
// lag lies within 8% of a multiple of the lag of an earlier entry i.
void penalizeMultipleLags(const int16_t* lags, int16_t* strengths, int count);

// Steps 3-6 of the search on the whitened buffer.
void findPitchCandidates8(const int16_t* whitened, int16_t* list, HalfFrameRecord& record);
void findPitchCandidates10(const int16_t* whitened, int16_t* list, HalfFrameRecord& record);

}  // namespace melpe
