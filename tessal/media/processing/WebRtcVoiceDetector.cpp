/*
 * Wraps one WebRtcVad instance: the constructor creates it, initialises it and sets mode 0,
 * freeing it if either step fails, so a null _instance marks the detector unusable and every call
 * answers -1. setSampleRate only stores the rate, which process hands to the library with each
 * frame.
 */
#include "tessal/media/processing/WebRtcVoiceDetector.h"

#include "common/base/Logging.h"

namespace AudioUtils {

WebRtcVoiceDetector::WebRtcVoiceDetector() {
    _instance = WebRtcVad_Create();
    if (_instance != nullptr && (WebRtcVad_Init(_instance) != 0 || WebRtcVad_set_mode(_instance, 0) != 0)) {
        WebRtcVad_Free(_instance);
        _instance = nullptr;
    }
    if (_instance == nullptr) {
        TESSAL_LOGE("AudioUtils", "Vad: cannot create the voice detector");
    }
}

WebRtcVoiceDetector::~WebRtcVoiceDetector() {
    if (_instance != nullptr) {
        WebRtcVad_Free(_instance);
    }
}

int WebRtcVoiceDetector::setMode(int mode) {
    if (_instance == nullptr) {
        return -1;
    }
    return (WebRtcVad_set_mode(_instance, mode) == 0) ? 0 : -1;
}

int WebRtcVoiceDetector::setSampleRate(int rate) {
    // A refused rate leaves the earlier one in place, 8000 by default.
    if (_instance == nullptr || (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)) {
        return -1;
    }
    _rate = rate;
    return 0;
}

int WebRtcVoiceDetector::process(const int16_t* frame, size_t length) {
    if (_instance == nullptr || frame == nullptr) {
        return -1;
    }
    const int result = WebRtcVad_Process(_instance, _rate, frame, length);
    // Collapses the library's answer to exactly -1, 0 or 1.
    return (result < 0) ? -1 : (result > 0 ? 1 : 0);
}

}  // namespace AudioUtils
