#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// Parity protection of unvoiced frames. An unvoiced 2400 bit/s frame (and an
// all-unvoiced 1200 bit/s superframe) has no use for its band-pass voicing,
// Fourier magnitude and jitter fields; the encoder fills them with Hamming
// parity bits of the most important indices, and the decoder corrects single
// bit errors with them, declares an erasure when a block cannot be corrected
// and (at 1200 bit/s) marks unreliable LSF indices.
namespace melpe {

// Replaces the pitch index by its 7-bit code (0 for an unvoiced frame) and, for
// an unvoiced frame, writes the parity bits.
void encodeFec2400(MelpeQuantIndices& q);

// Decodes the received 7-bit pitch code into the pitch index and unvoiced flag
// and corrects an unvoiced frame; returns 1 for an erasure, else erasure.
int16_t decodeFec2400(MelpeQuantIndices& q, int16_t erasure);

// For an all-unvoiced superframe: the parity bits of the gain index and the LSF
// check fields L2, L6, L10.
void encodeFec1200(MelpeQuantIndices& q);

// For an all-unvoiced superframe: corrects the gain index and sets the three
// frames' LSF-unreliable flags; returns 1 when a gain block cannot be
// corrected. Any other superframe is left alone and erasure is returned.
int16_t decodeFec1200(MelpeQuantIndices& q, int16_t erasure, int16_t* unreliable);

// The 7-bit code of a 2400 bit/s pitch index (0..98), and the decoder's value of
// a received code: 0 unvoiced (at most one bit set), 1 erasure (two bits set),
// else the index plus 2.
int16_t pitchCode2400(int16_t index);
int16_t pitchCodeValue2400(int16_t code);

}  // namespace melpe
