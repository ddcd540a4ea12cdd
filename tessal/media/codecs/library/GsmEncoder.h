#pragma once

#include "tessal/media/codecs/IEncoder.h"

struct gsm_state;

// GSM 06.10 full-rate encoder (libgsm): 8000 Hz mono, 20 ms frames of 160
// samples into 33 bytes, framing / 20 frames back to back per payload.
class GsmEncoder : public IEncoder {
public:
    GsmEncoder();
    ~GsmEncoder() override;

    bool start() override;
    void stop() override;

    // A multiple of 20 stays; anything else silently becomes 20.
    void setFramingMs(uint16_t ms) override;
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

private:
    gsm_state* _gsm = nullptr;  // owned; null before start and after stop
};
