#pragma once

#include "tessal/media/codecs/IEncoder.h"
#include "tessal/media/codecs/WirelineBitPacker.h"

struct CODEC2;

// Codec2 encoder at one of its low rates (3200, 2400, 1600, 1400, 1300, 1200,
// 700 and 450 bit/s; any other rate runs the 2400 bit/s mode with a frame time
// of 1 ms). A payload packs the block count's frames bit after bit, most
// significant bit first, zero bits only after the last frame; the framing is
// fixed at start to frame time x block count. 8000 Hz mono only: in an engine
// of another format it produces nothing and drops what is pending.
class Codec2Encoder : public IEncoder {
public:
    explicit Codec2Encoder(int32_t bitRate);
    ~Codec2Encoder() override;

    bool start() override;
    void stop() override;

    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

    int32_t getSamplesPerFrame() const { return _samplesPerFrame; }
    int32_t getBitsPerFrame() const { return _bitsPerFrame; }

    // The library mode and frame time in milliseconds of a bit rate.
    static int32_t modeForBitRate(int32_t bitRate);
    static int32_t frameTimeMsForBitRate(int32_t bitRate);

private:
    CODEC2* _codec = nullptr;  // owned; null before start and after stop
    int32_t _bitRate;
    int32_t _samplesPerFrame = 0;
    int32_t _bitsPerFrame = 0;
    uint8_t _frame[8] = {};  // one encoded frame as the library writes it
    WirelineBitPacker _packer;
};
