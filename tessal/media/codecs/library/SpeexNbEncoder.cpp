/*
 * Encodes pending engine PCM into Speex narrowband payloads. start creates the library encoder and
 * its bit buffer, applies sample rate, bit rate, VBR and DTX, and logs the values the encoder
 * reports back; stop destroys both. encode waits until one payload's worth of engine samples is
 * pending and resamples them to 8000 Hz when a resampler exists. It then encodes framing / 20
 * frames of 160 samples into one bit stream, writes that stream to the output when it fits, and
 * consumes the engine samples. encode returns 0 until start has created the encoder.
 */
#include "tessal/media/codecs/library/SpeexNbEncoder.h"

#include <speex/speex.h>

#include <algorithm>

#include "common/base/Logging.h"

namespace {

const char* const kSpeexNbEncoderTag = "SpeexNbEncoder";
// 160 samples are 20 ms at 8000 Hz, the size of one Speex narrowband frame.
constexpr uint64_t kSpeexNbEncoderFrameSamples = 160;
constexpr size_t kMaxPayloadBytes = 512;

}  // namespace

SpeexNbEncoder::SpeexNbEncoder(uint8_t option, uint8_t vbr, int32_t bitRate)
    : _bitRate(bitRate), _vbr(vbr), _dtx(option) {
    // The qualified call sets the 20 ms default directly in the base; the override would also keep
    // 20.
    IEncoder::setFramingMs(20);
    _rtpTsMultiplier = 8;
}

SpeexNbEncoder::~SpeexNbEncoder() {
    stop();
}

void SpeexNbEncoder::setFramingMs(uint16_t ms) {
    // For example, 40 and 60 pass through and 30 becomes 20. 0 also passes, and encode then
    // returns 0 because frames is 0.
    IEncoder::setFramingMs((ms % 20 == 0) ? ms : 20);
}

bool SpeexNbEncoder::start() {
    // Calling start again while an encoder exists skips creation and goes straight to the base
    // start.
    if (_encoder == nullptr) {
        speex_bits_init(&_bits);
        _encoder = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        if (_encoder == nullptr) {
            // The bits were initialised before the encoder was created, so they are freed here to
            // keep _bits paired with _encoder.
            speex_bits_destroy(&_bits);
            TESSAL_LOGE(kSpeexNbEncoderTag, "failed to create encoder");
            return false;
        }
        spx_int32_t value = 8000;
        speex_encoder_ctl(_encoder, SPEEX_SET_SAMPLING_RATE, &value);
        value = _bitRate;
        speex_encoder_ctl(_encoder, SPEEX_SET_BITRATE, &value);
        value = _vbr;
        speex_encoder_ctl(_encoder, SPEEX_SET_VBR, &value);
        value = _dtx;
        speex_encoder_ctl(_encoder, SPEEX_SET_DTX, &value);

        // These are read back from the library so the log shows the settings it actually applied.
        spx_int32_t rate = 0;
        spx_int32_t bitRate = 0;
        spx_int32_t vbr = 0;
        spx_int32_t dtx = 0;
        spx_int32_t complexity = 0;
        speex_encoder_ctl(_encoder, SPEEX_GET_SAMPLING_RATE, &rate);
        speex_encoder_ctl(_encoder, SPEEX_GET_BITRATE, &bitRate);
        speex_encoder_ctl(_encoder, SPEEX_GET_VBR, &vbr);
        speex_encoder_ctl(_encoder, SPEEX_GET_DTX, &dtx);
        speex_encoder_ctl(_encoder, SPEEX_GET_COMPLEXITY, &complexity);
        TESSAL_LOGD(kSpeexNbEncoderTag, "{%p} created encoder sr=%d, br=%d, vbr=%d, dtx=%d, cx=%d",
                    static_cast<void*>(this), static_cast<int>(rate), static_cast<int>(bitRate), static_cast<int>(vbr),
                    static_cast<int>(dtx), static_cast<int>(complexity));
    }
    return IEncoder::start();
}

void SpeexNbEncoder::stop() {
    // Returns early when there is no encoder, so the destructor can call stop after an explicit
    // stop.
    if (_encoder == nullptr) {
        return;
    }
    speex_encoder_destroy(_encoder);
    _encoder = nullptr;
    speex_bits_destroy(&_bits);
    TESSAL_LOGD(kSpeexNbEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t SpeexNbEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    // *samples is zeroed first so that every early return reports no samples.
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t engineCount = enginePayloadSamples();
    // For example, 60 ms framing gives 3 frames and a nativeCount of 480.
    const uint64_t frames = _framingMs / 20;
    // If fewer than a payload's worth of engine samples are pending, it returns 0 and keeps them
    // for the next call.
    if (_encoder == nullptr || engineCount == 0 || frames == 0 || _pendingSamples.length() < engineCount) {
        return 0;
    }
    const uint64_t nativeCount = frames * kSpeexNbEncoderFrameSamples;
    int16_t* pcm = _pendingSamples.data();
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engineCount, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        // If the resampler yields any count other than exactly nativeCount, it returns 0 and
        // consumes nothing.
        if (produced != nativeCount) {
            return 0;
        }
        pcm = _resampleBuffer.get();
    }
    // Resetting the bits makes each payload hold only this call's frames; the encoder's speech
    // state still carries over.
    speex_bits_reset(&_bits);
    for (uint64_t i = 0; i < frames; i++) {
        speex_encode_int(_encoder, pcm + kSpeexNbEncoderFrameSamples * i, &_bits);
    }
    // A stream longer than 512 bytes is cut there, as the payload format
    // allows no more.
    const size_t streamBytes = std::min(static_cast<size_t>(speex_bits_nbytes(&_bits)), kMaxPayloadBytes);
    // If payloadFits rejects the size, it returns 0 before anything is consumed.
    if (!payloadFits(kSpeexNbEncoderTag, streamBytes, outputCapacity, engineCount)) {
        return 0;
    }
    const int written = speex_bits_write(&_bits, reinterpret_cast<char*>(output), static_cast<int>(streamBytes));
    consumeSamples(engineCount);
    if (samples != nullptr) {
        *samples = nativeCount;
    }
    // A write count of zero or less is reported as 0, although the samples are already consumed
    // and *samples is set.
    return (written > 0) ? static_cast<uint64_t>(written) : 0;
}
