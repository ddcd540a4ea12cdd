#pragma once

#include <speex/speex_bits.h>

#include "tessal/media/codecs/IEncoder.h"

// Speex narrowband encoder: 8000 Hz mono, framing / 20 frames of 160 samples
// encoded into one Speex bit stream per payload of at most 512 bytes, at the
// bit rate that the codec name gives; the option is the DTX setting. The
// library keeps the speech history between payloads: one stream per start.
class SpeexNbEncoder : public IEncoder {
public:
    SpeexNbEncoder(uint8_t option, uint8_t vbr, int32_t bitRate);
    ~SpeexNbEncoder() override;

    bool start() override;
    void stop() override;

    // A multiple of 20 stays; anything else silently becomes 20.
    void setFramingMs(uint16_t ms) override;
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

private:
    void* _encoder = nullptr;  // owned; null before start and after stop
    SpeexBits _bits{};         // initialised while _encoder exists
    int32_t _bitRate;
    uint8_t _vbr;
    uint8_t _dtx;
};
