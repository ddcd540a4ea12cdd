#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// Pitch-synchronous synthesis of one frame: one pitch period at a time, every
// parameter interpolated between the previous and the current frame at the
// period's start, until the frame's 180 samples are covered; the period that
// crosses the frame end is finished and its surplus kept for the next frame.
// Each completed frame is postfiltered unless bypassed. The decoder's
// background-noise estimate lowers gains near the noise floor and sets the
// strength of the spectral enhancement.
namespace melpe {

struct MelpeDecoderState;

// Writes the frame from the decoder's period start onward (the samples before
// it are the previous frame's surplus, copied by the caller); p is updated with
// the fix-ups, lowered gains and stabilised LSFs and becomes the previous frame.
void synthesizeFrame(MelpeDecoderState& st, MelpeFrameParams& p, int16_t* out, int32_t bypassPostfilter, int16_t rate);

// Steps 1-2 of a period starting at s: the position factor J, the interpolated
// gain G and the interpolation factor F (by position, or by gain when the
// second gain moved by more than 6 dB).
void synthesisInterpolation(int16_t s, const int16_t* gains, int16_t previousGain2, int16_t& J, int16_t& G, int16_t& F);

// The gain clamped to [estimate - 35, estimate + 9], then to [2560, 20480].
int16_t updateNoiseEstimate(int16_t gain, int16_t estimate);

// The gain lowered by up to 6 dB, the more the closer it is to the noise.
int16_t attenuateGain(int16_t gain, int16_t estimate);

// y0 at or below x0, y1 at or above x1, linear in between.
int16_t piecewiseLinear(int16_t x, int16_t x0, int16_t x1, int16_t y0, int16_t y1);

// Scales n samples to the amplitude 10^(target / 4096) (RMS), ramping the first
// nine from the previous scale.
void scaleToGain(MelpeDecoderState& st, int16_t* samples, int16_t target, int16_t n);

}  // namespace melpe
