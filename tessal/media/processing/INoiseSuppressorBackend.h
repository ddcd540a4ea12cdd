#pragma once

// The suppressor behind AudioUtils::Denoiser: one state per channel, fed whole
// frames of 480 samples at 48000 Hz (10 ms).
//
// Used by one thread at a time (the denoiser's owner).

#include <cstddef>

namespace AudioUtils {

class INoiseSuppressorBackend {
public:
    static constexpr size_t kFrameSamples = 480;
    static constexpr int kRate = 48000;

    virtual ~INoiseSuppressorBackend() = default;

    // Suppresses the noise of one frame in place. Values are on the 16-bit
    // scale (not normalised) and may exceed it. Returns the probability that
    // the frame holds speech, 0..1.
    virtual float processFrame(float* frame) = 0;
};

}  // namespace AudioUtils
