/*
 * Wraps a mono libopus encoder in the restricted low-delay application, fed from the pending
 * samples that IEncoder collects. setFramingMs() maps the framing to the library's frame-duration
 * code. start() creates the encoder and applies bit rate, duration and voice signal in that order.
 * encode() takes one framing interval of engine samples, runs them through the resampler when
 * there is one, and emits one packet. A written packet consumes those samples, while a library
 * error resets the encoder base instead.
 */
#include "tessal/media/codecs/library/OpusCodecEncoder.h"

#include <opus.h>

#include <algorithm>

#include "common/base/Logging.h"

namespace {

const char* const kOpusCodecEncoderTag = "OpusCodecEncoder";

constexpr int32_t kApplication = OPUS_APPLICATION_RESTRICTED_LOWDELAY;  // 2051
constexpr size_t kMaxPacketBytes = 2048;
constexpr uint16_t kFallbackFramingMs = 60;
constexpr int32_t kFallbackDurationCode = OPUS_FRAMESIZE_60_MS;  // 5006

// The library's frame-duration code of a framing, or 0 when Opus does not
// offer it here.
int32_t durationCodeFor(uint16_t ms) {
    // Any other value, including 0, gives 0, which setFramingMs treats as unsupported.
    switch (ms) {
        case 20:
            return OPUS_FRAMESIZE_20_MS;  // 5004
        case 40:
            return OPUS_FRAMESIZE_40_MS;
        case 60:
            return OPUS_FRAMESIZE_60_MS;
        case 80:
            return OPUS_FRAMESIZE_80_MS;
        case 100:
            return OPUS_FRAMESIZE_100_MS;
        case 120:
            return OPUS_FRAMESIZE_120_MS;  // 5009
        default:
            return 0;
    }
}

}  // namespace

OpusCodecEncoder::OpusCodecEncoder(int32_t bitRate) : _bitRate(bitRate) {
    // RTP timestamps count 48 units per millisecond whatever the sampling rate, so a 20 ms packet
    // advances them by 960.
    _rtpTsMultiplier = 48;
}

OpusCodecEncoder::~OpusCodecEncoder() {
    stop();
}

void OpusCodecEncoder::setFramingMs(uint16_t ms) {
    const int32_t code = durationCodeFor(ms);
    // An unsupported framing falls back to 60 ms in both the base framing and the duration code,
    // so the two stay consistent.
    if (code == 0) {
        TESSAL_LOGW(kOpusCodecEncoderTag, "framing rate of %ums is not supported by Opus - selected 60ms",
                    static_cast<unsigned>(ms));
        IEncoder::setFramingMs(kFallbackFramingMs);
        _frameDurationCode = kFallbackDurationCode;
        return;
    }
    IEncoder::setFramingMs(ms);
    _frameDurationCode = code;
}

bool OpusCodecEncoder::start() {
    // Already created: the encoder is reused without reapplying any setting.
    if (_encoder != nullptr) {
        return IEncoder::start();
    }
    int error = OPUS_OK;
    _encoder = opus_encoder_create(getNativeSamplingRate(), getNativeChannels(), kApplication, &error);
    if (error < 0 || _encoder == nullptr) {
        if (_encoder != nullptr) {
            opus_encoder_destroy(_encoder);
            _encoder = nullptr;
        }
        TESSAL_LOGE(kOpusCodecEncoderTag, "failed to create encoder err=%d, (%s)", error, opus_strerror(error));
        return false;
    }

    error = opus_encoder_ctl(_encoder, OPUS_SET_APPLICATION(kApplication));
    if (error < 0) {
        TESSAL_LOGF(kOpusCodecEncoderTag, "OPUS_SET_APPLICATION failed, err=%d, (%s)", error, opus_strerror(error));
    }

    // The bit rate is the one given to the constructor, in bits per second.
    error = opus_encoder_ctl(_encoder, OPUS_SET_BITRATE(_bitRate));
    if (error != OPUS_OK) {
        // The encoder stays, at the library's own bit rate.
        TESSAL_LOGE(kOpusCodecEncoderTag, "failed to create encoder - OPUS_SET_BITRATE failed err=%d, (%s)", error,
                    opus_strerror(error));
        // Returning here also skips the frame-duration and signal settings, so the library keeps
        // its own values for those.
        return IEncoder::start();
    }

    // Uses the code chosen by setFramingMs, or the 60 ms default when setFramingMs was never
    // called.
    error = opus_encoder_ctl(_encoder, OPUS_SET_EXPERT_FRAME_DURATION(_frameDurationCode));
    if (error != OPUS_OK) {
        TESSAL_LOGE(kOpusCodecEncoderTag,
                    "opus_encoder_ctl(OPUS_SET_EXPERT_FRAME_DURATION) failed - defaulting to 60ms");
        // The base framing is pulled back to 60 ms so that the samples per packet match the
        // duration given to the library.
        IEncoder::setFramingMs(kFallbackFramingMs);
        _frameDurationCode = kFallbackDurationCode;
        opus_encoder_ctl(_encoder, OPUS_SET_EXPERT_FRAME_DURATION(_frameDurationCode));
    }

    error = opus_encoder_ctl(_encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    if (error != OPUS_OK) {
        TESSAL_LOGW(kOpusCodecEncoderTag, "opus_encoder_ctl(OPUS_SET_SIGNAL) failed err=%d, (%s)", error,
                    opus_strerror(error));
    }

    TESSAL_LOGD(kOpusCodecEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    return IEncoder::start();
}

void OpusCodecEncoder::stop() {
    if (_encoder == nullptr) {
        return;
    }
    opus_encoder_destroy(_encoder);
    _encoder = nullptr;
    TESSAL_LOGD(kOpusCodecEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t OpusCodecEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    // Nothing is encoded until a whole framing interval of engine samples is pending; a partial
    // block waits for more input.
    const uint64_t engineCount = enginePayloadSamples();
    if (_encoder == nullptr || engineCount == 0 || _pendingSamples.length() < engineCount) {
        return 0;
    }
    // Native samples of one packet, per channel (the encoder is mono).
    const uint64_t nativeCount = static_cast<uint64_t>(_framingMs / 10) * (getNativeSamplingRate() / 100);

    const int16_t* pcm = _pendingSamples.data();
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engineCount, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        // The native count is the framing in 10 ms steps times the rate per 10 ms: 20 ms at 16 kHz
        // gives 2 × 160 = 320. A resampler that yields fewer than that leaves the block pending.
        if (produced < nativeCount) {
            return 0;
        }
        pcm = _resampleBuffer.get();
    }

    // The packet is capped at kMaxPacketBytes even when the caller offers more room.
    const opus_int32 room = static_cast<opus_int32>(std::min(outputCapacity, kMaxPacketBytes));
    const opus_int32 length = opus_encode(_encoder, pcm, static_cast<int>(nativeCount), output, room);
    if (length > 0) {
        // Only a written packet consumes the block; the reported count is in engine samples, for
        // example 640 for 20 ms of 16 kHz stereo.
        consumeSamples(engineCount);
        if (samples != nullptr) {
            *samples = engineCount;
        }
        return static_cast<uint64_t>(length);
    }
    // A zero result neither consumes nor resets; only a library error resets the base.
    if (length < 0) {
        // Start the next block clean; this packet is lost.
        IEncoder::reset();
        TESSAL_LOGW(kOpusCodecEncoderTag, "encoder error %d", length);
    }
    return 0;
}
