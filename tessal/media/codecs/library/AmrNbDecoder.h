#pragma once

#include "tessal/media/codecs/IDecoder.h"

// AMR narrowband decoder (opencore-amr): the first frame of a payload (after
// an optional leading 0xF0) into 160 samples. The frame is decoded only when
// the payload holds all the bytes its table-of-contents byte announces and
// its 160 samples fit the caller's capacity; otherwise 0 with lastStatus 1.
class AmrNbDecoder : public IDecoder {
public:
    AmrNbDecoder() = default;
    ~AmrNbDecoder() override;

    bool start() override;
    void stop() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }

    // Bytes of a storage-format frame, table-of-contents byte included, for
    // that byte.
    static size_t storageFrameBytes(uint8_t tableOfContents);

private:
    void* _decoder = nullptr;  // owned; null before start and after stop
};
