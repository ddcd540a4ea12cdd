/*
 * Decodes G.729 payloads with bcg729: start opens a decoder channel and stop closes it. decode
 * walks the payload in 10-byte steps, decoding each frame into the next 80 samples of the caller's
 * array until the bytes or the room run out. It then passes the count to finishDecode.
 */
#include "tessal/media/codecs/library/G729Decoder.h"

// The library's header declares C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
}

#include "common/base/Logging.h"

namespace {

const char* const kG729DecoderTag = "G729Decoder";
constexpr size_t kG729DecoderFrameSamples = 80;
constexpr size_t kG729DecoderFrameBytes = 10;

}  // namespace

G729Decoder::~G729Decoder() {
    stop();
}

bool G729Decoder::start() {
    if (_decoder == nullptr) {
        _decoder = initBcg729DecoderChannel();
        if (_decoder == nullptr) {
            TESSAL_LOGE(kG729DecoderTag, "failed to create decoder");
            return false;
        }
        TESSAL_LOGD(kG729DecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

void G729Decoder::stop() {
    if (_decoder == nullptr) {
        return;
    }
    closeBcg729DecoderChannel(_decoder);
    _decoder = nullptr;
    TESSAL_LOGD(kG729DecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

int32_t G729Decoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    // A payload under one frame, such as 9 bytes, gives 0 with lastStatus still ok.
    if (_decoder == nullptr || payload == nullptr || output == nullptr || length < kG729DecoderFrameBytes) {
        return 0;
    }
    const size_t room = nativeCapacity(outputCapacity);
    size_t decoded = 0;
    // With 25 bytes, the frames at offsets 0 and 10 decode and the 5 bytes left at 20 do not, so
    // 160 samples result.
    for (size_t offset = 0; length - offset >= kG729DecoderFrameBytes; offset += kG729DecoderFrameBytes) {
        // With room for 100 samples the first frame fits, and the second (160 > 100) stops the
        // loop at 80 samples.
        if (decoded + kG729DecoderFrameSamples > room) {
            _lastStatus = dsFailedOrCut;  // the rest does not fit the caller's area
            break;
        }
        bcg729Decoder(_decoder, payload + offset, kG729DecoderFrameBytes, 0, 0, 0, output + decoded);
        decoded += kG729DecoderFrameSamples;
    }
    return finishDecode(output, decoded, outputCapacity);
}
