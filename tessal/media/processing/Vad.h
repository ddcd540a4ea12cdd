#pragma once

// Decides whether an audio input carries voice. Each block is cut into
// frames (160 samples at 8000 and 16000 Hz, 10 ms at 32000 and 48000 Hz, the
// shortest frames the detector takes there) and the block counts as voice when
// more frames are voiced than not. Voice switches on with the first such block
// and off only once blocks without voice have gone on for the hang time
// (15000 ms) from the first of them; a voiced block in between cancels the
// hang.
//
// Reference counted: the engine holds a reference for each input that uses it.
// Every operation takes the mutex, so the input's processing task
// (engineMainQ) and readers of the voice state may call from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/base/ReferenceCountedObject.h"
#include "tessal/media/processing/IVoiceDetectorBackend.h"

namespace AudioUtils {

class Vad : public ReferenceCountedObject {
public:
    // Answers of process().
    static constexpr int kVoice = 2;
    static constexpr int kNoVoice = 3;

    // Steady-clock nanoseconds.
    using Clock = std::function<int64_t()>;

    // Over the library's detector and the steady clock.
    Vad();
    // Over a given backend and clock (tests script frame decisions and time).
    Vad(std::unique_ptr<IVoiceDetectorBackend> backend, Clock clock);
    ~Vad() override;

    // Sets the detector's aggressiveness (0..3) and sample rate (8000, 16000,
    // 32000 or 48000 Hz). A value the detector refuses leaves the previous one
    // (mode 0 and 8000 Hz at first); false when either was refused.
    bool configure(int32_t rate, int32_t mode);

    // kVoice when the block counted as voice, else kNoVoice. A rest shorter
    // than a frame is not looked at.
    int process(const int16_t* samples, size_t count);

    // The voice state; a hang that has run out switches it off first.
    bool isVoice();

private:
    bool hangExpired(int64_t now) const;

    std::unique_ptr<IVoiceDetectorBackend> _backend;  // guarded by _lock
    Clock _clock;
    std::mutex _lock;
    bool _voice = false;                // guarded by _lock
    bool _hangPending = false;          // guarded by _lock
    int64_t _hangStartNs = 0;           // guarded by _lock
    int64_t _lastChangeNs = 0;          // guarded by _lock
    int64_t _hangMs = 15000;
    size_t _frameSamples = 160;         // guarded by _lock; follows the accepted rate
};

}  // namespace AudioUtils
