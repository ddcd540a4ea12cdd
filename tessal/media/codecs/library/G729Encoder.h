#pragma once

#include "tessal/media/codecs/IEncoder.h"

struct bcg729EncoderChannelContextStruct_struct;

// G.729 Annex A encoder (bcg729, voice-activity detection off): 8000 Hz mono,
// framing / 10 frames of 80 samples into 10 bytes each, back to back. The
// library keeps the speech history between payloads: one stream per start.
class G729Encoder : public IEncoder {
public:
    G729Encoder();
    ~G729Encoder() override;

    bool start() override;
    void stop() override;

    // A multiple of 20 stays; anything else becomes 20 with a warning.
    void setFramingMs(uint16_t ms) override;
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

private:
    bcg729EncoderChannelContextStruct_struct* _encoder = nullptr;  // owned; null before start and after stop
};
