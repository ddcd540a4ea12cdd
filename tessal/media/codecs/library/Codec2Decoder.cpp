/*
 * Decodes Codec2 payloads through a library state opened for the mode that Codec2Encoder matches
 * to the constructor's bit rate; start caches that mode's samples and bits per frame. decode hands
 * the payload to a bit unpacker and pulls one frame's bits at a time into _frame. Each frame is
 * decoded straight into the caller's array, and the count then goes to finishDecode.
 */
#include "tessal/media/codecs/library/Codec2Decoder.h"

#include <codec2/codec2.h>

#include "common/base/Logging.h"
#include "tessal/media/codecs/library/Codec2Encoder.h"

namespace {

const char* const kCodec2DecoderTag = "Codec2Decoder";

}  // namespace

Codec2Decoder::Codec2Decoder(int32_t bitRate) : _bitRate(bitRate) {}

Codec2Decoder::~Codec2Decoder() {
    stop();
}

bool Codec2Decoder::start() {
    if (_codec == nullptr) {
        _codec = codec2_create(Codec2Encoder::modeForBitRate(_bitRate));
        if (_codec == nullptr) {
            TESSAL_LOGE(kCodec2DecoderTag, "failed to create decoder");
            return false;
        }
        _samplesPerFrame = codec2_samples_per_frame(_codec);
        _bitsPerFrame = codec2_bits_per_frame(_codec);
        // Bits rounded up to whole bytes, so 18 bits give 3.
        _bytesPerFrame = (_bitsPerFrame + 7) / 8;
        TESSAL_LOGD(kCodec2DecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

void Codec2Decoder::stop() {
    if (_codec == nullptr) {
        return;
    }
    codec2_destroy(_codec);
    _codec = nullptr;
    TESSAL_LOGD(kCodec2DecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

int32_t Codec2Decoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    // Before start, or with null buffers, nothing is decoded and lastStatus stays ok.
    if (_codec == nullptr || payload == nullptr || output == nullptr || _samplesPerFrame <= 0 || _bitsPerFrame <= 0) {
        return 0;
    }
    _unpacker.setData(payload, length);
    const size_t room = nativeCapacity(outputCapacity);
    const size_t frameSamples = static_cast<size_t>(_samplesPerFrame);
    size_t decoded = 0;
    // Only whole frames are decoded. At 450 bit/s, 8 bytes are 64 bits, which hold three 18-bit
    // frames with 10 bits left over, giving 3 x 320 = 960 samples.
    while (_unpacker.remainingBits() >= static_cast<uint64_t>(_bitsPerFrame)) {
        if (decoded + frameSamples > room) {
            _lastStatus = dsFailedOrCut;  // the rest does not fit the caller's area
            break;
        }
        _unpacker.getBitString(_frame, static_cast<uint64_t>(_bitsPerFrame));
        codec2_decode(_codec, output + decoded, _frame);
        decoded += frameSamples;
    }
    return finishDecode(output, decoded, outputCapacity);
}
