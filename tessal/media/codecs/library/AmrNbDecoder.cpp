#include "tessal/media/codecs/library/AmrNbDecoder.h"

#include <opencore-amrnb/interf_dec.h>

#include "common/base/Logging.h"

namespace {

const char* const kAmrNbDecoderTag = "AmrNbDecoder";
constexpr size_t kAmrNbDecoderFrameSamples = 160;
constexpr uint8_t kAmrNbDecoderPayloadHeader = 0xF0;

// Speech bytes after the table-of-contents byte, by frame type: modes 0..7,
// the AMR SID frame, three foreign SID types, four without speech bytes.
constexpr uint8_t kSpeechBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};

}  // namespace

size_t AmrNbDecoder::storageFrameBytes(uint8_t tableOfContents) {
    return 1 + kSpeechBytes[(tableOfContents >> 3) & 0x0F];
}

AmrNbDecoder::~AmrNbDecoder() {
    stop();
}

bool AmrNbDecoder::start() {
    if (_decoder == nullptr) {
        _decoder = Decoder_Interface_init();
        if (_decoder == nullptr) {
            TESSAL_LOGE(kAmrNbDecoderTag, "failed to create decoder");
            return false;
        }
        TESSAL_LOGD(kAmrNbDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

void AmrNbDecoder::stop() {
    if (_decoder == nullptr) {
        return;
    }
    Decoder_Interface_exit(_decoder);
    _decoder = nullptr;
    TESSAL_LOGD(kAmrNbDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

int32_t AmrNbDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (_decoder == nullptr || payload == nullptr || output == nullptr) {
        return 0;
    }
    if (length > 0 && payload[0] == kAmrNbDecoderPayloadHeader) {
        payload++;
        length--;
    }
    // The library reads as many bytes as the table-of-contents byte announces,
    // whatever the payload holds.
    if (length == 0 || length < storageFrameBytes(payload[0]) ||
        nativeCapacity(outputCapacity) < kAmrNbDecoderFrameSamples) {
        _lastStatus = dsFailedOrCut;
        return 0;
    }
    Decoder_Interface_Decode(_decoder, payload, output, 0);
    return finishDecode(output, kAmrNbDecoderFrameSamples, outputCapacity);
}
