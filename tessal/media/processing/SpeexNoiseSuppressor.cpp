/*
 * Wraps the SpeexDSP preprocessor as a noise-suppressor backend. create() makes a state sized for
 * one 480-sample frame at 48000 Hz, with denoising on and gain control and dereverberation off.
 * processFrame() converts the float frame to 16-bit samples, runs the preprocessor in place and
 * writes the result back. It then returns the preprocessor's speech probability.
 */
#include "tessal/media/processing/SpeexNoiseSuppressor.h"

#include <speex/speex_preprocess.h>

#include <cstdint>

namespace AudioUtils {

std::unique_ptr<INoiseSuppressorBackend> SpeexNoiseSuppressor::create() {
    SpeexPreprocessState* state = speex_preprocess_state_init(static_cast<int>(kFrameSamples), kRate);
    // A state the library cannot make gives a null backend instead of an object.
    if (state == nullptr) {
        return nullptr;
    }
    spx_int32_t on = 1;
    spx_int32_t off = 0;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);  // its detector stays off by default
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    return std::unique_ptr<INoiseSuppressorBackend>(new SpeexNoiseSuppressor(state));
}

SpeexNoiseSuppressor::~SpeexNoiseSuppressor() { speex_preprocess_state_destroy(_state); }

float SpeexNoiseSuppressor::processFrame(float* frame) {
    // The preprocessor works on 16-bit samples, so the frame passes through a stack array.
    spx_int16_t samples[kFrameSamples];
    for (size_t i = 0; i < kFrameSamples; i++) {
        const float v = frame[i];
        // NaN lands on 0 along with the clamped ends.
        samples[i] = (v >= 32767.0f) ? 32767 : (v <= -32768.0f) ? -32768 : (v == v) ? static_cast<spx_int16_t>(v) : 0;
    }
    speex_preprocess_run(_state, samples);
    for (size_t i = 0; i < kFrameSamples; i++) {
        frame[i] = samples[i];
    }
    spx_int32_t percent = 0;
    speex_preprocess_ctl(_state, SPEEX_PREPROCESS_GET_PROB, &percent);
    // Per cent to a fraction: 85 becomes 0.85.
    return static_cast<float>(percent) / 100.0f;
}

}  // namespace AudioUtils
