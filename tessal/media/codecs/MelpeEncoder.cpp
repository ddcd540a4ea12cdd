/*
 * Encodes engine-format audio into MELPe payloads made of blockCount vocoder calls placed back to
 * back. A fixed table gives each supported rate's call time, its 8000 Hz samples and its bytes per
 * call, and the static helpers read it for both this encoder and the decoder. start() builds the
 * vocoder state and sets the framing from the block count. When the engine format is not 8000 Hz
 * mono, start() also builds a resampler and its buffer. encode() then takes one payload's worth of
 * pending engine samples, resamples them if needed, encodes them and consumes them.
 */
#include "tessal/media/codecs/MelpeEncoder.h"

#include "codecs/melpe/Melpe.h"
#include "common/base/Logging.h"

namespace {

const char* const kMelpeEncoderTag = "MelpeEncoder";

struct MelpeRateRow {
    int32_t bitRate;
    double callTimeMs;
    int32_t samples;
    int32_t bytes;
};

// In every row, samples equal callTimeMs x 8 at 8000 Hz; for example, 22.5 ms x 8 = 180.
const MelpeRateRow kMelpeRates[] = {{2400, 22.5, 180, 7}, {1200, 67.5, 540, 11}, {600, 90.0, 720, 7}};
constexpr MelpeRateRow kMelpeOtherRate = {0, 0.0, 0, 0};

const MelpeRateRow& melpeRowFor(int32_t bitRate) {
    for (const MelpeRateRow& row : kMelpeRates) {
        if (row.bitRate == bitRate) {
            return row;
        }
    }
    // An unknown rate reads the zero row, so every per-call figure is 0 and vocoderRuns() returns
    // false.
    return kMelpeOtherRate;
}

}  // namespace

bool MelpeEncoder::vocoderRuns(int32_t bitRate) {
    return samplesPerCall(bitRate) != 0;
}

double MelpeEncoder::callTimeMs(int32_t bitRate) {
    return melpeRowFor(bitRate).callTimeMs;
}

int32_t MelpeEncoder::samplesPerCall(int32_t bitRate) {
    return melpeRowFor(bitRate).samples;
}

int32_t MelpeEncoder::bytesPerCall(int32_t bitRate) {
    return melpeRowFor(bitRate).bytes;
}

MelpeEncoder::MelpeEncoder(int32_t bitRate) : _bitRate(bitRate) {
    // The framing stays zero until start() derives it from the block count.
    IEncoder::setFramingMs(0);
    _blockCount = 1;
    setBufferingMs(50);
    _rtpTsMultiplier = 8;
}

MelpeEncoder::~MelpeEncoder() {
    stop();
}

double MelpeEncoder::getTxDurationMs() {
    return _blockCount * callTimeMs(_bitRate);
}

bool MelpeEncoder::start() {
    if (_state == nullptr) {
        // A rate without a call size gets no state: nothing could be encoded.
        if (!vocoderRuns(_bitRate)) {
            TESSAL_LOGE(kMelpeEncoderTag, "failed to create encoder");
            return false;
        }
        int32_t size = 0;
        melpe::melpeGetEncoderStateSize(&size);
        _state = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
        melpe::melpeInitEncoder(_state.get());
        TESSAL_LOGD(kMelpeEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    if (_blockCount == 0) {
        _blockCount = 1;
    }
    // The framing is truncated to whole milliseconds: one block at 2400 bit/s gives 22.5, which is
    // stored as 22.
    IEncoder::setFramingMs(static_cast<uint16_t>(_blockCount * callTimeMs(_bitRate)));
    if (_engineSamplingRate != 8000 || _engineChannels > 1) {
        destroyResampler();
        createResampler(static_cast<int32_t>(_engineSamplingRate), static_cast<int32_t>(_engineChannels), 8000, 1);
        // Room for one payload's native samples, twice over.
        _resampleBufferSamples = static_cast<size_t>(samplesPerCall(_bitRate)) * _blockCount;
        _resampleBuffer = std::make_unique<int16_t[]>(2 * _resampleBufferSamples);
    }
    return IEncoder::start();
}

void MelpeEncoder::stop() {
    if (_state == nullptr) {
        return;
    }
    _state.reset();
    TESSAL_LOGD(kMelpeEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t MelpeEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t perCall = static_cast<uint64_t>(samplesPerCall(_bitRate));
    const uint64_t bytes = static_cast<uint64_t>(bytesPerCall(_bitRate));
    const uint64_t native = _blockCount * perCall;
    const uint64_t engine =
        native * static_cast<uint64_t>(_engineSamplingRate) * static_cast<uint64_t>(_engineChannels) / 8000;
    if (_state == nullptr || native == 0 || engine == 0 || _pendingSamples.length() < engine) {
        return 0;
    }
    int16_t* pcm = _pendingSamples.data();
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engine, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        // With too few native samples for a whole payload, the function returns before consuming
        // anything, so the pending samples stay in place.
        if (produced < native) {
            return 0;
        }
        pcm = _resampleBuffer.get();
    }
    const uint64_t length = _blockCount * bytes;
    if (!payloadFits(kMelpeEncoderTag, length, outputCapacity, engine)) {
        return 0;
    }
    for (uint64_t i = 0; i < _blockCount; i++) {
        melpe::melpeEncode(_state.get(), pcm + i * perCall, 0, static_cast<int16_t>(_bitRate), output + i * bytes);
    }
    // Samples are consumed only after the payload is written, so each early return above leaves
    // the pending samples untouched.
    consumeSamples(engine);
    if (samples != nullptr) {
        *samples = engine;
    }
    return length;
}
