#pragma once

#include <cstdint>

// The MELPe speech coder: fixed point, 8000 Hz 16-bit mono speech at 2400
// (180 samples, 7 bytes per call), 1200 (540 samples, 11 bytes) and 600 bit/s
// (720 samples, 7 bytes). A plain library without state of its own: the caller
// allocates one encoder and one decoder state per stream, of the sizes the size
// functions report (any allocation aligned like operator new), initialises them
// and then calls the encoder once per block of samples and the decoder once per
// received block of bits. A state must not be used by two calls at once;
// distinct states are independent. Nothing here allocates, throws or logs.
namespace melpe {

void melpeGetEncoderStateSize(int32_t* size);

// Initialises (or restarts) an encoder state.
void melpeInitEncoder(void* state);

// Encodes one block of speech into bits. A bypass flag of 0 runs the noise
// pre-processor in place on speech; any other value leaves speech untouched. A
// rate other than 2400, 1200 or 600 writes nothing and leaves the state alone.
void melpeEncode(void* state, int16_t* speech, int32_t bypassNoisePreprocessor, int16_t rate, uint8_t* bits);

void melpeGetDecoderStateSize(int32_t* size);

// Initialises (or restarts) a decoder state.
void melpeInitDecoder(void* state);

// Decodes one block of bits into 180, 540 or 720 samples. The surplus of the
// previous call's last pitch period is copied first (at most sampleCount
// samples). A bypass flag of 0 runs the postfilter on every completed frame. A
// rate other than 2400, 1200 or 600 only copies that surplus.
void melpeDecode(void* state, int16_t* speech, int32_t bypassPostfilter, int32_t sampleCount, int16_t rate,
                 const uint8_t* bits);

}  // namespace melpe
