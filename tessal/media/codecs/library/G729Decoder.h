#pragma once

#include "tessal/media/codecs/IDecoder.h"

struct bcg729DecoderChannelContextStruct_struct;

// G.729 Annex A decoder (bcg729): every whole 10-byte frame of a payload into
// 80 samples, as many as fit the caller's capacity; fewer than 10 trailing
// bytes are ignored.
class G729Decoder : public IDecoder {
public:
    G729Decoder() = default;
    ~G729Decoder() override;

    bool start() override;
    void stop() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

private:
    bcg729DecoderChannelContextStruct_struct* _decoder = nullptr;  // owned; null before start and after stop
};
