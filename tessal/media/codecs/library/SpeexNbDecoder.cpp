/*
 * Decodes Speex narrowband payloads at 8 kHz with the perceptual enhancer on, one 160-sample frame
 * at a time. start() sets up the bit buffer and the decoder together, and stop() frees both, so
 * the bit buffer exists exactly while _decoder is non-null. decode() loads the whole payload into
 * the bit buffer, decodes as many frames as the caller's capacity holds, and hands the total to
 * finishDecode().
 */
#include "tessal/media/codecs/library/SpeexNbDecoder.h"

#include <speex/speex.h>

#include <climits>

#include "common/base/Logging.h"

namespace {

const char* const kSpeexNbDecoderTag = "SpeexNbDecoder";
constexpr size_t kSpeexNbDecoderFrameSamples = 160;

}  // namespace

SpeexNbDecoder::~SpeexNbDecoder() {
    stop();
}

bool SpeexNbDecoder::start() {
    if (_decoder == nullptr) {
        // The bit buffer is initialised first and destroyed again if the decoder cannot be made.
        speex_bits_init(&_bits);
        _decoder = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        if (_decoder == nullptr) {
            speex_bits_destroy(&_bits);
            TESSAL_LOGE(kSpeexNbDecoderTag, "failed to create decoder");
            return false;
        }
        spx_int32_t value = 8000;
        speex_decoder_ctl(_decoder, SPEEX_SET_SAMPLING_RATE, &value);
        value = 1;
        speex_decoder_ctl(_decoder, SPEEX_SET_ENH, &value);
        TESSAL_LOGD(kSpeexNbDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

void SpeexNbDecoder::stop() {
    if (_decoder == nullptr) {
        return;
    }
    speex_decoder_destroy(_decoder);
    _decoder = nullptr;
    speex_bits_destroy(&_bits);
    TESSAL_LOGD(kSpeexNbDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

int32_t SpeexNbDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (_decoder == nullptr || payload == nullptr || output == nullptr || length == 0 || length > INT_MAX) {
        return 0;
    }
    // Reading a payload replaces whatever the bit buffer held, so no bits carry over between
    // calls.
    speex_bits_read_from(&_bits, reinterpret_cast<const char*>(payload), static_cast<int>(length));
    const size_t room = nativeCapacity(outputCapacity);
    size_t decoded = 0;
    while (speex_bits_remaining(&_bits) > 0) {
        // For example, with 480 samples of room the loop stops after three frames. A fourth frame
        // is then decoded into scratch only to tell a real frame from padding.
        if (decoded + kSpeexNbDecoderFrameSamples > room) {
            // Only a frame that really follows counts as cut off; the stream
            // may hold nothing but padding bits.
            spx_int16_t scratch[kSpeexNbDecoderFrameSamples];
            if (speex_decode_int(_decoder, &_bits, scratch) >= 0) {
                _lastStatus = dsFailedOrCut;
            }
            break;
        }
        // A negative result ends the payload; frames already decoded are still returned.
        if (speex_decode_int(_decoder, &_bits, output + decoded) < 0) {
            break;  // end of stream or corrupt data
        }
        decoded += kSpeexNbDecoderFrameSamples;
    }
    return finishDecode(output, decoded, outputCapacity);
}
