#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 2400 bit/s frame: 54 bits in 7 bytes. The packer writes the fields least
// significant bit first into a one-bit-per-entry parameter buffer (second gain
// 5, sync 1, first gain 3, pitch code 7, jitter 1, band-pass voicing 4, LSF
// stages 7/6/6/6, Fourier magnitudes 8) and sends parameter bit
// kBitOrder2400[k] as transmitted bit k, into byte k / 8 at bit k mod 8.
namespace melpe {

struct MelpeDecoderState;

// Runs the parity coder on q, toggles the sync bit and writes the 7 bytes.
// parameterBits is the 54-entry scratch buffer.
void packFrame2400(int16_t& syncBit, MelpeQuantIndices& q, uint8_t* parameterBits, uint8_t* bytes);

// Reads the 7 bytes into q and decodes the frame's parameters into p; an
// erased frame repeats previous with its first gain set to the previous second
// gain. Returns the erasure flag.
int16_t unpackFrame2400(MelpeDecoderState& st, const uint8_t* bytes, MelpeQuantIndices& q, MelpeFrameParams& p,
                        const MelpeFrameParams& previous);

}  // namespace melpe
