#pragma once

#include "tessal/media/codecs/IDecoder.h"

class IExternalCodecModule;

// Decoder of a codec that an external codec module supplies: one module
// instance, made at start with {"type":"decoder"}, decodes every payload
// straight into the caller's area within its capacity; its result is the
// wrapper's result. No resampling of its own.
//
// A null table entry is never called: without create or start, start fails;
// decode then gives 0.
class ExternalDecoder : public IDecoder {
public:
    // The module is not owned and outlives the wrapper.
    explicit ExternalDecoder(IExternalCodecModule* module);
    ~ExternalDecoder() override;

    bool start() override;
    void stop() override;
    void reset() override;

    int32_t decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) override;

    int32_t getNativeSamplingRate() override;
    int32_t getNativeChannels() override;

    bool hasInstance() const { return _instance != nullptr; }

private:
    void destroyInstance();

    IExternalCodecModule* _module;  // not owned
    void* _instance = nullptr;      // the module's handle; owned
};
