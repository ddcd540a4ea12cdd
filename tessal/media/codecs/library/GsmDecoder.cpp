/*
 * Decodes GSM 06.10 payloads with libgsm: start creates the state, stop destroys it, and the
 * destructor calls stop. decode copies each whole 33-byte frame to a local buffer and decodes it
 * into the next 160 samples of the caller's array. It ends on a short tail, a full area or a
 * library error.
 */
#include "tessal/media/codecs/library/GsmDecoder.h"

#include <gsm.h>

#include <cstring>

#include "common/base/Logging.h"

namespace {

const char* const kGsmDecoderTag = "GsmDecoder";
constexpr size_t kGsmDecoderFrameSamples = 160;
constexpr size_t kGsmDecoderFrameBytes = 33;

}  // namespace

GsmDecoder::~GsmDecoder() {
    stop();
}

bool GsmDecoder::start() {
    if (_gsm == nullptr) {
        _gsm = gsm_create();
        if (_gsm == nullptr) {
            TESSAL_LOGE(kGsmDecoderTag, "failed to create decoder");
            return false;
        }
        TESSAL_LOGD(kGsmDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

void GsmDecoder::stop() {
    if (_gsm == nullptr) {
        return;
    }
    gsm_destroy(_gsm);
    _gsm = nullptr;
    TESSAL_LOGD(kGsmDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

int32_t GsmDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (_gsm == nullptr) {
        // Unlike a null buffer, a call without a codec state reports lastStatus 1.
        _lastStatus = dsFailedOrCut;
        return 0;
    }
    if (payload == nullptr || output == nullptr) {
        return 0;
    }
    const size_t room = nativeCapacity(outputCapacity);
    size_t decoded = 0;
    // 66 bytes give 320 samples, 65 bytes give 160 and 32 bytes give none, all with lastStatus ok.
    for (size_t offset = 0; length - offset >= kGsmDecoderFrameBytes; offset += kGsmDecoderFrameBytes) {
        if (decoded + kGsmDecoderFrameSamples > room) {
            _lastStatus = dsFailedOrCut;  // the rest does not fit the caller's area
            break;
        }
        // The library takes a writable frame.
        gsm_byte frame[kGsmDecoderFrameBytes];
        std::memcpy(frame, payload + offset, kGsmDecoderFrameBytes);
        // A nonzero result ends the payload with lastStatus 1, and the samples already decoded are
        // kept.
        if (gsm_decode(_gsm, frame, output + decoded) != 0) {
            _lastStatus = dsFailedOrCut;
            break;
        }
        decoded += kGsmDecoderFrameSamples;
    }
    return finishDecode(output, decoded, outputCapacity);
}
