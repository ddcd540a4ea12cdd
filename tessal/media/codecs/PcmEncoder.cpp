/*
 * Sends the pending engine-format samples out unchanged, in payloads of one framing's sample count
 * at 2 bytes per sample; that count comes from enginePayloadSamples().
 */
#include "tessal/media/codecs/PcmEncoder.h"

#include <cstring>

#include "common/base/Logging.h"

namespace {
const char* const kPcmEncoderTag = "PcmEncoder";
}

PcmEncoder::PcmEncoder() {
    setFramingMs(20);
    _rtpTsMultiplier = 8;
    TESSAL_LOGD(kPcmEncoderTag, "{%p} created pcm encoder", static_cast<void*>(this));
}

PcmEncoder::~PcmEncoder() {
    stop();
    TESSAL_LOGD(kPcmEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t PcmEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t engineCount = enginePayloadSamples();
    // A shortfall returns 0 and waits for more samples.
    if (engineCount == 0 || _pendingSamples.length() < engineCount) {
        return 0;
    }
    const uint64_t bytes = 2 * engineCount;
    // If the output cannot take the payload, nothing is copied or consumed.
    if (!payloadFits(kPcmEncoderTag, bytes, outputCapacity, engineCount)) {
        return 0;
    }
    std::memcpy(output, _pendingSamples.data(), bytes);
    consumeSamples(engineCount);
    if (samples != nullptr) {
        *samples = engineCount;
    }
    return bytes;
}
