#pragma once

// Noise suppression with SpeexDSP's preprocessor (denoise on, its gain
// control, detector and dereverberation off), one 480-sample frame at
// 48000 Hz per call. The speech probability is the preprocessor's own
// estimate (SPEEX_PREPROCESS_GET_PROB, in per cent) divided by 100.
//
// It has no loadable models; the denoiser always runs it as built.

#include <memory>

#include "tessal/media/processing/INoiseSuppressorBackend.h"

struct SpeexPreprocessState_;

namespace AudioUtils {

class SpeexNoiseSuppressor : public INoiseSuppressorBackend {
public:
    // Null when the library cannot make a state.
    static std::unique_ptr<INoiseSuppressorBackend> create();

    SpeexNoiseSuppressor(const SpeexNoiseSuppressor&) = delete;
    SpeexNoiseSuppressor& operator=(const SpeexNoiseSuppressor&) = delete;
    ~SpeexNoiseSuppressor() override;

    // The frame is clamped to 16 bits on the way in.
    float processFrame(float* frame) override;

private:
    explicit SpeexNoiseSuppressor(SpeexPreprocessState_* state) : _state(state) {}

    SpeexPreprocessState_* _state;
};

}  // namespace AudioUtils
