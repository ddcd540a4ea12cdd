#pragma once

#include <speex/speex_bits.h>

#include "tessal/media/codecs/IDecoder.h"

// Speex narrowband decoder with perceptual enhancement: every frame of a
// payload's bit stream into 160 samples, until the stream ends, a frame is
// corrupt, or the next frame would not fit the caller's capacity (lastStatus
// 1).
class SpeexNbDecoder : public IDecoder {
public:
    SpeexNbDecoder() = default;
    ~SpeexNbDecoder() override;

    bool start() override;
    void stop() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

private:
    void* _decoder = nullptr;  // owned; null before start and after stop
    SpeexBits _bits{};         // initialised while _decoder exists
};
