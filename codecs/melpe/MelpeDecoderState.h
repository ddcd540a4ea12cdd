#pragma once

#include <cstdint>

#include "codecs/melpe/MelpeTypes.h"

// The decoder's caller-owned state: the previous frame's parameters, the
// parameter decoders' memories and the synthesis state. A plain block of memory
// of melpeGetDecoderStateSize() bytes, one per stream.
namespace melpe {

struct MelpeDecoderState {
    MelpeFrameParams previous;   // the last synthesised frame's parameters
    MelpeFrameParams frames[4];  // the current call's frames
    MelpeQuantIndices indices;
    uint8_t channelBits[81];  // one bit per entry
    int16_t erasure;          // of the last 2400 or 1200 bit/s decode

    // 2400 bit/s gain decoder.
    int16_t previousGain2400;  // the last decoded second gain, dB Q8
    int16_t gainRepeat;        // set by a frame that met the jump condition
};

// The initial values of the previous-frame record.
void initPreviousFrame(MelpeFrameParams& p);

}  // namespace melpe
