#pragma once

#include "tessal/media/codecs/IEncoder.h"

struct OpusEncoder;

// Opus encoder: a voice codec at the engine's own sampling rate, mono, in the
// restricted low-delay application, at the constant bit rate that the codec
// name gives, one packet per framing interval (20 to 120 ms in steps of 20).
// RTP timestamps run at 48 units per millisecond. In a stereo engine start()
// adds the resampler that folds the input to mono.
//
// The library's frame duration is set at start only: a later setFramingMs()
// changes the samples per packet, not the library's setting.
class OpusCodecEncoder : public IEncoder {
public:
    explicit OpusCodecEncoder(int32_t bitRate);
    ~OpusCodecEncoder() override;

    bool start() override;
    void stop() override;

    // 20, 40, 60, 80, 100 or 120; anything else becomes 60 with a warning.
    void setFramingMs(uint16_t ms) override;
    // One packet of at most 2048 bytes (or the caller's capacity); an error of
    // the library drops every pending sample.
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return static_cast<int32_t>(_engineSamplingRate); }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

    int32_t getBitRate() const { return _bitRate; }
    int32_t getFrameDurationCode() const { return _frameDurationCode; }

private:
    OpusEncoder* _encoder = nullptr;  // owned; null before start and after stop
    int32_t _bitRate;
    int32_t _frameDurationCode = 5006;  // the library's code for 60 ms
};
