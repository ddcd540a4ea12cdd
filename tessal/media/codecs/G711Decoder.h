#pragma once

#include <string>

#include "tessal/media/codecs/IDecoder.h"

// G.711 decoder: one 8000 Hz mono sample per payload byte; in an engine that
// does not run at 8000 Hz mono the samples are resampled in place. No codec
// state.
class G711Decoder : public IDecoder {
public:
    // 1 A-law, anything else mu-law.
    explicit G711Decoder(int32_t law);
    ~G711Decoder() override;

    bool start() override;
    void stop() override {}

    // Decodes as many bytes as fit the capacity (after resampling); a longer
    // payload is cut and lastStatus is 1.
    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

private:
    std::string _tag;  // "G711alawDecoder" or "G711ulawDecoder"
    void (*_convert)(int32_t, const uint8_t*, int16_t*);
};
