#pragma once

#include "tessal/media/codecs/CVSDState.h"
#include "tessal/media/codecs/IEncoder.h"

// CVSD encoder: one bit per 8000 Hz sample (8000 bit/s), packed most
// significant bit first, sample 0 in bit 7 of byte 0; a 20 ms payload is 20
// bytes. The state lives from construction to destruction: start and stop
// neither create nor reset it, so one encoder serves one stream.
class CVSDEncoder : public IEncoder {
public:
    static constexpr float kInputFilter = 0.995f;

    CVSDEncoder();
    ~CVSDEncoder() override;

    bool start() override;
    void stop() override {}

    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

    const CVSDState& state() const { return _state; }

private:
    CVSDState _state;
    float _previousInput = 0.0f;
};
