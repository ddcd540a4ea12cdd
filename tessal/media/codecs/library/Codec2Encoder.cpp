/*
 * Maps a Codec2 bit rate to a library mode and frame time through a small table, and encodes
 * payloads of several frames packed bit to bit. The constructor leaves the framing at 0 and the
 * block count at 4. start opens the library state, reads the samples and bits per frame from it,
 * fixes the framing to frame time x block count and sizes the bit packer for that many frames.
 * encode needs the block count's frames of native samples, encodes them one by one into _frame and
 * appends each frame's bits to the packer.
 */
#include "tessal/media/codecs/library/Codec2Encoder.h"

#include <codec2/codec2.h>

#include <algorithm>

#include "common/base/Logging.h"

namespace {

const char* const kCodec2EncoderTag = "Codec2Encoder";

struct Codec2RateRow {
    int32_t bitRate;
    int32_t mode;
    int32_t frameTimeMs;
};

const Codec2RateRow kCodec2Rates[] = {
    {3200, CODEC2_MODE_3200, 20}, {2400, CODEC2_MODE_2400, 20}, {1600, CODEC2_MODE_1600, 40},
    {1400, CODEC2_MODE_1400, 40}, {1300, CODEC2_MODE_1300, 40}, {1200, CODEC2_MODE_1200, 40},
    {700, CODEC2_MODE_700C, 40},  {450, CODEC2_MODE_450, 40},
};

// Any rate outside the table.
constexpr Codec2RateRow kCodec2OtherRate = {0, CODEC2_MODE_2400, 1};

// Linear search over the eight rows. A rate not in the table gets the 2400 bit/s mode and a 1 ms
// frame time, so 999 bit/s with four blocks reports 4 ms framing.
const Codec2RateRow& codec2RowFor(int32_t bitRate) {
    for (const Codec2RateRow& row : kCodec2Rates) {
        if (row.bitRate == bitRate) {
            return row;
        }
    }
    return kCodec2OtherRate;
}

}  // namespace

int32_t Codec2Encoder::modeForBitRate(int32_t bitRate) {
    return codec2RowFor(bitRate).mode;
}

int32_t Codec2Encoder::frameTimeMsForBitRate(int32_t bitRate) {
    return codec2RowFor(bitRate).frameTimeMs;
}

Codec2Encoder::Codec2Encoder(int32_t bitRate) : _bitRate(bitRate) {
    IEncoder::setFramingMs(0);
    _rtpTsMultiplier = 8;
    _blockCount = 4;
}

Codec2Encoder::~Codec2Encoder() {
    stop();
}

bool Codec2Encoder::start() {
    if (_codec == nullptr) {
        _codec = codec2_create(modeForBitRate(_bitRate));
        if (_codec == nullptr) {
            TESSAL_LOGE(kCodec2EncoderTag, "failed to create encoder");
            return false;
        }
    }
    _samplesPerFrame = codec2_samples_per_frame(_codec);
    _bitsPerFrame = codec2_bits_per_frame(_codec);
    // A block count of 0 set before start becomes 4, so the framing and packer size below are not
    // computed from 0.
    if (_blockCount == 0) {
        _blockCount = 4;
    }
    // At 1300 bit/s this is 40 ms x 4 = 160 ms; at 3200 bit/s it is 20 ms x 4 = 80 ms.
    IEncoder::setFramingMs(static_cast<uint16_t>(frameTimeMsForBitRate(_bitRate) * _blockCount));
    // At 1300 bit/s, four 52-bit frames make 208 bits, which is 26 bytes.
    _packer.allocate(static_cast<uint64_t>(_blockCount) * static_cast<uint64_t>(_bitsPerFrame));
    TESSAL_LOGD(kCodec2EncoderTag, "{%p} created encoder r=%d, ns=%d, nb=%d, sbptx=%u", static_cast<void*>(this),
                _bitRate, _samplesPerFrame, _bitsPerFrame, static_cast<unsigned>(_blockCount));
    return IEncoder::start();
}

void Codec2Encoder::stop() {
    if (_codec == nullptr) {
        return;
    }
    codec2_destroy(_codec);
    _codec = nullptr;
    TESSAL_LOGD(kCodec2EncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t Codec2Encoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    if (_resampler) {
        TESSAL_LOGF(kCodec2EncoderTag, "codec2 is not yet working with a resampler");
        // All pending samples are dropped, so nothing piles up in an engine of another format.
        consumeSamples(_pendingSamples.length());
        return 0;
    }
    const uint64_t count = static_cast<uint64_t>(_blockCount) * static_cast<uint64_t>(_samplesPerFrame);
    if (_codec == nullptr || count == 0 || _pendingSamples.length() < count) {
        return 0;
    }
    // Checks the packer's full byte count before packing, since the packer was sized for exactly
    // the block count's frames.
    if (!payloadFits(kCodec2EncoderTag, _packer.byteCount(), outputCapacity, count)) {
        return 0;
    }
    // Clears the previous payload's bits, so each payload starts at bit 0.
    _packer.reset();
    int16_t* pcm = _pendingSamples.data();
    for (uint16_t i = 0; i < _blockCount; i++) {
        codec2_encode(_codec, _frame, pcm + static_cast<size_t>(i) * _samplesPerFrame);
        _packer.putBitString(_frame, static_cast<uint64_t>(_bitsPerFrame));
    }
    const uint64_t length = _packer.byteCount();
    std::copy(_packer.data(), _packer.data() + length, output);
    consumeSamples(count);
    if (samples != nullptr) {
        *samples = count;
    }
    return length;
}
