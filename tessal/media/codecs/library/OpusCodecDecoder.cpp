/*
 * Wraps a mono libopus decoder created at the engine's sampling rate. start() creates the decoder
 * once, and stop() and the destructor free it. decode() and decodePlc() write native samples into
 * the caller's area, then hand them to finishDecode() for the engine's result. decode() records
 * each accepted packet's sample count in _lastFrameSamples, and decodePlc() asks the library to
 * conceal exactly that many. Both start() and stop() clear the count, so concealment needs a fresh
 * packet after each restart.
 */
#include "tessal/media/codecs/library/OpusCodecDecoder.h"

#include <opus.h>

#include <algorithm>
#include <climits>

#include "common/base/Logging.h"

namespace {

const char* const kOpusCodecDecoderTag = "OpusCodecDecoder";

// The most samples one decode call asks the library for; far above the 120 ms
// of the longest packet at 48 kHz.
constexpr size_t kMaxFrameSamples = 40000;

}  // namespace

OpusCodecDecoder::~OpusCodecDecoder() {
    stop();
}

bool OpusCodecDecoder::start() {
    _lastFrameSamples = 0;
    // A second start keeps the existing decoder and its state; only the concealment size was
    // cleared above.
    if (_decoder != nullptr) {
        return IDecoder::start();
    }
    int error = OPUS_OK;
    _decoder = opus_decoder_create(getNativeSamplingRate(), 1, &error);
    // Either an error code or a null handle counts as failure; a handle that comes with an error
    // is freed, so _decoder stays null.
    if (error < 0 || _decoder == nullptr) {
        if (_decoder != nullptr) {
            opus_decoder_destroy(_decoder);
            _decoder = nullptr;
        }
        TESSAL_LOGE(kOpusCodecDecoderTag, "failed to create decoder");
        return false;
    }
    TESSAL_LOGD(kOpusCodecDecoderTag, "{%p} created decoder", static_cast<void*>(this));
    return IDecoder::start();
}

// Freeing only when present lets stop run again from the destructor after an explicit stop.
void OpusCodecDecoder::stop() {
    if (_decoder != nullptr) {
        opus_decoder_destroy(_decoder);
        _decoder = nullptr;
        TESSAL_LOGD(kOpusCodecDecoderTag, "{%p} destroyed decoder", static_cast<void*>(this));
    }
    _lastFrameSamples = 0;
}

int32_t OpusCodecDecoder::decode(const uint8_t* payload, size_t length, int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (_decoder == nullptr) {
        return 0;
    }
    // A null packet would ask the library for concealment: that is decodePlc.
    if (payload == nullptr || length == 0 || output == nullptr) {
        return 0;
    }
    // The whole packet must fit, per engine channel, so that the channel
    // expansion after it still fits the caller's area.
    const size_t frameLimit = std::min(nativeCapacity(outputCapacity), kMaxFrameSamples);
    // Lengths above INT_MAX are clamped to the library's int range.
    const opus_int32 packetBytes = static_cast<opus_int32>(std::min<size_t>(length, INT_MAX));
    // The capacity is passed as the frame size, so the library refuses a packet longer than the
    // room instead of writing past it. For example, a 20 ms packet at 16 kHz needs 320 native
    // samples, and less room gives a negative result here.
    const int decoded = opus_decode(_decoder, payload, packetBytes, output, static_cast<int>(frameLimit), 0);
    if (decoded <= 0) {
        _lastStatus = dsFailedOrCut;
        return 0;
    }
    // Only an accepted packet sets the concealment size; a rejected one leaves the previous size
    // in place.
    _lastFrameSamples = decoded;
    return finishDecode(output, static_cast<size_t>(decoded), outputCapacity);
}

int32_t OpusCodecDecoder::decodePlc(int16_t* output, size_t outputCapacity) {
    _lastStatus = dsOk;
    if (_decoder == nullptr || _lastFrameSamples <= 0 || output == nullptr) {
        return 0;
    }
    if (static_cast<size_t>(_lastFrameSamples) > nativeCapacity(outputCapacity)) {
        TESSAL_LOGW(kOpusCodecDecoderTag, "PLC frame size %d exceeds output capacity %zu", _lastFrameSamples,
                    outputCapacity);
        return 0;
    }
    // A null payload with length 0 asks the library to conceal exactly the given frame size.
    const int concealed = opus_decode(_decoder, nullptr, 0, output, _lastFrameSamples, 0);
    if (concealed <= 0) {
        _lastStatus = dsFailedOrCut;
        return 0;
    }
    return finishDecode(output, static_cast<size_t>(concealed), outputCapacity);
}
