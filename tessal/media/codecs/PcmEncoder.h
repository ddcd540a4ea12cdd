#pragma once

#include "tessal/media/codecs/IEncoder.h"

// Raw PCM encoder: the engine-format samples as 16-bit little-endian values
// (interleaved when stereo), no header. Its native format is the engine's,
// so it never resamples. 20 ms framing by default, 8 RTP timestamp units per
// millisecond.
class PcmEncoder : public IEncoder {
public:
    PcmEncoder();
    ~PcmEncoder() override;

    bool start() override { return IEncoder::start(); }
    void stop() override {}

    // One payload of 2 x (engine samples of one framing) bytes.
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return static_cast<int32_t>(_engineSamplingRate); }
    int32_t getNativeChannels() override { return static_cast<int32_t>(_engineChannels); }
    double getTxDurationMs() override { return _framingMs; }
};
