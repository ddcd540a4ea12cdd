#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 1200 bit/s superframe: three frames in 81 bits (11 bytes), written
// without interleaving, least significant bit first: sync bit, mode code M and
// its parity, a 9-bit pitch field, 42 bits of LSF fields laid out by the
// voicing pattern, a 10-bit gain index, six bits of band-voicing and pattern
// codes, the Fourier index and the aperiodic bit. The reader decides the
// pattern (recovering it after bit errors where it can), conceals erased
// superframes and smooths doubtful ones.
namespace melpe {

struct MelpeDecoderState;

// Composes the mode, pitch and band fields from q (its unvoiced flags, pitch
// index, per-frame band codes), runs the parity coder, toggles the sync bit
// and writes the 11 bytes. parameterBits is the 81-entry scratch buffer.
void packSuperframe1200(int16_t& syncBit, MelpeQuantIndices& q, uint8_t* parameterBits, uint8_t* bytes);

// Reads the 11 bytes into q and the three frames; previous is the previous
// frame's record. Returns 1 when the superframe is erased.
int16_t unpackSuperframe1200(MelpeDecoderState& st, MelpeQuantIndices& q, MelpeFrameParams* frames,
                             const MelpeFrameParams& previous, const uint8_t* bytes);

// The reader's initial memories.
void initReader1200(MelpeDecoderState& st);

}  // namespace melpe
