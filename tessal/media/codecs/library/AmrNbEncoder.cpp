/*
 * Wraps the opencore-amr narrowband encoder behind IEncoder: start creates the library state with
 * the DTX option, stop frees it, and the destructor calls stop. Each encode call takes one
 * payload's worth of pending engine samples and resamples them to 160 native samples when the
 * engine runs at another format. It then writes the 0xF0 header byte and lets the library append
 * one storage-format frame after it. The framing stays at 20 ms whatever is asked, so every
 * payload carries exactly one frame.
 */
#include "tessal/media/codecs/library/AmrNbEncoder.h"

#include <opencore-amrnb/interf_enc.h>

#include "common/base/Logging.h"
#include "tessal/media/codecs/library/AmrNbDecoder.h"

namespace {

const char* const kAmrNbEncoderTag = "AmrNbEncoder";
constexpr uint64_t kAmrNbEncoderFrameSamples = 160;
// No codec mode request (15) and four zero bits.
constexpr uint8_t kAmrNbEncoderPayloadHeader = 0xF0;

}  // namespace

AmrNbEncoder::AmrNbEncoder(int32_t option, int32_t mode) : _mode(mode), _dtx(option) {
    IEncoder::setFramingMs(20);
    // Eight, the native rate in samples per millisecond.
    _rtpTsMultiplier = 8;
}

AmrNbEncoder::~AmrNbEncoder() {
    stop();
}

void AmrNbEncoder::setFramingMs(uint16_t ms) {
    (void)ms;
    IEncoder::setFramingMs(20);
}

bool AmrNbEncoder::start() {
    if (_encoder == nullptr) {
        _encoder = Encoder_Interface_init(_dtx);
        if (_encoder == nullptr) {
            TESSAL_LOGE(kAmrNbEncoderTag, "failed to create encoder");
            return false;
        }
        TESSAL_LOGD(kAmrNbEncoderTag, "{%p} created encoder", static_cast<void*>(this));
    }
    return IEncoder::start();
}

void AmrNbEncoder::stop() {
    if (_encoder == nullptr) {
        return;
    }
    Encoder_Interface_exit(_encoder);
    _encoder = nullptr;
    TESSAL_LOGD(kAmrNbEncoderTag, "{%p} destroyed encoder", static_cast<void*>(this));
}

uint64_t AmrNbEncoder::encode(uint8_t* output, size_t outputCapacity, uint64_t* samples) {
    if (samples != nullptr) {
        *samples = 0;
    }
    const uint64_t engineCount = enginePayloadSamples();
    // Modes outside MR475..MR122 (0..7) give nothing. So does a call before start, or one with
    // less than a payload pending, and in those cases the pending samples are kept.
    if (_encoder == nullptr || _mode < MR475 || _mode > MR122 || engineCount == 0 ||
        _pendingSamples.length() < engineCount) {
        return 0;
    }
    if (samples != nullptr) {
        *samples = kAmrNbEncoderFrameSamples;
    }
    const int16_t* pcm = _pendingSamples.data();
    if (_resampler) {
        const size_t produced =
            _resampler->process(_pendingSamples.data(), engineCount, _resampleBuffer.get(), 2 * _resampleBufferSamples);
        // The resampler must yield exactly one 160-sample frame. Any other count drops the engine
        // samples it was given, so the next call starts on fresh input.
        if (produced != kAmrNbEncoderFrameSamples) {
            TESSAL_LOGD(kAmrNbEncoderTag, "abandoned %zu samples due to resampling", produced);
            consumeSamples(engineCount);
            return 0;
        }
        pcm = _resampleBuffer.get();
    }
    // A speech frame of the mode is the largest the library writes.
    const uint8_t tableOfContents = static_cast<uint8_t>((_mode << 3) | 0x04);
    // For mode 7 the byte is (7 << 3) | 0x04 = 0x3C, whose storage frame is 32 bytes, so 33 bytes
    // must fit; the tests see 14 bytes for mode 0.
    if (!payloadFits(kAmrNbEncoderTag, 1 + AmrNbDecoder::storageFrameBytes(tableOfContents), outputCapacity,
                     engineCount)) {
        // payloadFits has refused the payload, so the sample count set above is taken back.
        if (samples != nullptr) {
            *samples = 0;
        }
        return 0;
    }
    output[0] = kAmrNbEncoderPayloadHeader;
    const int written = Encoder_Interface_Encode(_encoder, static_cast<enum Mode>(_mode), pcm, output + 1, 0);
    // Input is consumed before the result is checked, so a frame the library fails to encode is
    // still dropped from the pending samples.
    consumeSamples(engineCount);
    if (written <= 0) {
        return 0;
    }
    // Counts the header byte in front of the library's bytes.
    return 1 + static_cast<uint64_t>(written);
}
