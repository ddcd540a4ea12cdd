#pragma once

#include <cstdint>
#include <memory>

#include "tessal/media/codecs/IDecoder.h"

// MELPe decoder over the system's own vocoder: decodes every whole vocoder
// call of a payload whose output fits the caller's capacity (lastStatus 1
// when some did not); bytes after the last whole call are ignored. The
// postfilter always runs.
class MelpeDecoder : public IDecoder {
public:
    explicit MelpeDecoder(int32_t bitRate);
    ~MelpeDecoder() override;

    bool start() override;
    void stop() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

    int32_t getBitRate() const { return _bitRate; }

private:
    std::unique_ptr<uint8_t[]> _state;  // the vocoder's decoder state; null before start and after stop
    int32_t _bitRate;
};
