/*
 * Encodes 8000 Hz mono audio to G.729 with bcg729. The framing is kept to a multiple of 20 ms.
 * Each encode turns framing / 10 frames of 80 native samples into one payload, resampling first
 * when the engine runs at another format. start opens the library channel, which keeps its history
 * until stop closes it.
 */
#include "tessal/media/codecs/library/G729Encoder.h"

// The library's header declares C functions without saying so.
extern "C" {
#include <bcg729/encoder.h>
}

#include "common/base/Logging.h"

namespace {

const char* const kG729EncoderTag = "G729Encoder";
constexpr uint64_t kG729EncoderFrameSamples = 80;
constexpr uint64_t kG729EncoderFrameBytes = 10;  // a speech frame with voice-activity detection off

}  // namespace

G729Encoder::G729Encoder() {
    IEncoder::setFramingMs(20);
    _rtpTsMultiplier = 8;
}

G729Encoder::~G729Encoder() {
    stop();
}

void G729Encoder::setFramingMs(uint16_t ms) {
    if (ms % 20 != 0) {
        TESSAL_LOGW(kG729EncoderTag, "{%p} framingMs is not a multiple of 20 - defaulting to 20",
                    static_cast<void*>(this));
        // So 30 ms becomes 20, and the tests' 30 ms encoder makes two frames: 20 bytes from 160
        // samples.
        ms = 20;
    }
    IEncoder::setFramingMs(ms);
}

bool G729Encoder::start() {
    if (_encoder == nullptr) {
        // The argument 0 keeps voice-activity detection off, so each frame is a 10-byte speech
        // frame.
        _encoder = initBcg729EncoderChannel(0);
        if (_encoder == nullptr) {
            TESSAL_LOGE(kG729EncoderTag, "failed to create encoder");
            return false;
        }
        TESSAL_LOGD(kG729EncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void G729Encoder::stop() {
    if (_encoder == nullptr) {
        return;
    }
    closeBcg729EncoderChannel(_encoder);
    _encoder = nullptr;
    TESSAL_LOGD(kG729EncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t G729Encoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t engineCount = enginePayloadSamples();
    // A 20 ms framing gives 2 frames. A framing of 0 gives 0 frames, and encode then yields
    // nothing.
    const uint64_t frames = _framingMs / 10;
    if (_encoder == nullptr || engineCount == 0 || frames == 0 || _pendingSamples.length() < engineCount) {
        return 0;
    }
    const uint64_t nativeCount = frames * kG729EncoderFrameSamples;
    const int16_t* pcm = _pendingSamples.data();
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engineCount, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        // Any count other than 80 x frames drops the engine samples that were given to the
        // resampler.
        if (produced != nativeCount) {
            TESSAL_LOGD(kG729EncoderTag, "abandoned %zu samples due to resampling", produced);
            consumeSamples(engineCount);
            return 0;
        }
        pcm = _resampleBuffer.get();
    }
    if (!payloadFits(kG729EncoderTag, frames * kG729EncoderFrameBytes, outputCapacity, engineCount)) {
        return 0;
    }
    uint64_t length = 0;
    for (uint64_t i = 0; i < frames; i++) {
        uint8_t frameLength = 0;
        bcg729Encoder(_encoder, pcm + kG729EncoderFrameSamples * i, output + length, &frameLength);
        // Adds the length the library reports for each frame rather than a fixed 10.
        length += frameLength;
    }
    consumeSamples(engineCount);
    if (samples != nullptr) {
        *samples = nativeCount;
    }
    return length;
}
