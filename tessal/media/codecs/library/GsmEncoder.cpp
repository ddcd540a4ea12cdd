/*
 * Encodes 8000 Hz mono audio to GSM 06.10 with libgsm. Each encode turns framing / 20 frames of
 * 160 native samples into 33 bytes apiece, written back to back. When the engine runs at another
 * format, the samples are resampled first. The library state lives from start to stop, and the
 * destructor calls stop.
 */
#include "tessal/media/codecs/library/GsmEncoder.h"

#include <gsm.h>

#include "common/base/Logging.h"

namespace {

const char* const kGsmEncoderTag = "GsmEncoder";
constexpr uint64_t kGsmEncoderFrameSamples = 160;
constexpr uint64_t kGsmEncoderFrameBytes = 33;

}  // namespace

GsmEncoder::GsmEncoder() {
    IEncoder::setFramingMs(20);
    _rtpTsMultiplier = 8;
}

GsmEncoder::~GsmEncoder() {
    stop();
}

void GsmEncoder::setFramingMs(uint16_t ms) {
    // 0 passes as a multiple of 20; encode then finds 0 frames and returns nothing.
    IEncoder::setFramingMs((ms % 20 == 0) ? ms : 20);
}

bool GsmEncoder::start() {
    if (_gsm == nullptr) {
        _gsm = gsm_create();
        if (_gsm == nullptr) {
            TESSAL_LOGE(kGsmEncoderTag, "failed to create encoder");
            return false;
        }
        TESSAL_LOGD(kGsmEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void GsmEncoder::stop() {
    if (_gsm == nullptr) {
        return;
    }
    gsm_destroy(_gsm);
    _gsm = nullptr;
    TESSAL_LOGD(kGsmEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t GsmEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t engineCount = enginePayloadSamples();
    const uint64_t frames = _framingMs / 20;
    if (_gsm == nullptr || engineCount == 0 || frames == 0 || _pendingSamples.length() < engineCount) {
        return 0;
    }
    const uint64_t nativeCount = frames * kGsmEncoderFrameSamples;
    int16_t* pcm = _pendingSamples.data();
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engineCount, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        // Too few resampled samples return without consuming anything, so the pending samples stay
        // for a later call.
        if (produced < nativeCount) {
            return 0;
        }
        pcm = _resampleBuffer.get();
    }
    // At 40 ms the payload is 2 x 33 = 66 bytes. As the tests see, a 65-byte area is refused and
    // its pending samples are dropped.
    if (!payloadFits(kGsmEncoderTag, frames * kGsmEncoderFrameBytes, outputCapacity, engineCount)) {
        return 0;
    }
    for (uint64_t i = 0; i < frames; i++) {
        gsm_encode(_gsm, pcm + kGsmEncoderFrameSamples * i, output + kGsmEncoderFrameBytes * i);
    }
    consumeSamples(engineCount);
    if (samples != nullptr) {
        *samples = nativeCount;
    }
    return frames * kGsmEncoderFrameBytes;
}
