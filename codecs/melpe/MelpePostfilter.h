#pragma once

#include <cstdint>

// The decoder's postfilter: a pole-zero formant filter built from the frame's
// LSFs (interpolated over four 45-sample subframes), a spectral-tilt
// correction when the spectrum is peaky, a smooth gain normalisation, a fixed
// attenuation and two fixed second-order sections.
namespace melpe {

struct MelpeDecoderState;

// Filters one 180-sample frame in place. The first call after the decoder's
// initialisation fixes the rate's filter factors for the decoder's lifetime.
void postFilter(MelpeDecoderState& st, int16_t* samples, const int16_t* previousLsf, const int16_t* currentLsf,
                int16_t rate);

// Product of (1 - k_i^2) over the ten reflection coefficients (Q15), the first
// factor scaled once more by 32767/32768; the tilt correction applies at or
// below 9830.
int16_t postFilterPeakiness(const int16_t* k);

}  // namespace melpe
