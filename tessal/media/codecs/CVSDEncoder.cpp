/*
 * Encodes one framing of pending engine samples into a CVSD bit stream on each encode call. When a
 * resampler exists, the samples are first converted to 8000 Hz. Each native sample, lightly
 * filtered, is compared with the CVSDState estimate; the resulting bit is packed most significant
 * bit first and then applied to the state, so a decoder given the same bits tracks the same
 * estimate. Pending samples are consumed only after a payload has been written.
 */
#include "tessal/media/codecs/CVSDEncoder.h"

#include <cstring>

#include "common/base/Logging.h"

namespace {

const char* const kCVSDEncoderTag = "CVSDEncoder";

}  // namespace

CVSDEncoder::CVSDEncoder() {
    IEncoder::setFramingMs(20);
    _rtpTsMultiplier = 8;
}

CVSDEncoder::~CVSDEncoder() {
    TESSAL_LOGD(kCVSDEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

bool CVSDEncoder::start() {
    TESSAL_LOGD(kCVSDEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

uint64_t CVSDEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t engineCount = enginePayloadSamples();
    // With nothing to encode, or less than one framing pending, it returns 0 with samples at 0 and
    // consumes nothing.
    if (engineCount == 0 || _pendingSamples.length() < engineCount) {
        return 0;
    }
    // Whole 10 ms units times 80 samples at 8000 Hz: 20 ms gives 160 samples, and 15 ms counts as
    // 10 ms, giving 80.
    const uint64_t nativeCount = static_cast<uint64_t>(_framingMs / 10) * 80;
    const int16_t* pcm = _pendingSamples.data();
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engineCount, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        // A converter output of any other length drops this payload, and the engine samples stay
        // pending for a later call.
        if (produced != nativeCount) {
            TESSAL_LOGD(kCVSDEncoderTag, "abandoned %zu samples due to resampling", produced);
            TESSAL_LOGE(kCVSDEncoderTag, "produced %zu bytes", static_cast<size_t>(0));
            return 0;
        }
        pcm = _resampleBuffer.get();
    }
    // One bit per sample, rounded up to whole bytes: 160 samples give 20 bytes.
    const uint64_t bytes = (nativeCount + 7) / 8;
    if (!payloadFits(kCVSDEncoderTag, bytes, outputCapacity, engineCount)) {
        return 0;
    }
    std::memset(output, 0, bytes);
    uint8_t accumulator = 0;
    for (uint64_t i = 0; i < nativeCount; i++) {
        const float x = static_cast<float>(pcm[i]);
        // x less 0.005 of the previous input.
        const float y = x - _previousInput + _previousInput * kInputFilter;
        _previousInput = x;
        // The bit is 1 when the filtered input is at or above the estimate. For silence, y = 0 >=
        // 0 gives 1 and the estimate rises to 2000; then 0 < 2000 gives 0 and the estimate falls
        // to -40. This alternation is why the silence test expects bytes of 0xAA.
        const int32_t bit = (y >= _state.estimate) ? 1 : 0;
        accumulator = static_cast<uint8_t>((accumulator << 1) | bit);
        if (i % 8 == 7) {
            output[i / 8] = accumulator;
            accumulator = 0;
        }
        _state.apply(bit);
    }
    if (nativeCount % 8 != 0) {
        output[nativeCount / 8] = static_cast<uint8_t>(accumulator << (8 - nativeCount % 8));
    }
    // Samples are consumed only here, after the payload is complete, so every early return above
    // leaves them pending.
    consumeSamples(engineCount);
    if (samples != nullptr) {
        *samples = nativeCount;
    }
    TESSAL_LOGD(kCVSDEncoderTag, "produced %zu bytes", static_cast<size_t>(bytes));
    return bytes;
}
