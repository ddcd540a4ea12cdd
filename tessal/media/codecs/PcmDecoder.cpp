/*
 * Copies a raw PCM payload straight into the output and counts whole 16-bit samples; a payload
 * longer than 2 x outputCapacity bytes is cut to that size and flagged.
 */
#include "tessal/media/codecs/PcmDecoder.h"

#include <cstring>

#include "common/base/Logging.h"

namespace {
const char* const kPcmDecoderTag = "PcmDecoder";
}

PcmDecoder::PcmDecoder() {
    TESSAL_LOGD(kPcmDecoderTag, "{%p} created pcm decoder", static_cast<void*>(this));
}

PcmDecoder::~PcmDecoder() {
    stop();
    TESSAL_LOGD(kPcmDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

int32_t PcmDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (payload == nullptr || output == nullptr || length == 0) {
        return 0;
    }
    size_t bytes = length;
    if (bytes > 2 * outputCapacity) {
        bytes = 2 * outputCapacity;
        _lastStatus = dsFailedOrCut;
    }
    std::memcpy(output, payload, bytes);
    // A 7-byte payload copies 7 bytes but returns 3.
    return static_cast<int32_t>(bytes / 2);
}
