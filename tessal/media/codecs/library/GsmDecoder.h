#pragma once

#include "tessal/media/codecs/IDecoder.h"

struct gsm_state;

// GSM 06.10 full-rate decoder (libgsm): every whole 33-byte frame of a payload
// into 160 samples, as many frames as fit the caller's capacity; fewer than 33
// trailing bytes are ignored.
class GsmDecoder : public IDecoder {
public:
    GsmDecoder() = default;
    ~GsmDecoder() override;

    bool start() override;
    void stop() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

private:
    gsm_state* _gsm = nullptr;  // owned; null before start and after stop
};
