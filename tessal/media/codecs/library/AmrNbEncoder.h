#pragma once

#include "tessal/media/codecs/IEncoder.h"

// AMR narrowband encoder (opencore-amr): 8000 Hz mono, one 20 ms frame per
// payload: the byte 0xF0 (no mode request), then the frame in the storage
// format (table-of-contents byte, speech bits padded to a byte) in one of
// modes 0..7 (4750 to 12200 bit/s). The option switches DTX on.
class AmrNbEncoder : public IEncoder {
public:
    AmrNbEncoder(int32_t option, int32_t mode);
    ~AmrNbEncoder() override;

    bool start() override;
    void stop() override;

    // Always 20, whatever is asked.
    void setFramingMs(uint16_t ms) override;
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override { return 8000; }
    int32_t getNativeChannels() override { return 1; }
    double getTxDurationMs() override { return _framingMs; }

    int32_t getMode() const { return _mode; }

private:
    void* _encoder = nullptr;  // owned; null before start and after stop
    int32_t _mode;
    int32_t _dtx;
};
