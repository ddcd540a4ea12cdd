#pragma once

// Decodes the payloads the receiver hears into 8000 Hz mono through the media
// layer's codecs, picked by RTP payload type from the built-in codec table
// (0 G.711 mu-law, 8 G.711 A-law, 118 Opus, ...). One decoder per SSRC, made
// on its first payload, so talkers' codec states stay apart. Single-threaded.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "tessal/media/codecs/IDecoder.h"
#include "tessal/media/codecs/RtpPayloadManager.h"

namespace RtpProbe {

class PayloadDecoder {
public:
    PayloadDecoder();

    // Appends the decoded samples to out; false when the payload type has no
    // codec here or the codec decoded nothing.
    bool decode(uint32_t ssrc, uint8_t payloadType, const uint8_t* payload, size_t length, std::vector<int16_t>& out);

private:
    RtpPayloadManager _payloads;
    std::map<std::pair<uint32_t, uint8_t>, std::unique_ptr<IDecoder>> _decoders;
    static constexpr size_t kDecodeCapacity = 40000;  // samples; a 5 s payload at 8000 Hz
    std::vector<int16_t> _scratch;
};

}  // namespace RtpProbe
