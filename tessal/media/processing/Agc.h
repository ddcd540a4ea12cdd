#pragma once

// Automatic gain control over the legacy gain control of
// libwebrtc_audio_processing (WebRtcLegacyApi.h). One instance per audio
// entity, one library instance per channel; the engine runs it in mode 2
// (adaptive digital) at its internal rate and channel count.
//
// Samples are queued and levelled in whole frames of 10 ms at 8000 Hz (80
// samples) and 160 samples per channel at the other rates; a rest that does
// not fill a frame waits for the next block, so output lags input by up to one
// frame. Stereo is interleaved; each channel is levelled on its own.
//
// No lock: used only from its entity's processing path (engineMainQ).

#include <cstddef>
#include <cstdint>

#include "common/base/SmartBuffer.h"

namespace AudioUtils {

class Agc {
public:
    Agc() = default;
    Agc(const Agc&) = delete;
    Agc& operator=(const Agc&) = delete;
    ~Agc();

    // Drops any earlier instances and queued samples, then creates, initialises
    // (minLevel, maxLevel, mode, rate) and configures (targetLevelDb below full
    // scale, compressionGainDb, limiter) one library instance per channel.
    // False when the library refuses any step, when channels is not 1 or 2,
    // or when the library would refuse every frame at this rate (it levels
    // 8000, 16000, 32000 and 48000 Hz only).
    bool initialize(int32_t rate, int32_t channels, int32_t mode, int32_t minLevel, int32_t maxLevel,
                    int32_t compressionGainDb, bool enableLimiter, int32_t targetLevelDb);

    // Queues count samples and levels every whole frame into the output queue.
    // Nothing for a null block, count 0 or an uninitialised object. When the
    // library refuses a frame, that frame and the ones after it stay queued
    // for the next call.
    void process(const int16_t* samples, size_t count);

    // Moves up to maximum levelled samples into destination; returns how many.
    size_t read(int16_t* destination, size_t maximum);

    // Samples waiting in the output queue.
    size_t available() const { return static_cast<size_t>(_output.length()); }
    size_t frameSize() const { return _frameSize; }

private:
    void release();

    void* _instances[2] = {nullptr, nullptr};  // second one for stereo only
    SmartBuffer<int16_t> _input[2];            // per channel, not yet levelled
    SmartBuffer<int16_t> _output;              // levelled, interleaved when stereo
    SmartBuffer<int16_t> _work;                // de-interleaved channels of a block
    int32_t _channels = 0;
    size_t _frameSize = 0;
};

}  // namespace AudioUtils
