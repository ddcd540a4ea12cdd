#pragma once

#include "tessal/media/codecs/CVSDState.h"
#include "tessal/media/codecs/IDecoder.h"

// CVSD decoder: 8 samples per payload byte, each the integrator's estimate
// clipped to 16 bits and truncated toward zero; as many whole bytes as fit
// the caller's capacity (lastStatus 1 when some did not). The state lives from
// construction to destruction, across start and stop.
class CVSDDecoder : public IDecoder {
public:
    CVSDDecoder() = default;
    ~CVSDDecoder() override;

    bool start() override;
    void stop() override {}

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

    const CVSDState& state() const { return _state; }

private:
    CVSDState _state;
};
