#pragma once

#include "tessal/media/codecs/IDecoder.h"

// Raw PCM decoder: the payload's bytes are the engine-format samples; a
// trailing odd byte is copied but not counted.
class PcmDecoder : public IDecoder {
public:
    PcmDecoder();
    ~PcmDecoder() override;

    bool start() override { return IDecoder::start(); }
    void stop() override {}

    // Copies as many bytes as fit 2 x outputCapacity; a longer payload is cut
    // and lastStatus is 1.
    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return static_cast<int32_t>(_engineSamplingRate); }
    int32_t getNativeChannels() override { return static_cast<int32_t>(_engineChannels); }
};
