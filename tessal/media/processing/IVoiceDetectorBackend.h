#pragma once

// The frame classifier behind AudioUtils::Vad: one detector instance with an
// aggressiveness mode and a sample rate, deciding frame by frame. Both setters
// answer 0 or -1 and a refused value leaves the previous one in force; a new
// backend starts at mode 0 and 8000 Hz.
//
// Called only under the owning Vad's mutex.

#include <cstddef>
#include <cstdint>

namespace AudioUtils {

class IVoiceDetectorBackend {
public:
    virtual ~IVoiceDetectorBackend() = default;

    // Modes 0 (least aggressive) to 3; -1 for any other.
    virtual int setMode(int mode) = 0;

    // 8000, 16000, 32000 or 48000 Hz; -1 for any other.
    virtual int setSampleRate(int rate) = 0;

    // 1 voice, 0 no voice, -1 when the frame length does not suit the rate
    // (10, 20 or 30 ms).
    virtual int process(const int16_t* frame, size_t length) = 0;
};

}  // namespace AudioUtils
