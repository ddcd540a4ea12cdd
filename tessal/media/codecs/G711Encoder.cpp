/*
 * Wraps the G.711 A-law or mu-law converter as an encoder that turns pending engine samples into
 * one byte per 8000 Hz mono sample. The constructor picks the converter and log tag and sets 20 ms
 * framing with 8 RTP units per millisecond. encode waits for one payload's engine samples,
 * resamples them when start added a resampler, converts them, and consumes the engine samples even
 * when it abandons the payload.
 */
#include "tessal/media/codecs/G711Encoder.h"

#include "common/base/Logging.h"
#include "tessal/media/codecs/G711.h"

G711Encoder::G711Encoder(int32_t law) {
    G711::initializeTables();
    if (law == lawAlaw) {
        _convert = G711::encodeAlaw;
        _tag = "G711alawEncoder";
    } else {
        _convert = G711::encodeUlaw;
        _tag = "G711ulawEncoder";
    }
    // Also sets the buffering; at 8000 Hz mono this gives (20 / 10) x (8000 / 100) = 160 native
    // samples, so 160 bytes per payload.
    setFramingMs(20);
    // 8000 samples per second is 8 timestamp units per millisecond.
    _rtpTsMultiplier = 8;
}

G711Encoder::~G711Encoder() {
    stop();
    TESSAL_LOGD(_tag.c_str(), "{%p} destroyed encoder", static_cast<void*>(this));
}

bool G711Encoder::start() {
    TESSAL_LOGD(_tag.c_str(), "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

uint64_t G711Encoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t engineCount = enginePayloadSamples();
    // Framing under 10 ms gives 0 here, so nothing is ever encoded; too few pending samples stay
    // for the next call.
    if (engineCount == 0 || _pendingSamples.length() < engineCount) {
        return 0;
    }
    // With no resampler the engine format equals the native one, so the counts are equal; a 16 kHz
    // mono engine gives 320 engine and 160 native samples.
    uint64_t nativeCount = _resampler ? nativePayloadSamples() : engineCount;
    // One byte per native sample, so the sample count is the payload length.
    if (!payloadFits(_tag.c_str(), nativeCount, outputCapacity, engineCount)) {
        return 0;
    }
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engineCount, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        if (produced == nativeCount) {
            _convert(static_cast<int32_t>(nativeCount), _resampleBuffer.get(), output);
        } else {
            TESSAL_LOGD(_tag.c_str(), "abandoned %zu samples due to resampling", produced);
            nativeCount = 0;
        }
    } else {
        _convert(static_cast<int32_t>(nativeCount), _pendingSamples.data(), output);
    }
    // Runs on the abandoned path too, so a failed resampling never repeats on the same samples.
    consumeSamples(engineCount);
    if (samples != nullptr) {
        *samples = nativeCount;
    }
    return nativeCount;
}
