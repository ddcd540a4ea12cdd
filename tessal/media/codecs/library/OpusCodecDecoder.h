#pragma once

#include "tessal/media/codecs/IDecoder.h"

struct OpusDecoder;

// Opus decoder at the engine's sampling rate, mono (a stereo engine gets the
// resampler that duplicates the channel). The only decoder that conceals a
// lost packet: decodePlc() makes one packet of the duration last decoded.
//
// A packet is decoded only when it fits the caller's capacity as a whole
// (per engine channel); a packet that does not, or that the library rejects,
// gives 0 with lastStatus 1.
class OpusCodecDecoder : public IDecoder {
public:
    OpusCodecDecoder() = default;
    ~OpusCodecDecoder() override;

    bool start() override;
    void stop() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;
    bool supportsPlc() override { return true; }
    // 0 before the first decoded packet, after stop, and when the concealment
    // frame would not fit the capacity (with a warning).
    int32_t decodePlc(int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return static_cast<int32_t>(_engineSamplingRate); }
    int32_t getNativeChannels() override { return 1; }

    int32_t getLastFrameSamples() const { return _lastFrameSamples; }

private:
    OpusDecoder* _decoder = nullptr;  // owned; null before start and after stop
    int32_t _lastFrameSamples = 0;    // native samples of the last decoded packet
};
