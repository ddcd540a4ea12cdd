#pragma once

#include <cstdint>
#include <memory>

#include "tessal/media/codecs/IEncoder.h"

// MELPe encoder over the system's own vocoder at 2400, 1200 or 600 bit/s. A
// payload carries `blockCount` whole vocoder calls back to back (7, 11 or 7
// bytes each); the framing follows from the block count at start. The noise
// pre-processor always runs. Any other rate makes start fail.
class MelpeEncoder : public IEncoder {
public:
    explicit MelpeEncoder(int32_t bitRate);
    ~MelpeEncoder() override;

    bool start() override;
    void stop() override;

    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    // Block count x the call time of the rate.
    double getTxDurationMs() override;

    int32_t getBitRate() const { return _bitRate; }

    // Per-call figures of a rate: call time (ms), 8000 Hz samples and bytes;
    // 0 for a rate the vocoder does not run.
    static double callTimeMs(int32_t bitRate);
    static int32_t samplesPerCall(int32_t bitRate);
    static int32_t bytesPerCall(int32_t bitRate);
    // Whether the vocoder codes this rate (2400, 1200 and 600 bit/s).
    static bool vocoderRuns(int32_t bitRate);

private:
    std::unique_ptr<uint8_t[]> _state;  // the vocoder's encoder state; null before start and after stop
    int32_t _bitRate;
};
