/*
 * Decodes MELPe payloads by cutting them into fixed-size vocoder calls and running each call
 * through a decoder state held in a raw byte buffer. The per-rate call sizes come from
 * MelpeEncoder's rate table, so the decoder and encoder use the same bytes and samples per call. A
 * rate outside that table makes start() fail and decode() return 0. start() must come before
 * decode(), because the state is null until then and nothing is produced. stop() frees the state,
 * and a later start() builds a fresh one.
 */
#include "tessal/media/codecs/MelpeDecoder.h"

#include "codecs/melpe/Melpe.h"
#include "common/base/Logging.h"
#include "tessal/media/codecs/MelpeEncoder.h"

namespace {

const char* const kMelpeDecoderTag = "MelpeDecoder";

}  // namespace

MelpeDecoder::MelpeDecoder(int32_t bitRate) : _bitRate(bitRate) {}

MelpeDecoder::~MelpeDecoder() {
    stop();
}

bool MelpeDecoder::start() {
    if (_state == nullptr) {
        // A rate without a call size gets no state: nothing could be decoded.
        if (!MelpeEncoder::vocoderRuns(_bitRate)) {
            TESSAL_LOGE(kMelpeDecoderTag, "failed to create decoder");
            return false;
        }
        int32_t size = 0;
        melpe::melpeGetDecoderStateSize(&size);
        _state = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
        melpe::melpeInitDecoder(_state.get());
        TESSAL_LOGD(kMelpeDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    }
    return IDecoder::start();
}

void MelpeDecoder::stop() {
    if (_state == nullptr) {
        return;
    }
    _state.reset();
    TESSAL_LOGD(kMelpeDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
}

int32_t MelpeDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    const size_t perCall = static_cast<size_t>(MelpeEncoder::samplesPerCall(_bitRate));
    const size_t bytes = static_cast<size_t>(MelpeEncoder::bytesPerCall(_bitRate));
    if (_state == nullptr || payload == nullptr || output == nullptr || perCall == 0 || bytes == 0) {
        return 0;
    }
    // Only whole calls are decoded. At 1200 bit/s (11 bytes per call), a 25-byte payload gives 2
    // calls and its last 3 bytes are dropped.
    const size_t calls = length / bytes;
    const size_t room = nativeCapacity(outputCapacity);
    size_t decoded = 0;
    for (size_t i = 0; i < calls; i++) {
        if (decoded + perCall > room) {
            _lastStatus = dsFailedOrCut;  // the rest does not fit the caller's area
            break;
        }
        melpe::melpeDecode(_state.get(), output + decoded, 0, static_cast<int32_t>(perCall),
                           static_cast<int16_t>(_bitRate), payload + i * bytes);
        decoded += perCall;
    }
    return finishDecode(output, decoded, outputCapacity);
}
