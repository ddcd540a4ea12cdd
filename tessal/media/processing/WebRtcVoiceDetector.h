#pragma once

// Voice-activity backend over the WebRtcVad_* functions of
// libwebrtc_audio_processing (WebRtcLegacyApi.h), answering as the
// IVoiceDetectorBackend contract says: the rate is checked and kept here, since
// the library takes it with every frame rather than once.

#include "tessal/media/processing/IVoiceDetectorBackend.h"
#include "tessal/media/processing/WebRtcLegacyApi.h"

namespace AudioUtils {

class WebRtcVoiceDetector : public IVoiceDetectorBackend {
public:
    WebRtcVoiceDetector();
    WebRtcVoiceDetector(const WebRtcVoiceDetector&) = delete;
    WebRtcVoiceDetector& operator=(const WebRtcVoiceDetector&) = delete;
    ~WebRtcVoiceDetector() override;

    // False when the library could not create or initialise its instance;
    // every call then answers -1.
    bool isValid() const { return _instance != nullptr; }

    int setMode(int mode) override;
    int setSampleRate(int rate) override;
    int process(const int16_t* frame, size_t length) override;

private:
    VadInst* _instance = nullptr;
    int _rate = 8000;
};

}  // namespace AudioUtils
