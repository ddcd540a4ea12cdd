/*
 * Turns CVSD payload bytes into 16-bit samples, one per bit, by feeding each bit to a CVSDState
 * integrator and clipping its estimate. The state is a member, so each decode call continues from
 * where the previous one stopped. decode fits whole bytes to the caller's room, then passes the
 * samples to finishDecode.
 */
#include "tessal/media/codecs/CVSDDecoder.h"

#include "common/base/Logging.h"

namespace {

const char* const kCVSDDecoderTag = "CVSDDecoder";

int16_t clipToSample(float estimate) {
    if (estimate >= 32767.0f) {
        return 32767;
    }
    if (estimate <= -32768.0f) {
        return -32768;
    }
    return static_cast<int16_t>(estimate);  // truncated toward zero
}

}  // namespace

CVSDDecoder::~CVSDDecoder() {
    TESSAL_LOGD(kCVSDDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

bool CVSDDecoder::start() {
    TESSAL_LOGD(kCVSDDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    return IDecoder::start();
}

int32_t CVSDDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (payload == nullptr || output == nullptr || length == 0) {
        return 0;
    }
    size_t bytes = length;
    // Each byte yields 8 samples, so the native room divided by 8 is the number of whole bytes
    // that fit, e.g. room for 20 native samples admits 2 bytes (16 samples).
    const size_t room = nativeCapacity(outputCapacity) / 8;
    if (bytes > room) {
        bytes = room;  // whole bytes only
        _lastStatus = dsFailedOrCut;
    }
    size_t produced = 0;
    for (size_t i = 0; i < bytes; i++) {
        const uint8_t byte = payload[i];
        // Most significant bit first, the same order the encoder packs, so sample 0 comes from bit
        // 7.
        for (int bit = 7; bit >= 0; bit--) {
            _state.apply((byte >> bit) & 1);
            output[produced++] = clipToSample(_state.estimate);
        }
    }
    return finishDecode(output, produced, outputCapacity);
}
