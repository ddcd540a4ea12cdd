#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeEncoderState.h"

// The 1200 bit/s superframe smoothing: after the three frames' analysis and
// before any quantiser, it corrects pitch errors with the half-frame candidate
// tracks and the energy contour, smooths the band voicing across frames, and
// keeps the noise and speech levels of the half-frame classifier. Frame k
// (1..3) belongs to half frame 2k; records 0-2 are the previous superframe's
// last three.
namespace melpe {

void smoothSuperframe1200(MelpeEncoderState& st, MelpeFrameParams* frames);

// Energy drop and rise around half frame k (k - 2 .. k + 2 of records).
int16_t isEnergyDrop(const HalfFrameRecord* records, int k);
int16_t isEnergyRise(const HalfFrameRecord* records, int k);

}  // namespace melpe
