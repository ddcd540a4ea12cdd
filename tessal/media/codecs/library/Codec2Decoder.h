#pragma once

#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/WirelineBitUnpacker.h"

struct CODEC2;

// Codec2 decoder: unpacks every whole frame of a payload (bits most
// significant first, trailing bits of less than a frame ignored) and decodes
// as many as fit the caller's capacity (lastStatus 1 when some did not).
class Codec2Decoder : public IDecoder {
public:
    explicit Codec2Decoder(int32_t bitRate);
    ~Codec2Decoder() override;

    bool start() override;
    void stop() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

    int32_t getSamplesPerFrame() const { return _samplesPerFrame; }
    int32_t getBitsPerFrame() const { return _bitsPerFrame; }

private:
    CODEC2* _codec = nullptr;  // owned; null before start and after stop
    int32_t _bitRate;
    int32_t _samplesPerFrame = 0;
    int32_t _bitsPerFrame = 0;
    int32_t _bytesPerFrame = 0;
    uint8_t _frame[8] = {};
    WirelineBitUnpacker _unpacker;
};
