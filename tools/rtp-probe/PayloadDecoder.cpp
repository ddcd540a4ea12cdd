/*
 * Keeps one codec decoder per SSRC and payload type, created on first use from the default RTP map
 * at 8000 Hz mono, and decodes each payload into a shared scratch buffer before appending to the
 * caller's output.
 */
#include "tools/rtp-probe/PayloadDecoder.h"

#include "tessal/media/codecs/G711.h"
#include "tools/rtp-probe/ProbeAudio.h"

namespace RtpProbe {

PayloadDecoder::PayloadDecoder() : _scratch(kDecodeCapacity) {
    G711::initializeTables();
    _payloads.setEngineFormat(kRate, 1);
    _payloads.setRtpMap(RtpPayloadManager::defaultRtpMap());
}

bool PayloadDecoder::decode(uint32_t ssrc, uint8_t payloadType, const uint8_t* payload, size_t length,
                            std::vector<int16_t>& out) {
    // operator[] inserts an empty slot; a failed creation or start resets it, so the next payload
    // tries again.
    auto& decoder = _decoders[{ssrc, payloadType}];
    if (!decoder) {
        decoder.reset(_payloads.createDecoderForPayloadType(payloadType));
        if (!decoder || !decoder->start()) {
            decoder.reset();
            return false;
        }
    }
    const int32_t n = decoder->decode(payload, length, _scratch.data(), _scratch.size());
    if (n <= 0) {
        return false;
    }
    // Only the n samples produced are appended; the scratch buffer is reused for every call.
    out.insert(out.end(), _scratch.begin(), _scratch.begin() + n);
    return true;
}

}  // namespace RtpProbe
