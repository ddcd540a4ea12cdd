#pragma once

#include "tessal/media/codecs/IEncoder.h"

class IExternalCodecModule;

// Encoder of a codec that an external codec module supplies. It owns one
// module instance, made at start with {"type":"encoder"}, and forwards
// samples and payloads to it unchanged: no framing, buffering or resampling of
// its own, so the pending samples of IEncoder stay empty. The framing is
// passed to the instance at start only.
//
// A table entry the module left null is never called: without create, start
// or set framing, start fails; the other forwards give 0 or do nothing. After
// a failed start nothing reaches the module.
class ExternalEncoder : public IEncoder {
public:
    // The module is not owned and outlives the wrapper.
    explicit ExternalEncoder(IExternalCodecModule* module);
    ~ExternalEncoder() override;

    bool start() override;
    void stop() override;
    // Resets the instance, then empties the pending samples.
    void reset() override;

    void addSamples(const int16_t* samples, size_t count, bool voiceActive) override;
    // The module's payload length; its samples count goes to *samples.
    uint64_t encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) override;

    int32_t getNativeSamplingRate() override;
    int32_t getNativeChannels() override;
    // 0.0: the bridge transmitter then paces by its smoothing interval.
    double getTxDurationMs() override { return 0.0; }

    bool hasInstance() const { return _instance != nullptr; }

private:
    void destroyInstance();

    IExternalCodecModule* _module;  // not owned
    void* _instance = nullptr;      // the module's handle; owned
};
