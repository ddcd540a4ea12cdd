/*
 * Voice detection over a frame classifier, with every entry point taking the one mutex.
 * configure() passes the mode and rate to the backend and sets the frame length from any accepted
 * rate. process() runs whole frames through the backend, takes a majority and drives a hang state
 * timed by the injected clock. isVoice() ends an expired hang even when no block arrives.
 */
#include "tessal/media/processing/Vad.h"

#include "common/base/UtilsTime.h"
#include "tessal/media/processing/WebRtcVoiceDetector.h"

namespace AudioUtils {

namespace {

// 160 samples is 20 ms at 8000 Hz and 10 ms at 16000 Hz; at the higher rates
// the detector refuses anything shorter than 10 ms.
size_t frameSamplesFor(int32_t rate) {
    // Any other rate, including 8000 and 16000, gets 160 samples; configure only calls this for
    // rates the backend accepted.
    switch (rate) {
        case 32000:
            return 320;
        case 48000:
            return 480;
        default:
            return 160;
    }
}

}  // namespace

Vad::Vad() : Vad(std::make_unique<WebRtcVoiceDetector>(), [] { return Utils::steadyNowNs(); }) {}

Vad::Vad(std::unique_ptr<IVoiceDetectorBackend> backend, Clock clock)
    : _backend(std::move(backend)), _clock(std::move(clock)) {}

Vad::~Vad() = default;

bool Vad::configure(int32_t rate, int32_t mode) {
    std::lock_guard<std::mutex> guard(_lock);
    if (_backend == nullptr) {
        return false;
    }
    // Both setters run even when the mode is refused, so a good rate still takes effect.
    const bool modeSet = _backend->setMode(mode) == 0;
    const bool rateSet = _backend->setSampleRate(rate) == 0;
    if (rateSet) {
        _frameSamples = frameSamplesFor(rate);
    }
    return modeSet && rateSet;
}

// Integer division floors to whole milliseconds: 14999.9 ms elapsed is not yet 15000.
bool Vad::hangExpired(int64_t now) const { return (now - _hangStartNs) / 1000000 >= _hangMs; }

int Vad::process(const int16_t* samples, size_t count) {
    std::lock_guard<std::mutex> guard(_lock);
    int voiced = 0;
    int unvoiced = 0;
    if (samples != nullptr && _backend != nullptr) {
        // Whole frames only; a rest shorter than one frame is never passed to the backend.
        for (size_t offset = 0; offset + _frameSamples <= count; offset += _frameSamples) {
            const int decision = _backend->process(samples + offset, _frameSamples);
            // A refused frame (-1) counts on neither side.
            voiced += (decision == 1) ? 1 : 0;
            unvoiced += (decision == 0) ? 1 : 0;
        }
    }

    const int64_t now = _clock();
    // A tie or no counted frames at all is not voice.
    if (voiced > unvoiced) {
        if (!_voice || _hangPending) {
            _lastChangeNs = now;
        }
        _voice = true;
        _hangPending = false;
        return kVoice;
    }
    if (_voice) {
        // The first block without voice starts the hang; later ones only check whether it has
        // expired.
        if (!_hangPending) {
            _hangPending = true;
            _hangStartNs = now;
            _lastChangeNs = 0;
        } else if (hangExpired(now)) {
            _voice = false;
            _hangPending = false;
            _lastChangeNs = now;
        }
    }
    return kNoVoice;
}

bool Vad::isVoice() {
    std::lock_guard<std::mutex> guard(_lock);
    // Expires a pending hang for a reader between blocks, with the same test as process().
    if (_voice && _hangPending && hangExpired(_clock())) {
        _voice = false;
        _hangPending = false;
        _lastChangeNs = _clock();
    }
    return _voice;
}

}  // namespace AudioUtils
