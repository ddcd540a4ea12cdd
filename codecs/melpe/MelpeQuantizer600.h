#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 600 bit/s voicing and pitch quantisers of a superframe (four frames).
namespace melpe {

struct MelpeEncoderState;

// Snaps each frame's band flags to one of 00000, 10000, 11100, 11111 and
// codes the four with the nearest entry of the voicing codebook (weighted by
// band); the frames' strengths become that entry's (16384 or 0) and its index
// goes to q.
void quantizeVoicing600(MelpeEncoderState& st, MelpeFrameParams* frames, MelpeQuantIndices& q);
// The binarised and snapped flags of one frame's strengths (five flags).
void snapVoicingFlags600(const int16_t* strengths, int16_t* flags);
// Codes the pitch by q's mode: nothing in mode 0, a 6-bit level in mode 1, a
// 5-bit level with position and hold in modes 2-5 (the pitch shape whose
// frequencies come nearest the frames'); updates the frequency memory.
void quantizePitch600(MelpeEncoderState& st, const MelpeFrameParams* frames, MelpeQuantIndices& q);

}  // namespace melpe
