#pragma once

#include <string>

#include "tessal/media/codecs/IEncoder.h"

// G.711 encoder: 8000 Hz mono, one byte per native sample, 20 ms framing by
// default, 8 RTP timestamp units per millisecond. No codec state; in an
// engine that does not run at 8000 Hz mono, start() adds the resampler.
class G711Encoder : public IEncoder {
public:
    enum Law_t : int32_t { lawUlaw = 0, lawAlaw = 1 };

    // 1 A-law, anything else mu-law.
    explicit G711Encoder(int32_t law);
    ~G711Encoder() override;

    bool start() override;
    void stop() override {}

    // One payload of (framing / 10) x 80 bytes standing for as many native
    // samples. When the resampler does not produce exactly that count the
    // payload is abandoned (its engine samples consumed, 0 returned).
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

private:
    void (*_convert)(int32_t, const int16_t*, uint8_t*);
    std::string _tag;  // "G711alawEncoder" or "G711ulawEncoder"
};
