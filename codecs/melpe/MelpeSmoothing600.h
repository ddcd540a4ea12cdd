#pragma once

#include "codecs/melpe/MelpeEncoderState.h"

// The 600 bit/s superframe smoothing: after the four frames' analysis and
// before the 600 bit/s quantisers, it corrects the pitches with the half-frame
// candidate tracks and the energy contour (the per-frame forms of the 1200
// bit/s smoothing) and keeps this rate's noise and speech levels. Frame k
// (1..4) belongs to half frame 2k; records 0-2 are the previous superframe's
// last three. Band voicing is left as analysed.
namespace melpe {

void smoothSuperframe600(MelpeEncoderState& st, MelpeFrameParams* frames);

}  // namespace melpe
