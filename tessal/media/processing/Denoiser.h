#pragma once

// Noise suppression of an audio entity's blocks. Each channel is taken up to
// 48000 Hz, cut into 480-sample frames for the suppressor backend, blended
// with the unprocessed frame and taken back down to the entity's rate. Output
// runs about one frame behind the input: a new denoiser delivers zeros until a
// whole frame has been suppressed, then exactly the requested count per call.
//
// Blend: the wet (suppressed) share is mix, scaled by clamp(p / gate, 0, 1)
// when the gate is above 0, p being the backend's speech probability for the
// frame; a frame that probably holds no speech then passes mostly unprocessed.
//
// The backend is SpeexDSP's preprocessor unless the caller hands in a factory.
// It loads no model files: a model path only produces a warning and the
// built-in suppressor runs.
//
// No lock: one denoiser belongs to one audio entity and runs on its processing
// path (engineMainQ).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/base/SmartBuffer.h"
#include "tessal/media/processing/INoiseSuppressorBackend.h"
#include "tessal/media/processing/Resampler.h"

namespace AudioUtils {

class Denoiser {
public:
    using BackendFactory = std::function<std::unique_ptr<INoiseSuppressorBackend>()>;

    // rate: the entity's rate (above 0, at most 48000 Hz); channels clamped to
    // 1..2; mix and vadGate clamped to 0..1; modelPath null or empty for the
    // built-in model.
    Denoiser(int32_t rate, int32_t channels, const char* modelPath, float mix, float vadGate);
    // The same over a given backend (tests script the suppressor).
    Denoiser(int32_t rate, int32_t channels, const char* modelPath, float mix, float vadGate,
             const BackendFactory& factory);
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;
    ~Denoiser();

    // Denoises count samples (interleaved when stereo) in place; returns count,
    // or 0 for a null block, count 0 or a denoiser without working channels.
    size_t process(int16_t* samples, size_t count);

    // One channel's pass: count mono samples in, count samples written to
    // destination (which may be samples). Nothing for a channel that does not
    // exist.
    void processChannel(int32_t channel, const int16_t* samples, size_t count, int16_t* destination);

    int32_t getChannels() const { return _channels; }
    float getMix() const { return _mix; }
    float getVadGate() const { return _vadGate; }

private:
    struct Channel {
        std::unique_ptr<INoiseSuppressorBackend> backend;
        std::unique_ptr<Resampler> up;    // rate mono -> 48000 mono
        std::unique_ptr<Resampler> down;  // 48000 mono -> rate mono
        SmartBuffer<float> input;         // 48 kHz samples waiting for a whole frame
        SmartBuffer<int16_t> output;      // denoised samples at the entity's rate
    };

    void checkModel(const char* modelPath);
    float wetShare(float probability) const;

    int32_t _rate;
    int32_t _channels;
    size_t _frameSize = INoiseSuppressorBackend::kFrameSamples;
    float _mix;
    float _vadGate;
    bool _ready = false;  // every channel has its backend and resamplers
    Channel _channel[2];
    // Shared work buffers.
    SmartBuffer<int16_t> _upsampled;  // one block at 48 kHz
    SmartBuffer<float> _wet;          // one frame, suppressed in place (first the converted block)
    SmartBuffer<float> _dry;          // the same frame untouched
    SmartBuffer<int16_t> _blended;    // the blended frame as 16-bit samples
    SmartBuffer<int16_t> _downsampled;
    SmartBuffer<int16_t> _split;      // de-interleaved left and right halves
};

}  // namespace AudioUtils
