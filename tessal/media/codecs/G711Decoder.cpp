/*
 * Decodes A-law or mu-law payloads, with the law fixed at construction. Construction makes sure
 * the shared G.711 tables are filled and picks the block converter and the log tag. decode writes
 * one sample per byte, limited to the caller's native room, and hands the samples to finishDecode.
 */
#include "tessal/media/codecs/G711Decoder.h"

#include "common/base/Logging.h"
#include "tessal/media/codecs/G711.h"
#include "tessal/media/codecs/G711Encoder.h"

G711Decoder::G711Decoder(int32_t law) {
    G711::initializeTables();
    // Any law value other than lawAlaw selects mu-law.
    if (law == G711Encoder::lawAlaw) {
        _tag = "G711alawDecoder";
        _convert = G711::decodeAlaw;
    } else {
        _tag = "G711ulawDecoder";
        _convert = G711::decodeUlaw;
    }
}

G711Decoder::~G711Decoder() {
    stop();
    TESSAL_LOGD(_tag.c_str(), "{%p} destroyed decoder", static_cast<void*>(this));
}

bool G711Decoder::start() {
    TESSAL_LOGD(_tag.c_str(), "{%p} created decoder", static_cast<void*>(this));
    return IDecoder::start();
}

int32_t G711Decoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (payload == nullptr || output == nullptr || length == 0) {
        return 0;
    }
    size_t count = length;
    // One sample per byte, so the room in native samples is also the number of bytes that can be
    // taken; the excess bytes are dropped and the status is set to dsFailedOrCut.
    const size_t room = nativeCapacity(outputCapacity);
    if (count > room) {
        count = room;
        _lastStatus = dsFailedOrCut;
    }
    _convert(static_cast<int32_t>(count), payload, output);
    return finishDecode(output, count, outputCapacity);
}
