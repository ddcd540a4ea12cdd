/*
 * Common encoder machinery: a pending buffer of engine-format samples that addSamples fills and
 * consumeSamples drains from the front, payload sizes worked out from the framing, and a guard
 * that drops a payload too large for the caller's area. start adds an engine-to-native resampler
 * when the formats differ.
 */
#include "tessal/media/codecs/IEncoder.h"

#include <cstring>

#include "common/base/Logging.h"

namespace {
constexpr uint64_t kPendingReserve = 4000;
}

IEncoder::IEncoder() {
    // A null source with a count reserves room for 4000 samples without adding any.
    _pendingSamples.append(nullptr, kPendingReserve);
}

bool IEncoder::start() {
    if (_resampler) {
        return true;
    }
    const int32_t nativeRate = getNativeSamplingRate();
    const int32_t nativeChannels = getNativeChannels();
    if (nativeRate == _engineSamplingRate && nativeChannels == _engineChannels) {
        return true;
    }
    // The engine format is the input and the native format the output, the reverse of the decoder.
    createResampler(static_cast<int32_t>(_engineSamplingRate), static_cast<int32_t>(_engineChannels), nativeRate,
                    nativeChannels);
    return true;
}

void IEncoder::reset() {
    // A fixed buffer keeps its contents.
    if (!_pendingSamples.isFixed()) {
        _pendingSamples.setLength(0);
    }
}

void IEncoder::addSamples(const int16_t* samples, size_t count, bool voiceActive) {
    (void)voiceActive;
    _pendingSamples.append(samples, count);
}

void IEncoder::setFramingMs(uint16_t ms) {
    _framingMs = ms;
    setBufferingMs(ms);
}

void IEncoder::consumeSamples(size_t count) {
    if (_pendingSamples.isFixed()) {
        return;
    }
    const uint64_t length = _pendingSamples.length();
    const uint64_t m = (count < length) ? count : length;
    if (m == 0) {
        return;
    }
    int16_t* data = _pendingSamples.data();
    // The source and destination overlap, so memmove is needed.
    std::memmove(data, data + m, (length - m) * sizeof(int16_t));
    _pendingSamples.setLength(length - m);
}

uint64_t IEncoder::enginePayloadSamples() {
    // Integer division truncates each factor: a 16 kHz mono engine with 25 ms framing gives 160 x
    // 2 x 1 = 320 samples.
    const int64_t value =
        static_cast<int64_t>(getSamplingRate() / 100) * (_framingMs / 10) * static_cast<int64_t>(getChannels());
    // A zero or negative product becomes 0, which encode treats as never enough pending.
    return (value > 0) ? static_cast<uint64_t>(value) : 0;
}

uint64_t IEncoder::nativePayloadSamples() {
    const int64_t value = static_cast<int64_t>(_framingMs / 10) * (getNativeSamplingRate() / 100) *
                          static_cast<int64_t>(getNativeChannels());
    return (value > 0) ? static_cast<uint64_t>(value) : 0;
}

bool IEncoder::payloadFits(const char* tag, uint64_t payloadBytes, size_t outputCapacity, uint64_t engineSamples) {
    if (payloadBytes <= outputCapacity) {
        return true;
    }
    // The oversized payload's samples are dropped so that the next encode call does not meet the
    // same payload again.
    consumeSamples(engineSamples);
    TESSAL_LOGE(tag, "{%p} payload of %llu bytes does not fit the output area of %zu bytes - %llu samples dropped",
                static_cast<void*>(this), static_cast<unsigned long long>(payloadBytes), outputCapacity,
                static_cast<unsigned long long>(engineSamples));
    return false;
}
