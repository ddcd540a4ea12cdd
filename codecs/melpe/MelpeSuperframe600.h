#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The 600 bit/s superframe: four frames (two pairs) in 54 bits (7 bytes). A
// 5-bit index into the 32-entry voicing codebook comes first; the voicing
// pattern gives each pair a class, the superframe a mode (0-5), and the mode
// the pitch fields, the LSF and gain stage widths and the order (R_mode) in
// which the 54 bits are sent. Fields are written most significant bit first;
// bytes are filled most significant bit first, the last byte's two low bits 0.
namespace melpe {

struct MelpeDecoderState;

// Entry v of the voicing codebook: frame k (0..3), band b (0..4), 1 = voiced.
int16_t voicingFlag600(int16_t v, int k, int b);
// The superframe mode of two pair classes.
int16_t mode600(int16_t classA, int16_t classB);
// The permutation of a mode: transmitted bit k is parameter bit R[k].
const uint8_t* bitOrder600(int16_t mode);

// From the four frames' band flags (frame 0 band 0 first, non-zero = voiced):
// both classes, the mode, both allocation flags, the gain fields and both
// pairs' LSF stage counts and widths.
void voicingModesFromFlags600(const int16_t* flags, MelpeQuantIndices& q);
// The encoder's form: the flags are the frames' quantised band strengths.
void selectVoicingModes600(const MelpeFrameParams* frames, MelpeQuantIndices& q);
// The decoder's form: the flags of the received voicing index, also copied to
// the decoder state.
void decodeVoicingModes600(MelpeDecoderState& st, MelpeQuantIndices& q);

// Field cells, one bit per byte, most significant bit first; return the next
// free cell.
uint8_t* writeBitsMsbFirst(int16_t value, int width, uint8_t* cells);
const uint8_t* readBitsMsbFirst(int width, const uint8_t* cells, int16_t& value);
// 54 cells into 7 bytes and back, most significant bit first.
void bitsToBytes(const uint8_t* cells, uint8_t* bytes);
void bytesToBits(const uint8_t* bytes, uint8_t* cells);

// Writes the 7 bytes of q (its voicing index, mode, pitch, LSF and gain
// fields); a mode outside 0..5 writes nothing.
void packSuperframe600(const MelpeQuantIndices& q, uint8_t* bytes);
// Reads the fields of 7 bytes into q (the modes from the voicing index) and
// sets the four frames' band voicing, unvoiced flags and pitch.
void unpackSuperframe600(MelpeDecoderState& st, const uint8_t* bytes, MelpeQuantIndices& q, MelpeFrameParams* frames);

// The eight pitch shapes over four frames (frequencies, Hz Q6) for target a,
// memory m, hold h and position s.
void pitchTrajectory600(int16_t h, int16_t s, int16_t a, int16_t m, int16_t* t);
// Nearest level of F_32 to a frequency (the lower index on ties).
int16_t nearestFrequencyLevel32(int16_t frequency);
// LSFs of both pairs, the eight gains and the pitch of the four frames.
void decodeParameters600(MelpeDecoderState& st, MelpeQuantIndices& q, MelpeFrameParams* frames);
// The four frames' periods from the pitch fields and the decoder's memories.
void decodePitch600(MelpeDecoderState& st, const MelpeQuantIndices& q, MelpeFrameParams* frames);

}  // namespace melpe
